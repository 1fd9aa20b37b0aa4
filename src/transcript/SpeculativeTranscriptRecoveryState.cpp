/*
 * Keeps the live transcript, the latest accepted rewrite and the links between them in one state,
 * s_, and derives the shown text from them. A newly finished turn in consumeAlternateSpeech can
 * become a rewrite request, which rebasedRewriteRequest can bring up to date with a rewrite
 * accepted meanwhile. The result comes back through acceptRewrite, directly or by way of
 * acceptReviewedRewrite. Turn sequence numbers tell which finished turns the accepted rewrite
 * covers, so that the others can follow it as a tail. terminalDelivery hands out the final text
 * once and sets hasDelivered, after which events, rewrites and restores change nothing.
 */
#include "transcript/SpeculativeTranscriptRecoveryState.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transcript/TranscriptArtifactFilter.h"
#include "transcript/TranscriptCharacters.h"
#include "transcript/TranscriptText.h"

namespace rz {

namespace {

using Tokens = std::vector<std::string>;
using Result = SpeculativeTranscriptRewriteResult;

Tokens tokensOf(std::string_view text) { return HybridTranscriptComposer::displayTokens(text); }
int64_t tokenCount(std::string_view text) { return static_cast<int64_t>(tokensOf(text).size()); }

// Joins the half-open range from `from` to `to`; equal bounds give an empty string, which callers
// take as no tail.
std::string joinedTokens(const Tokens& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += tokens[i];
  }
  return out;
}

// Tokens match by canonical equivalence, so a composed and a decomposed accent count as the same.
// An empty prefix matches any text.
bool beginsWithTokens(const Tokens& tokens, const Tokens& prefix) {
  if (tokens.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (!platform::canonicallyEquivalent(tokens[i], prefix[i])) return false;
  return true;
}

// Ids and revisions only grow; at the top of their range they stay there
// rather than start again at 0.
void increment(uint64_t& counter) {
  if (counter < std::numeric_limits<uint64_t>::max()) ++counter;
}

// The read-only context was not rewritten, so it has to go back in front to give the whole
// accepted text.
std::string acceptedText(const Result& result) {
  return TranscriptText::joined(result.request.window.readOnlyContextTranscript, result.rewrittenTranscript);
}

// Brings text to the spacing that sentences() yields, so that a difference in white space alone
// does not make two accepted texts unequal.
std::string sentenceNormalised(std::string_view text) {
  const auto sentences = SpeculativeSentenceRewritePlanner::sentences(text);
  return joinedTokens(sentences, 0, sentences.size());
}

// One string for each user-perceived character, so that indexes and sizes below count characters
// and not bytes.
std::vector<std::string> charactersOf(std::string_view text) {
  const transcript_detail::Characters characters(text);
  std::vector<std::string> out;
  out.reserve(characters.count());
  for (std::size_t i = 0; i < characters.count(); ++i) out.emplace_back(characters[i]);
  return out;
}

bool sameCharacter(const std::string& a, const std::string& b) { return platform::canonicallyEquivalent(a, b); }

// `longer` with one character removed gives `shorter`.
bool removingOneCharacterGives(const std::vector<std::string>& longer, const std::vector<std::string>& shorter,
                               const std::string* onlyThis) {
  // The sizes must differ by exactly one, which also keeps j within `shorter`. With "john" and
  // "jon", skipping index 2 leaves "jon" and the answer is true.
  if (longer.size() != shorter.size() + 1) return false;
  for (std::size_t skip = 0; skip < longer.size(); ++skip) {
    // With `onlyThis` set, the removed character must be that one; a null pointer lets any
    // character be removed.
    if (onlyThis && !sameCharacter(longer[skip], *onlyThis)) continue;
    bool equal = true;
    for (std::size_t i = 0, j = 0; i < longer.size() && equal; ++i) {
      if (i == skip) continue;
      equal = sameCharacter(longer[i], shorter[j++]);
    }
    if (equal) return true;
  }
  return false;
}

// The text after the first `prefix` characters' worth of `text`, when
// `text` begins with `prefix`.
std::optional<std::string> textAfterPrefix(std::string_view text, std::string_view prefix) {
  // The match is by character, so the matching part of `text` may have another byte length than
  // `prefix`. The cut is therefore looked up among the boundaries of `text`; when the prefix takes
  // up all of it, the rest is an empty string, not nullopt.
  if (!platform::hasCharacterPrefix(text, prefix)) return std::nullopt;
  const std::size_t count = platform::characterCount(prefix);
  const auto boundaries = platform::characterBoundaries(text, count);
  const std::size_t at = count < boundaries.size() ? boundaries[count] : text.size();
  return std::string(text.substr(std::min(at, text.size())));
}

// The more fluent version is optional, but when present it has to pass the same checks as the main
// one.
std::vector<std::string> candidatesOf(const Result& result) {
  std::vector<std::string> candidates{result.rewrittenTranscript};
  if (result.moreFluentTranscript) candidates.push_back(*result.moreFluentTranscript);
  return candidates;
}

int64_t countOf(const Tokens& words, const std::string& word) {
  return std::count(words.begin(), words.end(), word);
}

}  // namespace

SpeculativeTranscriptRecoveryState::SpeculativeTranscriptRecoveryState(
    SpeculativeTranscriptRecoveryConfiguration configuration, SpeculativeTranscriptRecoveryMode mode,
    int64_t recordingStartedAtMilliseconds) {
  s_.configuration = configuration;
  s_.mode = mode;
  s_.lastConfirmedCheckpointAtMilliseconds = recordingStartedAtMilliseconds;
}

// Joins, in order of arrival, the finished turns whose sequence lies above the last one covered by
// an accepted rewrite.
std::string SpeculativeTranscriptRecoveryState::unacceptedTurnText() const {
  std::string out;
  for (const auto& evidence : s_.alternateSpeechCompletedTurnEvidence) {
    if (evidence.sequence <= s_.latestAcceptedAlternateSpeechTurnSequence) continue;
    if (!out.empty()) out += ' ';
    out += evidence.transcript;
  }
  return out;
}

// Appends to the accepted text the live words it does not cover. It changes no state, so the shown
// text and the final delivery can both be composed from it.
SpeculativeTranscriptRecoveryState::AcceptedRewriteComposition SpeculativeTranscriptRecoveryState::composeAcceptedRewrite(
    const Result& result, bool /*useVisibleThoughtfulTail: the same for primary-speech rewrites*/) const {
  AcceptedRewriteComposition composition;
  const std::string accepted = acceptedText(result);
  const Tokens fast = tokensOf(s_.alternateSpeechTranscript);
  const Tokens source = tokensOf(result.request.window.sourceScribeTranscript);
  std::string tail;
  // The live text still starts with the words the rewrite was made from, so the tail is what
  // follows them. Source "hi jon" and live text "hi jon how are you" give the tail "how are you",
  // with 3 appended words and a proof count of 2.
  if (beginsWithTokens(fast, source)) {
    tail = joinedTokens(fast, source.size(), fast.size());
    composition.thoughtfulBoundaryResolved = true;
    composition.thoughtfulBoundaryProofWordCount = static_cast<int64_t>(source.size());
  } else {
    // Earlier live words have changed, so counting tokens no longer finds the place. The tail is
    // then built from the turns not yet covered and the turn in progress.
    tail = HybridTranscriptComposer::joined(unacceptedTurnText(), s_.latestLiveAlternateSpeechTurnTranscript);
  }
  composition.transcript = HybridTranscriptComposer::joined(accepted, tail);
  composition.appendedTailWordCount = tokenCount(tail);
  return composition;
}

// Recomposes the shown text and the tail figures that belong to it. Pass true only where the text
// may become shorter, as after an accepted rewrite.
void SpeculativeTranscriptRecoveryState::refreshPresentation(bool allowGPTWordCountChange) {
  std::string text = s_.alternateSpeechTranscript;
  if (s_.latestRewrite) {
    const auto composition = composeAcceptedRewrite(*s_.latestRewrite, true);
    text = composition.transcript;
    s_.latestGPTAppendedTailWordCount = composition.appendedTailWordCount;
    s_.latestGPTThoughtfulBoundaryResolved = composition.thoughtfulBoundaryResolved;
    s_.latestGPTThoughtfulBoundaryProofWordCount = composition.thoughtfulBoundaryProofWordCount;
  } else {
    s_.latestGPTAppendedTailWordCount = 0;
    s_.latestGPTThoughtfulBoundaryResolved = false;
    s_.latestGPTThoughtfulBoundaryProofWordCount = 0;
  }
  if (!allowGPTWordCountChange) {
    // While speech streams in, the shown text never loses words.
    Tokens next = tokensOf(text);
    const Tokens current = tokensOf(s_.currentPresentationTranscript);
    if (next.size() < current.size()) {
      // The missing places are filled from the old text by position. If "one two three four five"
      // is shown and "one two tree" arrives, the result is "one two tree four five".
      for (std::size_t i = next.size(); i < current.size(); ++i) next.push_back(current[i]);
      text = joinedTokens(next, 0, next.size());
    }
  }
  s_.currentPresentationTranscript = std::move(text);
}

// The latest turn is what follows the text queued at the previous turn end. If the transcript no
// longer begins with that text, the whole transcript is taken.
std::string SpeculativeTranscriptRecoveryState::inferredLatestAlternateSpeechTurnTranscript() const {
  const Tokens previous = tokensOf(s_.latestQueuedAlternateSpeechTurnEndTranscript);
  const Tokens current = tokensOf(s_.alternateSpeechTranscript);
  if (beginsWithTokens(current, previous)) return joinedTokens(current, previous.size(), current.size());
  return s_.alternateSpeechTranscript;
}

// Takes in one event and returns at most one action, a rewrite request for a turn that has just
// finished. The transcript is updated first, because the danger point, the turn text and the
// request are all worked out from it.
std::vector<SpeculativeTranscriptRecoveryAction> SpeculativeTranscriptRecoveryState::consumeAlternateSpeech(
    const AlternateSpeechEvent& event) {
  if (s_.hasDelivered) return {};
  if (event.transcript) {
    std::string cleaned = TranscriptArtifactFilter::cleanProviderText(*event.transcript);
    if (cleaned != s_.alternateSpeechTranscript) {
      s_.alternateSpeechTranscript = cleaned;
      // The revision moves only when the cleaned text differs, so a repeated partial or one that
      // differs only in removed artifacts leaves it alone.
      increment(s_.revision);
      auto& history = s_.alternateSpeechPartialHistory;
      if (history.empty() || history.back() != cleaned) history.push_back(std::move(cleaned));
      // Keeps the newest 32 partials; a 33rd pushes out the oldest.
      if (history.size() > 32) history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - 32));
    }
  }
  const auto& confidence = event.continuationConfidence;
  // A value that is not finite or lies outside 0 to 1 is dropped. An event without a confidence
  // also clears the one before it.
  s_.latestContinuationConfidence =
      (confidence && std::isfinite(*confidence) && *confidence >= 0 && *confidence <= 1) ? confidence : std::nullopt;

  const std::string& fast = s_.alternateSpeechTranscript;
  const std::string& type = event.eventType;
  const bool turnBoundaryEvent = type == "turn.eager_end" || type == "turn.end" || type == "speechEnd" ||
                                 type == "speechComplete";
  const std::string_view last = transcript_detail::lastCharacter(fast);
  // A turn event or closing punctuation moves the danger point to the present word count;
  // otherwise the earlier point stays.
  if (turnBoundaryEvent || last == "." || last == "?" || last == "!")
    s_.dangerPoint = DangerPoint{tokenCount(fast), event.audioElapsedMilliseconds};

  const std::string turnText = event.completedProviderTranscript
                                   ? TranscriptArtifactFilter::cleanProviderText(*event.completedProviderTranscript)
                                   : fast;
  const int64_t turnWordCount = tokenCount(turnText);
  const bool turnEnd = type == "speechComplete";
  // The same turn end can arrive twice. Equal text to the last queued one marks the repeat, which
  // must not number the turn again or ask for a second rewrite.
  const bool alreadyQueued = turnEnd && turnText == s_.latestQueuedAlternateSpeechTurnEndTranscript;

  const bool liveTurnEvent = type == "transcript" || type == "speechEnd" || type == "speechComplete";
  if (type == "speechStart") {
    s_.latestLiveAlternateSpeechTurnTranscript.clear();
  } else if (liveTurnEvent && !alreadyQueued && event.alternateSpeechTurnTranscript) {
    // A repeated turn end is kept out here because its words are already held as a completed turn;
    // as live words too, they could appear twice in the tail.
    s_.latestLiveAlternateSpeechTurnTranscript =
        TranscriptArtifactFilter::cleanProviderText(*event.alternateSpeechTurnTranscript);
  }

  // Only "speechComplete" can lead to a request. The other turn boundary events above move the
  // danger point and end here with a refresh.
  if (!(event.allowsRewriteRequest && turnEnd && turnWordCount > 0 && !alreadyQueued)) {
    refreshPresentation(false);
    return {};
  }

  increment(s_.alternateSpeechTurnSequence);
  const uint64_t turnSequence = s_.alternateSpeechTurnSequence;
  // Must run before the queued text is replaced further down, since the inferred turn is measured
  // from the previous queued end.
  const std::string completed = TranscriptArtifactFilter::cleanProviderText(
      event.alternateSpeechTurnTranscript ? *event.alternateSpeechTurnTranscript
                                          : inferredLatestAlternateSpeechTurnTranscript());
  if (!completed.empty())
    s_.alternateSpeechCompletedTurnEvidence.push_back(AlternateSpeechCompletedTurnEvidence{turnSequence, completed});
  // The turn now counts as completed, so its live copy has to go or the fallback tail would hold
  // it twice.
  s_.latestLiveAlternateSpeechTurnTranscript.clear();

  std::string source = turnText;
  std::optional<std::string> corrected;
  if (s_.latestRewrite) {
    corrected = acceptedText(*s_.latestRewrite);
    // The new turn was added to the evidence above, so it is part of this text. The window thus
    // starts from what was accepted and adds every turn not yet covered.
    source = HybridTranscriptComposer::joined(*corrected, unacceptedTurnText());
  }
  auto window = SpeculativeSentenceRewritePlanner::makeWindow(source, corrected, s_.alternateSpeechPartialHistory,
                                                             turnText, event.supportingAppleTranscript, true);
  // Without a window nothing is queued: the last queued text and the request ids stay as they
  // were.
  if (!window) {
    refreshPresentation(false);
    return {};
  }

  increment(s_.nextRewriteID);
  const uint64_t id = s_.nextRewriteID;
  s_.latestQueuedAlternateSpeechTurnEndTranscript = turnText;
  s_.latestQueuedTurnEndWordCount = turnWordCount;
  s_.latestRequestedRewriteID = id;
  // Lets acceptRewrite find which turns this request covers once its result arrives.
  s_.alternateSpeechRequestTurnSequences[id] = turnSequence;
  // Records the accepted rewrite this window was built on. If another one is accepted first, the
  // result is refused unless the request has been rebased.
  if (s_.latestAcceptedRewriteID)
    s_.alternateSpeechRequestAcceptedBaselineIDs[id] = *s_.latestAcceptedRewriteID;
  else
    s_.alternateSpeechRequestAcceptedBaselineIDs.erase(id);
  SpeculativeTranscriptRewriteRequest request{id, s_.revision, turnWordCount, std::move(*window),
                                              SpeculativeTranscriptEvidenceSource::primarySpeech};
  refreshPresentation(false);
  return {SpeculativeTranscriptRecoveryAction{SpeculativeTranscriptRecoveryAction::Kind::requestRewrite,
                                              std::move(request)}};
}

