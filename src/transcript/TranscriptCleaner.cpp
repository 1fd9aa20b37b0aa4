#include "transcript/TranscriptCleaner.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/regex.h"
#include "platform/text.h"

namespace rz {

namespace {

constexpr std::string_view kFillerPattern =
    R"re((?<left>,[ \t]*)?(?<![\p{L}\p{N}_@/.'’\"“”‘’`-])(?<filler>u+m+|u+h+|e+r+m+|e+r+|a+h+)(?![\p{L}\p{N}_@/'’\"“”‘’`-]|\.(?=[\p{L}\p{N}]))(?<right>[ \t]*,)?)re";
constexpr std::string_view kSentenceBoundaryPattern = "[.!?\\n]";
constexpr std::string_view kSentenceStartTrailingPunctuationPattern = "[ \\t]*(?:[.!?]+|[,;:])";

struct Expressions {
  platform::Regex filler;
  platform::Regex sentenceBoundary;
  platform::Regex sentenceStartTrailingPunctuation;
  int left = -1, fillerGroup = -1, right = -1;
};

platform::Regex compiled(std::string_view pattern, bool caseInsensitive) {
  auto regex = platform::Regex::compile(std::string(pattern), caseInsensitive);
  // The patterns are fixed; one that does not compile is a programming error.
  if (!regex) std::abort();
  return *regex;
}

const Expressions& expressions() {
  static const Expressions made = [] {
    Expressions e{compiled(kFillerPattern, true), compiled(kSentenceBoundaryPattern, false),
                  compiled(kSentenceStartTrailingPunctuationPattern, false)};
    e.left = e.filler.groupNumber("left");
    e.fillerGroup = e.filler.groupNumber("filler");
    e.right = e.filler.groupNumber("right");
    if (e.left < 0 || e.fillerGroup < 0 || e.right < 0) std::abort();
    return e;
  }();
  return made;
}

enum class MarkerKind { capitalize, delete_, preserveComma };

// Trimming set: general category Z plus U+0009 (the tab) to U+000D and
// U+0085; all are in the BMP.
bool isWhitespaceOrNewlineUnit(char16_t unit) { return platform::isWhitespaceOrNewline(unit); }
bool isWhiteSpaceUnit(char16_t unit) { return platform::isWhiteSpace(unit); }
bool isSpaceOrTab(char16_t unit) { return unit == u' ' || unit == u'\t'; }

bool isOneOf(char16_t unit, std::u16string_view set) { return set.find(unit) != std::u16string_view::npos; }

constexpr std::u16string_view kOpeningQuotes = u"\"'\u201C\u2018`";
constexpr std::u16string_view kClosingQuotes = u"\"'\u201D\u2019`";

// The user-perceived character of `text` that begins at `at` is exactly the
// one unit there.
bool isLoneCharacterAt(std::u16string_view text, std::size_t at) {
  return at < text.size() && platform::isCharacterBoundary(text, at) && platform::isCharacterBoundary(text, at + 1);
}

bool isExplicitlyQuoted(const platform::Regex::Range& filler, std::u16string_view text) {
  std::size_t before = filler.location;
  while (before > 0 && isWhiteSpaceUnit(text[before - 1])) --before;
  if (before == 0) return false;
  if (!isOneOf(text[before - 1], kOpeningQuotes) || !isLoneCharacterAt(text, before - 1)) return false;
  std::size_t after = filler.end();
  while (after < text.size() && (isWhiteSpaceUnit(text[after]) || isOneOf(text[after], u",.;:!?"))) ++after;
  return after < text.size() && isOneOf(text[after], kClosingQuotes) && isLoneCharacterAt(text, after);
}

const std::array<std::u16string_view, 11> kIntroductoryWords = {
    u"actually", u"anyway", u"however", u"in fact", u"no", u"of course", u"ok", u"okay", u"so", u"well", u"yes"};
const std::array<std::u16string_view, 11> kPronounWords = {u"i",    u"we",   u"you",   u"he",    u"she",  u"they",
                                                           u"it",   u"this", u"that",  u"these", u"those"};

template <std::size_t N>
bool contains(const std::array<std::u16string_view, N>& words, std::u16string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::u16string_view trimmed(std::u16string_view text, bool (*drop)(char16_t)) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

// One pass over the input: where sentences begin and whether a filler is at
// the start of its sentence.
class SentenceIndex {
 public:
  // `matches`: the filler matches of the whole input, in order.
  SentenceIndex(std::u16string_view text, std::vector<platform::Regex::Range> matches)
      : text_(text), matches_(std::move(matches)) {
    for (const auto& match : expressions().sentenceBoundary.matches(text)) ends_.push_back(match.group(0)->end());
  }

  // Where the sentence holding the prefix text[0, prefixEnd) begins: after
  // the last boundary inside the prefix.
  std::size_t segmentStart(std::size_t prefixEnd) const {
    auto it = std::upper_bound(ends_.begin(), ends_.end(), prefixEnd);
    return it == ends_.begin() ? 0 : *(it - 1);
  }
  bool prefixHasBoundary(std::size_t prefixEnd) const { return !ends_.empty() && ends_.front() <= prefixEnd; }

  // Nothing but fillers, commas, semicolons, colons and white space between
  // the sentence's start and `prefixEnd`, the start of a filler match.
  bool isAtSentenceStart(std::size_t prefixEnd) {
    const std::size_t start = segmentStart(prefixEnd);
    if (!sentence_ || sentence_->start != start) sentence_ = Sentence{start, firstNotAtStart(start)};
    return prefixEnd < sentence_->firstNotAtStart;
  }

  bool shouldPreserveBoundaryComma(std::size_t prefixEnd) const {
    const std::u16string_view segment =
        trimmed(text_.substr(segmentStart(prefixEnd), prefixEnd - segmentStart(prefixEnd)), isWhitespaceOrNewlineUnit);
    // Neither an introductory word nor one word: three or more words never
    // keep the comma, so a long sentence is not lower-cased to find out.
    std::size_t words = 0;
    bool inWord = false;
    for (const char16_t unit : segment) {
      const bool space = isWhiteSpaceUnit(unit);
      if (!space && !inWord && ++words > 2) return false;
      inWord = !space;
    }
    const std::u16string lower = platform::lowercased(segment);
    const std::u16string_view key =
        trimmed(trimmed(lower, [](char16_t u) { return isOneOf(u, u",;:"); }),
                [](char16_t u) { return u == u'\t' || platform::isSpaceSeparator(u); });
    if (contains(kIntroductoryWords, key)) return true;
    if (words == 1) {
      const auto first = platform::firstScalar(segment);
      if (first && platform::isUppercase(*first)) return !contains(kPronounWords, key);
    }
    return false;
  }

 private:
  // The exact test, on the prefix as its own text.
  bool restIsBlank(std::size_t start, std::size_t prefixEnd) const {
    const std::u16string rest = expressions().filler.removingMatches(text_.substr(start, prefixEnd - start));
    return std::all_of(rest.begin(), rest.end(), isBlankUnit);
  }
  static bool isBlankUnit(char16_t u) { return isWhitespaceOrNewlineUnit(u) || isOneOf(u, u",;:"); }

  // Among the match starts of the sentence beginning at `start`, the first
  // that is not at the sentence start (the sentence's end when every one is).
  //
  // Within one sentence the answer only turns from true to false as the
  // prefix grows: text left over once the fillers are deleted stays left
  // over when more text follows it. Testing every prefix anew would make an
  // unpunctuated run of fillers quadratic; instead the whole input's own
  // matches give where the answer turns, which two exact tests confirm. A
  // prefix read on its own can match differently at its edges; should the
  // guess then be wrong, a binary search over the exact test settles it.
  std::size_t firstNotAtStart(std::size_t start) const {
    const std::size_t first = static_cast<std::size_t>(
        std::lower_bound(matches_.begin(), matches_.end(), start,
                         [](const platform::Regex::Range& match, std::size_t at) { return match.location < at; }) -
        matches_.begin());
    std::size_t count = 0;
    while (first + count < matches_.size() && segmentStart(matches_[first + count].location) == start) ++count;
    if (count == 0) return text_.size();
    const auto candidate = [&](std::size_t i) { return matches_[first + i].location; };

    // The guess: the first match with something other than blanks between
    // it and the match before (or the sentence start).
    std::size_t guess = count;
    std::size_t covered = start;
    for (std::size_t i = 0; i < count && guess == count; ++i) {
      for (std::size_t u = covered; u < candidate(i); ++u) {
        if (!isBlankUnit(text_[u])) {
          guess = i;
          break;
        }
      }
      covered = std::max(covered, matches_[first + i].end());
    }
    const auto exact = [&](std::size_t i) { return restIsBlank(start, candidate(i)); };
    const bool confirmed = (guess == count || !exact(guess)) && (guess == 0 || exact(guess - 1));
    std::size_t index = guess;
    if (!confirmed) {
      std::size_t low = 0, high = count;  // exact holds below low, fails from high
      while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (exact(middle)) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      index = low;
    }
    return index == count ? text_.size() : candidate(index);
  }

  struct Sentence {
    std::size_t start = 0;
    std::size_t firstNotAtStart = 0;
  };

  std::u16string_view text_;
  std::vector<platform::Regex::Range> matches_;
  std::vector<std::size_t> ends_;
  std::optional<Sentence> sentence_;
};

struct Replacement {
  std::size_t location = 0;
  std::size_t length = 0;
  MarkerKind kind = MarkerKind::delete_;
};

// The text equals its own upper-case form and differs from its lower-case
// one. The pattern's letters match only their ASCII forms, so a filler is
// ASCII and its case is read without converting it.
bool isWrittenInCapitals(std::u16string_view filler) {
  bool letter = false;
  for (const char16_t unit : filler) {
    if (unit >= u'a' && unit <= u'z') return false;
    if (unit >= u'A' && unit <= u'Z') letter = true;
    if (unit > 0x7F) return platform::uppercased(filler) == filler && platform::lowercased(filler) != filler;
  }
  return letter;
}

std::vector<Replacement> findFillers(std::u16string_view text) {
  const Expressions& e = expressions();
  const auto matches = e.filler.matches(text);
  std::vector<Replacement> replacements;
  if (matches.empty()) return replacements;
  replacements.reserve(matches.size());
  std::vector<platform::Regex::Range> ranges;
  ranges.reserve(matches.size());
  for (const auto& match : matches) ranges.push_back(*match.group(0));
  SentenceIndex sentences(text, std::move(ranges));
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const auto& match = matches[i];
    const auto& filler = match.group(e.fillerGroup);
    if (!filler) continue;
    if (isExplicitlyQuoted(*filler, text)) continue;
    const std::u16string_view fillerText = text.substr(filler->location, filler->length);
    if (isWrittenInCapitals(fillerText)) continue;
    const platform::Regex::Range whole = *match.group(0);
    const bool atStart = sentences.isAtSentenceStart(whole.location);
    std::size_t end = whole.end();
    bool capitalizeNext = false;
    if (atStart) {
      const bool prefixHasBoundary = sentences.prefixHasBoundary(whole.location);
      capitalizeNext = prefixHasBoundary;
      if (const auto trailing = e.sentenceStartTrailingPunctuation.matchAt(text, whole.end())) {
        const auto punctuation = text.substr(trailing->group(0)->location, trailing->group(0)->length);
        capitalizeNext = prefixHasBoundary || punctuation.find_first_of(u".!?") != std::u16string_view::npos;
        end = trailing->group(0)->end();
        // The extension stops where the next match begins, so no two
        // replacements overlap (after ‹Um,, um› the second comma opens the
        // next match).
        if (i + 1 < matches.size()) end = std::min(end, matches[i + 1].group(0)->location);
      }
    }
    const bool noComma = !match.group(e.left) && !match.group(e.right);
    MarkerKind kind;
    if (noComma || atStart) {
      kind = capitalizeNext ? MarkerKind::capitalize : MarkerKind::delete_;
    } else {
      kind = sentences.shouldPreserveBoundaryComma(whole.location) ? MarkerKind::preserveComma : MarkerKind::delete_;
    }
    replacements.push_back(Replacement{whole.location, end - whole.location, kind});
  }
  return replacements;
}

// The text to the right of the marker being resolved, stored reversed so
// that its front, where every repair happens, is the end of the buffer.
class ReversedRight {
 public:
  void pushFront(std::u16string_view text) { buffer_.append(text.rbegin(), text.rend()); }
  bool empty() const { return buffer_.empty(); }

