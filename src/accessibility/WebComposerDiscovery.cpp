/*
 * Answers questions about one page element by comparing its roles, labels and identifier words
 * with fixed lists. Label tests go through labels(), which normalises the text first, so what they
 * compare with must be lower-case with single spaces. The tests build on each other: isComposer
 * accepts whatever isReply accepts, and isMessage first rules out isSearch and isComposer. Roles
 * and subroles are compared exactly as read.
 */
#include "accessibility/WebComposerDiscovery.h"

#include <algorithm>

#include "platform/regex.h"
#include "platform/text.h"

namespace rz {

namespace {

constexpr std::string_view kTextRoles[] = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};
constexpr std::string_view kBoundaryRoles[] = {"AXWebArea", "AXWindow", "AXApplication"};
constexpr std::string_view kLeafRoles[] = {"AXButton", "AXStaticText", "AXImage", "AXLink"};
// Compared whole with normalised labels, so an entry with a capital letter or a double space would
// never match.
constexpr std::string_view kComposerLabels[] = {"post text",            "post body text field", "body text (optional)",
                                                "join the conversation", "write a comment",      "add a comment"};
constexpr std::string_view kSearchScopeRoles[] = {"AXGroup", "AXForm", "AXLandmark"};
// "searchbox" is needed beside "search": "searchBox" splits into "search" and "box", but
// "searchbox" has no capital to split at and stays one word.
constexpr std::string_view kSearchScopeTokens[] = {"search", "searchbox", "searchfield"};

template <std::size_t N>
bool oneOf(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

bool trimmedForMessage(char16_t unit) {
  return unit == u'.' || unit == u'\u2026' || platform::isWhitespaceOrNewline(unit);
}

// A label with white space, full stops and ellipses cut from both ends
// ("Message…" and "Message..." read as "message").
std::string trimmedMessageLabel(const std::string& label) {
  const auto text = platform::utf16(label);
  std::size_t begin = 0, end = text.size();
  while (begin < end && trimmedForMessage(text[begin])) ++begin;
  while (end > begin && trimmedForMessage(text[end - 1])) --end;
  return platform::utf8(std::u16string_view(text).substr(begin, end - begin));
}

// The words of a DOM identifier: camel case split, lower-cased, cut at
// everything that is neither a letter nor a number ("siteSearchBox" and
// "site-search_box" both hold "search").
std::vector<std::string> identifierWords(const std::string& identifier) {
  static const auto camelCase = platform::Regex::compile("([a-z0-9])([A-Z])");
  // The split must come before lower-casing, which removes the capitals it looks for. If the
  // pattern did not compile, the identifier is used unsplit.
  const auto spaced = camelCase ? camelCase->replaceAll(identifier, "$1 $2") : identifier;
  const std::u16string text = platform::lowercased(platform::utf16(spaced));
  const std::u16string_view view(text);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t scalar = text[i];
    std::size_t length = 1;
    if (scalar >= 0xD800 && scalar < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // Joins a surrogate pair into one code point so that it is classified whole: 0xD83D 0xDE00
      // gives 0x1F600. An unpaired half is classified on its own.
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      length = 2;
    }
    if (!platform::isLetterMarkOrNumber(scalar)) {
      if (i > start) words.push_back(platform::utf8(view.substr(start, i - start)));
      start = i + length;
    }
    i += length;
  }
  if (start < text.size()) words.push_back(platform::utf8(view.substr(start)));
  return words;
}

}  // namespace

std::string WebActionFacts::normalized(std::string_view text) {
  const std::string lowered = platform::lowercased(text);
  std::string joined;
  for (auto piece : platform::whiteSpaceSeparatedPieces(lowered)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return joined;
}

std::array<std::string, 3> WebActionFacts::labels() const {
  return {normalized(title), normalized(description), normalized(placeholder)};
}

// The argument must already be normalised. An empty one would match any element that lacks a
// title, description or placeholder.
bool WebActionFacts::hasLabel(std::string_view label) const {
  for (const auto& text : labels()) {
    if (text == label) return true;
  }
  return false;
}

bool WebActionFacts::isTextRole(std::string_view role) { return oneOf(role, kTextRoles); }
bool WebActionFacts::isBoundaryRole(std::string_view role) { return oneOf(role, kBoundaryRoles); }
bool WebActionFacts::isLeafRole(std::string_view role) { return oneOf(role, kLeafRoles); }

bool WebActionFacts::isSearch() const {
  if (!editable || subrole == "AXSecureTextField") return false;
  if (role == "AXSearchField" || subrole == "AXSearchField") return true;
  for (const auto& label : labels()) {
    // The space after "search" lets "search mail" pass and keeps "searching" out.
    if (label == "search" || label.starts_with("search ") || label == "address and search bar") return true;
  }
  return false;
}

bool WebActionFacts::isReply() const {
  for (const auto& label : labels()) {
    // A normalised label never ends in a space, so "Reply to" with nothing after it does not
    // match.
    if (label.starts_with("reply to ")) return true;
  }
  return false;
}

bool WebActionFacts::isComposer() const {
  if (isReply()) return true;
  for (const auto& label : labels()) {
    if (oneOf(label, kComposerLabels)) return true;
  }
  return false;
}

// The exclusions look at all three labels, so a field titled "Message" with the placeholder "Reply
// to Ann" counts as a composer, not a message.
bool WebActionFacts::isMessage() const {
  if (!editable || subrole == "AXSecureTextField" || isSearch() || isComposer() || hasLabel("title")) return false;
  for (const auto& label : labels()) {
    if (trimmedMessageLabel(label) == "message") return true;
  }
  return false;
}

bool WebActionFacts::isSearchScope() const {
  if (subrole == "AXLandmarkSearch") return true;
  if (identifier.empty() || !oneOf(role, kSearchScopeRoles)) return false;
  for (const auto& word : identifierWords(identifier)) {
    // Whole words only: "research-form" gives "research" and "form", and neither is a token.
    if (oneOf(word, kSearchScopeTokens)) return true;
  }
  return false;
}

bool WebActionFacts::isThreadContinuationHint() const {
  return role == "AXStaticText" && normalized(staticText) == "add another post";
}

std::optional<DestinationSendPresentation> WebActionFacts::buttonAction() const {
  if (role != "AXButton") return std::nullopt;
  std::optional<DestinationSendPresentation> action;
  for (const auto& label : labels()) {
    std::optional<DestinationSendPresentation> named;
    if (label == "post") named = DestinationSendPresentation::post;
    if (label == "reply") named = DestinationSendPresentation::reply;
    if (label == "comment") named = DestinationSendPresentation::comment;
    if (!named) continue;
    // Title "Post" with description "Reply" is ambiguous and gives nothing, while "Post" in both
    // gives post. A longer label such as "Post now" names no action.
    if (action && *action != *named) return std::nullopt;
    action = named;
  }
  return action;
}

}  // namespace rz