// Installs `text` as if it were an accepted rewrite of the whole live transcript so far. With 4
// live words at this point and 6 later, the last 2 are appended as the tail.
void SpeculativeTranscriptRecoveryState::restoreDraftTimeline(std::string_view text,
                                                              std::vector<ProtectedCorrection> protections) {
  if (s_.hasDelivered) return;
  increment(s_.nextRewriteID);
  increment(s_.revision);
  const int64_t fastWords = tokenCount(s_.alternateSpeechTranscript);
  Result restored;
  restored.request.id = s_.nextRewriteID;
  restored.request.sourceRevision = s_.revision;
  restored.request.fastBoundaryWordCount = fastWords;
  restored.request.evidenceSource = SpeculativeTranscriptEvidenceSource::primarySpeech;
  restored.request.window.authenticScribeText = std::string(text);
  restored.request.window.sourceScribeTranscript = s_.alternateSpeechTranscript;
  restored.request.window.sourceScribeWordCount = fastWords;
  restored.request.window.previouslyAcceptedTranscript = std::string(text);
  restored.rewrittenTranscript = std::string(text);
  s_.latestRewrite = std::move(restored);
  s_.latestAcceptedRewriteID = s_.nextRewriteID;
  // The restored text stands for all turns up to now, so their evidence and the entries of
  // outstanding requests are dropped with it.
  s_.latestAcceptedAlternateSpeechTurnSequence = s_.alternateSpeechTurnSequence;
  s_.alternateSpeechCompletedTurnEvidence.clear();
  s_.alternateSpeechRequestTurnSequences.clear();
  s_.alternateSpeechRequestAcceptedBaselineIDs.clear();
  s_.latestLiveAlternateSpeechTurnTranscript.clear();
  // A later turn is inferred from this point on, and a turn end that repeats the present text asks
  // for no rewrite.
  s_.latestQueuedAlternateSpeechTurnEndTranscript = s_.alternateSpeechTranscript;
  s_.latestAlternatives.reset();
  s_.correctionUndo.reset();
  s_.correctionUndoProtections.clear();
  s_.spokenCorrectionProtections = std::move(protections);
  // The restored text may be shorter than the shown one, so the word count must be free to fall.
  refreshPresentation(true);
}

