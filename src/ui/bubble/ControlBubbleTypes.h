#pragma once
// Small value types of the control bubble and the cursor message capsule.

#include <string>

namespace rz {

enum class BubbleActivityState { idle, starting, recording, finishing, recovering, recoveryAvailable };
const char* rawText(BubbleActivityState state);

enum class SubmissionShortcut { returnKey, commandReturn };

enum class BubbleActionHoverPrompt {
  feedback,
  feedbackAcknowledged,
  close,
  history,
  undo,
  redo,
  send,
  enter,
  search,
  post,
  reply,
  comment,
  addAndReturn,
};
// The word logged: "submit_feedback", "feedback_noted", "close",
// "see_history", "undo", … ("addAndReturn" for addAndReturn).
const char* rawText(BubbleActionHoverPrompt prompt);
// The text shown: "Submit feedback", "Feedback noted", … ("Go" for
// addAndReturn).
const char* title(BubbleActionHoverPrompt prompt);

struct CursorMessage {
  std::string text;
  std::string diagnosticID;
  bool operator==(const CursorMessage&) const = default;
};

}  // namespace rz
