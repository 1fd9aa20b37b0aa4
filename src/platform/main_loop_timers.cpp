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
  // `fd` expired and was left so, while the tasks it woke run: setting it to
  // anything empties it. Timers the main thread schedules meanwhile wait for
  // the end of the turn to be set.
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
    // A due task that schedules its next turn leaves the descriptor to the
    // end of its turn, which sets it once for everything scheduled meanwhile:
    // setting it here and again there would be two calls per heartbeat. The
    // descriptor fired and is left readable until then, so a nested run of
    // the loop inside the task is woken by it at once and sets it instead.
    if (side.expired && MainLoop::shared().isMainThread() && firingDepth_ > 0) return TimerHandle(state);
    // Moving the descriptor forward wakes nobody: the main loop's poll
    // returns once it expires. The head may be a timer left for the end of a
    // turn, sooner than this one.
    const Duration earliest = side.queue.top().due;
    if (!side.armed || earliest < *side.armed) arm(side, earliest);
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
  // second poll for a posted task. The descriptors are set once, after the
  // tasks, to whatever is then earliest: a periodic task's next turn, most
  // often the earliest of all, costs no call of its own. Setting the woken
  // descriptor, to the next timer or to nothing, also empties it, so it is
  // never read.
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
      }
      woken.armed.reset();
      woken.expired = true;
    }
    // Waiting again before the tasks run keeps a task that waits on the
    // loop itself (a nested run) from missing the timers due meanwhile: the
    // woken descriptor is still readable, so that run is woken at once, and
    // its own turn sets both descriptors before it sleeps.
    listen(woken);
    // Across both clocks, whatever fell due first runs first.
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
      return a.late != b.late ? a.late > b.late : a.sequence < b.sequence;
    });
    {
      // A task that throws still ends the turn: the descriptors are set as
      // the stack unwinds.
      struct EndOfTurn {
        MainLoopTimers& timers;
        explicit EndOfTurn(MainLoopTimers& timers) : timers(timers) { ++timers.firingDepth_; }
        ~EndOfTurn() {
          --timers.firingDepth_;
          timers.armForEarliest();
        }
      } endOfTurn(*this);
      for (const Due& entry : due) timers::runHere(entry.state);
    }
  }

  // Main thread, after a turn's tasks: each descriptor set for its clock's
  // earliest live timer, or emptied and left disarmed.
  void armForEarliest() {
    std::lock_guard lock(mutex_);
    for (LoopTimerClock* side : {&uptime_, &continuous_}) {
      // Cancelled timers at the head would only wake the loop for nothing.
      while (!side->queue.empty() && !timers::isLive(*side->queue.top().state)) side->queue.pop();
      const auto earliest = side->queue.empty() ? std::nullopt : std::optional(side->queue.top().due);
      if (side->expired || earliest != side->armed) arm(*side, earliest);
    }
  }

  std::mutex mutex_;  // guards both sides' queues, `armed` and `expired`, and `listening_`
  LoopTimerClock uptime_{CLOCK_MONOTONIC};
  LoopTimerClock continuous_{CLOCK_BOOTTIME};
  uint64_t nextSequence_ = 0;
  bool listening_ = false;
  // How many turns of due tasks are on the main thread's stack (nested runs
  // of the loop inside a task add one). Main thread only.
  int firingDepth_ = 0;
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
