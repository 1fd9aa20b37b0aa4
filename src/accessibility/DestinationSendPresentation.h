#pragma once
// How the control bubble presents "send" for a destination.
//
// Thread safety: pure; any thread.

#include <functional>
#include <optional>
#include <string>

namespace rz {

enum class DestinationSendPresentation {
  hidden,
  message,
  webMessage,
  terminal,
  search,
  post,
  reply,
  comment,
  addAndReturn,
};

const char* rawText(DestinationSendPresentation presentation);
// The case whose text is `text`; none for any other text.
std::optional<DestinationSendPresentation> destinationSendPresentation(const std::string& text);
// The label on the control bubble's Send control; none where the control
// shows no word of its own.
std::optional<std::string> visibleLabel(DestinationSendPresentation presentation);
// Whether a send may be tried again although the field's text did not
// change after the first try (messaging applications and terminals).
bool permitsUnchangedTextRetry(DestinationSendPresentation presentation);

struct DestinationSendPresentationResolver {
  // The presentation the fixed table gives an application (a missing one is
  // no application) and an optional site label; comparisons are exact. Word
  // processors and Google Docs get none, terminals `terminal`, messaging
  // applications and sites `message`, everything else `hidden`; the
  // web-only looks come from inspecting the page, never from here.
  static DestinationSendPresentation resolve(const std::optional<std::string>& bundleIdentifier,
                                             const std::optional<std::string>& site);
  // A table of the same shape, for callers that bring their own.
  using Table = std::function<DestinationSendPresentation(const std::optional<std::string>&,
                                                          const std::optional<std::string>&)>;
};

}  // namespace rz
