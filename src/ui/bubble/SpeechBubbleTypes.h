#pragma once
// Small value types shared by the speech bubble, the control bubble and the
// dictation controllers.

#include <cstdint>
#include <string>
#include <utility>

#include "dictation/SpeechBubbleProcessingEvent.h"

namespace rz {

enum class DevelopmentBubbleCompletionAction { done, send, cancel, historyOnly };
const char* rawText(DevelopmentBubbleCompletionAction action);

// What the user can read right now: words joined by single spaces, and the
// half-open range of word positions they cover.
struct FeedbackVisibleTranscriptSnapshot {
  std::string text;
  std::pair<int64_t, int64_t> wordRange{0, 0};
  bool operator==(const FeedbackVisibleTranscriptSnapshot&) const = default;
};

}  // namespace rz
