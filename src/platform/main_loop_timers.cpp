#include "platform/main_loop_timers.h"

#include <sys/timerfd.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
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

struct LoopTimerLaterFirst {
  bool operator()(const LoopTimer& a, const LoopTimer& b) const {
    return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
  }
};

// One clock's timers and the descriptor that expires when the earliest is due.
struct LoopTimerClock {
  explicit LoopTimerClock(clockid_t id) : id(id), fd(::timerfd_create(id, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  Duration now() const {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  const clockid_t id;
  const int fd;  // never closed: the timers live as long as the process
  std::priority_queue<LoopTimer, std::vector<LoopTimer>, LoopTimerLaterFirst> queue;
  std::optional<Duration> armed;  // what `fd` is set to expire at
  // `fd` expired and was left so: setting it to anything empties it. Its
  // edge is spent, so the loop's poll does not return for it again.
  bool expired = false;
  // Main thread only; created there, since Asio's objects are not shared
  // between threads.
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
};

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

  // Real time, on the main loop, whatever scheduler is installed.
  TimerHandle scheduleHere(Duration delay, std::function<void()> task, TimerClock timerClock) {
    auto state = timers::makeState(std::move(task));
    LoopTimerClock& side = timerClock == TimerClock::continuous ? continuous_ : uptime_;
    std::lock_guard lock(mutex_);
    const Duration due = side.now() + std::max(delay, Duration::zero());
    side.queue.push({due, nextSequence_++, state});
    // Moving the descriptor forward wakes nobody: the main loop's poll
    // returns once it expires.
    if (!side.armed || due < *side.armed) arm(side, due);
    if (!listening_) {
      listening_ = true;
      MainLoop::shared().post([this] {
        listen(uptime_);
        listen(continuous_);
      });
    }
    return TimerHandle(state);
  }

 private:
  static void arm(LoopTimerClock& side, std::optional<Duration> due) {
    timers::setExpiry(side.fd, due);
    side.armed = due;
    side.expired = false;
  }

  // Main thread.
  void listen(LoopTimerClock& side) {
    if (!side.descriptor)
      side.descriptor = std::make_unique<asio::posix::stream_descriptor>(MainLoop::shared().context(), side.fd);
    side.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                [this, &side](const boost::system::error_code& error) {
                                  if (!error) fireDue(side);
                                });
  }

  // Main thread: `woken`'s descriptor is readable. The due tasks run here,
  // in the handler their descriptor woke, not posted behind it: a heartbeat
  // is then one turn of the loop (its poll returns, the task runs, the next
  // timer is set, the loop polls again) rather than a second turn and a
  // second poll for a posted task. Setting the woken descriptor again, to the
  // next timer or to nothing, also empties it, so it is never read.
  void fireDue(LoopTimerClock& woken) {
    struct Due {
      Duration late;
      uint64_t sequence;
      std::shared_ptr<TimerState> state;
    };
    std::vector<Due> due;
    {
      std::lock_guard lock(mutex_);
      for (LoopTimerClock* side : {&uptime_, &continuous_}) {
        const Duration now = side->now();
        while (!side->queue.empty() && side->queue.top().due <= now) {
          const LoopTimer& entry = side->queue.top();
          due.push_back({now - entry.due, entry.sequence, entry.state});
          side->queue.pop();
        }
        // Cancelled timers at the head would only wake the loop for nothing.
        while (!side->queue.empty() && !timers::isLive(*side->queue.top().state)) side->queue.pop();
        const auto earliest = side->queue.empty() ? std::nullopt : std::optional(side->queue.top().due);
        if (side == &woken && !earliest) {
          // A periodic task schedules its next turn as it runs: that arms
          // the descriptor, which also empties it, so it is disarmed after
          // the tasks only when none did. One call per turn rather than two.
          // (A nested run of the loop inside a task may be woken for it once
          // more, by the wait renewed below; that turn runs no task and
          // empties it.)
          side->armed.reset();
          side->expired = true;
        } else if (side == &woken || earliest != side->armed) {
          arm(*side, earliest);
        }
      }
    }
    // Waiting again before the tasks run keeps a task that waits on the
    // loop itself (a nested run) from missing the timers due meanwhile.
    listen(woken);
    // Across both clocks, whatever fell due first runs first.
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
      return a.late != b.late ? a.late > b.late : a.sequence < b.sequence;
    });
    for (const Due& entry : due) timers::runHere(entry.state);
    std::lock_guard lock(mutex_);
    if (woken.expired) arm(woken, std::nullopt);
  }

  std::mutex mutex_;  // guards both sides' queues and `armed`, and `listening_`
  LoopTimerClock uptime_{CLOCK_MONOTONIC};
  LoopTimerClock continuous_{CLOCK_BOOTTIME};
  uint64_t nextSequence_ = 0;
  bool listening_ = false;
};

MainLoopTimers& theMainLoopTimers() {
  // Deliberately leaked, like the main loop whose poll watches its descriptors.
  static MainLoopTimers* const timers = new MainLoopTimers;
  return *timers;
}

}  // namespace

Scheduler& mainLoopScheduler() { return theMainLoopTimers(); }

TimerHandle timers::scheduleOnMainLoop(Duration delay, std::function<void()> task, TimerClock timerClock) {
  return theMainLoopTimers().scheduleHere(delay, std::move(task), timerClock);
}

}  // namespace rz::platform