  // Removes the run of spaces and tabs at the front; true when there was one.
  bool dropLeadingSpaces() {
    bool dropped = false;
    while (!buffer_.empty() && isSpaceOrTab(buffer_.back())) {
      pop(1);
      dropped = true;
    }
    return dropped;
  }

  // Whether the first character is exactly `unit`.
  bool startsWithCharacter(char16_t unit) const {
    if (buffer_.empty() || buffer_.back() != unit) return false;
    const std::u16string head = forward(buffer_.size(), std::min<std::size_t>(buffer_.size(), 16));
    return platform::isCharacterBoundary(head, 1);
  }
  void dropFirstUnit() { pop(1); }

  // Upper-cases the first character that is a letter.
  void capitalizeFirstLetter() {
    std::size_t top = buffer_.size();
    const std::size_t scanTop = top;
    while (top > 0) {
      if (letterless_ && top <= letterless_->second && top > letterless_->first) top = letterless_->first;
      if (top == 0) break;
      const std::size_t take = std::min<std::size_t>(top, 256);
      const std::u16string window = forward(top, take);
      const auto boundaries = platform::characterBoundaries(window);
      // The window's last character may continue below it; keep it for the
      // next window unless the window reaches the bottom.
      const std::size_t usable = (take == top || boundaries.size() <= 2) ? boundaries.size() - 1 : boundaries.size() - 2;
      for (std::size_t c = 0; c < usable; ++c) {
        const std::u16string_view character =
            std::u16string_view(window).substr(boundaries[c], boundaries[c + 1] - boundaries[c]);
        const auto scalar = platform::firstScalar(character);
        if (!scalar || !platform::isAlphabetic(*scalar)) continue;
        const std::u16string upper = platform::uppercased(character);
        const std::size_t characterTop = top - boundaries[c];
        const std::size_t characterBottom = top - boundaries[c + 1];
        const std::u16string reversedUpper(upper.rbegin(), upper.rend());
        buffer_.replace(characterBottom, character.size(), reversedUpper);
        const std::ptrdiff_t grown = static_cast<std::ptrdiff_t>(upper.size()) - static_cast<std::ptrdiff_t>(character.size());
        letterless_ = {characterTop + grown, scanTop + grown};
        return;
      }
      top -= boundaries[usable];
    }
    letterless_ = {0, scanTop};
  }

