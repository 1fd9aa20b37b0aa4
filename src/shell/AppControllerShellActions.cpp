// The parent app's actions on permissions and the account, and what the
// permission and account components reach of the coordinator.

#include <cstdio>
#include <unistd.h>

#include "bridge/ElectronHelperBridgeController.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/process.h"
#include "shell/AppController.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

AppController::ProcessExit& processExitOverride() {
  static AppController::ProcessExit exit;
  return exit;
}

}  // namespace

void AppController::setProcessExitForTesting(ProcessExit exit) { processExitOverride() = std::move(exit); }

void AppController::terminateWithStatus(int status) {
  // The user still finds their volume and clipboard, and the recording log
  // is on disk, whatever status the parent app is asked to read.
  applicationWillTerminate();
  std::fflush(nullptr);
  if (auto& exit = processExitOverride()) {
    exit(status);
    return;
  }
  ::_exit(status);
}

void AppController::wireShellActions() {
  Permissions::Surroundings surroundings;
  surroundings.accessibility = &desktop_.accessibility();
  surroundings.workspace = &desktop_.workspace();
  surroundings.microphone = &desktop_.microphoneAuthorization();
  surroundings.helperMode = runtimeMode_ == AppRuntimeMode::electronHelper;
  surroundings.processArguments = platform::process::arguments();
  surroundings.mainBundleURL = platform::Bundle::main().bundlePath();
  surroundings.buildChannel = AppBuildPolicy::channel();
  permissions_->attach(std::move(surroundings));
}

void AppController::installShellActionHandlers(WebInterfaceSurface surface, WebInterfaceActionHandlers& handlers) {
  std::weak_ptr<AppController> weak = weak_from_this();
  auto call = [weak](void (AppController::*action)()) {
    return [weak, action] {
      if (auto self = weak.lock()) ((*self).*action)();
    };
  };
  const bool onboarding = surface == WebInterfaceSurface::onboarding;
  handlers.refresh = [weak] {
    auto self = weak.lock();
    if (self && !self->terminated_) self->observeOnboardingPermissionReadiness("renderer_refresh");
  };
  handlers.requestAccessibility = call(&AppController::requestAccessibility);
  handlers.openAccessibilitySettings = call(&AppController::openAccessibilitySettingsForOnboarding);
  handlers.requestMicrophone = call(&AppController::requestMicrophone);
  handlers.revealPermissionApp = call(&AppController::revealPermissionApp);
  if (onboarding) handlers.openSoundInputSettings = call(&AppController::openSoundInputSettings);
  handlers.signInWithGoogle = call(&AppController::signInWithGoogle);
  if (!onboarding) handlers.signOut = call(&AppController::signOut);
}

// An action that arrives once termination has begun finds nothing to act
// on: its prompts, alerts and tasks would outlive the process's clean-up.
void AppController::requestAccessibility() {
  if (!terminated_) permissions_->requestAccessibility();
}
void AppController::openAccessibilitySettingsForOnboarding() {
  if (!terminated_) permissions_->openAccessibilitySettingsForOnboarding();
}
void AppController::requestMicrophone() {
  if (!terminated_) permissions_->requestMicrophone();
}
void AppController::openSoundInputSettings() {
  if (!terminated_) permissions_->openSoundInputSettings();
}
void AppController::revealPermissionApp() {
  if (!terminated_) permissions_->revealPermissionApp();
}
void AppController::signInWithGoogle() {
  if (!terminated_) accountSignIn_->signInWithGoogle();
}
void AppController::signOut() {
  if (!terminated_) accountSignIn_->signOut();
}

bool AppController::accountRenewalIsBusy() const {
  using State = DictationController::State;
  const auto& product = *dictation_;
  if (product.state() != State::idle || product.hasStartupTask() || product.hasFinishTask()) return true;
  if (product.hasAccountMaintenanceWork()) return true;
  if (onboarding_->dictation()->hasAccountMaintenanceWork()) return true;
  if (feedback_->dictation()->hasAccountMaintenanceWork()) return true;
  if (insertion_->pasteInsertionTask() || gestures_->activationFocusTask()) return true;
  const auto phase = gestures_->interactionPhase();
  if (phase == GestureInteractionPhase::activationCommitted || phase == GestureInteractionPhase::recording) return true;
  if (accountSignIn_->signInTask()) return true;
  if (product.preparationState() == DictationController::PreparationState::connecting) return true;
  if (feedback_->isBusy() || !feedback_->deliveryTasks().empty()) return true;
  if (reactions_->keepsRecoveryCapsuleVisible()) return true;
  if (bubble_->panel() && bubble_->panel()->isVisible()) return true;
  return developmentTranscriptBubble_ && developmentTranscriptBubble_->panel() &&
         developmentTranscriptBubble_->panel()->isVisible();
}

}  // namespace rz
