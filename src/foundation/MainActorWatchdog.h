#pragma once
// Watching the main thread: a background heartbeat measures how late the main
// loop answers, and a registry of named UI operations lets a stall report say
// what the main thread was busy with.
//
// Threads:
// - MainActorOperation: every member may be called from any thread. Its lock
//   is held for one list operation and one clock read, never across the
//   bracketed work. Its clock and main thread are the ones handed by
//   `attach` (the process entry's); before that, the machine's clocks.
// - MainActorWatchdog: construct, start, stop and destroy on the main thread.
//   Its heartbeat is a timer whose task runs on the main thread, so an idle
//   process wakes once a beat (the main loop's own poll) rather than once on
//   a timer thread, once on a queue and again on the main thread; the
//   registry keeps the operations that end while a heartbeat waits for its
//   answer, so the answer still names what was open when it was sent.
// - reportBackgroundUIOperation: any thread; the record is logged from a task
//   on the main thread handed to the registry.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/DiagnosticEvent.h"
#include "platform/clock.h"

namespace rz {

struct ProcessServices;

// The process-wide stack of open UI operations, oldest first.
class MainActorOperation {
 public:
  using ID = std::string;  // a UUID

  static MainActorOperation& shared();

  MainActorOperation() = default;
  MainActorOperation(const MainActorOperation&) = delete;
  MainActorOperation& operator=(const MainActorOperation&) = delete;

  // Hands every registry the clock its operations are timed on (the one the
  // watchdog's heartbeats read) and the main thread background operations
  // are reported on; returns what was handed before.
  static ProcessServices attach(ProcessServices services);
  // System uptime on the handed clock.
  static platform::Duration now();
  static platform::TaskRunner& mainThread();

  // Opens an operation named `name`; the id closes exactly this opening.
  ID begin(const std::string& name);
  // Closes the opening `id` wherever it sits on the stack; unknown ids are
  // ignored, so a late or doubled end is harmless.
  void end(const ID& id);
  // "activeOperation" = the innermost open operation and
  // "operationElapsedMs" = its age in whole milliseconds; with nothing open,
  // "activeOperation" = "unattributed" alone.
  DiagnosticMetadata observation() const;
  // The same fields as they read at system uptime `at`, a moment inside a
  // hold (below); the age is the operation's age at `at`.
  DiagnosticMetadata observationAt(platform::Duration at) const;
  // While held, an operation that ends at or after `at` stays readable by
  // `observationAt` until the hold is released; one ending sooner is gone at
  // once. Holds of the same moment nest.
  void holdHistory(platform::Duration at);
  void releaseHistory(platform::Duration at);

  // Runs `body` on the calling thread inside an operation on `shared()`,
  // closing it whether the body returns or throws.
  template <typename Body>
  static decltype(auto) measure(const std::string& name, Body&& body) {
    struct Closer {
      ID id;
      ~Closer() { MainActorOperation::shared().end(id); }
    } closer{shared().begin(name)};
    return std::forward<Body>(body)();
  }

 private:
  struct Entry {
    ID id;
    std::string name;
    // System uptime. Kept in integer nanoseconds so ages in whole
    // milliseconds truncate exactly.
    platform::Duration started;
    std::optional<platform::Duration> ended;  // kept for a hold
  };
  // Drops the ended entries no hold still needs. Under mutex_.
  void prune();
  mutable std::mutex mutex_;
  std::vector<Entry> stack_;
  // Sorted, soonest first. A vector keeps its room, so the heartbeat's hold
  // and release ten times a second allocate nothing.
  std::vector<platform::Duration> holds_;
};

// Sends a heartbeat to the main thread every `interval` and logs the answers
// that come 250 ms or more late.
class MainActorWatchdog {
 public:
  static constexpr int64_t kWarningLagMs = 250;
  static constexpr int64_t kErrorLagMs = 1000;

  // Stores the interval, the scheduler the loop sleeps on and the main
  // thread's runner the heartbeat is answered on (both outlive the
  // watchdog); starts nothing. The helper passes `platform::mainLoopScheduler()`
  // and the main loop, so a heartbeat is one wake-up of the main thread.
  MainActorWatchdog(platform::Duration interval, platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  // Stops the loop: nothing would be left to stop it otherwise.
  ~MainActorWatchdog();
  MainActorWatchdog(const MainActorWatchdog&) = delete;
  MainActorWatchdog& operator=(const MainActorWatchdog&) = delete;

  // Starts the heartbeat loop; does nothing while a loop is running.
  void start();
  // Cancels and forgets the loop: no further heartbeat is sent nor answered.
  // `start` afterwards begins a new loop.
  void stop();
  bool isRunning() const { return loop_ != nullptr; }

  // Heartbeats this watchdog's loops have had answered so far. A heartbeat
  // is sent when its sleep ends (its sending time is then read, and the
  // operation fields are those of that moment) and answered when the main
  // thread runs it.
  uint64_t heartbeatsAnswered() const { return heartbeats_->load(std::memory_order_acquire); }

  // Main thread. Logs a stall record when the main thread answered the
  // heartbeat sent at system uptime `sentAt` 250 ms or more late; `active`
  // are the operation fields taken when it was sent.
  static void recordHeartbeat(platform::Duration sentAt, const DiagnosticMetadata& active);

  // Lag in whole milliseconds: clamped at 0, halves rounded away from zero.
  static int64_t lagMilliseconds(platform::Duration sentAt, platform::Duration now);

  struct Loop;

 private:
  platform::Duration interval_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::shared_ptr<std::atomic<uint64_t>> heartbeats_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<Loop> loop_;
};

// Whole milliseconds from `started` to `finished` (system uptimes), clamped at
// 0 and truncated.
int64_t elapsedMillisecondsBetween(platform::Duration started, platform::Duration finished);

// Logs, from a new task on the main loop, that the UI work `name` ran off the
// main thread for `elapsedMs`. Returns at once.
void reportBackgroundUIOperation(const std::string& name, int64_t elapsedMs);

}  // namespace rz
