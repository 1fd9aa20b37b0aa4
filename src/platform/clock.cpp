#include "platform/clock.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <limits>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/background_threads.h"
#include "platform/executor_timers.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "platform/timer_state.h"
#include "platform/timer_thread_runner.h"

namespace rz::platform {

// ---------------------------------------------------------------------------
// Clock

double Clock::uptimeSeconds() const { return std::chrono::duration<double>(uptime()).count(); }

double Clock::systemUptimeSeconds() const {
  return std::chrono::duration<double>(systemUptime()).count();
}

double Clock::continuousSeconds() const {
  return std::chrono::duration<double>(continuous()).count();
}

double Clock::referenceDateSeconds() const {
  return std::chrono::duration<double>(wallNow().time_since_epoch()).count() -
         static_cast<double>(kReferenceDateOffsetSeconds);
}

namespace {

Duration readClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class SystemClock final : public Clock {
 public:
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  Duration uptime() const override { return readClock(CLOCK_MONOTONIC); }
  Duration continuous() const override { return readClock(CLOCK_BOOTTIME); }
  // CLOCK_MONOTONIC counts from boot and stops while suspended, which is what
  // the target platform's system uptime is.
  Duration systemUptime() const override { return readClock(CLOCK_MONOTONIC); }
};

}  // namespace

const Clock& systemClock() {
  // Never destroyed: the scheduler's thread reads it until the process ends.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

// ---------------------------------------------------------------------------
// TimerHandle

void TimerHandle::cancel() const {
  if (!state_) return;
  std::function<void()> released;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    if (!state_->claimed.exchange(true, std::memory_order_acq_rel)) released = std::move(state_->task);
  }
  // `released` dies here, outside the lock: its captures may do anything.
}

bool TimerHandle::cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

namespace timers {

std::shared_ptr<TimerHandle::State> makeState(std::function<void()> task) {
  auto state = std::make_shared<TimerHandle::State>();
  state->task = std::move(task);
  return state;
}

namespace {

// A fired timer's task, unless a cancel claimed it first.
bool runUnlessClaimed(TimerHandle::State& state) {
  if (state.claimed.exchange(true, std::memory_order_acq_rel)) return false;  // cancelled
  std::function<void()> task = std::move(state.task);
  if (task) task();
  return true;
}

}  // namespace

void fire(const std::shared_ptr<TimerHandle::State>& state, TaskRunner& runner) {
  std::lock_guard lock(state->mutex);
  if (state->cancelled || state->fired) return;
  state->fired = true;
  runner.post([state] { runUnlessClaimed(*state); });
}

bool markFired(TimerHandle::State& state) {
  std::lock_guard lock(state.mutex);
  if (state.cancelled || state.fired) return false;
  state.fired = true;
  return true;
}

void runFired(TimerHandle::State& state) { runUnlessClaimed(state); }

bool runHere(const std::shared_ptr<TimerHandle::State>& state) {
  return markFired(*state) && runUnlessClaimed(*state);
}

bool isLive(const TimerHandle::State& state) {
  std::lock_guard lock(state.mutex);
  return !state.cancelled && !state.fired;
}

void setExpiry(int fd, std::optional<Duration> due) {
  itimerspec expiry{};
  if (due) {
    // Zero disarms a timer descriptor; anything already due fires at once.
    const Duration at = std::max(*due, Duration(std::chrono::nanoseconds(1)));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
    expiry.it_value.tv_sec = static_cast<time_t>(seconds.count());
    expiry.it_value.tv_nsec = static_cast<long>((at - seconds).count());
  }
  ::timerfd_settime(fd, due ? TFD_TIMER_ABSTIME : 0, &expiry, nullptr);
}

}  // namespace timers

namespace {

using TimerState = TimerHandle::State;
using timers::fire;
using timers::isLive;
using timers::makeState;

struct TimerEntry {
  Duration due;  // on the entry's own clock
  uint64_t sequence;
  TaskRunner* runner;
  std::shared_ptr<TimerState> state;
};

struct LaterFirst {
  bool operator()(const TimerEntry& a, const TimerEntry& b) const {
    if (a.due != b.due) return a.due > b.due;
    return a.sequence > b.sequence;
  }
};

// A heap in a vector (the heap functions with LaterFirst: the earliest on
// top), so a due entry is moved out rather than its shared state copied.
class TimerQueue {
 public:
  bool empty() const { return heap_.empty(); }
  const TimerEntry& top() const { return heap_.front(); }
  void push(TimerEntry entry) {
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), LaterFirst());
  }
  TimerEntry take() {
    std::pop_heap(heap_.begin(), heap_.end(), LaterFirst());
    TimerEntry entry = std::move(heap_.back());
    heap_.pop_back();
    return entry;
  }
  void pop() { take(); }