bool SpeculativeTranscriptRecoveryState::acceptReviewedRewrite(const Result& result,
                                                               const ScopedTranscriptReview& review) {
  // The review has to be about exactly this text, byte for byte; otherwise its protections would
  // be attached to another wording.
  if (review.response.transcript != result.rewrittenTranscript) return false;
  auto remembered = s_.spokenCorrectionProtections;
  if (!acceptRewrite(result)) return false;
  // The earlier protections go with the undo entry only if this acceptance created it. After a
  // change that is not one of content, an older entry keeps the protections it had.
  if (s_.correctionUndo && s_.correctionUndo->id == result.request.id)
    s_.correctionUndoProtections = std::move(remembered);
  s_.spokenCorrectionProtections = review.protections;
  return true;
}

// Words may have been added since the request was made, but the ones it was planned from must
// still stand at the start.
bool SpeculativeTranscriptRecoveryState::rewriteRequestStillMatchesSourcePrefix(const Result& result) const {
  return beginsWithTokens(tokensOf(s_.alternateSpeechTranscript),
                          tokensOf(result.request.window.sourceScribeTranscript));
}

// Runs all checks before it stores anything, so a refusal leaves the accepted rewrite and the
// shown text alone and at most raises a rejection counter.
bool SpeculativeTranscriptRecoveryState::acceptRewrite(const Result& result) {
  if (s_.hasDelivered) return false;
  if (!rewriteRequestStillMatchesSourcePrefix(result)) return false;
  const auto& request = result.request;
  if (s_.latestRewrite) {
    const auto& latest = s_.latestRewrite->request;
    const int64_t words = request.window.sourceScribeWordCount;
    const int64_t latestWords = latest.window.sourceScribeWordCount;
    // A rewrite must cover more source words, or as many with a newer id. If the latest has 12
    // words and id 3, then 12 words with id 4 may go on, while 10 words with id 5 may not.
    if (words < latestWords || (words == latestWords && request.id <= latest.id)) return false;
    const auto baseline = s_.alternateSpeechRequestAcceptedBaselineIDs.find(request.id);
    // A request with no recorded baseline passes this part and is judged by the text comparison
    // below.
    const bool baselineSuperseded = baseline != s_.alternateSpeechRequestAcceptedBaselineIDs.end() &&
                                    (!s_.latestAcceptedRewriteID || *s_.latestAcceptedRewriteID != baseline->second);
    // Both the accepted id and its text must be those the request was built on, or the new rewrite
    // would replace accepted wording it never took into account.
    if (baselineSuperseded ||
        sentenceNormalised(acceptedText(*s_.latestRewrite)) != request.window.previouslyAcceptedTranscript) {
      ++s_.supersededBaselineRejectionCount;
      return false;
    }
  }
  if (dropsIsolatedSpokenLetter(result)) {
    ++s_.isolatedSpokenLetterRejectionCount;
    return false;
  }
  if (!rewriteIsUsable(result)) return false;

  // Trimmed first, so that white space at the ends does not count as a change.
  const std::string before = platform::trimmingWhitespaceAndNewlines(request.window.authenticScribeText);
  const std::string after = platform::trimmingWhitespaceAndNewlines(result.rewrittenTranscript);
  const auto kind = CorrectionUndo::changeKind(before, after);
  s_.correctionUndoDecision = CorrectionUndoDecision{request.id, kind, tokenCount(before), tokenCount(after)};
  // The decision is recorded for every accepted rewrite, but only a change of content replaces the
  // undo entry.
  if (kind == CorrectionUndo::ChangeKind::content) s_.correctionUndo = CorrectionUndo{request.id, before, after};

  s_.latestRewrite = result;
  s_.latestAcceptedRewriteID = request.id;
  s_.latestAlternatives = SpeculativeTranscriptAlternatives{request.window.sourceScribeTranscript,
                                                            result.rewrittenTranscript, result.moreFluentTranscript};
  const auto turn = s_.alternateSpeechRequestTurnSequences.find(request.id);
  if (turn != s_.alternateSpeechRequestTurnSequences.end()) {
    // Copied out before the erasures below, which remove the entry `turn` points to. The maximum
    // keeps coverage from moving back when a request for an earlier turn is accepted.
    const uint64_t covered = std::max(s_.latestAcceptedAlternateSpeechTurnSequence, turn->second);
    s_.latestAcceptedAlternateSpeechTurnSequence = covered;
    std::erase_if(s_.alternateSpeechCompletedTurnEvidence, [&](const auto& e) { return e.sequence <= covered; });
    // With turn 3 covered, requests for turns 1 to 3 are forgotten and one for turn 4 stays.
    // Baselines go last, because they are kept only for requests still in this map.
    std::erase_if(s_.alternateSpeechRequestTurnSequences, [&](const auto& entry) { return entry.second <= covered; });
    std::erase_if(s_.alternateSpeechRequestAcceptedBaselineIDs, [&](const auto& entry) {
      return !s_.alternateSpeechRequestTurnSequences.contains(entry.first);
    });
  }
  refreshPresentation(true);
  return true;
}