  std::u16string forwardText() const { return std::u16string(buffer_.rbegin(), buffer_.rend()); }

 private:
  // `count` units of the forward text starting `top` units from the bottom.
  std::u16string forward(std::size_t top, std::size_t count) const {
    return std::u16string(buffer_.rbegin() + static_cast<std::ptrdiff_t>(buffer_.size() - top),
                          buffer_.rbegin() + static_cast<std::ptrdiff_t>(buffer_.size() - top + count));
  }
  void pop(std::size_t count) {
    buffer_.resize(buffer_.size() - count);
    if (letterless_ && buffer_.size() < letterless_->second) letterless_.reset();
  }

  std::u16string buffer_;
  // A range of the buffer known to hold no letter, skipped by later scans
  // while nothing below its top has changed.
  std::optional<std::pair<std::size_t, std::size_t>> letterless_;
};

bool isEmptyGrouping(char16_t left, char16_t right) {
  return (left == u'(' && right == u')') || (left == u'[' && right == u']') || (left == u'{' && right == u'}');
}

std::u16string resolveMarkers(std::u16string_view text, const std::vector<Replacement>& replacements) {
  // The marked text: each replaced range becomes its marker, two units.
  std::u16string marked;
  std::vector<std::size_t> positions;
  std::size_t cursor = 0;
  for (const auto& r : replacements) {
    marked.append(text.substr(cursor, r.location - cursor));
    positions.push_back(marked.size());
    marked += platform::utf16(r.kind == MarkerKind::capitalize ? "\U000F0000"
                              : r.kind == MarkerKind::delete_  ? "\U000F0001"
                                                               : "\U000F0002");
    cursor = r.location + r.length;
  }
  marked.append(text.substr(cursor));

  // Right to left. Only our own markers are resolved; repairs never reach
  // left of the marker before, so the positions stay valid.
  ReversedRight right;
  std::size_t leftEnd = marked.size();
  const std::u16string_view m(marked);
  for (std::size_t k = replacements.size(); k-- > 0;) {
    const std::size_t p = positions[k];
    right.pushFront(m.substr(p + 2, leftEnd - (p + 2)));
    std::size_t cut = p;
    bool spaceBefore = false;
    while (cut > 0 && isSpaceOrTab(m[cut - 1])) {
      --cut;
      spaceBefore = true;
    }
    bool spaceAfter = right.dropLeadingSpaces();
    const auto leftIs = [&](char16_t unit) {
      if (cut == 0 || m[cut - 1] != unit) return false;
      const std::size_t from = cut > 16 ? cut - 16 : 0;
      return platform::isCharacterBoundary(m.substr(from, cut - from), cut - 1 - from);
    };
    const auto leftIsAny = [&](std::u16string_view units) {
      return std::any_of(units.begin(), units.end(), leftIs);
    };
    const auto rightIsAny = [&](std::u16string_view units) {
      return std::any_of(units.begin(), units.end(), [&](char16_t u) { return right.startsWithCharacter(u); });
    };
    const MarkerKind kind = replacements[k].kind;
    std::u16string_view separator;
    if (kind == MarkerKind::preserveComma) {
      if (right.empty() || rightIsAny(u".!?"))
        separator = u"";
      else if (right.startsWithCharacter(u'\n'))
        separator = u",";
      else
        separator = u", ";
    } else {
      for (const auto [open, close] : {std::pair{u'(', u')'}, std::pair{u'[', u']'}, std::pair{u'{', u'}'}}) {
        if (leftIs(open) && right.startsWithCharacter(close) && isEmptyGrouping(open, close)) {
          --cut;
          right.dropFirstUnit();
          spaceBefore = false;
          while (cut > 0 && isSpaceOrTab(m[cut - 1])) {
            --cut;
            spaceBefore = true;
          }
          if (cut == 0) spaceBefore = false;
          spaceAfter = right.dropLeadingSpaces();
          break;
        }
      }
      if (leftIs(u'\u2014') && right.startsWithCharacter(u'\u2014')) {
        right.dropFirstUnit();
        separator = u"";
      } else if (cut == 0 || right.empty() || leftIs(u'\n') || right.startsWithCharacter(u'\n') ||
                 rightIsAny(u",.;:!?)]}") || leftIsAny(u"([{")) {
        separator = u"";
      } else if (leftIs(u'\u2014') || right.startsWithCharacter(u'\u2014')) {
        separator = (spaceBefore || spaceAfter) ? u" " : u"";
      } else {
        separator = u" ";
      }
      if (kind == MarkerKind::capitalize) right.capitalizeFirstLetter();
    }
    right.pushFront(separator);
    leftEnd = cut;
  }
  right.pushFront(m.substr(0, leftEnd));
  return right.forwardText();
}

}  // namespace

std::string_view TranscriptCleaner::fillerPattern() { return kFillerPattern; }
std::string_view TranscriptCleaner::sentenceBoundaryPattern() { return kSentenceBoundaryPattern; }
std::string_view TranscriptCleaner::sentenceStartTrailingPunctuationPattern() {
  return kSentenceStartTrailingPunctuationPattern;
}

TranscriptCleanupResult TranscriptCleaner::cleaning(std::string_view transcript, bool removeOrdinaryFillers) {
  TranscriptCleanupResult result;
  if (!removeOrdinaryFillers) {
    result.text = platform::trimmingWhitespaceAndNewlines(platform::wellFormedUTF8(transcript));
    return result;
  }
  const std::u16string text = platform::utf16(transcript);
  const auto replacements = findFillers(text);
  if (replacements.empty()) {
    result.text = platform::trimmingWhitespaceAndNewlines(platform::utf8(text));
    return result;
  }
  result.text = platform::trimmingWhitespaceAndNewlines(platform::utf8(resolveMarkers(text, replacements)));
  result.removedFillers = static_cast<int64_t>(replacements.size());
  return result;
}

}  // namespace rz