 private:
  std::vector<TimerEntry> heap_;
};

// ---------------------------------------------------------------------------
// The system scheduler: one thread sleeping in poll(2) until the earliest
// timer of either clock is due or it is woken. Each clock has a timer
// descriptor of its own (CLOCK_MONOTONIC, CLOCK_BOOTTIME), so a continuous
// timer fires soon after the machine wakes without the thread rechecking the
// clock while it waits: an idle process sleeps until something is due.

Duration untilZero(Duration value) { return std::max(value, Duration::zero()); }

class SystemScheduler;
SystemScheduler& theSystemScheduler();

class SystemScheduler final : public Scheduler {
 public:
  SystemScheduler()
      : wakeFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        uptimeFD_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
        continuousFD_(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {}

  const Clock& clock() const override { return systemClock(); }

  TimerHandle schedule(Duration delay, TaskRunner& runner, std::function<void()> task,
                       TimerClock timerClock) override {
    // The main loop waits for its own timers in its poll. Through this
    // thread, a due timer would wake this thread and then the main thread
    // for the task handed across.
    if (&runner == &MainLoop::shared()) {
      {
        std::lock_guard lock(mutex_);
        if (ended_) return TimerHandle(makeState(std::move(task)));
      }
      return timers::scheduleOnMainLoop(delay, std::move(task), timerClock);
    }
    // The network thread's timer (and a main-loop coroutine's) is waited
    // for by the thread that runs it, which this thread would only wake to
    // hand it over. Any other runner's goes through this thread.
    if (!endedFlag_.load(std::memory_order_acquire)) {
      if (auto handle = timers::scheduleOnRunnersThreads(delay, runner, task, timerClock, endedFlag_))
        return *handle;
    }
    auto state = makeState(std::move(task));
    delay = untilZero(delay);
    {
      std::lock_guard lock(mutex_);
      if (ended_) return TimerHandle(state);
      startThread();
      const bool continuous = timerClock == TimerClock::continuous;
      const Duration due = (continuous ? systemClock().continuous() : systemClock().uptime()) + delay;
      (continuous ? continuous_ : uptime_).push({due, nextSequence_++, &runner, state});
      // The thread wakes by itself in time for anything due after its own
      // deadline on that clock, and one not waiting yet reads the queues
      // first. A sooner one moves the clock's descriptor forward from here:
      // the thread sleeps on until it is due rather than waking to re-arm.
      auto& armed = continuous ? armedContinuous_ : armedUptime_;
      if (waiting_ && (!armed || due < *armed))
        arm(continuous ? continuousFD_ : uptimeFD_, due, armed, continuous ? expiredContinuous_ : expiredUptime_);
    }
    return TimerHandle(state);
  }

  TimerHandle scheduleWithLeeway(Duration delay, Duration leeway, TaskRunner& runner,
                                 std::function<void()> task) override {
    // Only a serial queue's timers are looked for by the threads that run
    // them (at the end of each turn); any other runner's fire at `delay`.
    if (leeway <= Duration::zero() || !dynamic_cast<SerialQueue*>(&runner) ||
        endedFlag_.load(std::memory_order_acquire))
      return schedule(delay, runner, std::move(task), TimerClock::uptime);
    registerPassingTimers([] { theSystemScheduler().runPassing(); });
    auto state = makeState(std::move(task));
    delay = untilZero(delay);
    std::lock_guard lock(mutex_);
    if (ended_) return TimerHandle(state);
    startThread();
    const Duration due = systemClock().uptime() + delay;
    const uint64_t sequence = nextSequence_++;
    passing_.push({due, sequence, &runner, state});
    earliestPassing_.store(passing_.top().due.count(), std::memory_order_release);
    // This thread fires it at the end of its leeway when no pool thread
    // has passed by then: a pool with nothing else to do still runs it.
    const Duration latest = due + leeway;
    uptime_.push({latest, sequence, &runner, state});
    if (waiting_ && (!armedUptime_ || latest < *armedUptime_))
      arm(uptimeFD_, latest, armedUptime_, expiredUptime_);
    return TimerHandle(state);
  }

  // A pool thread done with its task: hands the timers with leeway now due
  // to their queues (which this thread then runs, the hand-off being its
  // continuation), and takes them out of this thread's waits.
  void runPassing() {
    const int64_t earliestDue = earliestPassing_.load(std::memory_order_acquire);
    if (earliestDue == kNonePassing) return;
    const Duration now = systemClock().uptime();
    if (Duration(earliestDue) > now) return;
    std::vector<TimerEntry> due;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      while (!passing_.empty() && passing_.top().due <= now) {
        TimerEntry entry = passing_.take();
        if (timers::markFired(*entry.state)) due.push_back(std::move(entry));
      }
      earliestPassing_.store(passing_.empty() ? kNonePassing : passing_.top().due.count(),
                             std::memory_order_release);
      // Fired here, their ends of leeway need no wake of this thread.
      if (!due.empty()) {
        while (!uptime_.empty() && !isLive(*uptime_.top().state)) uptime_.pop();
        if (waiting_) arm(uptimeFD_, earliest(uptime_), armedUptime_, expiredUptime_);
      }
    }
    for (auto& entry : due) entry.runner->post([state = entry.state] { timers::runFired(*state); });
  }

