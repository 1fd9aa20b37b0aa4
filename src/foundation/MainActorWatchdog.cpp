#include "foundation/MainActorWatchdog.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/Diagnostics.h"
#include "foundation/HandedServices.h"
#include "platform/main_loop.h"
#include "platform/random.h"

namespace rz {


namespace {

// The registry is process-wide and the heartbeat's answer is judged by a
// static function, so both read the clock handed to the registry; it is the
// one the watchdog's scheduler reads in the helper and in tests.
platform::Duration systemUptimeNow() { return MainActorOperation::now(); }

// Main thread: the stall record of an answer `lag` ms late (250 or more).
void logStall(int64_t lag, const DiagnosticMetadata& active) {
  RZ_ASSERT_MAIN_THREAD();
  const DiagnosticLevel level =
      lag >= MainActorWatchdog::kErrorLagMs ? DiagnosticLevel::error : DiagnosticLevel::warning;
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

}  // namespace

// ---------------------------------------------------------------------------
// MainActorOperation

ProcessServices MainActorOperation::attach(ProcessServices services) {
  return servicesOf<MainActorOperation>().attach(std::move(services));
}

platform::Duration MainActorOperation::now() { return servicesOf<MainActorOperation>().clock().systemUptime(); }

platform::TaskRunner& MainActorOperation::mainThread() { return servicesOf<MainActorOperation>(); }

MainActorOperation& MainActorOperation::shared() {
  static MainActorOperation* const registry = new MainActorOperation;  // lives with the process
  return *registry;
}

MainActorOperation::ID MainActorOperation::begin(const std::string& name) {
  ID id = platform::makeUUID();
  std::lock_guard lock(mutex_);
  stack_.push_back({id, name, now()});
  return id;
}

void MainActorOperation::end(const ID& id) {
  const platform::Duration now = this->now();
  std::lock_guard lock(mutex_);
  auto entry = std::find_if(stack_.begin(), stack_.end(),
                            [&](const Entry& e) { return e.id == id && !e.ended; });
  if (entry == stack_.end()) return;
  if (holds_.empty() || now < holds_.front())
    stack_.erase(entry);
  else
    entry->ended = now;
}

namespace {

template <typename Entries, typename Open>
DiagnosticMetadata fieldsOfInnermost(const Entries& stack, Open open, platform::Duration at) {
  for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
    if (!open(*entry)) continue;
    return {{"activeOperation", entry->name},
            {"operationElapsedMs", std::to_string(elapsedMillisecondsBetween(entry->started, at))}};
  }
  return {{"activeOperation", "unattributed"}};
}

}  // namespace

DiagnosticMetadata MainActorOperation::observation() const {
  std::lock_guard lock(mutex_);
  return fieldsOfInnermost(stack_, [](const Entry& e) { return !e.ended; }, now());
}

DiagnosticMetadata MainActorOperation::observationAt(platform::Duration at) const {
  std::lock_guard lock(mutex_);
  return fieldsOfInnermost(
      stack_, [at](const Entry& e) { return e.started <= at && (!e.ended || *e.ended > at); }, at);
}

void MainActorOperation::holdHistory(platform::Duration at) {
  std::lock_guard lock(mutex_);
  holds_.insert(std::upper_bound(holds_.begin(), holds_.end(), at), at);
}

void MainActorOperation::releaseHistory(platform::Duration at) {
  std::lock_guard lock(mutex_);
  if (auto hold = std::lower_bound(holds_.begin(), holds_.end(), at); hold != holds_.end() && *hold == at)
    holds_.erase(hold);
  prune();
}

void MainActorOperation::prune() {
  std::erase_if(stack_, [this](const Entry& e) { return e.ended && (holds_.empty() || *e.ended < holds_.front()); });
}

// ---------------------------------------------------------------------------
// MainActorWatchdog

// One run of the heartbeat loop: its pending timer owns it; the watchdog
// keeps a reference to cancel it. Main thread only.
struct MainActorWatchdog::Loop {
  Loop(platform::Duration interval, platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
       std::shared_ptr<std::atomic<uint64_t>> heartbeats)
      : interval(interval), scheduler(scheduler), mainThread(mainThread), heartbeats(std::move(heartbeats)) {}

