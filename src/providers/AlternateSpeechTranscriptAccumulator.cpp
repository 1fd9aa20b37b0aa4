/*
 * Builds the transcript shown to the user from the provider's events, either by appending final
 * texts or by placing the open turn after the completed ones. After a repair that replays earlier
 * audio, each new text is instead merged against the frozen prefix, and only what goes past it is
 * added. The merge compares case-folded characters by index and reports whether it could prove
 * where the old text continues. beginReplacementGeneration has to run before the first event of
 * the new connection is consumed, because it freezes the text the merge relies on.
 */
#include "providers/AlternateSpeechTranscriptAccumulator.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string_view>
#include <vector>

#include "platform/text.h"

namespace rz {

namespace {

// Unicode default case folding: no locale decides what matches.
std::string caseFolded(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// One text cut into its user-perceived characters.
struct Characters {
  // A view, not a copy: the source string must outlive this object and stay unchanged.
  std::string_view text;
  // For "abc" these are 0, 1, 2, 3, so the character at i lies between bounds[i] and bounds[i +
  // 1].
  std::vector<std::size_t> bounds;  // count + 1 offsets

  explicit Characters(std::string_view source) : text(source), bounds(platform::characterBoundaries(source)) {
    // Keeps one offset even for empty text; otherwise count() would wrap around to a huge number
    // and from(0) would read past the end.
    if (bounds.empty()) bounds.push_back(0);
  }
  std::size_t count() const { return bounds.size() - 1; }
  std::string_view at(std::size_t index) const { return text.substr(bounds[index], bounds[index + 1] - bounds[index]); }
  std::string_view from(std::size_t index) const { return text.substr(bounds[index]); }
  std::string_view upTo(std::size_t index) const { return text.substr(0, bounds[index]); }
  // Each character case-folded, so comparisons ignore case without a locale.
  std::vector<std::string> folded() const {
    // One entry per character keeps the indices equal to those of the text, even where folding
    // changes the length: "ß" folds to "ss" but remains one entry.
    std::vector<std::string> result;
    result.reserve(count());
    for (std::size_t i = 0; i < count(); ++i) result.push_back(caseFolded(at(i)));
    return result;
  }
};

bool isWhiteSpaceCharacter(std::string_view character) {
  const auto scalar = platform::firstScalar(character);
  return scalar && platform::isWhiteSpace(*scalar);
}

bool isLetterOrNumber(std::string_view character) {
  const auto scalar = platform::firstScalar(character);
  return scalar && (platform::isAlphabetic(*scalar) || platform::hasNumericValue(*scalar));
}

bool isOneOf(std::string_view character, std::initializer_list<std::string_view> set) {
  for (auto member : set)
    if (character == member) return true;
  return false;
}

int64_t characterCount(std::string_view text) { return static_cast<int64_t>(platform::characterCount(text)); }

int64_t wordCount(std::string_view text) {
  return static_cast<int64_t>(platform::whiteSpaceSeparatedPieces(text).size());
}

bool blank(std::string_view text) { return platform::trimmingWhitespaceAndNewlines(text).empty(); }

// Compares length entries from each offset without a range check; the callers keep both runs
// inside their lists.
bool sameRun(const std::vector<std::string>& a, std::size_t aFrom, const std::vector<std::string>& b,
             std::size_t bFrom, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (a[aFrom + i] != b[bFrom + i]) return false;
  return true;
}

}  // namespace

AlternateSpeechTurnBoundaryInspector::Join AlternateSpeechTurnBoundaryInspector::join(const std::string& completed,
                                                                                        const std::string& currentTurn) {
  // With one side empty there is no seam, and the character lookups below need at least one
  // character on each side.
  if (completed.empty() || currentTurn.empty()) return {completed + currentTurn};
  const Characters before(completed);
  const Characters after(currentTurn);
  const auto last = before.at(before.count() - 1);
  const auto first = after.at(0);
  if (isWhiteSpaceCharacter(last) || isWhiteSpaceCharacter(first)) return {completed + currentTurn};
  // Marks that cling to the word before them: "Hello" and ", you" become "Hello, you".
  if (isOneOf(first, {".", ",", "?", "!", ";", ":", "%", ")", "]", "}", "\u201D", "\u2019"}))
    return {completed + currentTurn};
  if (isOneOf(last, {"(", "[", "{", "/", "@", "#", "-", "\u201C", "\u2018"})) return {completed + currentTurn};
  // Two bare words meet: "one" and "two" become "one two", with both flags set.
  return {completed + " " + currentTurn, true, true};
}

AlternateSpeechTranscriptReplayMerger::Merge AlternateSpeechTranscriptReplayMerger::merge(
    const std::string& immutablePrefix, const std::string& replacementTranscript) {
  const Characters prefix(immutablePrefix);
  const Characters replacement(replacementTranscript);
  const auto foldedPrefix = prefix.folded();
  const auto foldedReplacement = replacement.folded();

  // Overlap at the seam, longest first; one or two characters prove nothing.
  const std::size_t longest = std::min(prefix.count(), replacement.count());
  // Compares the end of the prefix with the start of the replacement. For "send the report" and
  // "the report now" the match comes at k = 10, leaving the suffix " now" and the transcript "send
  // the report now". The lower bound of 3 also keeps the unsigned counter from wrapping below
  // zero.
  for (std::size_t k = longest; k >= 3; --k) {
    if (!sameRun(foldedPrefix, prefix.count() - k, foldedReplacement, 0, k)) continue;
    // The overlap must not stop inside a word: after "in the car", the replacement "carpet"
    // matches three characters, but the "p" that follows rejects them.
    if (k < replacement.count() && isLetterOrNumber(replacement.at(k))) continue;
    const std::string suffix(replacement.from(k));
    return {immutablePrefix + suffix, suffix, static_cast<int64_t>(k), true};
  }

  // The replay has not yet gone past the old text: it repeats whole words of it.
  const std::string trimmed = platform::trimmingWhitespaceAndNewlines(replacementTranscript);
  const Characters needle(trimmed);
  // The prefix "send the report today" contains the replay "send the" as whole words, so the
  // result is the unchanged prefix with an overlap of 8 and no proof yet.
  if (needle.count() >= 3 && !immutablePrefix.empty()) {
    const auto foldedNeedle = needle.folded();
    const std::size_t length = needle.count();
    std::size_t start = 0;
    while (start + length <= prefix.count()) {
      if (!sameRun(foldedPrefix, start, foldedNeedle, 0, length)) {
        ++start;
        continue;
      }
      const std::size_t end = start + length;
      // A hit inside a longer word does not count, such as "the" within "other".
      const bool boundedBefore = start == 0 || !isLetterOrNumber(prefix.at(start - 1));
      const bool boundedAfter = end == prefix.count() || !isLetterOrNumber(prefix.at(end));
      if (boundedBefore && boundedAfter) return {immutablePrefix, "", static_cast<int64_t>(length), false};
      if (end == prefix.count()) break;
      start = end;
    }
  }

  // Nothing ties the two texts together. The shown text is kept and the new one left out,
  // unproven, so a later and longer replay can be merged again.
  if (!blank(immutablePrefix)) return {immutablePrefix, "", 0, false};

  // Only an empty or all-white-space prefix gets here, so there is no earlier speech to match and
  // the whole replacement counts as new.
  const std::string joined = AlternateSpeechTurnBoundaryInspector::join(immutablePrefix, replacementTranscript).text;
  return {joined, std::string(Characters(joined).from(prefix.count())), 0, true};
}

AlternateSpeechTranscriptObservation AlternateSpeechTranscriptAccumulator::consume(const AlternateSpeechSTTEvent& event,
                                                                                   Mode mode) {
  AlternateSpeechTranscriptObservation observation;
  observation.eventType = event.type;
  // Taken before the event is applied; the counts after it are filled in at the end, so the caller
  // can see growth or shrinkage.
  observation.previousCharacterCount = characterCount(transcript_);
  observation.previousWordCount = wordCount(transcript_);
  if (event.text) {
    observation.eventCharacterCount = characterCount(*event.text);
  } else if (event.transcript) {
    observation.eventCharacterCount = characterCount(*event.transcript);
  }
  // Manual finals do not reach completedTurns_, so a turn event after them would rebuild the
  // transcript without them unless a new generation has begun in between.
  if (mode == Mode::manual) {
    consumeManual(event);
  } else {
    consumeTurn(event, observation);
  }
  observation.characterCount = characterCount(transcript_);
  observation.wordCount = wordCount(transcript_);
  return observation;
}

void AlternateSpeechTranscriptAccumulator::consumeManual(const AlternateSpeechSTTEvent& event) {
  if (event.type != "transcript" || !event.isFinal.value_or(false) || !event.text) return;
  // Final texts carry their own spacing: each is appended as received, so a
  // provider that ends a word inside a final is not given a space it never
  // said.
  if (!replayPrefix_) {
    transcript_ += *event.text;
    return;
  }
  // The replaying connection's finals re-hear the dictation from its start:
  // together they are what continues the text shown before the repair.
  replayedFinals_ += *event.text;
  // The whole replay so far is merged against the same prefix each time, not against the last
  // result, so no suffix is added twice. With prefix "one two", the final "one" changes nothing;
  // after " two three" the replay is "one two three" and so is the transcript.
  const auto merged = AlternateSpeechTranscriptReplayMerger::merge(*replayPrefix_, replayedFinals_);
  transcript_ = merged.transcript;
  if (merged.continuityProven) unresolvedContinuity_ = false;
}

void AlternateSpeechTranscriptAccumulator::consumeTurn(const AlternateSpeechSTTEvent& event,
                                                       AlternateSpeechTranscriptObservation& observation) {
  if (event.type == "turn.start") {
    activeTurnStarted_ = true;
    // Text of an earlier turn that never got its "turn.end" disappears here.
    transcript_ = completedTurns_;
  } else if (event.type == "turn.resume") {
    // Reopens the turn without touching the text; without this a following "turn.end" would be
    // ignored.
    activeTurnStarted_ = true;
  } else if (event.type == "turn.update" || event.type == "turn.eager_end") {
    if (!event.transcript) return;
    activeTurnStarted_ = true;
    if (replayPrefix_) {
      const auto merged = AlternateSpeechTranscriptReplayMerger::merge(*replayPrefix_, *event.transcript);
      transcript_ = merged.transcript;
      if (merged.continuityProven) unresolvedContinuity_ = false;
      return;
    }
    // Joined to the completed turns, not to the shown text, so each update replaces the previous
    // state of the open turn.
    auto joined = AlternateSpeechTurnBoundaryInspector::join(completedTurns_, *event.transcript);
    transcript_ = std::move(joined.text);
    observation.suspectedJoinedTurnBoundary = joined.suspectedJoinedBoundary;
    observation.turnBoundarySpaceInserted = joined.insertedBoundarySpace;
  } else if (event.type == "turn.end" && activeTurnStarted_) {
    // A repeated "turn.end" with no turn opened in between does not get here, so the same turn is
    // not added twice.
    activeTurnStarted_ = false;
    if (!event.transcript || blank(*event.transcript)) {
      transcript_ = completedTurns_;
      observation.emptyCompletedTurnIgnored = true;
      return;
    }
    if (replayPrefix_) {
      const auto merged = AlternateSpeechTranscriptReplayMerger::merge(*replayPrefix_, *event.transcript);
      completedTurns_ = merged.transcript;
      transcript_ = merged.transcript;
      // Only the part beyond the prefix is reported as accepted; a turn that merely repeats old
      // words reports none.
      if (!blank(merged.newSuffix)) {
        observation.completedTurnAccepted = true;
        observation.acceptedTurnTranscript = merged.newSuffix;
      }
      if (merged.continuityProven) {
        // From here on the turns are new speech and are joined normally. Until the proof comes,
        // each further turn is merged against the same prefix.
        replayPrefix_.reset();
        unresolvedContinuity_ = false;
      }
      return;
    }
    auto joined = AlternateSpeechTurnBoundaryInspector::join(completedTurns_, *event.transcript);
    // Copied here and moved on the next line; the other order would store a moved-from string.
    completedTurns_ = joined.text;
    transcript_ = std::move(joined.text);
    observation.completedTurnAccepted = true;
    observation.acceptedTurnTranscript = *event.transcript;
    observation.suspectedJoinedTurnBoundary = joined.suspectedJoinedBoundary;
    observation.turnBoundarySpaceInserted = joined.insertedBoundarySpace;
  }
}

// Makes everything shown, an unfinished turn included, the base for the next connection. With a
// replay it also becomes the prefix, and continuity stays open until a merge proves it, unless the
// text is blank and there is nothing to continue. Without a replay the new speech simply follows.
void AlternateSpeechTranscriptAccumulator::beginReplacementGeneration(bool replaysPriorAudio) {
  completedTurns_ = transcript_;
  activeTurnStarted_ = false;
  replayedFinals_.clear();
  if (replaysPriorAudio) {
    replayPrefix_ = transcript_;
    unresolvedContinuity_ = !blank(transcript_);
  } else {
    replayPrefix_.reset();
    unresolvedContinuity_ = false;
  }
}

}  // namespace rz
