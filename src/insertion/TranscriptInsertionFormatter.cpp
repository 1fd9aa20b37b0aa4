#include "insertion/TranscriptInsertionFormatter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "platform/text.h"
#include "platform/text_pieces.h"

namespace rz {

const char* rawText(TranscriptInsertionPlan::Action action) {
  switch (action) {
    case TranscriptInsertionPlan::Action::unchanged: return "unchanged";
    case TranscriptInsertionPlan::Action::preservedVerbatim: return "preserved_verbatim";
    case TranscriptInsertionPlan::Action::prependedSpace: return "prepended_space";
    case TranscriptInsertionPlan::Action::appendedSpace: return "appended_space";
    case TranscriptInsertionPlan::Action::surroundedWithSpaces: return "surrounded_with_spaces";
    case TranscriptInsertionPlan::Action::capitalized: return "capitalized";
    case TranscriptInsertionPlan::Action::prependedSpaceAndCapitalized: return "prepended_space_and_capitalized";
    case TranscriptInsertionPlan::Action::appendedSpaceAndCapitalized: return "appended_space_and_capitalized";
    case TranscriptInsertionPlan::Action::surroundedWithSpacesAndCapitalized:
      return "surrounded_with_spaces_and_capitalized";
  }
  return "unchanged";
}

const char* rawText(TranscriptURLFormattingAction action) {
  return action == TranscriptURLFormattingAction::normalizedURL ? "normalized_url" : "not_url";
}

const char* rawText(TranscriptTerminalPunctuationAction action) {
  switch (action) {
    case TranscriptTerminalPunctuationAction::unchanged: return "unchanged";
    case TranscriptTerminalPunctuationAction::removedShortFullStop: return "removed_short_full_stop";
    case TranscriptTerminalPunctuationAction::removedSearchSuffix: return "removed_search_suffix";
  }
  return "unchanged";
}

const char* rawText(TranscriptTextRefusal refusal) {
  return refusal == TranscriptTextRefusal::illFormedText ? "ill_formed_text" : "control_character";
}

namespace {

// Every case of `E` from 0 to `last`, looked up by its raw text.
template <typename E>
std::optional<E> named(std::string_view raw, E last) {
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    if (raw == rawText(static_cast<E>(i))) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TranscriptInsertionPlan::Action> transcriptInsertionActionNamed(std::string_view raw) {
  return named(raw, TranscriptInsertionPlan::Action::surroundedWithSpacesAndCapitalized);
}
std::optional<TranscriptURLFormattingAction> transcriptURLFormattingActionNamed(std::string_view raw) {
  return named(raw, TranscriptURLFormattingAction::normalizedURL);
}
std::optional<TranscriptTerminalPunctuationAction> transcriptTerminalPunctuationActionNamed(std::string_view raw) {
  return named(raw, TranscriptTerminalPunctuationAction::removedSearchSuffix);
}
std::optional<TranscriptInsertionBoundaryContext::Source> transcriptInsertionContextSourceNamed(std::string_view raw) {
  return named(raw, TranscriptInsertionBoundaryContext::Source::unavailable);
}

namespace {

const uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The scalars of `text`; an ill-formed sequence reads as U+FFFD.
template <typename Visit>
bool allScalars(std::string_view text, Visit visit) {
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 scalar;
    U8_NEXT(bytesOf(text), i, length, scalar);
    if (!visit(scalar < 0 ? UChar32{0xFFFD} : scalar)) return false;
  }
  return true;
}

std::string utf8Of(char32_t scalar) {
  char buffer[4];
  int32_t length = 0;
  UBool failed = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4, static_cast<UChar32>(scalar), failed);
  return failed ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

template <std::size_t N>
bool isOneOf(std::string_view character, const std::array<char32_t, N>& members) {
  return std::any_of(members.begin(), members.end(),
                     [&](char32_t member) { return character == utf8Of(member); });
}

bool isLetter(std::string_view character) {
  const auto scalar = platform::firstScalar(character);
  return scalar && platform::isAlphabetic(*scalar);
}

bool isLetterOrNumber(std::string_view character) {
  const auto scalar = platform::firstScalar(character);
  return scalar && (platform::isAlphabetic(*scalar) || platform::hasNumericValue(*scalar));
}

// Lowercase as a whole character: unchanged by lowercasing, changed by
// uppercasing. So "ß" is lowercase and a caseless letter is not.
bool isLowercase(std::string_view character) {
  return platform::lowercased(character) == character && platform::uppercased(character) != character;
}

// ---- Character segmentation at the ends of a text.
//
// The context can hold a whole document; the break iterator reads the UTF-8
// bytes in place and finds a boundary from the nearest safe point, so a
// step at either end costs the same whatever the length.

icu::BreakIterator* threadCharacterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

// Holds the thread's iterator on one text for its lifetime; null iterator
// when segmentation is unavailable, and the callers step by scalar instead.
class CharacterSteps {
 public:
  explicit CharacterSteps(std::string_view text) : text_(text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return;
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    icu::BreakIterator* iterator = threadCharacterIterator();
    if (U_FAILURE(status) || !iterator) return;
    iterator->setText(utext_, status);
    if (U_SUCCESS(status)) iterator_ = iterator;
  }
  ~CharacterSteps() {
    // The iterator keeps a view of the bytes; it lets go before they may.
    static const icu::UnicodeString nothing;
    if (iterator_) iterator_->setText(nothing);
    if (utext_) utext_close(utext_);
  }
  CharacterSteps(const CharacterSteps&) = delete;
  CharacterSteps& operator=(const CharacterSteps&) = delete;

  // The character that begins at byte 0; empty for an empty text.
  std::string_view first() {
    if (text_.empty()) return {};
    std::size_t end = 0;
    if (iterator_) {
      iterator_->first();
      const int32_t found = iterator_->next();
      if (found > 0 && static_cast<std::size_t>(found) <= text_.size()) end = static_cast<std::size_t>(found);
    }
    if (end == 0) {
      int32_t i = 0;
      U8_FWD_1(bytesOf(text_), i, static_cast<int32_t>(text_.size()));
      end = static_cast<std::size_t>(i);
    }
    return text_.substr(0, end);
  }

  // The character that ends at byte `end`, a character boundary (the text's
  // length for the last one); empty at the start.
  std::string_view before(std::size_t end) {
    if (end == 0) return {};
    std::size_t start = end;
    if (iterator_) {
      const int32_t found = iterator_->preceding(static_cast<int32_t>(end));
      if (found >= 0 && static_cast<std::size_t>(found) < end) start = static_cast<std::size_t>(found);
    }
    if (start == end) {
      int32_t i = static_cast<int32_t>(end);
      U8_BACK_1(bytesOf(text_), 0, i);
      start = static_cast<std::size_t>(i);
    }
    return text_.substr(start, end - start);
  }

 private:
  std::string_view text_;
  UText* utext_ = nullptr;
  icu::BreakIterator* iterator_ = nullptr;
};

std::string_view firstCharacter(std::string_view text) { return CharacterSteps(text).first(); }
std::string_view lastCharacter(std::string_view text) { return CharacterSteps(text).before(text.size()); }

// ---- Word counts.

// Whether a piece (which begins a character) holds a character that is a
// letter or a number: one whose first scalar is. A leading one settles it;
// a piece with no such scalar at all has none; an ASCII piece's every unit
// is a character. Only what is left is segmented.
bool holdsLetterOrNumber(std::string_view piece) {
  if (isLetterOrNumber(piece)) return true;
  bool ascii = true;
  bool candidate = false;
  allScalars(piece, [&](UChar32 scalar) {
    ascii = ascii && scalar < 0x80;
    candidate = candidate || platform::isAlphabetic(static_cast<char32_t>(scalar)) ||
                platform::hasNumericValue(static_cast<char32_t>(scalar));
    return true;
  });
  if (!candidate) return false;
  if (ascii) return true;
  const auto bounds = platform::characterBoundaries(piece);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (isLetterOrNumber(piece.substr(bounds[i], bounds[i + 1] - bounds[i]))) return true;
  }
  return false;
}

// Pieces between White_Space scalars that hold a letter or a number.
int wordCount(std::string_view text) {
  int count = 0;
  platform::forEachWhiteSpaceSeparatedPiece(text, [&](std::string_view piece) { count += holdsLetterOrNumber(piece); });
  return count;
}

int pieceCount(std::string_view text) {
  int count = 0;
  platform::forEachWhiteSpaceSeparatedPiece(text, [&](std::string_view) { ++count; });
  return count;
}

// ---- Expressions.

platform::Regex compiled(const char* pattern) {
  // A constant that does not compile is a fault of this file, not of any
  // input: stop rather than format with a rule missing.
  auto regex = platform::Regex::compile(pattern);
  if (!regex) std::abort();
  return *regex;
}

// The top-level domains a spoken web address may end its host with.
constexpr std::array<std::string_view, 23> kTopLevelDomains = {
    "com", "org", "net", "edu", "gov", "io", "ai", "co", "app", "dev", "me", "tv",
    "xyz", "info", "biz", "us", "uk", "ca", "au", "de", "fr", "jp", "in"};

std::string topLevelDomainAlternatives() {
  std::string alternatives;
  for (const auto domain : kTopLevelDomains) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += domain;
  }
  return alternatives;
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The cheap questions below let a long text skip an expression that cannot
// match it. They answer only for ASCII text: case-insensitive matching folds
// some letters outside ASCII onto ASCII ones ("\u017F" onto "s"), so other
// text always goes to the expressions.

// Whether `word` (lower case) may occur in `text`, ignoring case.
bool mayContainWord(std::string_view text, std::string_view word) {
  if (!isASCII(text)) return true;
  const auto found = std::search(text.begin(), text.end(), word.begin(), word.end(),
                                 [](char a, char b) { return asciiLower(a) == b; });
  return found != text.end();
}

// Whether `candidate` may be a whole web address: one ends its host with a
// full stop and a top-level domain, followed by a port, a path or nothing.
// A long dotted text without one never reaches the address expression,
// whose labels would otherwise be tried one by one.
bool mayBeWebAddress(std::string_view candidate) {
  if (!isASCII(candidate)) return true;
  for (std::size_t dot = candidate.find('.'); dot != std::string_view::npos; dot = candidate.find('.', dot + 1)) {
    std::size_t end = dot + 1;
    std::string domain;
    while (end < candidate.size() && std::isalpha(static_cast<unsigned char>(candidate[end]))) {
      domain += asciiLower(candidate[end++]);
    }
    if (end < candidate.size() && std::string_view(":/?#").find(candidate[end]) == std::string_view::npos) continue;
    if (std::find(kTopLevelDomains.begin(), kTopLevelDomains.end(), domain) != kTopLevelDomains.end()) return true;
  }
  return false;
}

}  // namespace

// The patterns are written so that no text makes them backtrack more than
// linearly: a label is one repeat that cannot match empty (an optional
// wrapper around a repeat that may be empty gives every label two ways to
// match, and a list such as "A. B. C." then takes exponential time), and a
// run of white space or punctuation is entered only at its first character
// (trying each position inside a long run would rescan the rest of it).
// They match exactly what the plainer forms would.
//
// The address's labels are taken possessively: a label is a run of label
// characters ended by a full stop, so the labels from a point on are fixed
// by where the full stops are, and handing one back leaves the top-level
// domain to be matched inside a label, where neither a port, a path nor
// the end can follow it. Giving labels back one by one (as a plain repeat
// would on a dotted text that fails only at its end) never finds a match.
const platform::Regex& TranscriptInsertionFormatter::directURLExpression() {
  static const platform::Regex regex = compiled(
      ("(?i)^(?:https?://)?(?:www\\.)?(?:[a-z0-9][a-z0-9-]{0,62}\\.)++(?:" + topLevelDomainAlternatives() +
       ")(?::[0-9]{1,5})?(?:[/?#][^\\s]*)?$")
          .c_str());
  return regex;
}
const platform::Regex& TranscriptInsertionFormatter::spokenSchemeExpression() {
  static const platform::Regex regex = compiled("(?i)(?<!\\s)\\s+colon\\s+slash\\s+slash\\s+");
  return regex;
}
const platform::Regex& TranscriptInsertionFormatter::spokenDotExpression() {
  static const platform::Regex regex = compiled("(?i)(?<!\\s)\\s+dot\\s+");
  return regex;
}
const platform::Regex& TranscriptInsertionFormatter::spokenSlashExpression() {
  static const platform::Regex regex = compiled("(?i)(?<!\\s)\\s+slash\\s+");
  return regex;
}
const platform::Regex& TranscriptInsertionFormatter::separatorWhitespaceExpression() {
  static const platform::Regex regex = compiled("(?:(?<!\\s)\\s+)?([./:])\\s*");
  return regex;
}
const platform::Regex& TranscriptInsertionFormatter::terminalSentencePunctuationExpression() {
  static const platform::Regex regex = compiled("(?<![.!?,;:])[.!?,;:]+$");
  return regex;
}

// ---- Character classes.

bool TranscriptInsertionFormatter::isWhitespaceOrNewline(std::string_view character) {
  return !character.empty() &&
         allScalars(character, [](UChar32 s) { return platform::isWhitespaceOrNewline(static_cast<char32_t>(s)); });
}

bool TranscriptInsertionFormatter::isPunctuation(std::string_view character) {
  return !character.empty() && allScalars(character, [](UChar32 s) { return (U_GET_GC_MASK(s) & U_GC_P_MASK) != 0; });
}

bool TranscriptInsertionFormatter::isTokenCharacter(std::string_view character) {
  if (isWhitespaceOrNewline(character)) return false;
  if (isPunctuation(character)) return isOneOf(character, charactersThatContinueThePreviousToken);
  return true;
}

// ---- Refusal and the verbatim text.

std::optional<TranscriptTextRefusal> TranscriptInsertionFormatter::refusal(std::string_view transcript) {
  std::optional<TranscriptTextRefusal> found;
  // Scalar by scalar from a moving start, so no length limit applies.
  for (std::size_t at = 0; at < transcript.size();) {
    const auto rest = static_cast<int32_t>(std::min<std::size_t>(transcript.size() - at, 4));
    int32_t step = 0;
    UChar32 scalar;
    U8_NEXT(bytesOf(transcript) + at, step, rest, scalar);
    if (scalar < 0) return TranscriptTextRefusal::illFormedText;
    if (u_charType(scalar) == U_CONTROL_CHAR && scalar != 0x09 && scalar != 0x0A && scalar != 0x0D) {
      found = TranscriptTextRefusal::controlCharacter;
    }
    at += static_cast<std::size_t>(step);
  }
  return found;
}

std::string TranscriptInsertionFormatter::joiningLineBreaks(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\r') {
      joined += ' ';
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (text[i] == '\n') {
      joined += ' ';
      ++i;
    } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
      joined += ' ';
      i += 3;
    } else {
      joined += text[i++];
    }
  }
  return joined;
}

