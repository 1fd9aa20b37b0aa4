#include "dictation/DictationCompletion.h"

#include "platform/text.h"
#include "recovery/RecoveryRecording.h"
#include "speechstream/DraftWireTypes.h"

namespace rz {

std::string emptyTranscriptRecoveryActionName(EmptyTranscriptRecoveryAction action) {
  switch (action) {
    case EmptyTranscriptRecoveryAction::deliverTranscript:
      return "deliverTranscript";
    case EmptyTranscriptRecoveryAction::failNoSpeech:
      return "failNoSpeech";
    case EmptyTranscriptRecoveryAction::failRecoveryUnavailable:
      return "failRecoveryUnavailable";
    case EmptyTranscriptRecoveryAction::retryAutomatically:
      return "retryAutomatically";
    case EmptyTranscriptRecoveryAction::offerManualRecovery:
      return "offerManualRecovery";
  }
  return "deliverTranscript";
}

bool DictationCompletion::isAuthoritativeEmptyServerCompletion(
    const std::string& rawTranscript, bool serverOwned, const std::optional<ServerDictationCheckpoint>& checkpoint) {
  if (!serverOwned || !rawTranscript.empty() || !checkpoint) return false;
  const auto& accepted = checkpoint->accepted;
  if (!accepted.text.empty() || accepted.raw != checkpoint->visible_raw) return false;
  const auto& history = checkpoint->history;
  if (history && history->serial != 0 && history->current.empty()) return true;
  if (accepted.raw.empty()) return false;
  for (const auto& protection : accepted.protections)
    if (protection.startWord == 0 && protection.words.empty() && !protection.rejectedWords.empty()) return true;
  return false;
}

bool DictationCompletion::speechDetected(const AudioSpeechMetrics& metrics) {
  if (metrics.sampleRate < 1) return false;
  return metrics.voicedSampleCount * 1000 / metrics.sampleRate >= 80;
}

EmptyTranscriptRecoveryAction DictationCompletion::emptyTranscriptRecoveryAction(
    const std::string& transcript, const std::optional<FinishedRecoveryRecording>& recording,
    int64_t automaticRecoveryAttemptCount) {
  const bool noSpeech = !recording || !speechDetected(recording->metrics);
  if (!transcript.empty()) return EmptyTranscriptRecoveryAction::deliverTranscript;
  if (noSpeech) return EmptyTranscriptRecoveryAction::failNoSpeech;
  const auto& kept = recording->recording;
  const bool unusable =
      !kept || kept->chunkCount() < 1 || kept->plaintextByteCount() < 1 || !recording->fileExists;
  if (unusable) return EmptyTranscriptRecoveryAction::failRecoveryUnavailable;
  if (automaticRecoveryAttemptCount >= kMaximumAutomaticRecoveryAttempts)
    return EmptyTranscriptRecoveryAction::offerManualRecovery;
  return EmptyTranscriptRecoveryAction::retryAutomatically;
}

int64_t DictationCompletion::wordCount(const std::string& text) {
  return static_cast<int64_t>(platform::whiteSpaceSeparatedPieces(text).size());
}

std::string DictationCompletion::normalizedWords(const std::string& text) {
  std::string joined;
  for (const auto& piece : platform::whiteSpaceSeparatedPieces(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return joined;
}

std::optional<std::string> DictationCompletion::acknowledge(const std::string& normalized) {
  if (normalized == latestVisible_) return std::nullopt;
  std::string previous = std::move(latestVisible_);
  latestVisible_ = normalized;
  return previous;
}

void DictationCompletion::reset() {
  completionSessionID_.reset();
  latestVisible_.clear();
  repairBaseline_.reset();
}

}  // namespace rz
