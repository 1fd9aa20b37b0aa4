/*
 * Counts a probe message that equals the last one admitted under its key, and hands the count out
 * with the next differing message or a delayed flush. All state sits behind one mutex, and the
 * timer's flush clears the pending mark so that a later call can schedule again.
 */
#include "foundation/DiagnosticRepeatGate.h"

#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace rz {

namespace {

platform::SerialQueue& flushQueue() {
  // Never destroyed: a timer may still post to it while the process exits.
  static auto* queue = new platform::SerialQueue(
      "com.rirerezudu-app.Rirerezudu.diagnostics-repeat-gate", platform::QualityOfService::utility);
  return *queue;
}

}  // namespace

DiagnosticRepeatGate& DiagnosticRepeatGate::shared() {
  static auto* gate = new DiagnosticRepeatGate();
  return *gate;
}

std::string DiagnosticRepeatGate::key(const std::string& message) {
  return message.rfind("[OpaqueIBeamCapture]", 0) == 0 ? "cursor" : "editor";
}

DiagnosticRepeatGate::Admission DiagnosticRepeatGate::admit(const std::string& message) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string k = key(message);
  auto it = last_.find(k);
  if (it != last_.end() && it->second == message) {
    // Under one key, A, A, A, B gives {true, 0}, two refusals, then {true, 2}.
    ++suppressed_;
    return {false, 0};
  }
  last_[k] = message;
  Admission admission{true, suppressed_};
  suppressed_ = 0;
  return admission;
}

int64_t DiagnosticRepeatGate::flush() {
  std::lock_guard<std::mutex> guard(lock_);
  int64_t count = suppressed_;
  suppressed_ = 0;
  // With the messages forgotten, an unchanged probe is admitted again after a flush.
  last_.clear();
  timerScheduled_ = false;
  return count;
}

void DiagnosticRepeatGate::scheduleFlushIfNeeded(platform::Scheduler& scheduler,
                                                 std::function<void(int64_t count)> afterFlush) {
  std::lock_guard<std::mutex> guard(lock_);
  if (timerScheduled_) return;
  timerScheduled_ = true;
  scheduler.schedule(
      std::chrono::duration_cast<platform::Duration>(kFlushDelay), flushQueue(),
      [this, afterFlush = std::move(afterFlush)] {
        // `flush` releases `lock_` before returning, so `afterFlush` may call back into the gate
        // without deadlock.
        int64_t count = flush();
        if (afterFlush) afterFlush(count);
      });
}

}  // namespace rz