  // `timerThreadRunner()`: queued for the thread, which runs what is queued
  // before it next waits; from another thread it is woken for it. The queue
  // has a lock of its own, taken without mutex_: a timer whose runner this is
  // gets posted while its state's lock is held, and takeDue takes state locks
  // under mutex_.
  void postHere(std::function<void()> task) {
    if (onThread()) {
      // The thread is between waits: it looks at the queue before the next.
      std::lock_guard lock(hereMutex_);
      here_.push_back(std::move(task));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      startThread();
    }
    {
      std::lock_guard lock(hereMutex_);
      here_.push_back(std::move(task));
    }
    // Woken whether or not it waits yet: it may have looked at the queue
    // just before the task went in.
    wake();
  }
  bool onThread() const { return std::this_thread::get_id() == threadID_.load(std::memory_order_acquire); }

  // Ends the thread; timers still pending never fire, and later ones are
  // never queued.
  void end() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      endedFlag_.store(true, std::memory_order_release);
      thread = std::move(thread_);
    }
    wake();
    if (thread.joinable()) thread.join();
  }

 private:
  // Under mutex_.
  void startThread() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
      // Named, so a measurement of the process can tell its wake-ups apart.
      ::pthread_setname_np(::pthread_self(), "rz-timer");
      threadID_.store(std::this_thread::get_id(), std::memory_order_release);
      loop();
    });
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFD_, &one, sizeof one);
  }

  // Sets a clock's descriptor to `due` (none: disarmed). Under mutex_.
  // `armed` none with `expired` set: the descriptor fired and still reads
  // as ready; setting it to anything, even to nothing, empties it.
  static void arm(int fd, std::optional<Duration> due, std::optional<Duration>& armed, bool& expired) {
    if (due == armed && !expired) return;
    timers::setExpiry(fd, due);
    armed = due;
    expired = false;
  }

  static std::optional<Duration> earliest(const TimerQueue& queue) {
    return queue.empty() ? std::nullopt : std::optional(queue.top().due);
  }

  static void clear(int fd) {
    uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (ended_) return;
      // Kept from one wake to the next, so a fire allocates nothing here.
      std::vector<TimerEntry>& due = due_;
      if (!uptime_.empty()) takeDue(uptime_, systemClock().uptime(), due);
      if (!continuous_.empty()) takeDue(continuous_, systemClock().continuous(), due);
      if (!due.empty()) {
        // Entries hold how late they are; the latest was due first, across
        // both clocks, even when this thread woke late. Sequences differ, so
        // the order is total without a stable sort (and its buffer).
        if (due.size() > 1) {
          std::sort(due.begin(), due.end(), [](const TimerEntry& a, const TimerEntry& b) {
            return a.due != b.due ? a.due > b.due : a.sequence < b.sequence;
          });
        }
        lock.unlock();
        for (const auto& entry : due) fire(entry.state, *entry.runner);
        due.clear();  // the states go before the lock is taken again
        lock.lock();
        continue;
      }
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard hereLock(hereMutex_);
        tasks.swap(here_);
      }
      if (!tasks.empty()) {
        lock.unlock();
        for (auto& task : tasks) task();
        tasks.clear();  // their captures go before the lock is taken again
        lock.lock();
        continue;
      }
      arm(uptimeFD_, earliest(uptime_), armedUptime_, expiredUptime_);
      arm(continuousFD_, earliest(continuous_), armedContinuous_, expiredContinuous_);
      waiting_ = true;
      lock.unlock();
      // A timer scheduled from here on moves its clock's descriptor, which
      // keeps poll from sleeping past it.
      pollfd fds[3] = {{wakeFD_, POLLIN, 0}, {uptimeFD_, POLLIN, 0}, {continuousFD_, POLLIN, 0}};
      const int ready = ::poll(fds, 3, -1);
      lock.lock();
      waiting_ = false;
      if (ready <= 0) continue;
      if (fds[0].revents & POLLIN) clear(wakeFD_);
      // A descriptor that fired is not read: it is set again (to the next
      // timer or to nothing) before the next wait, which empties it.
      if (fds[1].revents & POLLIN) {
        armedUptime_.reset();
        expiredUptime_ = true;
      }
      if (fds[2].revents & POLLIN) {
        armedContinuous_.reset();
        expiredContinuous_ = true;
      }
    }
  }

  static void takeDue(TimerQueue& queue, Duration now, std::vector<TimerEntry>& out) {
    while (!queue.empty() && queue.top().due <= now) {
      TimerEntry entry = queue.take();
      entry.due = now - entry.due;  // from here on: how late it is
      out.push_back(std::move(entry));
    }
    // Cancelled timers at the head would only shorten waits; drop them.
    while (!queue.empty() && !isLive(*queue.top().state)) queue.pop();
  }

  // Never closed: the scheduler lives until the process ends.
  const int wakeFD_;
  const int uptimeFD_;
  const int continuousFD_;
  std::mutex mutex_;
  std::thread thread_;
  TimerQueue uptime_;
  TimerQueue continuous_;
  uint64_t nextSequence_ = 0;
  // Whether the thread sleeps, and the due time each clock's descriptor is
  // armed for (none: disarmed). Guarded by mutex_, as is setting the
  // descriptors.
  bool waiting_ = false;
  std::optional<Duration> armedUptime_;
  std::optional<Duration> armedContinuous_;
  bool expiredUptime_ = false;
  bool expiredContinuous_ = false;
  bool ended_ = false;
  // Serial queues' timers with leeway, by the time they are first due (their
  // ends of leeway are in uptime_), and the earliest of them for the pool
  // threads' look without the lock.
  static constexpr int64_t kNonePassing = std::numeric_limits<int64_t>::max();
  TimerQueue passing_;
  std::atomic<int64_t> earliestPassing_{kNonePassing};
  // The same, for the timers the runners' own threads wait for.
  std::atomic<bool> endedFlag_{false};
  std::mutex hereMutex_;
  std::vector<std::function<void()>> here_;  // for timerThreadRunner(), under hereMutex_
  std::vector<TimerEntry> due_;  // the thread's own, between its waits
  std::atomic<std::thread::id> threadID_{};
};

