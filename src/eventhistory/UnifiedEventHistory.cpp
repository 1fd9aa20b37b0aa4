#include "eventhistory/UnifiedEventHistory.h"

namespace rz {

namespace {

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<UnifiedEventHistory>& sharedHistory() {
  static std::shared_ptr<UnifiedEventHistory> history;
  return history;
}

}  // namespace

std::shared_ptr<UnifiedEventHistory> UnifiedEventHistory::shared() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  return sharedHistory();
}

void UnifiedEventHistory::setShared(std::shared_ptr<UnifiedEventHistory> history) {
  std::lock_guard<std::mutex> lock(sharedMutex());
  sharedHistory() = std::move(history);
}

}  // namespace rz
