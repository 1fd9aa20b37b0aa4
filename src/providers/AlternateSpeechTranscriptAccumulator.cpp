#include "providers/AlternateSpeechTranscriptAccumulator.h"

#include "platform/text.h"

namespace rz {

namespace {

int64_t characters(const std::string& text) { return static_cast<int64_t>(platform::characterCount(text)); }

int64_t words(const std::string& text) {
  int64_t count = 0;
  bool inWord = false;
  for (unsigned char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !inWord) ++count;
    inWord = !space;
  }
  return count;
}

bool blank(const std::string& text) { return platform::trimmingWhitespaceAndNewlines(text).empty(); }

bool endsWithSpace(const std::string& text) {
  return !text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t');
}
bool startsWithSpace(const std::string& text) {
  return !text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t');
}

}  // namespace

std::string AlternateSpeechTranscriptAccumulator::joined(const std::string& completed, const std::string& turn,
                                                         bool* spaceInserted) {
  if (completed.empty() || turn.empty() || endsWithSpace(completed) || startsWithSpace(turn)) return completed + turn;
  if (spaceInserted) *spaceInserted = true;
  return completed + " " + turn;
}

void AlternateSpeechTranscriptAccumulator::show(std::string candidate) {
  if (!replayPrefix_.empty() && words(candidate) < words(replayPrefix_)) {
    transcript_ = replayPrefix_;
    return;
  }
  // The replayed text covers what was shown: it takes over for good.
  replayPrefix_.clear();
  unresolvedContinuity_ = false;
  transcript_ = std::move(candidate);
}

AlternateSpeechTranscriptObservation AlternateSpeechTranscriptAccumulator::consume(const AlternateSpeechSTTEvent& event,
                                                                                   Mode mode) {
  AlternateSpeechTranscriptObservation observation;
  observation.eventType = event.type;
  observation.previousCharacterCount = characters(transcript_);
  observation.previousWordCount = words(transcript_);
  const std::string eventText = event.type == "transcript" ? event.text.value_or("") : event.transcript.value_or("");
  observation.eventCharacterCount = characters(eventText);
  if (mode == Mode::manual) {
    if (event.type == "transcript" && event.isFinal.value_or(false) && !eventText.empty()) {
      completedTurns_ = joined(completedTurns_, eventText, &observation.turnBoundarySpaceInserted);
      show(completedTurns_);
    }
  } else if (event.type == "turn.resume") {
    turnActive_ = true;
  } else if (event.type == "turn.update" || event.type == "turn.eager_end") {
    if (event.transcript) {
      turnActive_ = true;
      show(joined(completedTurns_, *event.transcript, &observation.turnBoundarySpaceInserted));
    }
  } else if (event.type == "turn.end" && turnActive_) {
    turnActive_ = false;
    if (!blank(eventText)) {
      completedTurns_ = joined(completedTurns_, eventText, &observation.turnBoundarySpaceInserted);
      observation.completedTurnAccepted = true;
      observation.acceptedTurnTranscript = eventText;
    } else {
      observation.emptyCompletedTurnIgnored = true;
    }
    show(completedTurns_);
  }
  observation.characterCount = characters(transcript_);
  observation.wordCount = words(transcript_);
  return observation;
}

void AlternateSpeechTranscriptAccumulator::beginReplacementGeneration(bool replaysPriorAudio) {
  turnActive_ = false;
  if (replaysPriorAudio) {
    // The new connection hears the session from its first byte: its turns
    // rebuild the transcript from nothing, under what is shown now.
    replayPrefix_ = transcript_;
    unresolvedContinuity_ = !blank(transcript_);
    completedTurns_.clear();
    return;
  }
  completedTurns_ = transcript_;
  replayPrefix_.clear();
  unresolvedContinuity_ = false;
}

}  // namespace rz
