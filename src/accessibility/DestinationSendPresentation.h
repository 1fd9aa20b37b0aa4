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

struct DestinationSendPresentationResolver {
  // The presentation for an application and optional web site. The table of
  // known applications and sites comes with submission; until then every
  // destination resolves to `hidden` (no send control rather than a wrong one).
  static DestinationSendPresentation resolve(const std::optional<std::string>& bundleIdentifier,
                                             const std::optional<std::string>& site);
  // A table of the same shape, for callers that bring their own.
  using Table = std::function<DestinationSendPresentation(const std::optional<std::string>&,
                                                          const std::optional<std::string>&)>;
};

}  // namespace rz
