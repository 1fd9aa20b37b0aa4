/*
 * Keeps the shared history in the one slot of `DiagnosticHistorySink` and casts it back, giving
 * null for a sink of another type.
 */
#include "eventhistory/UnifiedEventHistory.h"

namespace rz {

std::shared_ptr<UnifiedEventHistory> UnifiedEventHistory::shared() {
  return std::dynamic_pointer_cast<UnifiedEventHistory>(DiagnosticHistorySink::shared());
}

void UnifiedEventHistory::setShared(std::shared_ptr<UnifiedEventHistory> history) {
  DiagnosticHistorySink::setShared(std::move(history));
}

}  // namespace rz
