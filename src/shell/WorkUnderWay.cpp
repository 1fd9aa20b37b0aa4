/*
 * Folds the state of many components into yes-or-no answers, where one busy source is enough and
 * ends the search. The interaction check and the bubble check are shared parts: the renewal answer
 * joins both with account work, the update answer with dictation states. A new kind of work has to
 * be added to each answer that should wait for it.
 */
#include "shell/WorkUnderWay.h"

#include "coordination/DictationReactions.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/FeedbackReporting.h"
#include "coordination/GestureActivation.h"
#include "coordination/InsertionFlow.h"
#include "dictation/DictationController.h"
#include "shell/AccountSignIn.h"
#include "shell/Onboarding.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

bool WorkUnderWay::interactionIsBusy() const {
  if (sources_.insertion.pasteInsertionTask() || sources_.gestures.activationFocusTask()) return true;
  // A gesture in any other phase does not count as busy by itself.
  const auto phase = sources_.gestures.interactionPhase();
  return phase == GestureInteractionPhase::activationCommitted || phase == GestureInteractionPhase::recording;
}

bool WorkUnderWay::bubbleIsVisible() const {
  if (sources_.reactions.keepsRecoveryCapsuleVisible()) return true;
  if (sources_.controlBubble.panel() && sources_.controlBubble.panel()->isVisible()) return true;
  // A reference to the owner's pointer, so a speech bubble made after this object is still seen.
  const auto& speech = sources_.speechBubble;
  return speech && speech->panel() && speech->panel()->isVisible();
}

bool WorkUnderWay::accountRenewalIsBusy() const {
  using State = DictationController::State;
  const auto& product = sources_.product;
  // The maintenance work covers the product's start-up and finish tasks.
  if (product.state() != State::idle || product.hasAccountMaintenanceWork()) return true;
  if (sources_.onboarding.dictation()->hasAccountMaintenanceWork()) return true;
  if (sources_.feedback.dictation()->hasAccountMaintenanceWork()) return true;
  if (interactionIsBusy()) return true;
  if (sources_.accountSignIn.signInTask()) return true;
  // Reached only while the product is idle, so this catches a connection prepared outside a
  // dictation.
  if (product.preparationState() == DictationController::PreparationState::connecting) return true;
  if (sources_.feedback.isBusy() || !sources_.feedbackReporting.deliveryTasks().empty()) return true;
  return bubbleIsVisible();
}

bool WorkUnderWay::isBusyForUpdate() const { return dictationIsBusy() || bubbleIsVisible(); }

bool WorkUnderWay::dictationIsBusy() const {
  using State = DictationController::State;
  if (sources_.product.state() != State::idle || sources_.onboarding.dictation()->state() != State::idle) return true;
  return sources_.feedback.isBusy() || interactionIsBusy();
}

}  // namespace rz
