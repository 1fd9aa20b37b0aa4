// The cursor message's hint over the coordinator: what the dwell and the
// presentation read.

#include <cmath>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/CursorMessagePresentation.h"
#include "foundation/Diagnostics.h"
#include "coordination/ContextObservation.h"
#include "coordination/GestureActivation.h"
#include "coordination/TargetPreparation.h"
#include "coordination/TargetTracking.h"
#include "platform/desktop.h"
#include "platform/secure_input.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "ui/controls/CursorMessagePresentationMemory.h"

namespace rz {

// Supplies the cursor message's presentation with what it checks before and while showing the
// hint. Everything is read afresh at each call, so a check repeated after the dwell sees changes
// made in the meantime.
class AppController::HintHost final : public CursorMessagePresentationHost {
 public:
  explicit HintHost(AppController& app) : app_(app) {}
  bool secureEventInputEnabled() override { return platform::secureEventInputEnabled(); }
  CursorMessagePreDispatchKeyDownObserver* keyDownObserver() override {
    // A raw pointer is handed out while the context keeps ownership, so the caller must not store
    // it beyond the context's lifetime.
    return app_.context().preDispatchKeyDownObserver().get();
  }
  uint64_t interactionGeneration() override {
    // Without a target preparation the generation reads as 0, so callers can compare generations
    // without a separate test for a missing one.
    return app_.targetPreparation_ ? app_.targetPreparation_->interactionGeneration() : 0;
  }
  bool targetStillPrepared() override {
    // All three must hold: the gesture phase is targetPrepared, the dictation is idle, and there
    // is a target of either kind. An opaque I-beam target without an editable destination is
    // enough, but once the dictation leaves idle the answer is false.
    return app_.gestures().interactionPhase() == GestureInteractionPhase::targetPrepared &&
           app_.dictation()->state() == DictationController::State::idle &&
           (app_.targets().destination() || app_.targets().opaqueIBeamTarget());
  }
  // The capsule is dereferenced without a test, so it must have been created before the
  // presentation asks for it.
  CursorMessageCapsuleController& capsule() override { return *app_.cursorMessageCapsule(); }
  CursorMessageApplicationPresentationStore& presentationStore() override {
    return *app_.cursorMessageApplicationPresentationStore_;
  }

 private:
  AppController& app_;
};

std::unique_ptr<CursorMessagePresentationHost> AppController::Hosts::makeHint(AppController& app) {
  return std::make_unique<HintHost>(app);
}

// Notes that a dictation was confirmed in the target application. An editable destination takes
// precedence over an opaque I-beam target, and with neither of them nothing is recorded or logged.
void AppController::Hosts::recordCursorMessageApplicationActivity(AppController& app) {
  std::optional<std::string> bundle;
  std::optional<int32_t> pid;
  if (const auto destination = app.targets_->destination()) {
    pid = destination->capturedProcessIdentifier;
    // The process captured with the destination is preferred. Only when it is missing is the
    // target element asked through accessibility, and that may also leave the pid empty.
    if (!pid && destination->target) {
      pid = AccessibilitySupport::processIdentifier(app.desktop_.accessibility(), *destination->target);
    }
    if (pid) {
      // If the workspace no longer knows the process, the bundle stays empty and the use is
      // recorded with the pid alone.
      if (const auto application = app.desktop_.workspace().application(*pid)) bundle = application->bundleIdentifier();
    }
  } else if (const auto& opaque = app.targets_->opaqueIBeamTarget()) {
    // An opaque target already carries both identifiers, so no lookup is needed.
    bundle = opaque->bundleIdentifier;
    pid = opaque->processIdentifier;
  } else {
    return;
  }
  const auto use =
      app.cursorMessageApplicationPresentationStore_->activityStore().recordConfirmedDictationUse(bundle, pid);
  // The age is rounded to whole seconds, so 3599.6 is logged as 3600. Without an earlier use the
  // word none is written, which keeps it distinct from an age of 0.
  const std::string age = use.previousUseAgeSeconds
                              ? std::to_string(static_cast<long long>(std::llround(*use.previousUseAgeSeconds)))
                              : std::string("none");
  // The inactivity window is literal text in this message, 172800 seconds or 48 hours, and is not
  // read from the store.
  Diagnostics::shared().record(std::string("[CursorMessageApplicationActivity] state=dictation_confirmed identityKind=") +
                               rawText(use.identityKind) + " previousUseAgeSeconds=" + age +
                               " inactivityWindowSeconds=172800");
}

}  // namespace rz