// One unusable candidate refuses the whole result, even if the other would pass.
bool SpeculativeTranscriptRecoveryState::rewriteIsUsable(const Result& result) {
  const auto sourceWords = HybridTranscriptComposer::lexicalWords(result.request.window.authenticScribeText);
  const auto sourceCount = static_cast<int64_t>(sourceWords.size());
  for (const auto& candidate : candidatesOf(result)) {
    const std::string trimmed = platform::trimmingWhitespaceAndNewlines(candidate);
    const auto candidateCount = static_cast<int64_t>(HybridTranscriptComposer::lexicalWords(trimmed).size());
    if (trimmed.empty() || sourceCount == 0 || candidateCount == 0) return false;
    const auto& marks = TranscriptArtifactFilter::danglingMarks();
    if (std::find(marks.begin(), marks.end(), transcript_detail::lastCharacter(trimmed)) != marks.end()) return false;
    if (candidate.find("...") != std::string::npos || candidate.find("\u2026") != std::string::npos) return false;
    if (!TranscriptArtifactFilter::hasBalancedQuotationMarks(candidate)) return false;
    // Less than half the source words is too short unless a spelling edit explains it. "hi jon j o
    // h n" has 6 words and "hi john" only 2, so 4 < 6 and the spelling check decides.
    if (2 * candidateCount < sourceCount && !preservesReviewedTextWithSpellingEdit(result, trimmed)) return false;
    // Short sources may grow by 12 words, long ones to double: 5 words allow 17, and 20 allow 40.
    if (candidateCount > std::max(sourceCount + 12, 2 * sourceCount)) return false;
  }
  return true;
}

