/*
 * Splits one running dictation into an original text and a spoken feedback passage by working on
 * the words of the provider's transcript snapshots. Each snapshot replaces the boundary's stored
 * words, and tail() reads back those past the consumed boundary. The phase goes from ordinary or
 * restoredOriginal through awaitingFeedbackBoundary, feedback and awaitingOriginalRestart, then to
 * restoredOriginal or ordinary; a transition method called in another phase answers nullopt and
 * changes nothing. On entry to feedback the visible tail is moved into preservedOriginalTranscript
 * and the boundary is reset, so the two passages share one boundary without mixing.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text.h"
#include "reporting/DictationFeedback.h"

namespace rz {

namespace {

// Words before from are skipped; a from at or past the end gives an empty text.
std::string joinedWords(const std::vector<std::string>& words, std::size_t from = 0) {
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += words[i];
  }
  return joined;
}

}  // namespace

// Cuts at Unicode white space and copies the bytes between unchanged, so runs of spaces yield no
// empty words. U8_NEXT gives a negative value for malformed UTF-8; such bytes stay inside their
// word.
std::vector<std::string> FeedbackTranscriptBoundary::words(const std::string& text) {
  std::vector<std::string> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  int32_t wordStart = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (start > wordStart) words.push_back(text.substr(wordStart, start - wordStart));
      wordStart = offset;
    }
  }
  if (length > wordStart) words.push_back(text.substr(wordStart));
  return words;
}

// Carries a count of consumed words from one snapshot to the next. The count holds only if every
// word before it is unchanged: with n = 2, {a, b, c} to {a, b, d} gives 2, while {a, b, c} to {a,
// x} gives nullopt. n is first clamped to 0..from.size().
std::optional<int> FeedbackTranscriptBoundary::mapBoundary(int n, const std::vector<std::string>& from,
                                                           const std::vector<std::string>& to) {
  const int k = std::min(static_cast<int>(from.size()), std::max(0, n));
  if (k == 0) return 0;
  int agreeing = 0;
  const auto shorter = std::min(from.size(), to.size());
  while (static_cast<std::size_t>(agreeing) < shorter && from[agreeing] == to[agreeing]) ++agreeing;
  if (agreeing >= k) return k;
  return std::nullopt;
}

void FeedbackTranscriptBoundary::reset() {
  consumedWordCount = 0;
  hasAmbiguousContinuation = false;
  ambiguousTranscriptForManualReview.reset();
  // Counts up instead of being cleared, so its value changes with each reset.
  generation += 1;
  providerWords.clear();
  consumedProviderBoundary = 0;
}

// Callers in this class often discard the result and call this to store the snapshot, then read
// tail(). Once the boundary is ambiguous it shows nothing and keeps the latest non-empty snapshot
// for manual review; only reset() ends that state.
std::string FeedbackTranscriptBoundary::visibleTranscript(const std::string& providerTranscript) {
  auto newWords = words(providerTranscript);
  if (hasAmbiguousContinuation) {
    if (!newWords.empty()) ambiguousTranscriptForManualReview = joinedWords(newWords);
    providerWords = std::move(newWords);
    return {};
  }
  if (consumedProviderBoundary > 0) {
    auto mapped = mapBoundary(consumedProviderBoundary, providerWords, newWords);
    // The provider rewrote words already consumed, so no position in the new text can be matched
    // to the old boundary. The whole snapshot is counted as consumed rather than risk showing
    // consumed words again.
    if (!mapped) {
      hasAmbiguousContinuation = true;
      if (!newWords.empty()) ambiguousTranscriptForManualReview = joinedWords(newWords);
      consumedProviderBoundary = static_cast<int>(newWords.size());
      providerWords = std::move(newWords);
      return {};
    }
    consumedProviderBoundary = *mapped;
  }
  providerWords = std::move(newWords);
  return joinedWords(providerWords, static_cast<std::size_t>(consumedProviderBoundary));
}

const char* rawText(FeedbackDictationSession::Phase phase) {
  using Phase = FeedbackDictationSession::Phase;
  switch (phase) {
    case Phase::ordinary: return "ordinary";
    case Phase::awaitingFeedbackBoundary: return "awaiting_feedback_boundary";
    case Phase::feedback: return "feedback";
    case Phase::awaitingOriginalRestart: return "awaiting_original_restart";
    case Phase::restoredOriginal: return "restored_original";
  }
  return "ordinary";
}

// Compares against rawText, so the two directions cannot drift apart in spelling. A new phase must
// also be added to this list or its text will not be read back.
std::optional<FeedbackDictationSession::Phase> feedbackDictationPhase(const std::string& text) {
  using Phase = FeedbackDictationSession::Phase;
  for (auto phase : {Phase::ordinary, Phase::awaitingFeedbackBoundary, Phase::feedback, Phase::awaitingOriginalRestart,
                     Phase::restoredOriginal}) {
    if (text == rawText(phase)) return phase;
  }
  return std::nullopt;
}

// Trims both sides first, so an empty part leaves no stray space: " a " and "" give "a".
std::string FeedbackDictationSession::join(const std::string& first, const std::string& second) {
  const auto a = platform::trimmingWhitespaceAndNewlines(first);
  const auto b = platform::trimmingWhitespaceAndNewlines(second);
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

std::string FeedbackDictationSession::tail() const {
  if (boundary.hasAmbiguousContinuation) return {};
  return joinedWords(boundary.providerWords, static_cast<std::size_t>(std::max(0, boundary.consumedProviderBoundary)));
}

bool FeedbackDictationSession::isFeedbackActive() const {
  return phase == Phase::awaitingFeedbackBoundary || phase == Phase::feedback;
}

// Starting from restoredOriginal is allowed, so feedback can be given repeatedly; each round adds
// its tail to the preserved text. The empty string means accepted, nullopt refused.
std::optional<std::string> FeedbackDictationSession::beginFeedback() {
  if (phase != Phase::ordinary && phase != Phase::restoredOriginal) return std::nullopt;
  phase = Phase::awaitingFeedbackBoundary;
  return std::string();
}

std::optional<std::string> FeedbackDictationSession::completeFeedbackEntryBoundary(
    const std::string& providerTranscript) {
  if (phase != Phase::awaitingFeedbackBoundary) return std::nullopt;
  (void)boundary.visibleTranscript(providerTranscript);
  return completeFeedbackEntryBoundaryUsingLatestSnapshot();
}

std::optional<std::string> FeedbackDictationSession::completeFeedbackEntryBoundaryUsingLatestSnapshot() {
  if (phase != Phase::awaitingFeedbackBoundary) return std::nullopt;
  // tail() must be read before the reset, which clears the words it is built from. After the reset
  // the returned presentation is empty, since feedback starts with no words.
  preservedOriginalTranscript = join(preservedOriginalTranscript, tail());
  boundary.reset();
  phase = Phase::feedback;
  return currentPresentationTranscript();
}

std::string FeedbackDictationSession::observeProviderTranscript(const std::string& providerTranscript) {
  // While the original waits for its restart, snapshots are ignored, so late feedback text cannot
  // leak into the restored draft.
  if (phase != Phase::awaitingOriginalRestart) (void)boundary.visibleTranscript(providerTranscript);
  return currentPresentationTranscript();
}

std::string FeedbackDictationSession::currentPresentationTranscript() const {
  switch (phase) {
    case Phase::ordinary:
    case Phase::feedback: return tail();
    case Phase::awaitingFeedbackBoundary: return {};
    case Phase::awaitingOriginalRestart:
    case Phase::restoredOriginal: return join(preservedOriginalTranscript, tail());
  }
  return {};
}

// Gives the original draft for every phase, never the feedback passage. The final text counts as
// original while the entry boundary is pending, but in the feedback phase it only feeds the
// retired word count.
std::string FeedbackDictationSession::terminalTranscript(const std::string& finalProviderTranscript) {
  switch (phase) {
    case Phase::awaitingFeedbackBoundary:
      (void)completeFeedbackEntryBoundary(finalProviderTranscript);
      return originalTranscript();
    case Phase::feedback:
      (void)boundary.visibleTranscript(finalProviderTranscript);
      (void)restoreOriginal();
      return currentPresentationTranscript();
    case Phase::ordinary:
      (void)boundary.visibleTranscript(finalProviderTranscript);
      return tail();
    case Phase::restoredOriginal:
      (void)boundary.visibleTranscript(finalProviderTranscript);
      return join(preservedOriginalTranscript, tail());
    case Phase::awaitingOriginalRestart: return join(preservedOriginalTranscript, tail());
  }
  return {};
}

std::string FeedbackDictationSession::originalTranscript() const {
  if (phase == Phase::awaitingFeedbackBoundary) return join(preservedOriginalTranscript, tail());
  return preservedOriginalTranscript;
}

std::optional<std::string> FeedbackDictationSession::restoreOriginal() {
  if (phase != Phase::feedback) return std::nullopt;
  // Counted before the reset, while the feedback words are still held.
  retiredFeedbackWordCount += static_cast<int>(FeedbackTranscriptBoundary::words(tail()).size());
  boundary.reset();
  phase = Phase::awaitingOriginalRestart;
  return join(preservedOriginalTranscript, "");
}

std::optional<std::string> FeedbackDictationSession::beginRestoredOriginalProviderSession() {
  if (phase != Phase::awaitingOriginalRestart) return std::nullopt;
  boundary.reset();
  // When the new provider session owns the whole draft, the preserved text is fed in as its first
  // snapshot, so it stays visible until a real one replaces it. The preserved copy is then
  // cleared, or join would show the draft twice.
  if (restartedProviderOwnsWholeDraft) {
    (void)boundary.visibleTranscript(preservedOriginalTranscript);
    preservedOriginalTranscript.clear();
    restartedProviderOwnsWholeDraft = false;
    phase = Phase::ordinary;
  } else {
    phase = Phase::restoredOriginal;
  }
  return currentPresentationTranscript();
}

}  // namespace rz
