#include "foundation/MainActorWatchdog.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "foundation/Diagnostics.h"
#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "platform/serial_queue.h"

namespace rz {


namespace {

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

// One run of the heartbeat loop. The coroutine owns it; the watchdog keeps a
// reference to cancel it.
struct MainActorWatchdog::Loop {
  Loop(platform::Duration interval, std::shared_ptr<std::atomic<uint64_t>> heartbeats)
      : interval(interval), heartbeats(std::move(heartbeats)) {}

  const platform::Duration interval;
  const std::shared_ptr<std::atomic<uint64_t>> heartbeats;
  platform::CancellationSource cancellation;
  // Utility work, off the main thread; one loop at a time runs on it.
  platform::SerialQueue queue{"MainActorWatchdog", platform::QualityOfService::utility};
};

namespace {

platform::Task<void> heartbeatLoop(std::shared_ptr<MainActorWatchdog::Loop> loop) {
  const platform::CancellationToken token = loop->cancellation.token();
  for (;;) {
    if (token.isCancelled()) co_return;
    // Only cancellation cuts a sleep short, and that is checked next.
    (void)co_await platform::sleepFor(loop->interval, token, platform::TimerClock::continuous);
    if (token.isCancelled()) co_return;
    // Read before the hop, so a stall names what was open when the main
    // thread was asked, not what is open once it answers.
    const platform::Duration sentAt = systemUptimeNow();
    DiagnosticMetadata active = MainActorOperation::shared().observation();
    // Waiting for the answer keeps at most one heartbeat outstanding.
    // Named, not a temporary inside the co_await: GCC 12 destroys such
    // temporaries twice.
    std::function<void(std::function<void()>)> askMainThread =
        [sentAt, active = std::move(active), heartbeats = loop->heartbeats](std::function<void()> answered) {
          platform::MainLoop::shared().post([sentAt, active, answered] {
            struct Answer {
              const std::function<void()>& answered;
              ~Answer() { answered(); }
            } answer{answered};
            MainActorWatchdog::recordHeartbeat(sentAt, active);
          });
          // Counted once the main thread holds it: whoever sees the count
          // and runs the main loop finds the heartbeat there to answer.
          heartbeats->fetch_add(1, std::memory_order_acq_rel);
        };
    co_await platform::awaitCallback(std::move(askMainThread));
  }
}

}  // namespace

MainActorWatchdog::MainActorWatchdog(platform::Duration interval) : interval_(interval) {}

MainActorWatchdog::~MainActorWatchdog() { stop(); }

void MainActorWatchdog::start() {
  if (loop_) return;
  loop_ = std::make_shared<Loop>(interval_, heartbeats_);
  platform::spawnOn(platform::executorOf(loop_->queue), heartbeatLoop(loop_));
}

void MainActorWatchdog::stop() {
  if (!loop_) return;
  loop_->cancellation.cancel();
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
