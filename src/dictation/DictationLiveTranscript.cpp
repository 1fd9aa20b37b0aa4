/*
 * Keeps two texts for a speech-stream dictation: the whole live text, and the completed prefix
 * that has already gone to the review. A partial replaces the live text, and a checkpoint may
 * lengthen the prefix. Both hand the review only what lies behind that prefix, and then publish.
 * Publishing first takes authority over the on-device text, then shows the review's presentation
 * if there is one and the live text otherwise. While the supplemental recovery owns the
 * presentation, nothing is published and the prefix stands still, though partials go on updating
 * the live text.
 */
#include "dictation/DictationLiveTranscript.h"

#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/TranscriptAccumulator.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transcript/TranscriptArtifactFilter.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

// "s02": the primary recognizer's short code in the feedback trace.
constexpr const char* kPrimarySource = "s02";

// `text` without its first `characters` user-perceived characters.
std::string droppingCharacters(const std::string& text, std::size_t characters) {
  // The last boundary is the byte offset behind the last character counted, so the cut can't split
  // a multi-byte character.
  const auto boundaries = platform::characterBoundaries(text, characters);
  return text.substr(boundaries.back());
}

// `text` begins with `prefix` character by character; the remainder after
// as many characters as `prefix` has, trimmed.
std::string remainderAfter(const std::string& text, const std::string& prefix) {
  // The prefix was matched by characters, so its length is counted in characters too and not in
  // bytes.
  return platform::trimmingWhitespaceAndNewlines(droppingCharacters(text, platform::characterCount(prefix)));
}

}  // namespace

// With "send it" completed and "send it today" ordered, the result is "today"; with "sent it
// today" ordered, it is none, because an earlier word changed.
std::optional<std::string> DictationLiveTranscript::newlyReviewableCompletedText(
    const std::string& existingCompletedTranscript, const std::string& orderedCompletedTranscript) {
  const std::string existing = platform::trimmingWhitespaceAndNewlines(existingCompletedTranscript);
  const std::string ordered = platform::trimmingWhitespaceAndNewlines(orderedCompletedTranscript);
  // A checkpoint that repeats the completed text adds nothing, so the same words don't reach the
  // review twice.
  if (ordered.empty() || ordered == existing) return std::nullopt;
  if (existing.empty()) return ordered;
  // A completed text that rewrites earlier words never advances the prefix.
  if (!platform::hasCharacterPrefix(ordered, existing)) return std::nullopt;
  std::string added = remainderAfter(ordered, existing);
  if (added.empty()) return std::nullopt;
  return added;
}

// A session without a recovery counts as one whose recovery owns nothing, so callers needn't check
// for null.
bool DictationLiveTranscript::recoveryOwnsPresentation(const Context& context) {
  return context.recovery && context.recovery->ownsPresentation();
}

// Each partial carries the text so far and not just an addition, so it replaces the live text. The
// trace gets the text as received; everything after it works on the cleaned one.
void DictationLiveTranscript::partial(const std::string& text, const Context& context) {
  const std::string cleaned = TranscriptArtifactFilter::cleanProviderText(text);
  if (cleaned.empty()) return;
  const std::string session = std::to_string(context.sessionID);
  if (context.trace)
    context.trace->append("recognition_revision", {{"text", text},
                                                   {"source", kPrimarySource},
                                                   {"observation_path", "callback"},
                                                   {"session", session}});
  // Stored ahead of the recovery check, so the live text stays current even while the recovery
  // owns what is shown.
  transcript_ = cleaned;
  if (context.recovery) {
    const std::string evidence = context.onDevice ? context.onDevice->latestEvidenceTranscript() : std::string();
    context.recovery->observe(evidence, cleaned, context.now);
    // Asked only after observe, so a change of ownership made by that call already counts for this
    // partial.
    if (context.recovery->ownsPresentation()) return;
  }
  std::string turn = cleaned;
  // With "send it" completed, the partial "send it today" gives the review "today". A partial that
  // rewrites the completed words doesn't match the prefix and goes to the review whole.
  if (!completedTranscript_.empty() && platform::hasCharacterPrefix(cleaned, completedTranscript_))
    turn = remainderAfter(cleaned, completedTranscript_);
  if (context.reviewing) context.reviewing->consumeApprovedDictationReview("transcript", turn, std::nullopt);
  publishIfReady("transcript", context);
  if (context.reviewing) context.reviewing->completeReviewAcceptedDuringSupplementalRecovery(context.sessionID);
}

