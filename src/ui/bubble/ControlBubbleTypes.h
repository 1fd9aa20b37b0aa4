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
const char* rawText(BubbleActionHoverPrompt prompt);

struct CursorMessage {
  std::string text;
  std::string diagnosticID;
  bool operator==(const CursorMessage&) const = default;
};

}  // namespace rz
