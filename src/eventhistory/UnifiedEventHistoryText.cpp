/*
 * Hands texts to the history as deferred text events and keeps the set of busy sources. The text
 * methods give `enqueueText` a closure that makes the values when it is called, not before. The
 * busy methods share one locked set, and only its turns between empty and non-empty are reported.
 */
#include "eventhistory/UnifiedEventHistory.h"

namespace rz {

void UnifiedEventHistory::appendEditorText(std::string text, std::optional<std::pair<int64_t, int64_t>> selection,
                                           const DiagnosticEvent& source, PersistentDiagnosticLog& local) {
  // The closure owns the text and a copy of the selection, so it needs nothing of the caller's
  // when it runs.
  enqueueText(source, local, [text = std::move(text), selection] {
    return HistoryTextValues{text, selection, HistoryTextKind::editor};
  });
}

void UnifiedEventHistory::appendText(std::string text, HistoryTextKind kind, const DiagnosticEvent& source,
                                     PersistentDiagnosticLog& local) {
  enqueueText(source, local, [text = std::move(text), kind] { return HistoryTextValues{text, std::nullopt, kind}; });
}

void UnifiedEventHistory::setBusy(const std::string& source, bool busy) {
  bool changed = false;
  bool nowBusy = false;
  {
    std::lock_guard guard(busyLock_);
    const bool wasBusy = !busySources_.empty();
    if (busy) {
      busySources_.insert(source);
    } else {
      busySources_.erase(source);
    }
    nowBusy = !busySources_.empty();
    changed = wasBusy != nowBusy;
  }
  // Called after the lock is released, so an override may call `isBusy` without deadlock. Adding a
  // reports true, adding b and removing a report nothing, removing b reports false.
  if (changed) busyChanged(nowBusy);
}

bool UnifiedEventHistory::isBusy() const {
  std::lock_guard guard(busyLock_);
  return !busySources_.empty();
}

bool UnifiedEventHistory::isEnabled(const platform::PlistDictionary& info, const std::string& channel) {
  auto flag = [&](const char* key) { return platform::plistBool(info, key).value_or(false); };
  if ((channel == "production" || channel == "development" || channel == "release-test") &&
      flag("RirerezuduEventHistoryEnabled")) {
    return true;
  }
  return channel == "development" && flag("RirerezuduDevelopmentEventHistoryEnabled");
}

}  // namespace rz
