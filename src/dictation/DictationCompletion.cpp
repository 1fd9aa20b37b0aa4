/*
 * Turns the end of a dictation into one outcome: a final text, a failure or an offer of the saved
 * recording. Terminal receipts enter at `completeFinishedSession`, which drops duplicates through
 * `completionSessionID_` and posts the finalizing of the recording; `actOnEmptyTranscriptVerdict`
 * then picks the action. Delivery and the no-speech case go on to `completeWithBestTranscript`,
 * which leads back to `complete`. `complete` reads all it needs from the host first, cleans up the
 * session and only then calls the owner, so the order of its steps matters.
 */
#include "dictation/DictationCompletion.h"

#include <algorithm>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "recovery/RecoveryRecording.h"
#include "speechstream/DraftWireTypes.h"
#include "transcript/TranscriptCleaner.h"

namespace rz {

namespace {

void record(const std::string& line) { Diagnostics::shared().record(line); }

std::string characters(const std::string& text) { return std::to_string(platform::characterCount(text)); }

void recordAudioSummary(uint64_t sessionID, const std::string& traceID, const AudioSpeechMetrics& metrics,
                        const std::string& rawTranscript) {
  record("[AlternateSpeechAudioSummary] session=" + std::to_string(sessionID) + " trace=" + traceID + " " +
         metrics.diagnosticDescription() + " transcriptCharacters=" + characters(rawTranscript) +
         " transcriptWords=" + std::to_string(DictationCompletion::wordCount(rawTranscript)));
}

void recordCleanup(const std::string& traceID, const std::string& source, const TranscriptCleanupResult& cleaned,
                   const std::string& rawTranscript) {
  record("[TranscriptCleanup] trace=" + traceID + " source=" + source +
         " removedFillers=" + std::to_string(cleaned.removedFillers) +
         " removedScribePauseArtifacts=" + std::to_string(cleaned.removedScribePauseArtifacts) +
         " originalCharacters=" + characters(rawTranscript) + " finalCharacters=" + characters(cleaned.text));
}

// The audio kept past the clean-up goes once its text was handed over.
void releaseHandedOverAudio(const std::string& providerName, const DictationCompletion::KeptAudio& kept) {
  // The streamer lets go of the audio before the recording is deleted, and the counts are logged
  // while the recording is still there to be asked.
  if (kept.releaseStreamer) kept.releaseStreamer();
  if (const auto& recording = kept.recording) {
    record("[EncryptedRecovery] provider=" + providerName + " phase=deleted reason=canonical_text_handoff chunks=" +
           std::to_string(recording->chunkCount()) + " bytes=" + std::to_string(recording->plaintextByteCount()));
    recording->deleteRecording();
  }
}

// From the user's stop to the transcript, for the alternate provider only;
// -1 otherwise.
int64_t finishLatencyMilliseconds(DevelopmentTranscriptionProvider provider, std::optional<double> finishRequestedAt,
                                  double now) {
  if (provider != DevelopmentTranscriptionProvider::alternateSpeech || !finishRequestedAt) return -1;
  // Whole milliseconds, truncated: a stop at 12.25 s and a transcript at 12.5 s give 250. The
  // floor of 0 keeps a negative difference from being read as the -1 that means not measured.
  return std::max<int64_t>(0, static_cast<int64_t>((now - *finishRequestedAt) * 1000.0));
}

}  // namespace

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
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new action lacks a name.
  return "deliverTranscript";
}

// Decides whether an empty result may be delivered as an empty text instead of being reported as a
// failure. When in doubt it answers false, which leaves the speech check and the recovery offer in
// force.
bool DictationCompletion::isAuthoritativeEmptyServerCompletion(
    const std::string& rawTranscript, bool serverOwned, const std::optional<ServerDictationCheckpoint>& checkpoint) {
  if (!serverOwned || !rawTranscript.empty() || !checkpoint) return false;
  const auto& accepted = checkpoint->accepted;
  // The accepted draft must be empty and its raw text must match what is visible; a difference
  // means the two drafts are out of step, so the emptiness is not confirmed.
  if (!accepted.text.empty() || accepted.raw != checkpoint->visible_raw) return false;
  const auto& history = checkpoint->history;
  // First proof: the history has moved past serial 0 and its current text is empty. A history that
  // does not show this is no refusal; the protections below can still prove it.
  if (history && history->serial != 0 && history->current.empty()) return true;
  if (accepted.raw.empty()) return false;
  // Second proof: raw words exist, and a protection starting at word 0 keeps no words but lists
  // rejected ones. Start 0, words {} and rejected {"hello"} qualifies; a start of 1 does not.
  for (const auto& protection : accepted.protections)
    if (protection.startWord == 0 && protection.words.empty() && !protection.rejectedWords.empty()) return true;
  return false;
}

