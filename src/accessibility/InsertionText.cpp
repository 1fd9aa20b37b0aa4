// The text around a field's caret and the check of a paste. Positions and
// lengths are UTF-16 code units, as the other application counts them; a
// slice that cuts a surrogate pair keeps U+FFFD for the lone half.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>

#include "accessibility/AccessibilitySupport.h"
#include "platform/text.h"

namespace rz {

namespace ax = platform::ax;

namespace {

// Whether location + length is a valid range end (no negative part, no overflow).
std::optional<int64_t> rangeEnd(ax::TextRange range) {
  if (range.first < 0 || range.second < 0) return std::nullopt;
  // The subtraction cannot overflow because the length is already known to be non-negative, while
  // adding first and checking afterwards would be signed overflow, which is undefined.
  if (range.first > std::numeric_limits<int64_t>::max() - range.second) return std::nullopt;
  return range.first + range.second;
}

// Takes its bounds on trust: a negative argument would turn into a huge unsigned one, and substr
// throws when from lies beyond the text. Callers check the range against the text's length first.
// A from equal to the length is fine and gives an empty string.
std::string slice(const std::u16string& text, int64_t from, int64_t count) {
  return platform::utf8(std::u16string_view(text).substr(static_cast<std::size_t>(from),
                                                               static_cast<std::size_t>(count)));
}

// A failed read and an answer that holds no string both come back as none, so callers cannot tell
// them apart.
std::optional<std::string> stringForRange(platform::Accessibility& accessibility, ax::TextRange range,
                                          const AXElement& element) {
  auto read = accessibility.copyParameterizedAttributeValue(element, "AXStringForRange", range);
  if (read.error != ax::kSuccess) return std::nullopt;
  return ax::stringValue(read);
}

// Fetches just the first and last code unit of the selection, so a long selection costs two
// one-unit requests. For {5, 3} the end is 8, and the requests are {5, 1} and {7, 1}.
std::optional<std::string> selectionBoundaryText(platform::Accessibility& accessibility, ax::TextRange range,
                                                 const AXElement& element) {
  // A bare caret gives an empty string, not none: the caller reads none as a failure and would
  // give up the whole context.
  if (range.second < 1) return std::string();
  auto end = rangeEnd(range);
  if (!end) return std::nullopt;
  auto first = stringForRange(accessibility, {range.first, 1}, element);
  if (!first) return std::nullopt;
  // With one unit selected, first and last are the same unit, which must not be returned twice.
  if (range.second == 1) return first;
  auto last = stringForRange(accessibility, {*end - 1, 1}, element);
  if (!last) return std::nullopt;
  return *first + *last;
}

// Case- and diacritic-folded, keeping only letters and numbers.
std::u16string normalisedLettersAndNumbers(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  // Decomposition splits an accented letter into its base and a combining mark, which the loop
  // then drops: "Café, 12" ends up as "cafe12". Without it a precomposed letter would keep its
  // accent.
  if (U_SUCCESS(status)) unicode = decompose->normalize(unicode, status);
  unicode.foldCase();
  // The root locale keeps the result independent of the user's language, which matters for letters
  // such as the Turkish dotted and dotless i.
  unicode.toLower(icu::Locale::getRoot());
  std::u16string kept;
  for (int32_t i = 0; i < unicode.length();) {
    const UChar32 c = unicode.char32At(i);
    // Advances by two units for a supplementary character, so a surrogate pair is classified once
    // as a whole.
    i += U16_LENGTH(c);
    if (U_GET_GC_MASK(c) & (U_GC_M_MASK)) continue;  // diacritics fold away
    if (u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK)) {
      icu::UnicodeString one(c);
      kept.append(one.getBuffer(), static_cast<std::size_t>(one.length()));
    }
  }
  return kept;
}

}  // namespace