// Applies when the newly added text is a single letter, perhaps repeated. True means that some
// candidate neither keeps the letter nor uses it to correct a word: "vitamin" plus "c" must not
// come back as "vitamin".
bool SpeculativeTranscriptRecoveryState::dropsIsolatedSpokenLetter(const Result& result) {
  const auto& window = result.request.window;
  const auto added = textAfterPrefix(window.authenticScribeText, window.previouslyAcceptedTranscript);
  if (!added) return false;
  const auto addedWords = HybridTranscriptComposer::lexicalWords(*added);
  if (addedWords.empty()) return false;
  const std::string& letter = addedWords.front();
  const auto letterCharacters = charactersOf(letter);
  const auto letterScalar = platform::firstScalar(letter);
  if (letterCharacters.size() != 1 || !letterScalar || !platform::isAlphabetic(*letterScalar)) return false;
  if (!std::all_of(addedWords.begin(), addedWords.end(), [&](const auto& w) { return w == letter; })) return false;

  // Copies of the letter at the end of the earlier text are set aside, so a repeat may be merged.
  // "plan b" plus "b" needs one "b", not two.
  auto previousWords = HybridTranscriptComposer::lexicalWords(window.previouslyAcceptedTranscript);
  while (!previousWords.empty() && previousWords.back() == letter) previousWords.pop_back();
  const int64_t required = countOf(previousWords, letter) + 1;

  for (const auto& candidate : candidatesOf(result)) {
    const auto words = HybridTranscriptComposer::lexicalWords(candidate);
    if (!words.empty() && words.back() == letter) continue;
    if (countOf(words, letter) >= required) continue;
    bool keeps = false;
    // The letter may have gone into a word instead. "jon" plus "h" may give "john", and "jan" plus
    // "o" may give "jon"; exactly one word may differ, and only by that letter.
    if (words.size() == previousWords.size()) {
      std::vector<std::size_t> differing;
      for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] != previousWords[i]) differing.push_back(i);
      if (differing.size() == 1) {
        const auto mine = charactersOf(words[differing[0]]);
        const auto theirs = charactersOf(previousWords[differing[0]]);
        if (mine.size() == theirs.size()) {
          std::vector<std::size_t> changed;
          for (std::size_t i = 0; i < mine.size(); ++i)
            if (!sameCharacter(mine[i], theirs[i])) changed.push_back(i);
          keeps = changed.size() == 1 && sameCharacter(mine[changed[0]], letter);
        } else {
          keeps = removingOneCharacterGives(mine, theirs, &letter);
        }
      }
    }
    if (!keeps) return true;
  }
  return false;
}

