#include "foundation/MainActorWatchdog.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/Diagnostics.h"
#include "platform/cancellation.h"
#include "platform/main_loop.h"
#include "platform/random.h"

namespace rz {


namespace {

// The registry is process-wide and the heartbeat's answer is judged by a
// static function, so both read the process's clock; it is the one the
// watchdog's scheduler reads in the helper and in tests.
platform::Duration systemUptimeNow() { return platform::Runtime::clock().systemUptime(); }

}  // namespace

// ---------------------------------------------------------------------------
// MainActorOperation

MainActorOperation& MainActorOperation::shared() {
  static MainActorOperation* const registry = new MainActorOperation;  // lives with the process
  return *registry;
}

MainActorOperation::ID MainActorOperation::begin(const std::string& name) {
  ID id = platform::makeUUID();
  std::lock_guard lock(mutex_);
  stack_.push_back({id, name, systemUptimeNow()});
  return id;
}

void MainActorOperation::end(const ID& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(stack_, [&](const Entry& entry) { return entry.id == id; });
}

DiagnosticMetadata MainActorOperation::observation() const {
  std::lock_guard lock(mutex_);
  if (stack_.empty()) return {{"activeOperation", "unattributed"}};
  const Entry& innermost = stack_.back();
  return {{"activeOperation", innermost.name},
          {"operationElapsedMs",
           std::to_string(elapsedMillisecondsBetween(innermost.started, systemUptimeNow()))}};
}

// ---------------------------------------------------------------------------
// MainActorWatchdog

// One run of the heartbeat loop: its pending timer and the answer in flight
// own it; the watchdog keeps a reference to cancel it.
struct MainActorWatchdog::Loop {
  Loop(platform::Duration interval, platform::Scheduler& scheduler, std::shared_ptr<platform::TaskRunner> queue,
       std::shared_ptr<std::atomic<uint64_t>> heartbeats)
      : interval(interval), scheduler(scheduler), queue(std::move(queue)), heartbeats(std::move(heartbeats)) {}

  const platform::Duration interval;
  platform::Scheduler& scheduler;
  const std::shared_ptr<platform::TaskRunner> queue;
  const std::shared_ptr<std::atomic<uint64_t>> heartbeats;
  platform::CancellationSource cancellation;
  std::mutex timerMutex;
  platform::TimerHandle timer;  // the sleep before the next heartbeat
};

namespace {

void sendHeartbeat(const std::shared_ptr<MainActorWatchdog::Loop>& loop);

// The sleep before a heartbeat, on the continuous clock. A timer fires the
// heartbeat on the loop's queue rather than a task waiting there: an idle
// process then wakes once for the timer, once on the queue and once on the
// main thread per heartbeat, not at every hand-off of a waiting task.
void sleepThenSend(const std::shared_ptr<MainActorWatchdog::Loop>& loop) {
  std::lock_guard lock(loop->timerMutex);
  if (loop->cancellation.isCancelled()) return;
  loop->timer = loop->scheduler.schedule(
      loop->interval, *loop->queue, [loop] { sendHeartbeat(loop); }, platform::TimerClock::continuous);
}

// On the loop's queue.
void sendHeartbeat(const std::shared_ptr<MainActorWatchdog::Loop>& loop) {
  if (loop->cancellation.isCancelled()) return;
  // Read before the hop, so a stall names what was open when the main
  // thread was asked, not what is open once it answers.
  const platform::Duration sentAt = systemUptimeNow();
  DiagnosticMetadata active = MainActorOperation::shared().observation();
  platform::MainLoop::shared().post([loop, sentAt, active = std::move(active)] {
    // The next sleep starts once the answer is done, whatever it did, so at
    // most one heartbeat is outstanding.
    struct Answer {
      const std::shared_ptr<MainActorWatchdog::Loop>& loop;
      ~Answer() { sleepThenSend(loop); }
    } answer{loop};
    MainActorWatchdog::recordHeartbeat(sentAt, active);
  });
  // Counted once the main thread holds it: whoever sees the count and runs
  // the main loop finds the heartbeat there to answer.
  loop->heartbeats->fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

MainActorWatchdog::MainActorWatchdog(platform::Duration interval, platform::Scheduler& scheduler,
                                     std::shared_ptr<platform::TaskRunner> queue)
    : interval_(interval), scheduler_(scheduler), queue_(std::move(queue)) {}

MainActorWatchdog::~MainActorWatchdog() { stop(); }

void MainActorWatchdog::start() {
  if (loop_) return;
  loop_ = std::make_shared<Loop>(interval_, scheduler_, queue_, heartbeats_);
  sleepThenSend(loop_);
}

void MainActorWatchdog::stop() {
  if (!loop_) return;
  {
    std::lock_guard lock(loop_->timerMutex);
    loop_->cancellation.cancel();
    loop_->timer.cancel();
  }
  loop_.reset();
}

int64_t MainActorWatchdog::lagMilliseconds(platform::Duration sentAt, platform::Duration now) {
  const auto lag = std::max(now - sentAt, platform::Duration::zero());
  return std::llround(std::chrono::duration<double, std::milli>(lag).count());
}

void MainActorWatchdog::recordHeartbeat(platform::Duration sentAt, const DiagnosticMetadata& active) {
  RZ_ASSERT_MAIN_THREAD();
  const int64_t lag = lagMilliseconds(sentAt, systemUptimeNow());
  if (lag < kWarningLagMs) return;
  const DiagnosticLevel level = lag >= kErrorLagMs ? DiagnosticLevel::error : DiagnosticLevel::warning;

  Diagnostics& diagnostics = Diagnostics::shared();
  const std::string lagText = std::to_string(lag);
  DiagnosticMetadata metadata{
      {"stage", "recovered"},
      {"heartbeatObservation", "after_recovery"},
      {"previousCategory", diagnostics.previousDiagnosticCategory().value_or("General")},
      {"lagMs", lagText},
      {"fatal", "false"},
      {"recoverable", "true"},
  };
  for (const auto& [key, value] : active) metadata[key] = value;
  diagnostics.record("[MainActorStall] lagMs=" + lagText + " fatal=false recoverable=true", level,
                     metadata, /*inheritActiveWorkflow=*/true, std::nullopt);
}

// ---------------------------------------------------------------------------
// Background UI operations

int64_t elapsedMillisecondsBetween(platform::Duration started, platform::Duration finished) {
  const auto elapsed = std::max(finished - started, platform::Duration::zero());
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void reportBackgroundUIOperation(const std::string& name, int64_t elapsedMs) {
  platform::MainLoop::shared().post([name, elapsedMs] {
    const std::string elapsed = std::to_string(elapsedMs);
    Diagnostics::shared().record(
        "[UIOperation] uiOperation=" + name + " execution=background elapsedMs=" + elapsed,
        DiagnosticLevel::notice,
        {{"uiOperation", name}, {"execution", "background"}, {"elapsedMs", elapsed}},
        /*inheritActiveWorkflow=*/true, std::nullopt);
  });
}

}  // namespace rz
