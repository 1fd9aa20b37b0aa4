#include "accessibility/DestinationSendPresentation.h"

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

DestinationSendPresentation DestinationSendPresentationResolver::resolve(const std::optional<std::string>&,
                                                                         const std::optional<std::string>&) {
  return DestinationSendPresentation::hidden;
}

}  // namespace rz
