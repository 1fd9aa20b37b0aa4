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
  return "idle";
}

const char* rawText(BubbleActionHoverPrompt prompt) {
  switch (prompt) {
    case BubbleActionHoverPrompt::feedback: return "feedback";
    case BubbleActionHoverPrompt::feedbackAcknowledged: return "feedbackAcknowledged";
    case BubbleActionHoverPrompt::close: return "close";
    case BubbleActionHoverPrompt::history: return "history";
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
  return "feedback";
}

}  // namespace rz
