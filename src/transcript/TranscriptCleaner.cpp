#include "transcript/TranscriptCleaner.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "platform/regex.h"
#include "platform/text.h"
#include "transcript/FillerScan.h"

namespace rz {

namespace {

constexpr std::string_view kFillerPattern =
    R"re((?<left>,[ \t]*)?(?<![\p{L}\p{N}_@/.'’\"“”‘’`-])(?<filler>u+m+|u+h+|e+r+m+|e+r+|a+h+)(?![\p{L}\p{N}_@/'’\"“”‘’`-]|\.(?=[\p{L}\p{N}]))(?<right>[ \t]*,)?)re";
constexpr std::string_view kSentenceBoundaryPattern = "[.!?\\n]";
constexpr std::string_view kSentenceStartTrailingPunctuationPattern = "[ \\t]*(?:[.!?]+|[,;:])";

using transcript_detail::FillerMatch;
using transcript_detail::forEachFiller;

enum class MarkerKind { capitalize, delete_, preserveComma };

// Trimming set: general category Z plus U+0009 (the tab) to U+000D and
// U+0085; all are in the BMP.
bool isWhitespaceOrNewlineUnit(char16_t unit) { return platform::isWhitespaceOrNewline(unit); }
bool isWhiteSpaceUnit(char16_t unit) { return platform::isWhiteSpace(unit); }
bool isSpaceOrTab(char16_t unit) { return unit == u' ' || unit == u'\t'; }

bool isOneOf(char16_t unit, std::u16string_view set) { return set.find(unit) != std::u16string_view::npos; }

constexpr std::u16string_view kOpeningQuotes = u"\"'\u201C\u2018`";
constexpr std::u16string_view kClosingQuotes = u"\"'\u201D\u2019`";

// Whether a character begins at `at` in `text` (its ends always do). A
// transcript of many short fillers asks this once or twice for each, so
// the segmentation rules are applied by hand where they are plain: a
// character begins at an ASCII unit except for the line feed of a CR LF
// pair and for a unit that follows a prepended mark (no ASCII unit extends
// the character before it).
bool isBoundaryAt(std::u16string_view text, std::size_t at) {
  if (at == 0 || at >= text.size()) return true;
  const char16_t unit = text[at];
  if (unit < 0x80) {
    if (unit == u'\n') return text[at - 1] != u'\r';
    if (unit < 0x20 || unit == 0x7F) return true;  // controls always begin one
    if (text[at - 1] < 0x80) return true;
    std::size_t i = at;
    UChar32 before;
    U16_PREV(text.data(), 0, i, before);
    if (u_getIntPropertyValue(before, UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_PREPEND) return true;
  }
  return platform::isCharacterBoundary(text, at);
}

// The user-perceived character of `text` that begins at `at` is exactly the
// one unit there.
bool isLoneCharacterAt(std::u16string_view text, std::size_t at) {
  return at < text.size() && isBoundaryAt(text, at) && isBoundaryAt(text, at + 1);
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

// One pass over the input: where sentences begin and whether a filler is at
// the start of its sentence.
class SentenceIndex {
 public:
  // `matches`: the filler matches of the whole input, in order.
  SentenceIndex(std::u16string_view text, const std::vector<FillerMatch>& matches) : text_(text), matches_(matches) {
    // The boundary expression is one unit of a fixed set, so its matches
    // are read off directly.
    ends_.reserve(static_cast<std::size_t>(std::count_if(text.begin(), text.end(), isSentenceBoundaryUnit)));
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (isSentenceBoundaryUnit(text[i])) ends_.push_back(i + 1);
    }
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

  bool shouldPreserveBoundaryComma(std::size_t prefixEnd) {
    const std::size_t start = segmentStart(prefixEnd);
    // The segment, trimmed of white space and line breaks. Its front is the
    // same for every filler of the sentence, so it is found once.
    if (!sentenceFront_ || sentenceFront_->start != start) sentenceFront_ = frontOf(start);
    const std::size_t front = std::min(sentenceFront_->text, prefixEnd);
    std::size_t back = prefixEnd;
    while (back > front && isWhitespaceOrNewlineUnit(text_[back - 1])) --back;
    const std::u16string_view segment = text_.substr(front, back - front);

    // The key: the segment lower-cased, trimmed of ",", ";" and ":", then of
    // spaces and tabs. Lower-casing changes none of those characters and
    // makes none, so the trims are found on the segment itself; only a key
    // short enough to be one of the words is lower-cased (no character
    // lower-cases to fewer than half its units). The trims' fronts are the
    // sentence's, read once: a long run of separators opening a sentence
    // of fillers is otherwise read again for each filler.
    std::size_t coreFront = std::min(sentenceFront_->afterSeparators, back);
    std::size_t coreBack = back;
    while (coreBack > coreFront && isClauseSeparatorUnit(text_[coreBack - 1])) --coreBack;
    if (coreFront < coreBack) {
      // Not all separators, so the separator run ended inside the segment.
      coreFront = std::min(sentenceFront_->afterSpaces, coreBack);
      while (coreBack > coreFront && isSpaceOrTabSeparatorUnit(text_[coreBack - 1])) --coreBack;
    }
    const std::u16string_view core = text_.substr(coreFront, coreBack - coreFront);
    constexpr std::size_t kLongestWord = 9;  // "of course"
    const std::u16string key = core.size() <= 2 * kLongestWord ? platform::lowercased(core) : std::u16string();
    if (!key.empty() && contains(kIntroductoryWords, key)) return true;
    // One word: no white space inside the trimmed segment.
    const bool oneWord = !segment.empty() && lastSpaceBefore(back) < front + 1;
    if (oneWord) {
      const auto first = platform::firstScalar(segment);
      if (first && platform::isUppercase(*first)) return key.empty() || !contains(kPronounWords, key);
    }
    return false;
  }

 private:
  // The exact test, on the prefix as its own text.
  bool restIsBlank(std::size_t start, std::size_t prefixEnd) const {
    // Blank text stays blank whatever is deleted from it.
    const std::u16string_view prefix = text_.substr(start, prefixEnd - start);
    if (std::all_of(prefix.begin(), prefix.end(), isBlankUnit)) return true;
    // Blank once the fillers are deleted: every unit outside the matches of
    // the prefix read as its own text is blank.
    std::size_t kept = 0;
    bool blank = true;
    forEachFiller(prefix, [&](const FillerMatch& match) {
      blank = std::all_of(prefix.begin() + static_cast<std::ptrdiff_t>(kept),
                          prefix.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(kept, match.location)),
                          isBlankUnit);
      kept = match.end();
      return blank;
    });
    return blank && std::all_of(prefix.begin() + static_cast<std::ptrdiff_t>(kept), prefix.end(), isBlankUnit);
  }
  // One past the last white-space unit before `end` (0 when there is none).
  // The fillers ask in text order, so the text is read once, forward.
  std::size_t lastSpaceBefore(std::size_t end) {
    if (end < spacesRead_) spacesRead_ = lastSpace_ = 0;
    for (; spacesRead_ < end; ++spacesRead_) {
      if (isWhiteSpaceUnit(text_[spacesRead_])) lastSpace_ = spacesRead_ + 1;
    }
    return lastSpace_;
  }

  static bool isClauseSeparatorUnit(char16_t u) { return isOneOf(u, u",;:"); }
  static bool isSpaceOrTabSeparatorUnit(char16_t u) { return u == u'\t' || platform::isSpaceSeparator(u); }

  // Where a sentence's text begins once white space is skipped, then a run
  // of ",", ";" and ":", then one of spaces and tabs, each read to its end
  // whatever the filler asking.
  struct SentenceFront {
    std::size_t start = 0;
    std::size_t text = 0;
    std::size_t afterSeparators = 0;
    std::size_t afterSpaces = 0;
  };
  SentenceFront frontOf(std::size_t start) const {
    SentenceFront front{start, start, start, start};
    while (front.text < text_.size() && isWhitespaceOrNewlineUnit(text_[front.text])) ++front.text;
    front.afterSeparators = front.text;
    while (front.afterSeparators < text_.size() && isClauseSeparatorUnit(text_[front.afterSeparators]))
      ++front.afterSeparators;
    front.afterSpaces = front.afterSeparators;
    while (front.afterSpaces < text_.size() && isSpaceOrTabSeparatorUnit(text_[front.afterSpaces])) ++front.afterSpaces;
    return front;
  }

  static bool isBlankUnit(char16_t u) { return isWhitespaceOrNewlineUnit(u) || isOneOf(u, u",;:"); }
  static bool isSentenceBoundaryUnit(char16_t u) { return u == u'.' || u == u'!' || u == u'?' || u == u'\n'; }

  // Among the match starts of the sentence beginning at `start`, the first
  // that is not at the sentence start (the sentence's end when every one is).
  //
  // Within one sentence the answer only turns from true to false as the
  // prefix grows: text left over once the fillers are deleted stays left
  // over when more text follows it. Testing every prefix anew would make an
  // unpunctuated run of fillers quadratic; instead the whole input's own
  // matches give where the answer turns, which two exact tests confirm. A
  // prefix read on its own can match differently at its edges; should the
  // guess then be wrong, the matches of the sentence read on its own give a
  // second guess (they differ from the prefixes' only at the prefixes' far
  // ends), and only when that too is wrong does a binary search over the
  // exact test settle it: each of its steps reads the sentence again.
  std::size_t firstNotAtStart(std::size_t start) const {
    const std::size_t first = static_cast<std::size_t>(
        std::lower_bound(matches_.begin(), matches_.end(), start,
                         [](const FillerMatch& match, std::size_t at) { return match.location < at; }) -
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
    // Each exact test reads the sentence up to its candidate, so none is
    // made twice.
    std::vector<signed char> known(count, -1);
    const auto exact = [&](std::size_t i) {
      if (known[i] < 0) known[i] = restIsBlank(start, candidate(i)) ? 1 : 0;
      return known[i] == 1;
    };
    const auto confirms = [&](std::size_t i) { return (i == count || !exact(i)) && (i == 0 || exact(i - 1)); };
    std::size_t index = guess;
    bool confirmed = confirms(guess);
    if (!confirmed) {
      // The sentence read on its own up to the last candidate is that
      // candidate's exact test.
      const std::size_t second = guessFromOwnReading(start, candidate(count - 1), known[count - 1], [&](std::size_t at) {
        return static_cast<std::size_t>(
            std::upper_bound(matches_.begin() + static_cast<std::ptrdiff_t>(first),
                             matches_.begin() + static_cast<std::ptrdiff_t>(first + count), at,
                             [](std::size_t position, const FillerMatch& match) { return position < match.location; }) -
            (matches_.begin() + static_cast<std::ptrdiff_t>(first)));
      });
      if (second != guess && confirms(second)) {
        index = second;
        confirmed = true;
      }
    }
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

  // The index of the first candidate past the first unit of text[start, end)
  // that is not blank and lies outside the matches of that text read on its
  // own; `countUpTo(at)` counts the candidates at or before `at`. Sets
  // `blank` to whether nothing is left over, the exact test at `end`.
  template <typename CountUpTo>
  std::size_t guessFromOwnReading(std::size_t start, std::size_t end, signed char& blank, CountUpTo countUpTo) const {
    const std::u16string_view sentence = text_.substr(start, end - start);
    std::size_t kept = 0;
    std::optional<std::size_t> leftOver;
    const auto firstNonBlank = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
      for (std::size_t u = from; u < to; ++u) {
        if (!isBlankUnit(sentence[u])) return u;
      }
      return std::nullopt;
    };
    forEachFiller(sentence, [&](const FillerMatch& match) {
      leftOver = firstNonBlank(kept, std::max<std::size_t>(kept, match.location));
      kept = std::max(kept, match.end());
      return !leftOver;
    });
    if (!leftOver) leftOver = firstNonBlank(kept, sentence.size());
    blank = leftOver ? 0 : 1;
    return leftOver ? countUpTo(start + *leftOver) : countUpTo(end);
  }

  struct Sentence {
    std::size_t start = 0;
    std::size_t firstNotAtStart = 0;
  };

  std::u16string_view text_;
  const std::vector<FillerMatch>& matches_;
  std::vector<std::size_t> ends_;
  std::size_t spacesRead_ = 0;
  std::size_t lastSpace_ = 0;
  std::optional<Sentence> sentence_;
  std::optional<SentenceFront> sentenceFront_;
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

// Where `sentenceStartTrailingPunctuation` ends when it matches at `start`:
// spaces and tabs, then a run of full stops, exclamation and question marks
// or one comma, semicolon or colon. Read directly, since it is asked once
// for every filler that begins a sentence.
std::optional<std::size_t> sentenceStartTrailingPunctuation(std::u16string_view text, std::size_t start) {
  std::size_t at = start;
  while (at < text.size() && isSpaceOrTab(text[at])) ++at;
  if (at < text.size() && isOneOf(text[at], u".!?")) {
    while (at < text.size() && isOneOf(text[at], u".!?")) ++at;
    return at;
  }
  if (at < text.size() && isOneOf(text[at], u",;:")) return at + 1;
  return std::nullopt;
}

// The filler expression's matches over the whole input.
std::vector<FillerMatch> fillerMatches(std::u16string_view text) {
  std::vector<FillerMatch> found;
  // Every match holds at least two units, so this never grows: growing
  // copies the list and writes each page of it more than once.
  found.reserve(text.size() / 2 + 1);
  forEachFiller(text, [&](const FillerMatch& match) {
    found.push_back(match);
    return true;
  });
  return found;
}

std::vector<Replacement> findFillers(std::u16string_view text) {
  const std::vector<FillerMatch> matches = fillerMatches(text);
  std::vector<Replacement> replacements;
  if (matches.empty()) return replacements;
  replacements.reserve(matches.size());
  SentenceIndex sentences(text, matches);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const FillerMatch& match = matches[i];
    const platform::Regex::Range filler{match.fillerLocation, match.fillerLength};
    if (isExplicitlyQuoted(filler, text)) continue;
    const std::u16string_view fillerText = text.substr(filler.location, filler.length);
    if (isWrittenInCapitals(fillerText)) continue;
    const platform::Regex::Range whole{match.location, match.length};
    const bool atStart = sentences.isAtSentenceStart(whole.location);
    std::size_t end = whole.end();
    bool capitalizeNext = false;
    if (atStart) {
      const bool prefixHasBoundary = sentences.prefixHasBoundary(whole.location);
      capitalizeNext = prefixHasBoundary;
      if (const auto trailing = sentenceStartTrailingPunctuation(text, whole.end())) {
        const auto punctuation = text.substr(whole.end(), *trailing - whole.end());
        capitalizeNext = prefixHasBoundary || punctuation.find_first_of(u".!?") != std::u16string_view::npos;
        end = *trailing;
        // The extension stops where the next match begins, so no two
        // replacements overlap (after ‹Um,, um› the second comma opens the
        // next match).
        if (i + 1 < matches.size()) end = std::min<std::size_t>(end, matches[i + 1].location);
      }
    }
    const bool noComma = !match.hasComma();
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
    if (buffer_.size() == 1) return true;
    const char16_t next = buffer_[buffer_.size() - 2];
    if (unit < 0x80 && next < 0x80) return !(unit == u'\r' && next == u'\n');
    const std::u16string head = forward(buffer_.size(), std::min<std::size_t>(buffer_.size(), 16));
    return platform::isCharacterBoundary(head, 1);
  }
  void dropFirstUnit() { pop(1); }

  // Upper-cases the first character that is a letter.
  void capitalizeFirstLetter() {
    std::size_t top = buffer_.size();
    const std::size_t scanTop = top;
    std::size_t window = kFirstWindow;
    while (top > 0) {
      if (letterless_ && top <= letterless_->second && top > letterless_->first) top = letterless_->first;
      if (top == 0) break;
      if (settled_ == top) {
        letterless_ = {top, scanTop};
        return;
      }
      // An ASCII unit followed by another (or by nothing) is a character of
      // its own, CR LF aside: no segmentation needed.
      const char16_t unit = buffer_[top - 1];
      if (unit < 0x80 && (top == 1 || buffer_[top - 2] < 0x80)) {
        if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z')) {
          if (unit >= u'a') buffer_[top - 1] = static_cast<char16_t>(unit - u'a' + u'A');
          letterless_ = {top, scanTop};
          return;
        }
        top -= (unit == u'\r' && top >= 2 && buffer_[top - 2] == u'\n') ? 2 : 1;
        continue;
      }
      const std::size_t take = std::min<std::size_t>(top, window);
      const std::u16string forwardWindow = forward(top, take);
      const auto boundaries = platform::characterBoundaries(forwardWindow);
      // One character filling the window may continue below it: look again
      // with a wider window.
      if (take < top && boundaries.size() <= 2) {
        window *= 2;
        continue;
      }
      // The window's last character may continue below it; keep it for the
      // next window unless the window reaches the bottom.
      const std::size_t usable = take == top ? boundaries.size() - 1 : boundaries.size() - 2;
      for (std::size_t c = 0; c < usable; ++c) {
        const std::u16string_view character =
            std::u16string_view(forwardWindow).substr(boundaries[c], boundaries[c + 1] - boundaries[c]);
        const auto scalar = platform::firstScalar(character);
        if (!scalar || !platform::isAlphabetic(*scalar)) continue;
        const std::u16string upper = platform::uppercased(character);
        const std::size_t characterTop = top - boundaries[c];
        const std::size_t characterBottom = top - boundaries[c + 1];
        if (c == 0 && upper == character) {
          settled_ = top;
        } else if (settled_ && characterBottom < *settled_) {
          settled_.reset();
        }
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
    if (settled_ && buffer_.size() < *settled_) settled_.reset();
  }

  // Units segmented at once when the text is not ASCII.
  static constexpr std::size_t kFirstWindow = 32;

  std::u16string buffer_;
  // A range of the buffer known to hold no letter, skipped by later scans
  // while nothing below its top has changed.
  std::optional<std::pair<std::size_t, std::size_t>> letterless_;
  // The top of a character found first from there that upper-cases to
  // itself, while nothing below that top has changed: a later scan reaching
  // it ends there at once. Many capitalising fillers before one long
  // character otherwise segment and upper-case it again for each.
  std::optional<std::size_t> settled_;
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
    marked += r.kind == MarkerKind::capitalize ? u"\U000F0000"
              : r.kind == MarkerKind::delete_  ? u"\U000F0001"
                                               : u"\U000F0002";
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
      return cut > 0 && m[cut - 1] == unit && isBoundaryAt(m.substr(0, cut), cut - 1);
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
      for (const auto& [open, close] : {std::pair{u'(', u')'}, std::pair{u'[', u']'}, std::pair{u'{', u'}'}}) {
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