// Tells whether a short candidate is the accepted text with one word respelled as the added words
// direct. There are two ways to prove it: letters spelled out, or an edit of one character in a
// word that is named.
bool SpeculativeTranscriptRecoveryState::preservesReviewedTextWithSpellingEdit(const Result& result,
                                                                                std::string_view candidate) {
  const auto& window = result.request.window;
  if (window.previouslyAcceptedTranscript.empty()) return false;
  const auto addedText = textAfterPrefix(window.authenticScribeText, window.previouslyAcceptedTranscript);
  if (!addedText) return false;
  const auto previous = HybridTranscriptComposer::lexicalWords(window.previouslyAcceptedTranscript);
  const auto words = HybridTranscriptComposer::lexicalWords(candidate);
  const auto added = HybridTranscriptComposer::lexicalWords(*addedText);
  // Equal word counts are needed because both texts are compared index by index from here on.
  if (previous.size() != words.size() || added.empty()) return false;
  std::vector<std::size_t> mismatches;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!platform::canonicallyEquivalent(words[i], previous[i])) mismatches.push_back(i);

  // Spelled-out letters: "hi jon j o h n" spells the changed word.
  const bool quoted = addedText->find_first_of("\"") != std::string::npos ||
                      addedText->find("\u201C") != std::string::npos || addedText->find("\u201D") != std::string::npos ||
                      addedText->find("\u00AB") != std::string::npos || addedText->find("\u00BB") != std::string::npos;
  // The limit of 33 is one leading word plus 32 letters. Quotation marks rule out this way only;
  // the single-word edit below can still succeed.
  if (!quoted && mismatches.size() <= 1 && added.size() <= 33) {
    const bool hasLeading = charactersOf(added.front()).size() >= 2;
    const std::size_t firstLetter = hasLeading ? 1 : 0;
    const std::size_t letters = added.size() - firstLetter;
    bool spelledLetters = letters >= 2 && letters <= 32;
    std::string spelled;
    for (std::size_t i = firstLetter; i < added.size() && spelledLetters; ++i) {
      // Only the single bytes a to z count as spelled letters; anything else ends this way of
      // proof.
      spelledLetters = added[i].size() == 1 && added[i][0] >= 'a' && added[i][0] <= 'z';
      spelled += added[i];
    }
    if (spelledLetters) {
      std::optional<std::size_t> at;
      bool single = true, othersMatch = true;
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == spelled) {
          // If the spelled word occurs twice, the place meant is unclear and the proof fails.
          if (at) single = false;
          at = i;
        }
      }
      if (at && single) {
        for (std::size_t i = 0; i < words.size(); ++i)
          if (i != *at && words[i] != previous[i]) othersMatch = false;
        if (othersMatch) {
          // A leading word must be the old or the new form of the changed word. In "hi jon j o h
          // n" it is "jon", the old form of "john".
          if (!hasLeading || added.front() == previous[*at] || added.front() == spelled) return true;
        }
      }
    }
  }

  // A single-word edit the added words name.
  if (added.size() > 8 || mismatches.size() != 1) return false;
  const std::string& before = previous[mismatches[0]];
  const std::string& after = words[mismatches[0]];
  // For "hi jon" plus "jon with an h", the candidate "hi john" changes one word, "jon" is named,
  // and removing "h" from "john" gives "jon", so it is kept.
  const bool named = std::any_of(added.begin(), added.end(), [&](const auto& w) { return w == before || w == after; });
  if (!named) return false;
  const auto a = charactersOf(before);
  const auto b = charactersOf(after);
  if (a.size() == b.size()) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ += sameCharacter(a[i], b[i]) ? 0 : 1;
    return differ == 1;
  }
  return removingOneCharacterGives(a, b, nullptr) || removingOneCharacterGives(b, a, nullptr);
}

