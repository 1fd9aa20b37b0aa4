#include "platform/main_loop_timers.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/main_loop.h"
#include "platform/timer_state.h"

namespace rz::platform {

namespace {

namespace asio = boost::asio;

using TimerState = TimerHandle::State;

struct LoopTimer {
  Duration due;  // on its side's clock
  uint64_t sequence;
  std::shared_ptr<TimerState> state;
};

// For the heap functions: the earliest due (ties: the earliest scheduled) on top.
struct LoopTimerLaterFirst {
  bool operator()(const LoopTimer& a, const LoopTimer& b) const {
    return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
  }
};

Duration readClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A heap kept in a vector rather than a priority queue, so a due timer's
// state is moved out of it rather than copied (a reference count touched
// twice for nothing on every fire).
using LoopTimerQueue = std::vector<LoopTimer>;

// The loop sleeps in its own poll for as long as the earliest timer leaves
// it (the poll's time-out), so a timer falling due costs the main thread
// that one call: no descriptor to set for the next timer, none to watch
// again. The time-out is kept short, though: Asio's timed run wakes at least
// once a second, and it runs on the uptime clock, which stops while the
// machine sleeps. A timer further away is waited for by a descriptor on the
// continuous clock instead, set once for it, while the loop sleeps for good:
// a continuous timer then fires soon after the machine wakes rather than as
// late again as the sleep lasted, and an uptime one at worst wakes the loop
// once early. Nearer continuous timers are late by at most their own short
// wait.
constexpr Duration kLongestTimeOut = std::chrono::seconds(1);

class MainLoopTimers final : public Scheduler {
 public:
  const Clock& clock() const override { return Runtime::clock(); }

  TimerHandle schedule(Duration delay, TaskRunner& runner, std::function<void()> task,
                       TimerClock timerClock) override {
    MainLoop& loop = MainLoop::shared();
    const auto installed = Runtime::currentScheduler();
    if (installed.get() != &systemScheduler() || &runner != &loop)
      return installed->schedule(delay, runner, std::move(task), timerClock);
    return scheduleHere(delay, std::move(task), timerClock);
  }
  TimerHandle scheduleWithLeeway(Duration delay, Duration leeway, TaskRunner& runner,
                                 std::function<void()> task) override {
    const auto installed = Runtime::currentScheduler();
    if (installed.get() != &systemScheduler() || &runner != &MainLoop::shared())
      return installed->scheduleWithLeeway(delay, leeway, runner, std::move(task));
    return scheduleHere(delay, std::move(task), TimerClock::uptime);
  }

  // Real time, on the main loop, whatever scheduler is installed.
  TimerHandle scheduleHere(Duration delay, std::function<void()> task, TimerClock timerClock) {
    auto state = timers::makeState(std::move(task));
    const bool continuous = timerClock == TimerClock::continuous;
    const Duration now = readClock(continuous ? CLOCK_BOOTTIME : CLOCK_MONOTONIC);
    const Duration wait = std::max(delay, Duration::zero());
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      push(continuous ? continuous_ : uptime_, {now + wait, nextSequence_++, state});
      // The main thread looks at the queues before each wait; only a loop
      // already asleep for longer (or for good) needs waking, and only once.
      if (sleeping_ && (!sleepsUntil_ || readClock(CLOCK_MONOTONIC) + wait < *sleepsUntil_) &&
          !MainLoop::shared().isMainThread()) {
        sleeping_ = false;
        wake = true;
      }
    }
    if (wake) MainLoop::shared().post([] {});
    return TimerHandle(state);
  }