SystemScheduler& theSystemScheduler() {
  // Deliberately leaked: its thread is ended before static destruction
  // (endTimerThread), and runners may still hand it timers after that.
  static SystemScheduler* const scheduler = new SystemScheduler;
  return *scheduler;
}

}  // namespace

Scheduler& systemScheduler() { return theSystemScheduler(); }

void endTimerThread() { theSystemScheduler().end(); }



namespace {

class TimerThreadRunner final : public TaskRunner {
 public:
  void post(std::function<void()> task) override { theSystemScheduler().postHere(std::move(task)); }
  bool runsTasksOnCurrentThread() const override { return theSystemScheduler().onThread(); }
};

}  // namespace

TaskRunner& timerThreadRunner() {
  static TimerThreadRunner* const runner = new TimerThreadRunner;  // lives with the process
  return *runner;
}

// ---------------------------------------------------------------------------
// VirtualScheduler

namespace {
// 2026-01-01T00:00:00Z
constexpr std::chrono::seconds kVirtualWallStart{1767225600};
// Uptimes start well above zero so "now minus some interval" stays positive.
constexpr Duration kVirtualUptimeStart = std::chrono::seconds(1000);
}  // namespace

struct VirtualScheduler::Impl {
  mutable std::mutex mutex;
  WallTime wall{std::chrono::duration_cast<WallTime::duration>(kVirtualWallStart)};
  Duration uptime = kVirtualUptimeStart;
  Duration continuous = kVirtualUptimeStart;
  Duration systemUptime = kVirtualUptimeStart;
  std::vector<TimerEntry> uptimeTimers;
  std::vector<TimerEntry> continuousTimers;
  uint64_t nextSequence = 0;

