#include "accessibility/DestinationSendPresentation.h"

#include <mutex>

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

namespace {
std::mutex tableLock;
DestinationSendPresentationResolver::Table& testTable() {
  static DestinationSendPresentationResolver::Table table;
  return table;
}
}  // namespace

DestinationSendPresentation DestinationSendPresentationResolver::resolve(const std::optional<std::string>& bundle,
                                                                         const std::optional<std::string>& site) {
  std::lock_guard guard(tableLock);
  if (testTable()) return testTable()(bundle, site);
  return DestinationSendPresentation::hidden;
}

void DestinationSendPresentationResolver::setTableForTesting(Table table) {
  std::lock_guard guard(tableLock);
  testTable() = std::move(table);
}

}  // namespace rz