// ---- Terminal punctuation and web addresses.

TranscriptInsertionFormatter::TerminalPunctuationFormatting TranscriptInsertionFormatter::formatTerminalPunctuation(
    std::string_view text, TranscriptDestination destination) {
  const int words = wordCount(text);
  if (destination == TranscriptDestination::search) {
    std::string presented = transcriptPresentation(destination, text);
    const auto action = presented == text ? TranscriptTerminalPunctuationAction::unchanged
                                          : TranscriptTerminalPunctuationAction::removedSearchSuffix;
    return {std::move(presented), action, words};
  }
  if (words >= 1 && words <= 4) {
    CharacterSteps steps(text);
    const std::string_view last = steps.before(text.size());
    if (last == "." && steps.before(text.size() - 1) != ".") {
      return {std::string(text.substr(0, text.size() - 1)), TranscriptTerminalPunctuationAction::removedShortFullStop,
              words};
    }
  }
  return {std::string(text), TranscriptTerminalPunctuationAction::unchanged, words};
}

TranscriptInsertionFormatter::URLFormatting TranscriptInsertionFormatter::formatURLIfExplicit(std::string_view text) {
  std::string candidate = platform::trimmingWhitespaceAndNewlines(text);
  if (mayContainWord(candidate, "colon")) candidate = spokenSchemeExpression().replaceAll(candidate, "://");
  if (mayContainWord(candidate, "dot")) candidate = spokenDotExpression().replaceAll(candidate, ".");
  if (mayContainWord(candidate, "slash")) candidate = spokenSlashExpression().replaceAll(candidate, "/");
  if (candidate.find_first_of("./:") != std::string::npos) {
    candidate = separatorWhitespaceExpression().replaceAll(candidate, "$1");
  }
  if (candidate.find_first_of(".!?,;:") != std::string::npos) {
    candidate = terminalSentencePunctuationExpression().replaceAll(candidate, "");
  }
  if (!mayBeWebAddress(candidate)) return {std::string(text), TranscriptURLFormattingAction::notURL};
  const std::u16string units = platform::utf16(candidate);
  const auto match = directURLExpression().matchAt(units, 0);
  if (!units.empty() && match && match->group(0) && match->group(0)->length == units.size()) {
    return {lowercasingURLSchemeAndHost(candidate), TranscriptURLFormattingAction::normalizedURL};
  }
  return {std::string(text), TranscriptURLFormattingAction::notURL};
}

