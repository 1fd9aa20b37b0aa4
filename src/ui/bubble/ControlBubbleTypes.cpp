/*
 * Maps the control bubble's enums to fixed strings: rawText gives the word for logs and title the
 * label for display. The functions are stateless and return string literals, so callers may keep
 * the pointers and must not free them.
 */
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

const char* rawText(BubbleActivityState state) {
  switch (state) {
    case BubbleActivityState::idle: return "idle";
    case BubbleActivityState::starting: return "starting";
    case BubbleActivityState::recording: return "recording";
    case BubbleActivityState::finishing: return "finishing";
    case BubbleActivityState::recovering: return "recovering";
    case BubbleActivityState::recoveryAvailable: return "recoveryAvailable";
  }
  // The switch has no default, so a compiler with switch warnings enabled can point out an
  // enumerator that was added without a word. A value outside the enum falls through to this line.
  return "idle";
}

// The words are written out rather than derived from the enumerator names: history gives
// "see_history" and feedback gives "submit_feedback".
const char* rawText(BubbleActionHoverPrompt prompt) {
  switch (prompt) {
    case BubbleActionHoverPrompt::feedback: return "submit_feedback";
    case BubbleActionHoverPrompt::feedbackAcknowledged: return "feedback_noted";
    case BubbleActionHoverPrompt::close: return "close";
    case BubbleActionHoverPrompt::history: return "see_history";
    case BubbleActionHoverPrompt::undo: return "undo";
    case BubbleActionHoverPrompt::redo: return "redo";
    case BubbleActionHoverPrompt::send: return "send";
    case BubbleActionHoverPrompt::enter: return "enter";
    case BubbleActionHoverPrompt::search: return "search";
    case BubbleActionHoverPrompt::post: return "post";
    case BubbleActionHoverPrompt::reply: return "reply";
    case BubbleActionHoverPrompt::comment: return "comment";
    case BubbleActionHoverPrompt::addAndReturn: return "addAndReturn";
  }
  return "submit_feedback";
}

// Kept apart from rawText, so a label can be reworded without changing the logged word. A new
// prompt needs a case in both.
const char* title(BubbleActionHoverPrompt prompt) {
  switch (prompt) {
    case BubbleActionHoverPrompt::feedback: return "Submit feedback";
    case BubbleActionHoverPrompt::feedbackAcknowledged: return "Feedback noted";
    case BubbleActionHoverPrompt::close: return "Close";
    case BubbleActionHoverPrompt::history: return "See history";
    case BubbleActionHoverPrompt::undo: return "Undo";
    case BubbleActionHoverPrompt::redo: return "Redo";
    case BubbleActionHoverPrompt::send: return "Send";
    case BubbleActionHoverPrompt::enter: return "Enter";
    case BubbleActionHoverPrompt::search: return "Search";
    case BubbleActionHoverPrompt::post: return "Post";
    case BubbleActionHoverPrompt::reply: return "Reply";
    case BubbleActionHoverPrompt::comment: return "Comment";
    case BubbleActionHoverPrompt::addAndReturn: return "Go";
  }
  return "Submit feedback";
}

}  // namespace rz
