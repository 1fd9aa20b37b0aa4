/*
 * Turns send presentations to and from text, gives some of them a visible label, and picks one
 * from fixed tables of applications and sites. The tables are tried in order and the first match
 * wins, so their order is part of the result. The functions share no state, and the text form
 * depends on `rawText` alone, which the reverse lookup calls for its comparisons.
 */
#include "accessibility/DestinationSendPresentation.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace rz {

const char* rawText(DestinationSendPresentation presentation) {
  switch (presentation) {
    case DestinationSendPresentation::hidden: return "hidden";
    case DestinationSendPresentation::message: return "message";
    case DestinationSendPresentation::webMessage: return "webMessage";
    case DestinationSendPresentation::terminal: return "terminal";
    case DestinationSendPresentation::search: return "search";
    case DestinationSendPresentation::post: return "post";
    case DestinationSendPresentation::reply: return "reply";
    case DestinationSendPresentation::comment: return "comment";
    case DestinationSendPresentation::addAndReturn: return "addAndReturn";
  }
  return "hidden";
}

// Reads back what `rawText` writes by trying each case. A new case has to be added to this list as
// well, or its text would no longer be recognised.
std::optional<DestinationSendPresentation> destinationSendPresentation(const std::string& text) {
  for (auto candidate : {DestinationSendPresentation::hidden, DestinationSendPresentation::message,
                         DestinationSendPresentation::webMessage, DestinationSendPresentation::terminal,
                         DestinationSendPresentation::search, DestinationSendPresentation::post,
                         DestinationSendPresentation::reply, DestinationSendPresentation::comment,
                         DestinationSendPresentation::addAndReturn}) {
    if (text == rawText(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> visibleLabel(DestinationSendPresentation presentation) {
  switch (presentation) {
    case DestinationSendPresentation::search: return "Search";
    case DestinationSendPresentation::post: return "Post";
    case DestinationSendPresentation::reply: return "Reply";
    case DestinationSendPresentation::comment: return "Comment";
    case DestinationSendPresentation::addAndReturn: return "Go";
    default: return std::nullopt;
  }
}

// `webMessage` is not included, although it also stands for sending a message.
bool permitsUnchangedTextRetry(DestinationSendPresentation presentation) {
  return presentation == DestinationSendPresentation::message || presentation == DestinationSendPresentation::terminal;
}

namespace {

bool among(std::string_view text, std::initializer_list<std::string_view> table) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

}  // namespace

DestinationSendPresentation DestinationSendPresentationResolver::resolve(
    const std::optional<std::string>& bundleIdentifier, const std::optional<std::string>& site) {
  const std::string bundle = bundleIdentifier.value_or("");
  // Tested first, so a Google Docs site is hidden whatever the application is.
  if (among(bundle, {"com.apple.iWork.Pages", "com.microsoft.Word", "com.apple.TextEdit"}) || site == "google_docs") {
    return DestinationSendPresentation::hidden;
  }
  if (among(bundle, {"com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp-Stable", "co.zeit.hyper",
                     "com.mitchellh.ghostty", "com.github.wez.wezterm", "net.kovidgoyal.kitty"})) {
    return DestinationSendPresentation::terminal;
  }
  if (among(bundle, {"net.whatsapp.WhatsApp", "com.tinyspeck.slackmacgap", "com.hnc.Discord", "com.apple.MobileSMS",
                     "rod.odadod.avida", "com.openai.chat"})) {
    return DestinationSendPresentation::message;
  }
  // Sites are consulted after the applications: a browser with "slack" gives `message`, while
  // Terminal with the same site has already returned `terminal`.
  if (site && among(*site, {"whatsapp", "slack", "discord", "chatgpt", "claude"})) {
    return DestinationSendPresentation::message;
  }
  // The same answer as for the word processors above, so a caller cannot tell an unknown
  // destination from one that is deliberately hidden.
  return DestinationSendPresentation::hidden;
}

}  // namespace rz