std::string TranscriptInsertionFormatter::lowercasingURLSchemeAndHost(std::string_view url) {
  std::string out;
  std::size_t hostStart = 0;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    out = platform::lowercased(url.substr(0, scheme)) + "://";
    hostStart = scheme + 3;
  }
  const std::size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  out += platform::lowercased(url.substr(hostStart, hostEnd - hostStart));
  out += url.substr(hostEnd);
  return out;
}

// ---- Sentence starts and capitals.

bool TranscriptInsertionFormatter::beginsSentence(std::string_view textBefore) {
  CharacterSteps steps(textBefore);
  for (std::size_t end = textBefore.size(); end > 0;) {
    const std::string_view character = steps.before(end);
    if (character == "\n") return true;
    if (!isWhitespaceOrNewline(character)) return character == "." || character == "!" || character == "?";
    end -= character.size();
  }
  return true;
}

std::string TranscriptInsertionFormatter::capitalizingFirstLetter(std::string_view text) {
  // A letter character begins with a letter scalar, so segmentation starts
  // only once one is found, and reaches just past it; the whole text is
  // segmented only when that character turns out to continue another.
  std::size_t firstLetterScalar = 0;
  bool found = false;
  allScalars(text, [&](UChar32 scalar) {
    if (platform::isAlphabetic(static_cast<char32_t>(scalar))) {
      found = true;
      return false;
    }
    firstLetterScalar += static_cast<std::size_t>(U8_LENGTH(scalar));
    return true;
  });
  if (!found) return std::string(text);
  for (std::size_t limit = firstLetterScalar + 8;; limit = std::numeric_limits<std::size_t>::max()) {
    const auto bounds = platform::characterBoundaries(text, limit);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      const std::string_view character = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
      if (!isLetter(character)) continue;
      if (!isLowercase(character)) return std::string(text);
      std::string out(text.substr(0, bounds[i]));
      out += platform::uppercased(character);
      out += text.substr(bounds[i + 1]);
      return out;
    }
    if (bounds.back() == text.size() || limit == std::numeric_limits<std::size_t>::max()) return std::string(text);
  }
}

