/*
 * Turns the bubbles on screen and the host's dictation state into decisions about clicks, failure
 * texts, screen frames and message placement. The class holds just its controllers and its host,
 * so an answer is worked out afresh from what is visible at the call. The control panel's visible
 * frame feeds both the outside-click test and the obstacle list; that list and the resolved anchor
 * then place the connection message whenever the conversation's geometry changes.
 */
#include "coordination/FloatingInterfaceRules.h"

#include <array>
#include <utility>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/NetworkQualityMessageController.h"

namespace rz {

namespace {

constexpr const char* kTextFieldChanged =
    "The text field changed before recording started. Move back over it and try again.";

constexpr std::array<std::pair<const char*, const char*>, 10> kFailureMessages = {{
    {"startup_missing_accessibility_target",
     "The text field could not be accessed. Check Accessibility permission in Settings."},
    {"startup_unsafe_accessibility_target",
     "That field cannot safely accept dictation. Try a normal editable text field."},
    {"gesture_focus_failed_after_trackpad_double_tap",
     "The original text field could not be focused, so recording did not start."},
    {"gesture_target_changed_before_activation", kTextFieldChanged},
    {"gesture_target_changed_after_focus", kTextFieldChanged},
    {"insertion_target_unavailable",
     "The original text field is no longer available. Your transcript is ready for recovery."},
    {"paste_target_lost_focus_after_dispatch",
     "The text field changed while Paste was finishing. Your transcript is available for recovery."},
    {"automatic_submit_failed_after_retry",
     "The words were inserted, but the app did not accept the automatic Send action."},
    {"empty_transcript_recovery_available", "No words were recognized. Use Retry or Discard in the speech bubble."},
    {"dictation_failure", "Something went wrong with dictation. Please try again."},
}};

// The state word of the explicit-close line: the recording states by their
// log words, the recovery states by their case names.
const char* outsideInteractionStateWord(DictationController::State state) {
  using State = DictationController::State;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when State grows. The return after the switch covers a value outside the enumerators.
  switch (state) {
    case State::idle: return "idle";
    case State::requestingPermission: return "requesting_permission";
    case State::recording: return "recording";
    case State::finishing: return "finishing";
    case State::recovering: return "recovering";
    case State::recoveryAvailable: return "recoveryAvailable";
  }
  return "idle";
}

}  // namespace

std::string userFacingFailureMessage(const std::string& reason) {
  for (const auto& [known, text] : kFailureMessages) {
    // One operand is a std::string, so this compares the text and not the pointers.
    if (reason == known) return text;
  }
  return kGenericFailureMessage;
}

platform::Rect visibleFrameContaining(const std::vector<platform::Screen>& screens, platform::Point point) {
  for (const auto& screen : screens) {
    // The test uses the full frame but the answer is the visible part, so a point in a strip the
    // system reserves still picks its own screen.
    if (screen.frame.contains(point)) return screen.visibleFrame;
  }
  if (!screens.empty()) return screens.front().visibleFrame;
  // Half the size is taken off each axis: the point (600, 400) gives the origin (100, 50), and the
  // frame then ends at (1100, 750).
  return {{point.x - 500, point.y - 350}, {1000, 700}};
}

bool isSameTarget(const Detection& a, const Detection& b) {
  // Once either side has an element the names are not consulted: an element on one side only means
  // different targets, even with equal application and role.
  if (a.element || b.element) return a.element && b.element && *a.element == *b.element;
  return a.appName == b.appName && a.role == b.role;
}

FloatingInterfaceRules::FloatingInterfaceRules(Dependencies dependencies, FloatingInterfaceRulesHost& host)
    : dependencies_(std::move(dependencies)), host_(host) {}

std::optional<platform::Rect> FloatingInterfaceRules::visibleControlPanelFrame() const {
  // Mixing in nullptr makes the conditional yield a temporary, whose life the const reference
  // extends to the end of the function.
  const auto& panel = dependencies_.bubble ? dependencies_.bubble->panel() : nullptr;
  if (panel && panel->isVisible()) return panel->frame;
  return std::nullopt;
}

bool FloatingInterfaceRules::handleOutsideInteraction(const std::string& source, platform::Point point,
                                                      int64_t /*durationMilliseconds*/,
                                                      std::optional<int32_t> clickedWindowPID) {
  RZ_ASSERT_MAIN_THREAD();
  // Serves twice: for the hit test, and below as the sign of whether any floating UI is on screen.
  std::vector<platform::Rect> frames;
  if (auto panel = visibleControlPanelFrame()) frames.push_back(*panel);
  if (dependencies_.speechBubble) {
    for (const auto& frame : dependencies_.speechBubble->visibleInteractionFrames()) frames.push_back(frame);
  }
  for (const auto& frame : frames) {
    if (frame.contains(point)) {
      Diagnostics::shared().record("[TranscriptOutsideInteraction] action=preserve reason=hovering_ui source=" +
                                   source);
      // Returning here keeps a click on the UI itself out of the recording's outside-interaction
      // correlation.
      return true;
    }
  }
  using State = DictationController::State;
  const State state = host_.dictationState();
  // The one case passed back to the caller. Idle with a panel still visible is held back like the
  // busy states.
  if (state == State::idle && frames.empty()) return false;
  if (state == State::recording) host_.correlateRecordingOutsideInteraction(clickedWindowPID);
  Diagnostics::shared().record("[TranscriptOutsideInteraction] action=preserve reason=explicit_close_required source=" +
                               source + " state=" + outsideInteractionStateWord(state));
  return true;
}

platform::Rect FloatingInterfaceRules::productVisibleFrame(platform::Point point) const {
  return visibleFrameContaining(host_.screens(), point);
}

void FloatingInterfaceRules::prefetchBetaAccessToken(const std::string& reason) {
  Diagnostics::shared().record("[BetaService] token=not_required route=first_party reason=" + reason);
}

std::vector<NetworkQualityMessagePlacement::Obstacle> FloatingInterfaceRules::activeConversationObstacles(
    const std::optional<std::vector<NetworkQualityMessagePlacement::Obstacle>>& conversationObstacles) const {
  std::vector<NetworkQualityMessagePlacement::Obstacle> obstacles;
  // A given list wins even when it is empty; the speech bubble is asked only when no list was
  // passed.
  if (conversationObstacles) {
    obstacles = *conversationObstacles;
  } else if (dependencies_.speechBubble) {
    obstacles = dependencies_.speechBubble->networkQualityAvoidanceObstacles();
  }
  const auto panel = visibleControlPanelFrame();
  if (!obstacles.empty()) return NetworkQualityConversationObstaclePolicy::merged(obstacles, panel);
  // With nothing to merge into, the control panel stands alone and is entered under the
  // speechBubble kind.
  if (panel) return {{NetworkQualityMessagePlacement::ObstacleKind::speechBubble, *panel}};
  return {};
}

void FloatingInterfaceRules::conversationGeometryChanged(
    const std::optional<std::vector<NetworkQualityMessagePlacement::Obstacle>>& conversationObstacles) {
  RZ_ASSERT_MAIN_THREAD();
  auto& message = dependencies_.networkQualityMessage;
  if (!message) return;
  // Only a presentation that has started and not used up its maximum duration is moved, so a
  // geometry change does not place a message that is not being presented.
  if (message->presentationStartedAt && !message->maximumDurationReached) {
    message->applyPlacement(activeConversationObstacles(conversationObstacles), resolvedTranscriptAnchor(),
                            "repositioned", "conversation_geometry_changed");
  }
  // Runs outside the condition above, so the suppression follows the history's state even while no
  // message is being placed.
  message->setSuppressedForTranscriptHistoryExpansion(
      dependencies_.speechBubble && dependencies_.speechBubble->transcriptHistoryExpanded);
}

platform::Point FloatingInterfaceRules::resolvedTranscriptAnchor() const {
  const platform::Point anchor = host_.transcriptAnchor();
  if (anchor != platform::Point{}) return anchor;
  // Dereferenced without a check: the control bubble must be set whenever the host's anchor can
  // still be the zero point.
  const auto& bubble = *dependencies_.bubble;
  return bubble.feedbackModePrimaryAnchor ? *bubble.feedbackModePrimaryAnchor
                                          : bubble.placement().dictationAnchorFrame().center();
}

}  // namespace rz