// Works in three stages: seed the live text if needed, tell the recovery about a settled turn,
// then advance the completed prefix. The last stage can stop early without undoing the first two.
void DictationLiveTranscript::checkpoint(const SpeechStreamTurnCheckpoint& checkpoint, bool publishesPresentation,
                                         const Context& context) {
  const std::string session = std::to_string(context.sessionID);
  const std::string turnID = std::to_string(checkpoint.turnID);
  if (context.trace)
    context.trace->append("recognition_checkpoint", {{"text", checkpoint.reviewableCompletedTranscript},
                                                     {"turn", turnID},
                                                     {"source", kPrimarySource},
                                                     {"observation_path", "callback"},
                                                     {"session", session}});
  const std::string turnText = TranscriptArtifactFilter::cleanProviderText(checkpoint.transcript);
  const std::string completed = TranscriptArtifactFilter::cleanProviderText(checkpoint.reviewableCompletedTranscript);
  // A checkpoint can come before any partial; the live text is then built from the completed
  // prefix and this turn's own text, so that there is something to publish.
  if (transcript_.empty()) transcript_ = HybridTranscriptComposer::joined(completedTranscript_, turnText);

  // The recovery hears once per turn, and only of a turn the live text has
  // settled on while the user still records.
  if (context.recording && !checkpoint.hasPendingTurns && !completed.empty() && completed == transcript_) {
    // The ID stays in the set even when the completion is deferred below, so a later checkpoint
    // for the same turn doesn't tell the recovery again.
    const bool inserted = settled_.insert(checkpoint.turnID).second;
    if (inserted && context.recovery) context.recovery->primaryTurnCompleted(completed, context.now);
  }

  const auto added = newlyReviewableCompletedText(completedTranscript_, completed);
  if (!added) {
    Diagnostics::shared().record("[SpeechStreamReview] session=" + session + " phase=checkpoint_deferred turnID=" +
                                 turnID + " reason=no_contiguous_prefix_advance");
    return;
  }
  if (recoveryOwnsPresentation(context)) {
    // The prefix stays, so a later checkpoint offers the same completion.
    Diagnostics::shared().record("[DictationBackupRecovery] session=" + session +
                                 " phase=primary_completion_deferred reason=primary_turn_pending");
    return;
  }
  // The prefix takes the full completed text while the review gets only the added part. The next
  // partial is cut behind this new prefix.
  completedTranscript_ = completed;
  if (context.reviewing) context.reviewing->consumeApprovedDictationReview("speechComplete", *added, checkpoint.turnID);
  // Without presentation, the prefix and the review have still advanced; only the display is left
  // out.
  if (publishesPresentation) {
    publishIfReady("speechComplete", context);
    if (context.reviewing) context.reviewing->completeReviewAcceptedDuringSupplementalRecovery(context.sessionID);
  }
  Diagnostics::shared().record("[SpeechStreamReview] session=" + session + " phase=checkpoint_consumed turnID=" +
                               turnID + " trigger=speech_complete characters=" +
                               std::to_string(platform::characterCount(turnText)));
}

// Passes on the bounds of speech with their turn but no text, so neither the live text nor the
// prefix changes here.
void DictationLiveTranscript::observation(const SpeechStreamTranscriptObservation& observation,
                                          const Context& context) {
  if (recoveryOwnsPresentation(context)) return;
  // Completion arrives through checkpoints, not through its observation.
  if (observation.eventType != "speechStart" && observation.eventType != "speechEnd") return;
  if (context.reviewing)
    context.reviewing->consumeApprovedDictationReview(observation.eventType, std::nullopt, observation.turnID);
}