// ---- The plan.

namespace {

using Action = TranscriptInsertionPlan::Action;

constexpr Action kActions[2][2][2] = {
    // [capitalised][leading][trailing]
    {{Action::unchanged, Action::appendedSpace}, {Action::prependedSpace, Action::surroundedWithSpaces}},
    {{Action::capitalized, Action::appendedSpaceAndCapitalized},
     {Action::prependedSpaceAndCapitalized, Action::surroundedWithSpacesAndCapitalized}},
};

using F = TranscriptInsertionFormatter;

// The two space rules mirror each other: no space against nothing or white
// space, none where the text's own edge is white space, none before
// punctuation that attaches to what precedes it, and none across a
// character that joins its neighbours into one token.
bool needsLeadingSpace(std::string_view before, std::string_view first) {
  if (before.empty()) return false;
  if (F::isWhitespaceOrNewline(before)) return false;
  if (F::isWhitespaceOrNewline(first)) return false;
  if (isOneOf(first, F::punctuationThatAttachesToPreviousText)) return false;
  if (isOneOf(first, F::charactersThatContinueThePreviousToken)) return false;
  if (isOneOf(before, F::charactersThatContinueThePreviousToken)) return false;
  return true;
}

bool needsTrailingSpace(std::string_view after, std::string_view last) {
  if (after.empty()) return false;
  if (F::isWhitespaceOrNewline(after)) return false;
  if (F::isWhitespaceOrNewline(last)) return false;
  if (isOneOf(after, F::punctuationThatAttachesToPreviousText)) return false;
  if (isOneOf(after, F::charactersThatContinueThePreviousToken)) return false;
  if (isOneOf(last, F::charactersThatContinueThePreviousToken)) return false;
  return true;
}

}  // namespace

