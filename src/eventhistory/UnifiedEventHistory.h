#pragma once
// The unified event history, as the rest of the process sees it. The history
// itself (spool, sealing, upload) is built on this interface; until then the
// process has no history: `shared()` is absent, records go to the log file and
// timeline events are not emitted.
//
// Thread safety: every member may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/DiagnosticEvent.h"

namespace rz {

class PersistentDiagnosticLog;

// Kinds of captured text.
enum class HistoryTextKind { partial, final, insertion, editor };

struct HistoryTextValues {
  std::string text;
  std::optional<std::pair<int64_t, int64_t>> selection;  // UTF-16 location, length
  HistoryTextKind kind = HistoryTextKind::partial;
};

class UnifiedEventHistory {
 public:
  virtual ~UnifiedEventHistory() = default;

  // The process-wide history; absent when the build does not use one (and
  // always in a task-test run). Callers ask at the moment they record.
  static std::shared_ptr<UnifiedEventHistory> shared();
  // Tests (and the history's own start) install the shared history.
  static void setShared(std::shared_ptr<UnifiedEventHistory> history);

  // The lock under which `unavailable` is read.
  std::mutex& admissionLock() { return admissionLock_; }
  // Read under `admissionLock()`.
  virtual bool unavailableLocked() const = 0;
  bool unavailable() {
    std::lock_guard<std::mutex> lock(admissionLock_);
    return unavailableLocked();
  }

  virtual std::string appSessionID() const = 0;

  // One redacted record; the history writes its local form to `local`.
  virtual void append(const DiagnosticEvent& event, PersistentDiagnosticLog& local) = 0;
  // A record built outside the logging call (timeline, parent app).
  virtual void appendExternal(const DiagnosticEvent& event) = 0;
  // Text captured as text events; `values` is called on the history's queue.
  virtual void enqueueText(const DiagnosticEvent& source, PersistentDiagnosticLog& local,
                           std::function<HistoryTextValues()> values) = 0;
  // Seals what is pending so far.
  virtual void checkpoint(std::function<void()> completion) = 0;

 private:
  std::mutex admissionLock_;
};

}  // namespace rz