// Brings a waiting request up to date after another rewrite was accepted. It also renews the
// recorded baseline, so the returned request has to replace the old one.
SpeculativeTranscriptRewriteRequest SpeculativeTranscriptRecoveryState::rebasedRewriteRequest(
    const SpeculativeTranscriptRewriteRequest& request) {
  if (!s_.latestRewrite) return request;
  const std::string acceptedNow = sentenceNormalised(acceptedText(*s_.latestRewrite));
  const auto baseline = s_.alternateSpeechRequestAcceptedBaselineIDs.find(request.id);
  const bool baselineCurrent = baseline == s_.alternateSpeechRequestAcceptedBaselineIDs.end() ||
                               (s_.latestAcceptedRewriteID && *s_.latestAcceptedRewriteID == baseline->second);
  if (baselineCurrent && acceptedNow == request.window.previouslyAcceptedTranscript) return request;

  const auto turn = s_.alternateSpeechRequestTurnSequences.find(request.id);
  // An unknown or already covered turn has nothing to add, so the request goes back unchanged and
  // acceptRewrite judges its result.
  if (turn == s_.alternateSpeechRequestTurnSequences.end() ||
      turn->second <= s_.latestAcceptedAlternateSpeechTurnSequence)
    return request;
  std::string newTurnText;
  for (const auto& evidence : s_.alternateSpeechCompletedTurnEvidence) {
    // Takes the turns after the accepted one up to the request's own. With turn 2 accepted and a
    // request for turn 4, turns 3 and 4 are joined and turn 5 is left out.
    if (evidence.sequence <= s_.latestAcceptedAlternateSpeechTurnSequence || evidence.sequence > turn->second) continue;
    if (!newTurnText.empty()) newTurnText += ' ';
    newTurnText += evidence.transcript;
  }
  if (newTurnText.empty()) return request;
  if (s_.latestAcceptedRewriteID)
    s_.alternateSpeechRequestAcceptedBaselineIDs[request.id] = *s_.latestAcceptedRewriteID;
  else
    s_.alternateSpeechRequestAcceptedBaselineIDs.erase(request.id);
  SpeculativeTranscriptRewriteRequest rebased = request;
  // The accepted text already contains any context, so keeping it here would put it in twice when
  // the rewrite is accepted.
  rebased.window.readOnlyContextTranscript.clear();
  rebased.window.authenticScribeText = HybridTranscriptComposer::joined(acceptedNow, newTurnText);
  rebased.window.previouslyAcceptedTranscript = acceptedNow;
  rebased.window.suppressHistoricalEvidence = false;
  return rebased;
}