std::optional<TranscriptInsertionPlan> TranscriptInsertionFormatter::prepare(
    std::string_view transcript, const TranscriptInsertionBoundaryContext& context, bool preserveVerbatim,
    TranscriptDestination destination) {
  if (refusal(transcript)) return std::nullopt;
  TranscriptInsertionPlan plan;
  plan.contextSource = context.source;
  if (preserveVerbatim) {
    plan.text = joiningLineBreaks(transcript);
    plan.action = Action::preservedVerbatim;
    plan.wordCount = pieceCount(transcript);
    return plan;
  }
  auto punctuation = formatTerminalPunctuation(transcript, destination);
  plan.terminalPunctuationAction = punctuation.action;
  plan.wordCount = punctuation.wordCount;
  auto url = formatURLIfExplicit(punctuation.text);
  plan.urlAction = url.action;
  plan.text = std::move(url.text);
  if (plan.text.empty() || !context.textBeforeSelection || !context.textAfterSelection ||
      !context.selectedBoundaryText) {
    return plan;
  }

  std::string text = plan.urlAction == TranscriptURLFormattingAction::notURL && beginsSentence(*context.textBeforeSelection)
                         ? capitalizingFirstLetter(plan.text)
                         : plan.text;
  const bool capitalised = text != plan.text;

  const std::string_view before = lastCharacter(*context.textBeforeSelection);
  const std::string_view after = firstCharacter(*context.textAfterSelection);
  const std::string_view selectionFirst = firstCharacter(*context.selectedBoundaryText);
  const std::string_view selectionLast = lastCharacter(*context.selectedBoundaryText);
  const bool selectionEdgeIsWhitespace = isWhitespaceOrNewline(selectionFirst) || isWhitespaceOrNewline(selectionLast);

  bool leading = false;
  bool trailing = false;
  const bool insideToken =
      !before.empty() && !after.empty() && isTokenCharacter(before) && isTokenCharacter(after) && !selectionEdgeIsWhitespace;
  if (!insideToken) {
    leading = needsLeadingSpace(before, firstCharacter(text));
    trailing = needsTrailingSpace(after, lastCharacter(text));
  }
  plan.action = kActions[capitalised][leading][trailing];
  plan.text = (leading ? " " : "") + text + (trailing ? " " : "");
  return plan;
}

}  // namespace rz
