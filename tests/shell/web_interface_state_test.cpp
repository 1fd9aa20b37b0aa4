// What the coordinator gives the web surfaces: the state read afresh from
// its components, the fallbacks once it is gone, and the handlers that must
// leave everything as it was when they refuse.
#include <gtest/gtest.h>

#include "foundation/TaskTestRuntime.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/settings_store.h"
#include "services/AppUpdateAdmission.h"
#include "bridge/WebInterface.h"
#include "dictation/MicrophoneInput.h"
#include "shell/MicrophoneCatalogue.h"
#include "shell/Onboarding.h"
#include "shell/Permissions.h"
#include "ui/controls/ActionHotkeys.h"
#include "shell/AppController.h"
#include "shell/ParentAppLink.h"
#include "platform/main_loop.h"
#include "platform/clock.h"
#include "ui/controls/WebInterfaceActionFailure.h"

namespace rz {
namespace {

using Status = platform::MicrophoneAuthorizationStatus;

// The coordinator is given a pointer to the simulated desktop, so the desktop must be declared
// before it: members are destroyed in reverse order, and the coordinator then goes first.
class WebInterfaceStateTest : public testing::Test {
 protected:
  void SetUp() override {
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop_;
    coordinator_ = AppController::make(arguments);
  }
  // The admission is one object shared by the tests of this process, so flags left set would leak
  // into the next one. The last test also calls this directly between its cases.
  void TearDown() override {
    auto& admission = AppUpdateAdmission::shared();
    admission.prepared = false;
    admission.requiresUpdate = false;
    admission.startupCheckPending = false;
    admission.restartCommitted = false;
  }

