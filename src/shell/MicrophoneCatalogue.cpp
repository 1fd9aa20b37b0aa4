/*
 * Lists the input devices, works out what the chooser shows, and swaps fresh engines into the
 * dictation controllers when a choice is applied. Listing and selecting share one shape: a
 * main-thread method marks the work as under way, a job runs off the main thread, and its result
 * is posted back to update the members and push the web state. The members are therefore touched
 * on the main thread alone, without a lock. The listing feeds the selection, since a named device
 * is accepted only if the last listing contained it.
 */
#include "shell/MicrophoneCatalogue.h"

#include <algorithm>

#include "dictation/DictationController.h"
#include "dictation/LaunchMicrophone.h"
#include "foundation/Diagnostics.h"
#include "platform/audio_engine.h"
#include "platform/main_loop.h"
#include "platform/microphone_authorization.h"
#include "platform/serial_queue.h"
#include "platform/settings_store.h"
#include "ui/controls/WebInterfaceActionFailure.h"

namespace rz {

namespace {

constexpr auto kCatalogRefreshInterval = std::chrono::seconds(2);

}  // namespace

std::shared_ptr<MicrophoneCatalogue> MicrophoneCatalogue::make(Dependencies dependencies) {
  // The constructor is private, so std::make_shared cannot reach it. The shared owner must exist
  // before a job starts, because the jobs take their weak pointer from it.
  return std::shared_ptr<MicrophoneCatalogue>(new MicrophoneCatalogue(std::move(dependencies)));
}

MicrophoneCatalogue::MicrophoneCatalogue(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

bool MicrophoneCatalogue::authorized() const {
  return dependencies_.authorization.status() == platform::MicrophoneAuthorizationStatus::authorized;
}

std::string MicrophoneCatalogue::storedUID() const {
  return dependencies_.defaults.string(MicrophoneInput::kSelectedUIDKey).value_or("");
}

bool MicrophoneCatalogue::anyControllerBusy() const {
  for (const auto& controller : dependencies_.controllers) {
    if (!controller) continue;
    if (controller->state() != DictationController::State::idle || controller->microphoneRoute().inputTapInstalled())
      return true;
    const auto& engine = controller->microphoneRoute().engine();
    if (engine && engine->isRunning()) return true;
  }
  return false;
}

MicrophoneInputState MicrophoneCatalogue::snapshot() {
  RZ_ASSERT_MAIN_THREAD();
  const auto now = dependencies_.clock.wallNow();
  // The test against the minimum comes first, since subtracting that value from the present could
  // overflow. The comparison is strict: after a listing that finished at 10 s, a snapshot at 12 s
  // starts nothing and one just later does.
  if (!catalogTask_ && (updated_ == platform::WallTime::min() || now - updated_ > kCatalogRefreshInterval)) {
    startCatalogRefresh();
  }
  MicrophoneInputState state;
  state.selectedUID = storedUID();
  state.devices = devices_;
  // The first reason that applies wins, and only the last branch allows a change.
  if (selectionPending_) {
    state.message = kChangingText;
  } else if (!authorized()) {
    state.message = kAllowAccessText;
  } else if (anyControllerBusy()) {
    state.message = kFinishRecordingText;
  } else {
    state.canChange = true;
    const bool listed = state.selectedUID.empty() ||
                        std::any_of(devices_.begin(), devices_.end(),
                                    [&](const MicrophoneInputDevice& d) { return d.uid == state.selectedUID; });
    // The text of a rejected choice outranks the other two and stays until the next accepted call
    // to select clears it.
    state.message = selectionMessage_ ? *selectionMessage_ : listed ? kChooseText : kSelectedUnavailableText;
  }
  return state;
}

void MicrophoneCatalogue::startCatalogRefresh() {
  const TaskHandle task;
  // A handle held here is what keeps snapshot from starting a second listing.
  catalogTask_ = task;
  std::weak_ptr<MicrophoneCatalogue> weak = weak_from_this();
  auto job = [weak, task, &hardware = dependencies_.hardware, &mainThread = dependencies_.mainThread] {
    std::vector<MicrophoneInputDevice> devices;
    for (auto& entry : MicrophoneInput::catalog(hardware)) devices.push_back(std::move(entry.device));
    mainThread.post([weak, task, devices = std::move(devices)]() mutable {
      auto self = weak.lock();
      if (!self || task.isCancelled()) return;
      self->devices_ = std::move(devices);
      // Stamped on completion and before the push, so a snapshot taken in answer to the push finds
      // a fresh listing and does not start another.
      self->updated_ = self->dependencies_.clock.wallNow();
      self->catalogTask_.reset();
      self->dependencies_.host.refreshWebInterfaceState("microphoneCatalogRefreshed");
    });
  };
  if (dependencies_.offMain) {
    dependencies_.offMain(std::move(job));
  } else {
    platform::BackgroundPool::detach(std::move(job));
  }
}

void MicrophoneCatalogue::select(const std::string& uid) {
  RZ_ASSERT_MAIN_THREAD();
  // One refusal for all three: the chooser already says which one holds.
  if (selectionPending_ || anyControllerBusy() || !authorized()) {
    throw WebInterfaceActionFailure(kFinishRecordingText);
  }
  if (!MicrophoneInput::validUID(uid)) throw MicrophoneInput::Unavailable();
  // Until a first listing completes the device list is empty, so only the empty UID passes.
  if (!uid.empty() && std::none_of(devices_.begin(), devices_.end(),
                                   [&](const MicrophoneInputDevice& d) { return d.uid == uid; })) {
    throw MicrophoneInput::Unavailable();
  }
  // Set before the job is handed over, so that finishSelection cannot clear it too early.
  selectionPending_ = true;
  selectionMessage_.reset();
  std::weak_ptr<MicrophoneCatalogue> weak = weak_from_this();
  auto job = [weak, uid, &authorization = dependencies_.authorization, &hardware = dependencies_.hardware,
              &clock = dependencies_.clock, &mainThread = dependencies_.mainThread] {
    std::vector<std::shared_ptr<const PreparedLaunchMicrophone>> prepared;
    for (int i = 0; i < 3; ++i) {
      // A failed preparation adds nothing. If one of the three fails, two engines arrive and the
      // size check in finishSelection rejects the choice.
      if (auto microphone = PreparedLaunchMicrophone::prepare(uid, authorization, hardware, clock)) {
        prepared.push_back(std::move(microphone));
      }
    }
    mainThread.post([weak, uid, prepared = std::move(prepared)] {
      if (auto self = weak.lock()) self->finishSelection(uid, prepared);
    });
  };
  if (dependencies_.offMain) {
    dependencies_.offMain(std::move(job));
  } else {
    platform::BackgroundPool::detach(std::move(job));
  }
}

void MicrophoneCatalogue::finishSelection(const std::string& uid,
                                          const std::vector<std::shared_ptr<const PreparedLaunchMicrophone>>& prepared) {
  // Asked again because a recording may have started since select checked. All tests come before
  // the first swap, so a rejection leaves every route as it was.
  bool applied = prepared.size() == dependencies_.controllers.size() && !anyControllerBusy();
  for (const auto& microphone : prepared) applied = applied && microphone->microphoneUID == uid;
  if (applied) {
    for (std::size_t i = 0; i < dependencies_.controllers.size(); ++i) {
      const auto& controller = dependencies_.controllers[i];
      if (!controller) continue;
      const auto& microphone = prepared[i];
      controller->releaseFirstTapMicrophonePreparation("microphone_changed");
      auto& route = controller->microphoneRoute();
      route.setPendingLaunchMicrophone(nullptr);
      route.setEngine(microphone->engine);
      route.setConfiguredUID(microphone->microphoneUID);
      // The driver is built on the engine just given to the route, so both work on the same one.
      route.setPrewarmDriver(std::make_shared<SystemMicrophoneInputPrewarmDriver>(microphone->engine));
    }
    dependencies_.defaults.set(MicrophoneInput::kSelectedUIDKey, platform::PlistValue(uid));
  }
  // Cleared before the push below, or a snapshot taken in answer would still show the changing
  // text.
  selectionPending_ = false;
  if (applied) {
    Diagnostics::shared().record(std::string("[MicrophoneInput] phase=selection_applied engines=3 capture=false systemDefault=") +
                                 (uid.empty() ? "true" : "false"));
  } else {
    selectionMessage_ = kRejectedText;
    Diagnostics::shared().record("[MicrophoneInput] phase=selection_rejected preferenceUnchanged=true");
  }
  dependencies_.host.refreshWebInterfaceState("microphoneSelectionFinished");
}

}  // namespace rz