bool DictationCompletion::speechDetected(const AudioSpeechMetrics& metrics) {
  if (metrics.sampleRate < 1) return false;
  // Integer division rounds down, so the limit is exact: at 16000 Hz, 1280 voiced samples give 80
  // ms and pass, while 1279 give 79 and do not.
  return metrics.voicedSampleCount * 1000 / metrics.sampleRate >= 80;
}

DictationCompletion::AudioMilliseconds DictationCompletion::audioMilliseconds(const AudioSpeechMetrics& metrics) {
  // Guards the divisions below. With a rate of 16000, 8000 captured samples of which 1600 are
  // voiced give {500, 100}.
  if (metrics.sampleRate <= 0) return {};
  return {metrics.sampleCount * 1000 / metrics.sampleRate, metrics.voicedSampleCount * 1000 / metrics.sampleRate};
}

// The order of the tests is the rule: any text wins, even without a recording; then silence, then
// a recording that can't be used, then the attempt count. An empty text with 80 ms voiced and a
// usable file gives a retry at counts 0 to 2 and the manual offer from 3.
EmptyTranscriptRecoveryAction DictationCompletion::emptyTranscriptRecoveryAction(
    const std::string& transcript, const std::optional<FinishedRecoveryRecording>& recording,
    int64_t automaticRecoveryAttemptCount) {
  // A missing recording counts as no speech, so the lines after the `failNoSpeech` return may
  // dereference `recording`.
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

// The comparison is exact, so callers should pass text in the `normalizedWords` form, or a change
// of spacing counts as new text. From the start, "hi" answers an empty string, which is a value
// and not none; a second "hi" answers none.
std::optional<std::string> DictationCompletion::acknowledge(const std::string& normalized) {
  if (normalized == latestVisible_) return std::nullopt;
  std::string previous = std::move(latestVisible_);
  latestVisible_ = normalized;
  return previous;
}

DictationCompletion::DictationCompletion(Host& host, DictationFinishActions& actions, std::weak_ptr<void> owner,
                                         const platform::Clock& clock, platform::TaskRunner& mainThread)
    : host_(host), actions_(actions), owner_(std::move(owner)), clock_(clock), mainThread_(mainThread) {}

void DictationCompletion::complete(const std::string& rawTranscript, const std::string& source,
                                   std::optional<AudioSpeechMetrics> audioMetrics) {
  // Everything later lines report is taken now: clean-up resets it, and the
  // owner may start the next dictation inside its callbacks.
  const Session session = host_.session();
  const std::string providerName = developmentTranscriptionProviderName(session.provider);
  // Asked before the clean-up, since the line that reports it comes after the owner's callback,
  // when `actions_` may already serve another dictation.
  const std::string finishPath =
      actions_.completedImmediatelyFromFinalTurn() ? "final_turn_immediate" : "provider_terminal";

  // The checkpoint has to be read while the review still runs; `endReviewWork` and `cleanUp` come
  // later.
  const bool authoritativeEmpty =
      isAuthoritativeEmptyServerCompletion(rawTranscript, session.serverOwned, host_.reviewCheckpoint());
  const TranscriptCleanupResult cleaned = TranscriptCleaner::cleaning(rawTranscript, true);

  const auto saved = host_.savedRecording();
  std::optional<AudioSpeechMetrics> metrics = audioMetrics;
  // The caller's measure goes first. A saved recording without one gets default metrics; with
  // neither, no summary is logged and speech can't be claimed below.
  if (!metrics && saved) metrics = host_.savedRecordingMetrics().value_or(AudioSpeechMetrics{});
  if (metrics) recordAudioSummary(session.id, session.traceID, *metrics, rawTranscript);

  // The service answered nothing while the capture shows speech: the audio
  // is kept and offered, never thrown away as "no speech". An offer needs
  // the recording itself; without one the speech is still named.
  const bool speechUnanswered = cleaned.text.empty() && !authoritativeEmpty &&
                                platform::trimmingWhitespaceAndNewlines(rawTranscript).empty() && metrics &&
                                speechDetected(*metrics);
  if (speechUnanswered && saved) {
    // The line's words are the helper's own; what the event history keeps of
    // them goes beside them in its contract's words.
    Diagnostics::shared().record("[EmptyTranscriptRecovery] session=" + std::to_string(session.id) +
                                     " action=offer_recording reason=speech_detected source=" + source,
                                 DiagnosticLevel::notice,
                                 {{"action", "offerManualRecovery"}, {"reason", "audio_signal_detected"}});
    // Returns before `cleanUp`, because the offer needs the session and its saved recording to
    // stay.
    actions_.presentRecoveryAvailable(kSpeechDetectedEmptyText);
    return;
  }

  // Clean-up must neither delete a delivered text's recording nor discard
  // the streamer's writer: the audio outlives the hand-over of the text.
  KeptAudio kept;
  if (!cleaned.text.empty())
    kept = host_.keepDeliveredAudio();
  else if (authoritativeEmpty)
    host_.endReviewWork();
  // From here on only the `session` copy and the locals describe this dictation. The session is
  // idle before the owner hears anything, so the owner can start a new one from within the
  // callback.
  host_.cleanUp();

  recordCleanup(session.traceID, source, cleaned, rawTranscript);
  if (cleaned.text.empty()) {
    if (authoritativeEmpty) {
      record("[ServerDictation] phase=accepted_empty_completion");
      host_.publishFinal("", session);
      return;
    }
    // Speech that reaches this point had no saved recording to offer, so the failure names the
    // speech. Otherwise an empty raw text means nothing was heard, and a raw text that was cleaned
    // down to nothing is reported as filler.
    host_.reportFailure(speechUnanswered      ? kRecoveryUnavailableText
                        : rawTranscript.empty() ? kNoSpeechText
                                                : kFillerOnlyText);
    return;
  }
  record("[TranscriptionProvider] provider=" + providerName + " trace=" + session.traceID +
         " final characters=" + characters(cleaned.text));
  // Measured before `publishFinal`, so the time the owner spends in its callback is not counted.
  const int64_t finishLatency =
      finishLatencyMilliseconds(session.provider, session.finishRequestedAt, clock_.systemUptimeSeconds());

  // The text goes out before the audio is released: until the owner has it, the recording is the
  // only other copy of what was said.
  host_.publishFinal(cleaned.text, session);
  releaseHandedOverAudio(providerName, kept);
  if (session.provider == DevelopmentTranscriptionProvider::alternateSpeech)
    record("[AlternateSpeechFinish] session=" + std::to_string(session.id) +
           " action=transcript_callback path=" + finishPath + " elapsedMilliseconds=" + std::to_string(finishLatency));
}

void DictationCompletion::completeFinishedSession(uint64_t sessionID, const std::string& marker) {
  // Several markers can arrive for one session: after "flush_done" for session 7, a "done" for 7
  // is logged and dropped while the first is in flight.
  if (completionSessionID_ == sessionID) {
    record("[AlternateSpeech] duplicate " + marker + " ignored session=" + std::to_string(sessionID));
    return;
  }
  // Authority is established only when there is text to stand behind; a blank transcript goes to
  // the verdict without it.
  if (host_.session().provider == DevelopmentTranscriptionProvider::alternateSpeech &&
      !platform::trimmingWhitespaceAndNewlines(actions_.accumulatedTranscript()).empty())
    actions_.establishAlternateSpeechAuthority(sessionID, marker, "terminal_receipt");
  // Set before the post, so a second receipt arriving before the posted step runs is already seen
  // as a duplicate.
  completionSessionID_ = sessionID;
  host_.cancelFinishWatchdog();
  std::weak_ptr<void> owner = owner_;
  mainThread_.post([this, owner, sessionID] {
    if (auto alive = owner.lock()) handleCompletedTranscription(sessionID);
  });
}

void DictationCompletion::handleCompletedTranscription(uint64_t sessionID) {
  std::weak_ptr<void> owner = owner_;
  actions_.finalizeRecoveryRecording([this, owner, sessionID](std::optional<FinishedRecoveryRecording> recording) {
    auto alive = owner.lock();
    if (!alive) {
      // With the owner gone nobody can take the recording over, so it is deleted here rather than
      // left on disk.
      if (recording && recording->recording) recording->recording->deleteRecording();
      return;
    }
    actOnEmptyTranscriptVerdict(sessionID, std::move(recording));
    // Cleared only after the verdict, so receipts that arrive during it are still dropped, and
    // only when it still names this session: the verdict may have ended the session and let
    // another one claim the field.
    if (completionSessionID_ == sessionID) completionSessionID_.reset();
  });
}

void DictationCompletion::actOnEmptyTranscriptVerdict(uint64_t sessionID,
                                                      std::optional<FinishedRecoveryRecording> recording) {
  // Finalizing takes time, and the controller may have moved on to another session. The late
  // recording belongs to none, so it is deleted and the new session is left alone.
  if (sessionID != host_.session().id) {
    if (recording && recording->recording) recording->recording->deleteRecording();
    return;
  }
  // Trimmed, so a transcript of only spaces or line breaks counts as empty in the verdict.
  const std::string transcript = platform::trimmingWhitespaceAndNewlines(actions_.accumulatedTranscript());
  const std::string session = std::to_string(sessionID);
  if (recording && recording->recording)
    record("[AudioSpeech] session=" + session + " " + recording->metrics.diagnosticDescription() +
           " retainedBytes=" + std::to_string(recording->recording->plaintextByteCount()) +
           " chunks=" + std::to_string(recording->recording->chunkCount()) + " encryptedFile=true");
  const int64_t attempts = actions_.automaticRecoveryAttemptCount();
  const auto action = emptyTranscriptRecoveryAction(transcript, recording, attempts);
  record("[EmptyTranscriptRecovery] session=" + session + " action=" + emptyTranscriptRecoveryActionName(action) +
         " automaticRetryCount=" + std::to_string(attempts));
  switch (action) {
    case EmptyTranscriptRecoveryAction::deliverTranscript:
    case EmptyTranscriptRecoveryAction::failNoSpeech:
      // The finished recording is the completion's to delete: after the
      // owner has the text, or with the clean-up when nothing was heard.
      // The streamer's writer has let go of the file once it finished, so
      // nothing else would remove it before the next launch.
      if (recording && recording->recording) host_.holdFinishedRecording(*recording);
      // Comes after the hold because it leads to `complete`, which looks for the saved recording
      // to measure the speech and to keep the audio until the text is delivered.
      actions_.completeWithBestTranscript();
      return;
    case EmptyTranscriptRecoveryAction::failRecoveryUnavailable:
      host_.fail(kRecoveryUnavailableText);
      return;
    case EmptyTranscriptRecoveryAction::retryAutomatically:
      // The verdict gives this action only when a recording is present, so the dereference holds.
      // The hold must come first, as the attempt works on the session's saved recording.
      host_.holdFinishedRecording(*recording);
      // Reset before the start, so the new series begins at attempt 1: a count of 2 left over from
      // before would otherwise leave room for only one attempt.
      actions_.resetAutomaticRecoveryAttempts();
      actions_.startNextAutomaticRecoveryAttempt("empty_transcript");
      return;
    case EmptyTranscriptRecoveryAction::offerManualRecovery:
      // The offer is of this recording: the session may hold none yet, and
      // an offer without one would drop audio that held speech.
      host_.holdFinishedRecording(*recording);
      actions_.presentRecoveryAvailable(kSpeechDetectedEmptyText);
      return;
  }
}

void DictationCompletion::endSession() {
  // Lets the next session's receipts in. A verdict callback still running for the old session then
  // finds no matching id and leaves the field alone.
  completionSessionID_.reset();
  latestVisible_.clear();
  repairBaseline_.reset();
}

}  // namespace rz