const char* rawText(TranscriptInsertionBoundaryContext::Source source) {
  switch (source) {
    case TranscriptInsertionBoundaryContext::Source::fullValue: return "full_value";
    case TranscriptInsertionBoundaryContext::Source::parameterizedRange: return "parameterized_range";
    case TranscriptInsertionBoundaryContext::Source::unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler that checks
  // switches can point out a newly added enumerator.
  return "unavailable";
}

const char* rawText(AccessibilitySupport::InsertionVerification verification) {
  switch (verification) {
    case AccessibilitySupport::InsertionVerification::verified: return "verified";
    case AccessibilitySupport::InsertionVerification::noChange: return "noChange";
    case AccessibilitySupport::InsertionVerification::hostTransformed: return "hostTransformed";
    case AccessibilitySupport::InsertionVerification::unavailable: return "unavailable";
  }
  return "unavailable";
}

// Value and selection come from two separate reads, and the field may change in between. The range
// therefore need not fit the text, and the functions that use a snapshot check it again.
std::optional<AccessibilitySupport::TextValueSnapshot> AccessibilitySupport::textValueSnapshot(
    platform::Accessibility& accessibility, const AXElement& element) {
  auto value = copyAttribute<std::string>(accessibility, "AXValue", element);
  if (!value) return std::nullopt;
  auto range = copyAttribute<ax::TextRange>(accessibility, "AXSelectedTextRange", element);
  if (!range) return std::nullopt;
  return TextValueSnapshot{std::move(*value), *range};
}

// Works on the snapshot alone, without asking the other application. For "Hello world" with {6, 5}
// selected, the text before is "Hello ", the boundary text is "wd", the text after is empty and
// the document end is true.
std::optional<TranscriptInsertionBoundaryContext> AccessibilitySupport::insertionBoundaryContext(
    const TextValueSnapshot& snapshot) {
  const std::u16string text = platform::utf16(snapshot.value);
  const auto length = static_cast<int64_t>(text.size());
  const auto [location, selected] = snapshot.selectedRange;
  auto end = rangeEnd(snapshot.selectedRange);
  // An end equal to the length is valid: it is the caret behind the last character.
  if (!end || *end > length) return std::nullopt;
  TranscriptInsertionBoundaryContext context;
  std::string boundary;
  if (selected > 0) {
    boundary = slice(text, location, 1);
    // Both ends are cut as single units, so a selected emoji made of one surrogate pair gives two
    // replacement characters, one for each half.
    if (selected > 1) boundary += slice(text, *end - 1, 1);
  }
  context.textBeforeSelection = slice(text, 0, location);
  context.selectedBoundaryText = boundary;
  context.textAfterSelection = slice(text, *end, length - *end);
  context.isAtDocumentEnd = *end == length;
  context.source = TranscriptInsertionBoundaryContext::Source::fullValue;
  return context;
}

TranscriptInsertionBoundaryContext AccessibilitySupport::insertionBoundaryContext(
    platform::Accessibility& accessibility, const AXElement& element, const std::optional<TextValueSnapshot>& snapshot) {
  if (snapshot) {
    // A snapshot whose range does not fit its text is not final: the selection is read afresh
    // below and the text is asked for by range.
    if (auto context = insertionBoundaryContext(*snapshot)) return *context;
  }
  const TranscriptInsertionBoundaryContext unavailable;
  auto range = copyAttribute<ax::TextRange>(accessibility, "AXSelectedTextRange", element);
  if (!range) return unavailable;
  auto end = rangeEnd(*range);
  if (!end) return unavailable;
  const int64_t location = range->first;
  // At most eight units before the selection are fetched: location 20 asks for {12, 8}, location 3
  // for {0, 3}. Unlike the full-value path, the text before is then only a tail, and the text
  // after at most one unit.
  const int64_t beforeCount = std::min<int64_t>(location, 8);
  auto before = stringForRange(accessibility, {location - beforeCount, beforeCount}, element);
  auto selected = selectionBoundaryText(accessibility, *range, element);
  std::optional<std::string> after;
  std::optional<bool> atEnd;
  auto count = copyAttribute<int64_t>(accessibility, "AXNumberOfCharacters", element);
  // A count smaller than the selection's end contradicts the range, so it is treated like a
  // missing count.
  if (count && *count >= *end) {
    atEnd = *end == *count;
    // At the end there is nothing to ask for, and the empty string marks this as known rather than
    // failed.
    after = *end < *count ? stringForRange(accessibility, {*end, 1}, element) : std::optional<std::string>("");
  } else {
    after = stringForRange(accessibility, {*end, 1}, element);
    // Without a usable count, an empty answer for the unit behind the selection is taken as the
    // document end. A failed read leaves atEnd unset, which makes the context unavailable below.
    if (after) atEnd = after->empty();
  }
  // A failed read before the selection is excused at location 0 only, where nothing precedes it;
  // value_or then supplies the empty text.
  if ((!before && location != 0) || !selected || !after || !atEnd) return unavailable;
  TranscriptInsertionBoundaryContext context;
  context.textBeforeSelection = before.value_or("");
  context.selectedBoundaryText = selected;
  context.textAfterSelection = after;
  context.isAtDocumentEnd = atEnd;
  context.source = TranscriptInsertionBoundaryContext::Source::parameterizedRange;
  return context;
}

AccessibilitySupport::InsertionVerification AccessibilitySupport::verifyInsertion(
    const std::optional<TextValueSnapshot>& before, const std::string& insertedText,
    const std::optional<std::string>& afterValue) {
  if (!before || !afterValue) return InsertionVerification::unavailable;
  const std::u16string original = platform::utf16(before->value);
  auto end = rangeEnd(before->selectedRange);
  if (!end || *end > static_cast<int64_t>(original.size())) return InsertionVerification::unavailable;
  const auto location = static_cast<std::size_t>(before->selectedRange.first);
  const std::u16string prefix = original.substr(0, location);
  const std::u16string suffix = original.substr(static_cast<std::size_t>(*end));
  const std::u16string after = platform::utf16(*afterValue);
  // The exact match is tested before the unchanged one, so replacing a selected word with the same
  // word counts as verified although the text did not change.
  if (after == prefix + platform::utf16(insertedText) + suffix) return InsertionVerification::verified;
  if (after == original) return InsertionVerification::noChange;
  // The size test must come first. It keeps the suffix offset from wrapping below zero and stops
  // prefix and suffix from claiming the same units: with "aa" and the caret at 1, a later value
  // "a" would match both.
  if (after.size() < prefix.size() + suffix.size() || after.compare(0, prefix.size(), prefix) != 0 ||
      after.compare(after.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return InsertionVerification::unavailable;
  }
  // What now stands where the selection was. If "hello world" was inserted and "Hello, world." is
  // found, both reduce to "helloworld" and the host is held to have transformed it.
  const std::string middle = platform::utf8(
      std::u16string_view(after).substr(prefix.size(), after.size() - prefix.size() - suffix.size()));
  const auto inserted = normalisedLettersAndNumbers(insertedText);
  // Text without letters or numbers reduces to nothing, and "?" would otherwise match an "!" in
  // its place.
  if (inserted.empty()) return InsertionVerification::unavailable;
  return inserted == normalisedLettersAndNumbers(middle) ? InsertionVerification::hostTransformed
                                                          : InsertionVerification::unavailable;
}

std::string AccessibilitySupport::InsertionDiagnosticSnapshot::describe(int32_t error) {
  static const char* const kWords[] = {"failure",
                                       "illegal_argument",
                                       "invalid_ui_element",
                                       "invalid_ui_element_observer",
                                       "cannot_complete",
                                       "attribute_unsupported",
                                       "action_unsupported",
                                       "notification_unsupported",
                                       "not_implemented",
                                       "notification_already_registered",
                                       "notification_not_registered",
                                       "api_disabled",
                                       "no_value",
                                       "parameterized_attribute_unsupported",
                                       "not_enough_precision"};
  if (error == ax::kSuccess) return "success";
  // The table is indexed by distance from -25200, so its order and its 15 entries must stay in
  // step with these bounds: -25204 gives index 4, "cannot_complete". Other codes keep their
  // number, as in "unknown_-1".
  if (error <= -25200 && error >= -25214) return kWords[-25200 - error];
  return "unknown_" + std::to_string(error);
}

std::string AccessibilitySupport::InsertionDiagnosticSnapshot::diagnosticDescription() const {
  // Gives the value's length, not its text, so the field's content is not written out here.
  std::string text = "element=" + std::to_string(elementIdentity) +
                     " pid=" + (targetPID ? std::to_string(*targetPID) : std::string("none")) +
                     " role=" + role.value_or("unknown") + " valueRead=" + describe(valueReadError) +
                     " valueLength=" + (valueLength ? std::to_string(*valueLength) : std::string("unavailable")) +
                     " selectionRead=" + describe(selectionReadError) + " selection=";
  if (selectedRange) {
    text += "location=" + std::to_string(selectedRange->first) + ",length=" + std::to_string(selectedRange->second);
  } else {
    text += "unavailable";
  }
  return text + " " + focus.diagnosticDescription();
}

// Each read stands alone: a failure is recorded with its error code and the remaining facts are
// still gathered.
AccessibilitySupport::InsertionDiagnosticSnapshot AccessibilitySupport::insertionDiagnosticSnapshot(
    const AXFacilities& desktop, const AXElement& element) {
  auto& accessibility = desktop.accessibility;
  InsertionDiagnosticSnapshot snapshot;
  auto value = accessibility.copyAttributeValue(element, "AXValue");
  snapshot.valueReadError = value.error;
  if (value.error == ax::kSuccess) {
    // Counted in UTF-16 units, so the length can be compared with the selection's location. A
    // successful read that holds no string leaves it unset, which shows as valueRead=success with
    // valueLength=unavailable.
    if (auto text = ax::stringValue(value)) snapshot.valueLength = static_cast<int64_t>(platform::utf16(*text).size());
  }
  auto selection = accessibility.copyAttributeValue(element, "AXSelectedTextRange");
  snapshot.selectionReadError = selection.error;
  if (selection.error == ax::kSuccess) snapshot.selectedRange = ax::rangeValue(selection);
  snapshot.elementIdentity = identity(element);
  snapshot.targetPID = processIdentifier(accessibility, element);
  snapshot.role = facts(accessibility, element).role;
  snapshot.focus = focusSnapshot(desktop, element);
  return snapshot;
}

}  // namespace rz
