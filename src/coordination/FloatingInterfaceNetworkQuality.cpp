// The connection message's part of the floating UI: when a verdict on the
// network is shown beside the conversation stack, held back or taken down.

#include "coordination/FloatingInterfaceRules.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/NetworkQualityMessageController.h"

namespace rz {

namespace {

using State = DictationController::State;

// True for the states in which a dictation is past recording but may still have its recovery
// capsule up. Both callers also require keepsRecoveryCapsuleVisible, so the state alone never
// keeps the message.
bool keepsShowingWhileEnding(State state) {
  return state == State::finishing || state == State::recovering || state == State::recoveryAvailable;
}

}  // namespace

void FloatingInterfaceRules::networkQualityChanged(const DictationNetworkQualityState& quality,
                                                   bool keepsRecoveryCapsuleVisible) {
  RZ_ASSERT_MAIN_THREAD();
  auto& message = dependencies_.networkQualityMessage;
  if (!message) return;
  auto& diagnostics = Diagnostics::shared();
  // Recovery is handled before the dictation state is looked at, so a message left on screen is
  // asked to hide even when recording has already ended.
  if (quality.kind == DictationNetworkQualityState::Kind::recovered) {
    // Read before the hide request, which may change it.
    const bool wasVisible = message->panel()->isVisible();
    message->hideAfterMinimumVisibleDuration();
    diagnostics.record(std::string("[NetworkQualityUI] action=recovery_hide_requested wasVisible=") +
                       (wasVisible ? "true" : "false"));
    return;
  }
  const State state = host_.dictationState();
  // Finishing with the flag set goes on to show; finishing without it, or idle even with it, is
  // suppressed. A message already on screen is not touched on this path.
  if (state != State::recording && !(keepsShowingWhileEnding(state) && keepsRecoveryCapsuleVisible)) {
    diagnostics.record("[NetworkQualityUI] action=show_suppressed dictationState=" +
                       DictationController::stateName(state));
    return;
  }
  // No override is given, so the obstacles come from the speech bubble as it stands now, if there
  // is one.
  const auto obstacles = activeConversationObstacles(std::nullopt);
  message->setSuppressedForTranscriptHistoryExpansion(dependencies_.speechBubble &&
                                                      dependencies_.speechBubble->transcriptHistoryExpanded);
  // False is not treated as an error: the log line then reads presentation_updated with
  // visible=false.
  const bool shown = message->show(quality.assessment, obstacles, resolvedTranscriptAnchor());
  diagnostics.record(std::string("[NetworkQualityUI] action=") + (shown ? "shown" : "presentation_updated") +
                     " visible=" + (shown ? "true" : "false") +
                     " captureContinues=true position=outside_conversation_stack obstacleCount=" +
                     std::to_string(obstacles.size()) + " " + message->layoutDiagnosticDescription() + " " +
                     quality.assessment.diagnosticDescription());
}

void FloatingInterfaceRules::dictationStateChangedForNetworkQuality(State state, bool keepsRecoveryCapsuleVisible) {
  RZ_ASSERT_MAIN_THREAD();
  auto& message = dependencies_.networkQualityMessage;
  if (!message || state == State::recording) return;
  if (keepsRecoveryCapsuleVisible && keepsShowingWhileEnding(state)) return;
  const bool wasVisible = message->panel()->isVisible();
  // Goes at once, without the minimum duration that a recovered verdict grants.
  message->hideImmediately();
  if (wasVisible)
    Diagnostics::shared().record("[NetworkQualityUI] action=hidden reason=dictation_state_" +
                                 DictationController::stateName(state));
}

}  // namespace rz