  // Moves the clocks in steps, one timer at a time, so each task is posted
  // (and with `drain`, run) while the clocks read its due time, and timers
  // those tasks schedule inside the window fire in their turn.
  void step(Duration by, bool movesUptime, const std::function<void()>* drain) {
    by = std::max(by, Duration::zero());
    Duration remaining = by;
    for (;;) {
      std::optional<TimerEntry> next;
      std::vector<TimerEntry>* from = nullptr;
      Duration offset{};
      {
        std::lock_guard lock(mutex);
        prune(uptimeTimers);
        prune(continuousTimers);
        auto consider = [&](std::vector<TimerEntry>& timers, Duration now) {
          for (auto it = timers.begin(); it != timers.end(); ++it) {
            Duration o = std::max(it->due - now, Duration::zero());
            if (o > remaining) continue;
            if (!next || o < offset || (o == offset && it->sequence < next->sequence)) {
              next = *it;
              from = &timers;
              offset = o;
            }
          }
        };
        if (movesUptime) consider(uptimeTimers, uptime);
        consider(continuousTimers, continuous);
        if (!next) {
          moveClocks(remaining, movesUptime);
          return;
        }
        moveClocks(offset, movesUptime);
        remaining -= offset;
        std::erase_if(*from, [&](const TimerEntry& e) { return e.sequence == next->sequence; });
      }
      fire(next->state, *next->runner);
      if (drain && *drain) (*drain)();
    }
  }

  void moveClocks(Duration by, bool movesUptime) {
    wall += std::chrono::duration_cast<WallTime::duration>(by);
    continuous += by;
    if (movesUptime) {
      uptime += by;
      systemUptime += by;
    }
  }

  static void prune(std::vector<TimerEntry>& timers) {
    std::erase_if(timers, [](const TimerEntry& e) { return !isLive(*e.state); });
  }
};

VirtualScheduler::VirtualScheduler() : impl_(std::make_unique<Impl>()) {}
VirtualScheduler::~VirtualScheduler() = default;

TimerHandle VirtualScheduler::schedule(Duration delay, TaskRunner& runner,
                                       std::function<void()> task, TimerClock timerClock) {
  auto state = makeState(std::move(task));
  delay = std::max(delay, Duration::zero());
  std::lock_guard lock(impl_->mutex);
  if (timerClock == TimerClock::continuous) {
    impl_->continuousTimers.push_back(
        {impl_->continuous + delay, impl_->nextSequence++, &runner, state});
  } else {
    impl_->uptimeTimers.push_back({impl_->uptime + delay, impl_->nextSequence++, &runner, state});
  }
  return TimerHandle(state);
}

void VirtualScheduler::advance(Duration by) { impl_->step(by, true, nullptr); }

void VirtualScheduler::advance(Duration by, const std::function<void()>& drain) {
  impl_->step(by, true, &drain);
}

