#pragma once
// Small value types shared by the speech bubble, the control bubble and the
// dictation controllers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dictation/SpeechBubbleProcessingEvent.h"
#include "reporting/DictationFeedbackCategory.h"

namespace rz {

// Raw values "done", "send", "cancel", "history_only".
enum class DevelopmentBubbleCompletionAction { done, send, cancel, historyOnly };
const char* rawText(DevelopmentBubbleCompletionAction action);
// Nothing for any other text (the case names included).
std::optional<DevelopmentBubbleCompletionAction> completionActionFromText(std::string_view text);

// What the user can read right now: words joined by single spaces, and the
// half-open range of word positions they cover.
struct FeedbackVisibleTranscriptSnapshot {
  std::string text;
  std::pair<int64_t, int64_t> wordRange{0, 0};
  bool operator==(const FeedbackVisibleTranscriptSnapshot&) const = default;
};

}  // namespace rz
