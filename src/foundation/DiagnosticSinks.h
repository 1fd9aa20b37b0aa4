#pragma once
// Where the logging call's records go besides the log file. The logging call
// lives at the bottom of the process; the subsystems that want its records
// (the event history, crash reporting, the send traces) sit above it, so each
// implements one of these interfaces and registers at start-up.
//
// Thread safety: as stated per interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// The event history as the logging call and the diagnostic timeline feed it.
// When a history is registered and available it takes every record and writes
// the record's local form to the log file itself.
//
// Thread safety: every member may be called from any thread.
class DiagnosticHistorySink {
 public:
  virtual ~DiagnosticHistorySink() = default;

  // The registered history, or nothing. Callers ask at the moment they record.
  static std::shared_ptr<DiagnosticHistorySink> shared();
  static void setShared(std::shared_ptr<DiagnosticHistorySink> history);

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

  // Records built late, on the history's own queue: a history that gathers
  // its records for a while before recording them takes `deliver` into that
  // gathering, in admission order with the records around it, and calls it
  // once there when the gathering ends (or is closed by work asked for after
  // it); each record `deliver` hands to `append` is treated as `appendExternal`
  // treats it and recorded in the same turn. A producer with records to build
  // then costs no wake-up of its own. Only when `gathersExternal()`; a history
  // that drops `deliver` unrun destroys it off its admission lock.
  using GatheredAppend = std::function<void(DiagnosticEvent&& record)>;
  virtual bool gathersExternal() const { return false; }
  virtual void appendExternalGathered(std::function<void(const GatheredAppend& append)> deliver) {}
  // Text captured as text events; `values` is called on the history's queue.
  virtual void enqueueText(const DiagnosticEvent& source, PersistentDiagnosticLog& local,
                           std::function<HistoryTextValues()> values) = 0;
  // Seals what is pending so far.
  virtual void checkpoint(std::function<void()> completion) = 0;

 private:
  std::mutex admissionLock_;
};

// What crash reporting answers for one captured record.
struct RemoteDiagnosticCaptureReceipt {
  bool queuedStructuredLog = false;
  std::optional<std::string> eventID;
};

// Crash and issue reporting as the logging call sees it. Without a registered
// reporter every capture answers an empty receipt.
//
// Thread safety: `capture` is called on the main thread; registration may
// happen on any thread.
class RemoteDiagnosticReporter {
 public:
  virtual ~RemoteDiagnosticReporter() = default;

  // The registered reporter, or nullptr. The reporter must outlive the
  // registration (the process's reporter is never destroyed).
  static RemoteDiagnosticReporter* shared();
  static void setShared(RemoteDiagnosticReporter* reporter);

  // `includeLog` tells whether the logging call wrote the record to the log
  // file itself (no history took it).
  virtual RemoteDiagnosticCaptureReceipt capture(const DiagnosticEvent& event, bool includeLog) = 0;
};

// Any other consumer of the facade's records (the send traces). A sink may
// log records of its own through the facade that feeds it; those come back to
// it like any other.
//
// Thread safety: `consume` is called on the main thread, in record order.
class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  virtual void consume(const DiagnosticEvent& event) = 0;
};

}  // namespace rz