  const platform::Duration interval;
  platform::Scheduler& scheduler;
  platform::TaskRunner& mainThread;
  const std::shared_ptr<std::atomic<uint64_t>> heartbeats;
  bool cancelled = false;
  platform::TimerHandle timer;  // the sleep before the next heartbeat
  // When the pending heartbeat is sent: the registry keeps what ends from
  // then on until it is answered.
  std::optional<platform::Duration> sentAt;
};

namespace {

void answerHeartbeat(const std::shared_ptr<MainActorWatchdog::Loop>& loop);

// The sleep before a heartbeat, on the continuous clock. Its task runs on the
// main thread: the heartbeat is sent as the sleep ends and answered when the
// main thread gets to it, which is one wake-up of the main thread, not one
// of a background thread that then has to wake the main thread. The sending
// time is where the sleep ends, and the operation fields are read for that
// moment when the answer comes, as a background sender would have read them.
void sleepThenSend(const std::shared_ptr<MainActorWatchdog::Loop>& loop) {
  if (loop->cancelled) return;
  loop->sentAt = systemUptimeNow() + loop->interval;
  MainActorOperation::shared().holdHistory(*loop->sentAt);
  loop->timer = loop->scheduler.schedule(
      loop->interval, loop->mainThread, [loop] { answerHeartbeat(loop); }, platform::TimerClock::continuous);
}

void releaseHeld(MainActorWatchdog::Loop& loop) {
  if (!loop.sentAt) return;
  MainActorOperation::shared().releaseHistory(*loop.sentAt);
  loop.sentAt.reset();
}

// On the main thread. Nearly every answer comes in time and logs nothing, so
// the operation fields are only read for one that is late: an idle helper
// answers ten a second.
void answerHeartbeat(const std::shared_ptr<MainActorWatchdog::Loop>& loop) {
  if (loop->cancelled || !loop->sentAt) return;
  const platform::Duration sentAt = *loop->sentAt;
  const int64_t lag = MainActorWatchdog::lagMilliseconds(sentAt, systemUptimeNow());
  const auto active = lag < MainActorWatchdog::kWarningLagMs
                          ? std::nullopt
                          : std::optional(MainActorOperation::shared().observationAt(sentAt));
  releaseHeld(*loop);
  loop->heartbeats->fetch_add(1, std::memory_order_acq_rel);
  // The next sleep starts once the answer is done, whatever it did, so at
  // most one heartbeat is outstanding.
  struct Next {
    const std::shared_ptr<MainActorWatchdog::Loop>& loop;
    ~Next() { sleepThenSend(loop); }
  } next{loop};
  if (active) logStall(lag, *active);
}

}  // namespace

MainActorWatchdog::MainActorWatchdog(platform::Duration interval, platform::Scheduler& scheduler,
                                     platform::TaskRunner& mainThread)
    : interval_(interval), scheduler_(scheduler), mainThread_(mainThread) {}

MainActorWatchdog::~MainActorWatchdog() { stop(); }

void MainActorWatchdog::start() {
  if (loop_) return;
  loop_ = std::make_shared<Loop>(interval_, scheduler_, mainThread_, heartbeats_);
  sleepThenSend(loop_);
}

void MainActorWatchdog::stop() {
  if (!loop_) return;
  loop_->cancelled = true;
  loop_->timer.cancel();
  releaseHeld(*loop_);
  loop_.reset();
}

int64_t MainActorWatchdog::lagMilliseconds(platform::Duration sentAt, platform::Duration now) {
  const auto lag = std::max(now - sentAt, platform::Duration::zero());
  return std::llround(std::chrono::duration<double, std::milli>(lag).count());
}

void MainActorWatchdog::recordHeartbeat(platform::Duration sentAt, const DiagnosticMetadata& active) {
  RZ_ASSERT_MAIN_THREAD();
  const int64_t lag = lagMilliseconds(sentAt, systemUptimeNow());
  if (lag >= kWarningLagMs) logStall(lag, active);
}

// ---------------------------------------------------------------------------
// Background UI operations

int64_t elapsedMillisecondsBetween(platform::Duration started, platform::Duration finished) {
  const auto elapsed = std::max(finished - started, platform::Duration::zero());
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void reportBackgroundUIOperation(const std::string& name, int64_t elapsedMs) {
  MainActorOperation::mainThread().post([name, elapsedMs] {
    const std::string elapsed = std::to_string(elapsedMs);
    Diagnostics::shared().record(
        "[UIOperation] uiOperation=" + name + " execution=background elapsedMs=" + elapsed,
        DiagnosticLevel::notice,
        {{"uiOperation", name}, {"execution", "background"}, {"elapsedMs", elapsed}},
        /*inheritActiveWorkflow=*/true, std::nullopt);
  });
}

}  // namespace rz
