#include "coordination/TranscriptPresentation.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "reporting/DictationFeedback.h"

namespace rz {

namespace {

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

TranscriptPresentation::TranscriptPresentation(std::shared_ptr<DictationController> product,
                                               DevelopmentStreamingBubbleLabConfiguration bubbleConfiguration)
    : product_(std::move(product)), bubbleConfiguration_(std::move(bubbleConfiguration)) {}

void TranscriptPresentation::acknowledgeVisibleProviderTranscript(const std::string& text) {
  const bool historySelected = history_.selectedIndex.has_value();
  if (product_->feedbackTrace()) {
    product_->feedbackTrace()->append("presentation_rendered",
                                    {{"text", text},
                                     {"verification", "view_callback"},
                                     {"history", historySelected ? "true" : "false"}});
  }
  if (historySelected) return;
  auto visible = wordsOf(text);
  auto provider = wordsOf(currentProviderTranscript_);
  const bool prefix = visible.size() <= provider.size() &&
                      std::equal(visible.begin(), visible.end(), provider.begin());
  if (prefix) product_->acknowledgeVisibleTranscript(text);
}

// The live transcript and history reactions arrive with the dictation flow;
// until then nothing records, so nothing is shown.
void TranscriptPresentation::productAudioLevel(double) {}
void TranscriptPresentation::productPartialTranscript(const std::string&) {}
void TranscriptPresentation::forwardSpeechBubbleProcessingEvent(const SpeechBubbleProcessingEvent&) {}

void TranscriptPresentation::startHistoryPersistence(LocalRecordingLog& store, const std::string& channel) {
  historyStore_ = &store;
  historyChannel_ = channel;
}

}  // namespace rz