// The order matters: authority is taken only once there is text to show and the recovery doesn't
// hold the display, so the on-device text isn't cleared with nothing to replace it.
void DictationLiveTranscript::publishIfReady(const std::string& eventType, const Context& context) {
  if (recoveryOwnsPresentation(context)) return;
  if (transcript_.empty()) return;
  if (!authorityEstablished_) establishAuthority(eventType, "first_nonempty_dictation_partial", context);
  if (context.review) {
    const std::string current = context.review->presentation();
    // Once a review has been accepted, its presentation is used even when empty, so the unreviewed
    // live text doesn't come back over it.
    if (!current.empty() || context.review->hasAcceptedReview()) {
      if (context.reviewing) context.reviewing->publishDictationReviewPresentation(current, context.sessionID);
      return;
    }
  }
  if (context.publishPartial) context.publishPartial(openingPresentation(transcript_, context));
}

// Takes effect once until reset; later calls return at once and keep the first event and reason in
// the log.
void DictationLiveTranscript::establishAuthority(const std::string& eventType, const std::string& authorityReason,
                                                 const Context& context) {
  if (authorityEstablished_) return;
  authorityEstablished_ = true;
  // Read before the provisional text is cleared, so the log names the words shown at the takeover.
  const int64_t appleWords = context.onDevice ? context.onDevice->provisionalWordsShown() : 0;
  Diagnostics::shared().record(
      "[HybridTranscription] session=" + std::to_string(context.sessionID) +
      " phase=dictation_authoritative event=" + eventType + " authorityReason=" + authorityReason +
      " replacement=true appleWords=" + std::to_string(appleWords) +
      " dictationWords=" + std::to_string(HybridTranscriptComposer::displayTokens(transcript_).size()) +
      " appleStopped=false appleHidden=true appleGPTContext=true turnAuthority=primary");
  // openingPresentation asks for provisionalWordsShown after this call, even on the first publish,
  // so its capitalisation relies on that count outlasting the clear.
  if (context.onDevice) context.onDevice->clearLatestProvisionalTranscript();
}

// Changes only the returned copy. transcript_ keeps the service's casing, which the prefix
// comparisons and the settled check in checkpoint rely on. After on-device words, "hello there" is
// shown as "Hello there".
std::string DictationLiveTranscript::openingPresentation(const std::string& text, const Context& context) const {
  // The opening is capitalised only to continue on-device words already
  // shown, and never where a terminal keeps command text as dictated.
  if (!context.onDevice || context.onDevice->provisionalWordsShown() < 1) return text;
  const std::string session = std::to_string(context.sessionID);
  if (context.preservesCommandText) {
    Diagnostics::shared().record("[HybridTranscriptionUI] session=" + session + " phase=terminal_casing_preserved");
    return text;
  }
  // One character gives two boundaries, its start and its end; fewer means the text is empty.
  const auto boundaries = platform::characterBoundaries(text, 1);
  if (boundaries.size() < 2) return text;
  // The whole first character is replaced, not its first byte, since an accented letter takes
  // several bytes and its capital may differ in length.
  const std::string capitalised = platform::uppercased(text.substr(0, boundaries[1])) + text.substr(boundaries[1]);
  if (capitalised == text) return text;
  Diagnostics::shared().record("[HybridTranscriptionUI] session=" + session +
                               " phase=dictation_opening_capitalized displayOnly=true reviewed=false");
  return capitalised;
}

// The settled IDs go too, so a turn ID that comes up again in the new branch can still reach the
// recovery.
void DictationLiveTranscript::clearForAudioBranch() {
  transcript_.clear();
  completedTranscript_.clear();
  settled_.clear();
}

// Unlike clearForAudioBranch, this gives up authority as well, so the next recording's first text
// takes over from its own on-device words.
void DictationLiveTranscript::reset() {
  transcript_.clear();
  completedTranscript_.clear();
  settled_.clear();
  authorityEstablished_ = false;
}

}  // namespace rz