  // Main thread, once the loop is awake: from here on a sooner timer from
  // another thread needs no wake-up, until the loop looks again before its
  // next wait.
  std::size_t runDue() {
    // The due timers are gathered in a vector kept from one wake to the
    // next, so a wake that fires a timer allocates nothing. A task that runs
    // the loop again from inside (a nested wait) finds it taken and gathers
    // into one of its own.
    std::vector<Due> due = std::move(spare_);
    {
      std::lock_guard lock(mutex_);
      sleeping_ = false;
      // When nothing falls due, the look before the wait that follows at
      // once takes the clocks' readings made here instead of reading them
      // again: the wait ends at the earliest timer's due time, which does
      // not depend on when the clock was read.
      look_ = Look{};
      if (uptime_.empty() && continuous_.empty()) {
        spare_ = std::move(due);
        return 0;
      }
      const auto uptimeNow = takeDue(uptime_, CLOCK_MONOTONIC, due);
      const auto continuousNow = takeDue(continuous_, CLOCK_BOOTTIME, due);
      if (due.empty()) {
        look_->uptimeNow = uptimeNow;
        look_->continuousNow = continuousNow;
      } else {
        look_.reset();
      }
    }
    std::size_t ran = 0;
    if (!due.empty()) {
      // Across both clocks, whatever fell due first runs first; sequences
      // differ, so the order is total and needs no stable sort (which would
      // allocate a buffer on every call).
      if (due.size() > 1) {
        std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
          return a.late != b.late ? a.late > b.late : a.sequence < b.sequence;
        });
      }
      for (const Due& entry : due) ran += timers::runHere(entry.state) ? 1 : 0;
      due.clear();
    }
    if (due.capacity() > spare_.capacity()) spare_ = std::move(due);
    return ran;
  }

  // Main thread, before the loop waits for at most `most` (none: for good):
  // how long it may sleep before the earliest timer is due, and until when
  // on the uptime clock. Until the loop runs its due timers again, a sooner
  // timer from another thread wakes it.
  timers::MainLoopSleep sleepFor(std::optional<Duration> most) {
    std::lock_guard lock(mutex_);
    dropCancelled(uptime_);
    dropCancelled(continuous_);
    // Readings the look at the due timers just made, when it found none.
    const Look looked = look_.value_or(Look{});
    look_.reset();
    // The uptime clock is read in any case (the loop's wait is on it); the
    // continuous clock only when a timer waits on it.
    const Duration uptimeNow = looked.uptimeNow ? *looked.uptimeNow : readClock(CLOCK_MONOTONIC);
    std::optional<Duration> continuousNow = looked.continuousNow;
    std::optional<Duration> untilEarliest;
    auto consider = [&](Duration until) {
      until = std::max(until, Duration::zero());
      if (!untilEarliest || until < *untilEarliest) untilEarliest = until;
    };
    if (!uptime_.empty()) consider(uptime_.front().due - uptimeNow);
    if (!continuous_.empty()) {
      if (!continuousNow) continuousNow = readClock(CLOCK_BOOTTIME);
      consider(continuous_.front().due - *continuousNow);
    }
    std::optional<Duration> wait = most;
    if (untilEarliest && *untilEarliest <= kLongestTimeOut) {
      if (!wait || *untilEarliest < *wait) wait = untilEarliest;
    } else if (untilEarliest) {
      backstop((continuousNow ? *continuousNow : readClock(CLOCK_BOOTTIME)) + *untilEarliest);
    }
    sleeping_ = true;
    sleepsUntil_ = untilEarliest ? std::optional(uptimeNow + *untilEarliest) : std::nullopt;
    return {wait, uptimeNow};
  }

  // Main thread, when the loop stops running: it sleeps no more.
  void woke() {
    std::lock_guard lock(mutex_);
    sleeping_ = false;
  }

 private:
  struct Due {
    Duration late;
    uint64_t sequence;
    std::shared_ptr<TimerState> state;
  };

  // The clocks as the last look at the due timers read them (none: not
  // read), kept for the look before the wait when nothing was due.
  struct Look {
    std::optional<Duration> uptimeNow;
    std::optional<Duration> continuousNow;
  };

  static void push(LoopTimerQueue& queue, LoopTimer timer) {
    queue.push_back(std::move(timer));
    std::push_heap(queue.begin(), queue.end(), LoopTimerLaterFirst());
  }

  static LoopTimer pop(LoopTimerQueue& queue) {
    std::pop_heap(queue.begin(), queue.end(), LoopTimerLaterFirst());
    LoopTimer timer = std::move(queue.back());
    queue.pop_back();
    return timer;
  }

  // The clock is read only for a queue that holds a timer; returns the
  // reading.
  static std::optional<Duration> takeDue(LoopTimerQueue& queue, clockid_t id, std::vector<Due>& out) {
    if (queue.empty()) return std::nullopt;
    const Duration now = readClock(id);
    while (!queue.empty() && queue.front().due <= now) {
      LoopTimer timer = pop(queue);
      out.push_back({now - timer.due, timer.sequence, std::move(timer.state)});
    }
    return now;
  }

  // Cancelled timers at the head would only wake the loop for nothing.
  static void dropCancelled(LoopTimerQueue& queue) {
    while (!queue.empty() && !timers::isLive(*queue.front().state)) pop(queue);
  }

  // Under mutex_, on the main thread: the descriptor set to expire at `due`
  // on the continuous clock. It is set only when the far timer changes; one
  // left set for a timer that has since gone wakes the loop once for
  // nothing.
  void backstop(Duration due) {
    if (backstopArmed_ == due) return;
    if (backstopFD_ < 0) return;
    if (!backstopDescriptor_) {
      backstopDescriptor_ = std::make_unique<asio::posix::stream_descriptor>(MainLoop::shared().context(), backstopFD_);
      listen();
    }
    timers::setExpiry(backstopFD_, due);
    backstopArmed_ = due;
  }

  // Main thread: the descriptor wakes the loop, which then looks at the
  // queues; it is read empty so the next wait does not see it again.
  void listen() {
    backstopDescriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                                    [this](const boost::system::error_code& error) {
                                      if (error) return;
                                      uint64_t count = 0;
                                      while (::read(backstopFD_, &count, sizeof count) < 0 && errno == EINTR) {
                                      }
                                      {
                                        std::lock_guard lock(mutex_);
                                        backstopArmed_.reset();
                                      }
                                      listen();
                                    });
  }

  std::mutex mutex_;  // guards the queues and what the loop sleeps for
  LoopTimerQueue uptime_;
  LoopTimerQueue continuous_;
  uint64_t nextSequence_ = 0;
  bool sleeping_ = false;
  std::optional<Duration> sleepsUntil_;  // on the uptime clock; none: for good
  // Never closed: the timers live as long as the process.
  const int backstopFD_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  std::optional<Duration> backstopArmed_;
  std::vector<Due> spare_;  // main thread only: see runDue
  std::optional<Look> look_;  // under mutex_: see runDue
  // Main thread only; created there, since Asio's objects are not shared
  // between threads.
  std::unique_ptr<asio::posix::stream_descriptor> backstopDescriptor_;
};

MainLoopTimers& theMainLoopTimers() {
  // Deliberately leaked, like the main loop that runs its tasks.
  static MainLoopTimers* const timers = new MainLoopTimers;
  return *timers;
}

}  // namespace

Scheduler& mainLoopScheduler() { return theMainLoopTimers(); }

TimerHandle timers::scheduleOnMainLoop(Duration delay, std::function<void()> task, TimerClock timerClock) {
  return theMainLoopTimers().scheduleHere(delay, std::move(task), timerClock);
}

std::size_t timers::runDueOnMainLoop() { return theMainLoopTimers().runDue(); }

timers::MainLoopSleep timers::mainLoopSleepsFor(std::optional<Duration> most) {
  return theMainLoopTimers().sleepFor(most);
}

void timers::mainLoopWoke() { theMainLoopTimers().woke(); }

}  // namespace rz::platform