void VirtualScheduler::sleepMachine(Duration by) { impl_->step(by, false, nullptr); }

void VirtualScheduler::setWallTime(WallTime wall) {
  std::lock_guard lock(impl_->mutex);
  impl_->wall = wall;
}

std::size_t VirtualScheduler::pendingTimers() const {
  std::lock_guard lock(impl_->mutex);
  auto live = [](const std::vector<TimerEntry>& timers) {
    return std::count_if(timers.begin(), timers.end(),
                         [](const TimerEntry& e) { return isLive(*e.state); });
  };
  return static_cast<std::size_t>(live(impl_->uptimeTimers) + live(impl_->continuousTimers));
}

WallTime VirtualScheduler::wallNow() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->wall;
}

Duration VirtualScheduler::uptime() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uptime;
}

Duration VirtualScheduler::continuous() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->continuous;
}

Duration VirtualScheduler::systemUptime() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->systemUptime;
}

// ---------------------------------------------------------------------------
// Runtime

namespace {

// The installed scheduler. Readers copy the pointer under the mutex and call
// through their copy, so uninstalling never frees a scheduler mid-call.
struct Installation {
  std::mutex mutex;
  std::shared_ptr<Scheduler> scheduler;
  std::atomic<bool> any{false};  // lets real time skip the mutex
};

Installation& installation() {
  // Never destroyed: pool threads may read the clock during static destruction.
  static Installation* const installed = new Installation;
  return *installed;
}

std::shared_ptr<Scheduler> pinInstalled() {
  auto& installed = installation();
  std::lock_guard lock(installed.mutex);
  return installed.scheduler;
}

template <typename Read>
auto readInstalledClock(Read read) {
  auto pinned = pinInstalled();
  return read(pinned ? pinned->clock() : systemClock());
}

class InstalledClock final : public Clock {
 public:
  WallTime wallNow() const override {
    return readInstalledClock([](const Clock& c) { return c.wallNow(); });
  }
  Duration uptime() const override {
    return readInstalledClock([](const Clock& c) { return c.uptime(); });
  }
  Duration continuous() const override {
    return readInstalledClock([](const Clock& c) { return c.continuous(); });
  }
  Duration systemUptime() const override {
    return readInstalledClock([](const Clock& c) { return c.systemUptime(); });
  }
};

class InstalledScheduler final : public Scheduler {
 public:
  const Clock& clock() const override { return clock_; }
  TimerHandle schedule(Duration delay, TaskRunner& runner, std::function<void()> task,
                       TimerClock timerClock) override {
    auto pinned = pinInstalled();
    return (pinned ? *pinned : systemScheduler()).schedule(delay, runner, std::move(task), timerClock);
  }
  TimerHandle scheduleWithLeeway(Duration delay, Duration leeway, TaskRunner& runner,
                                 std::function<void()> task) override {
    auto pinned = pinInstalled();
    return (pinned ? *pinned : systemScheduler()).scheduleWithLeeway(delay, leeway, runner, std::move(task));
  }

 private:
  InstalledClock clock_;
};

Scheduler& installedScheduler() {
  static InstalledScheduler* const scheduler = new InstalledScheduler;
  return *scheduler;
}

}  // namespace

namespace Runtime {

Scheduler& scheduler() {
  return installation().any.load(std::memory_order_acquire) ? installedScheduler() : systemScheduler();
}

const Clock& clock() { return scheduler().clock(); }

std::shared_ptr<Scheduler> currentScheduler() {
  if (auto pinned = pinInstalled()) return pinned;
  return std::shared_ptr<Scheduler>(std::shared_ptr<Scheduler>(), &systemScheduler());
}

std::shared_ptr<Scheduler> setScheduler(std::shared_ptr<Scheduler> scheduler) {
  auto& installed = installation();
  std::lock_guard lock(installed.mutex);
  installed.any.store(scheduler != nullptr, std::memory_order_release);
  installed.scheduler.swap(scheduler);
  // The one replaced goes once the caller drops it, outside this lock: its
  // pending timers' tasks may read the clock as they are destroyed.
  return scheduler;
}

}  // namespace Runtime

}  // namespace rz::platform