// Holds finished turns only and leaves out live words. Before the first rewrite it is the text of
// the last queued turn end, which may be empty.
std::string SpeculativeTranscriptRecoveryState::completedDraftTranscript() const {
  if (!s_.latestRewrite) return s_.latestQueuedAlternateSpeechTurnEndTranscript;
  return HybridTranscriptComposer::joined(acceptedText(*s_.latestRewrite), unacceptedTurnText());
}

// The first call delivers, even when the text is empty; later calls get nullopt.
std::optional<SpeculativeTranscriptDelivery> SpeculativeTranscriptRecoveryState::terminalDelivery() {
  if (s_.hasDelivered) return std::nullopt;
  s_.hasDelivered = true;
  using Disposition = SpeculativeTranscriptDelivery::Disposition;
  SpeculativeTranscriptDelivery delivery;
  delivery.revision = s_.revision;
  if (s_.latestRewrite) {
    // Composed afresh and not taken from the shown text, which may still carry old words kept to
    // stop it from shrinking.
    const auto composition = composeAcceptedRewrite(*s_.latestRewrite, false);
    s_.latestGPTAppendedTailWordCount = composition.appendedTailWordCount;
    s_.latestGPTThoughtfulBoundaryResolved = composition.thoughtfulBoundaryResolved;
    s_.latestGPTThoughtfulBoundaryProofWordCount = composition.thoughtfulBoundaryProofWordCount;
    delivery.text = composition.transcript;
    delivery.disposition =
        composition.appendedTailWordCount > 0 ? Disposition::acceptedRewriteWithTail : Disposition::acceptedRewrite;
  } else if (!s_.alternateSpeechTranscript.empty()) {
    delivery.text = s_.alternateSpeechTranscript;
    delivery.disposition = Disposition::fastProviderOnly;
  } else {
    delivery.disposition = Disposition::empty;
  }
  return delivery;
}

// After delivery the shown text stays as it is.
void SpeculativeTranscriptRecoveryState::refreshPresentationAllowingWordCountChange() {
  if (s_.hasDelivered) return;
  refreshPresentation(true);
}

}  // namespace rz