  test::CapturedDiagnostics diagnostics_;
  platform::SimulatedDesktop desktop_;
  std::shared_ptr<AppController> coordinator_;
};

// The source is taken once, before the statuses change, so matching each new status shows that it
// asks again at every read.
TEST_F(WebInterfaceStateTest, TheMicrophonePermissionIsReadAfreshAndKept) {
  const auto source = coordinator_->parentLink().stateSource();
  struct Case {
    Status status;
    WebPermissionState shown;
  };
  const std::vector<Case> cases = {
      {Status::denied, {WebPermissionStatus::denied, "Off in System Settings"}},
      {Status::restricted, {WebPermissionStatus::restricted, "Restricted by this Mac"}},
      {Status::notDetermined, {WebPermissionStatus::notDetermined, "Not requested yet"}},
      // Granted in System Settings: shown at the next read, without a request.
      {Status::authorized, {WebPermissionStatus::granted, "Granted"}},
  };
  for (const auto& c : cases) {
    desktop_.microphoneAuthorization().setStatus(c.status);
    EXPECT_EQ(source.microphonePermission(), c.shown);
    EXPECT_EQ(coordinator_->permissions().microphoneAuthorizationStatus(), c.status);
  }
}

TEST_F(WebInterfaceStateTest, AccessibilityFollowsTheLaunchProbe) {
  const auto source = coordinator_->parentLink().stateSource();
  EXPECT_EQ(source.accessibilityPermission(), (WebPermissionState{WebPermissionStatus::notGranted, "Not allowed yet"}));
  // A trusted launch probe gives the finishing state, not a granted one.
  coordinator_->permissions().launchTrustProbed(true);
  EXPECT_EQ(source.accessibilityPermission(),
            (WebPermissionState{WebPermissionStatus::finishing, "Finishing in macOS…"}));
}

TEST_F(WebInterfaceStateTest, OnceTheCoordinatorIsGoneStatesFallBackAndHandlersDoNothing) {
  const auto source = coordinator_->parentLink().stateSource();
  const auto onboarding = coordinator_->parentLink().handlers(WebInterfaceSurface::onboarding);
  const auto settings = coordinator_->parentLink().handlers(WebInterfaceSurface::settings);
  // Both values are set to differ from the fallbacks: a source still using live or remembered
  // state would say Granted and Finishing in macOS instead of the texts expected below.
  desktop_.microphoneAuthorization().setStatus(Status::authorized);
  coordinator_->permissions().launchTrustProbed(true);
  coordinator_.reset();

  EXPECT_EQ(source.accessibilityPermission(), (WebPermissionState{WebPermissionStatus::notGranted, "Not allowed yet"}));
  EXPECT_EQ(source.microphonePermission(), (WebPermissionState{WebPermissionStatus::notDetermined, "Not requested yet"}));
  EXPECT_EQ(source.microphoneInput(), (MicrophoneInputState{"", {}, false, "Loading microphones…"}));
  EXPECT_FALSE(source.connectionConfirmed());
  EXPECT_EQ(source.activation(),
            (WebNativeAppState::Activation{"trackpadDoubleTap", false,
                                           "One-finger trackpad double-tap is temporarily unavailable; retrying"}));
  EXPECT_EQ(source.latestNotice(), std::nullopt);

  // Even the refusing handlers answer nothing and change nothing.
  EXPECT_NO_THROW(onboarding.startOnboardingSpeechTest("attempt"));
  // Handlers report a refusal by throwing a failure, as the hotkey test shows; with the
  // coordinator gone nothing may be thrown at all.
  EXPECT_NO_THROW(settings.setMicrophoneInput("not-listed"));
  EXPECT_NO_THROW(onboarding.completeOnboarding());
  EXPECT_NO_THROW(settings.updateAvailable());
  // The admission outlives the coordinator, so a handler that changed it directly would be noticed
  // here.
  EXPECT_FALSE(AppUpdateAdmission::shared().requiresUpdate);
  EXPECT_TRUE(diagnostics_.messages("[Onboarding] completed").empty());
}

TEST_F(WebInterfaceStateTest, ActionsReadAfterTerminationDoNothing) {
  const auto onboarding = coordinator_->parentLink().handlers(WebInterfaceSurface::onboarding);
  const auto settings = coordinator_->parentLink().handlers(WebInterfaceSurface::settings);
  // Unlike in the test above, the coordinator is still alive, so the handlers can reach it and
  // must do nothing because of the termination. They are fetched before it, as a page would hold
  // them.
  coordinator_->applicationWillTerminate();
  EXPECT_NO_THROW(onboarding.startOnboardingSpeechTest("attempt"));
  EXPECT_NO_THROW(settings.setMicrophoneInput(""));
  onboarding.setOnboardingPracticeActive(true, OnboardingPracticeExercise::normal);
  onboarding.completeOnboarding();
  // The handlers called above leave different traces, checked in turn: the dictation state, a
  // pending selection, the practice flag and the completion record.
  EXPECT_EQ(coordinator_->onboardingDictation()->state(), DictationController::State::idle);
  EXPECT_FALSE(coordinator_->microphones().selectionPending());
  EXPECT_FALSE(coordinator_->onboarding().practiceActive());
  EXPECT_TRUE(diagnostics_.messages("[Onboarding] completed").empty());
}

TEST_F(WebInterfaceStateTest, AHotkeySetReusingAKeyIsRefusedAndTheStoredSetKept) {
  auto& defaults = TaskTestRuntime::defaults();
  // Saved first so that the refusal has something to leave alone: the reload after it must give
  // this set, not the refused one.
  ActionHotkeys stored;
  stored.close = ActionHotkey::off;
  stored.save(defaults);
  const auto handlers = coordinator_->parentLink().handlers(WebInterfaceSurface::settings);
  ActionHotkeys reused;
  reused.paste = ActionHotkey::enter;  // as send
  try {
    handlers.setActionHotkeys(reused);
    ADD_FAILURE() << "accepted";
  } catch (const WebInterfaceActionFailure& failure) {
    EXPECT_EQ(failure.message(), "Choose a different hotkey for each action.");
  }
  EXPECT_EQ(ActionHotkeys::load(defaults), stored);
  // Starts from a default set, not from the stored one, so the comparison below expects the whole
  // set to be replaced and not merged.
  ActionHotkeys changed;
  changed.undo = ActionHotkey::off;
  handlers.setActionHotkeys(changed);
  EXPECT_EQ(ActionHotkeys::load(defaults), changed);
  // The defaults store is shared, so the key is removed to keep this set from later tests.
  defaults.remove(ActionHotkeys::kDefaultsKey);
}

TEST_F(WebInterfaceStateTest, AnUpdateIsPreparedOnceWhateverAsksForIt) {
  struct Case {
    const char* name;
    std::vector<void (*)(const WebInterfaceActionHandlers&)> actions;
    std::size_t waitingLines;
  };
  // The first case logs waiting once although both of its actions lead to the restart. In the
  // second the update is already required when the download arrives, and no waiting line is
  // written.
  const std::vector<Case> cases = {
      {"downloaded, then a restart asked",
       {[](const WebInterfaceActionHandlers& h) { h.updateDownloaded(); },
        [](const WebInterfaceActionHandlers& h) { h.requestUpdateRestart(); }},
       1},
      {"required first",
       {[](const WebInterfaceActionHandlers& h) { h.updateAvailable(); },
        [](const WebInterfaceActionHandlers& h) { h.updateDownloaded(); }},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the shared flags, or the second case would start with prepared already true from the
    // first.
    TearDown();
    // Captured records build up over both cases, so a case is judged by the difference: the first
    // case's line is already in this count when the second begins.
    const auto before = diagnostics_.messages("[UpdateHandoff] state=waiting").size();
    const auto handlers = coordinator_->parentLink().handlers(WebInterfaceSurface::onboarding);
    for (auto action : c.actions) action(handlers);
    EXPECT_TRUE(AppUpdateAdmission::shared().prepared);
    EXPECT_EQ(diagnostics_.messages("[UpdateHandoff] state=waiting").size() - before, c.waitingLines);
  }
}

}  // namespace
}  // namespace rz
