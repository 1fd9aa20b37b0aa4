// What the permission component reaches of the coordinator, the account
// renewal's busy test, and the end of the process with a status.

#include <cstdio>
#include <unistd.h>

#include "bridge/ElectronHelperBridgeController.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/process.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

void AppController::terminateWithStatus(int status) {
  // The user still finds their volume and clipboard, and the recording log
  // is on disk, whatever status the parent app is asked to read.
  applicationWillTerminate();
  std::fflush(nullptr);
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
