#pragma once
// Clocks, task runners and the scheduler every sleep, timer and time-out goes
// through. The process entry hands the system's scheduler to the root, which
// passes it down through constructors; a test hands a `VirtualScheduler`
// instead and advances time itself, so no test sleeps to wait for a timer.
//
// Thread safety: every member of these classes may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace rz::platform {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// Seconds between 1970-01-01 and 2001-01-01, the reference date of the
// target platform's date values.
inline constexpr int64_t kReferenceDateOffsetSeconds = 978307200;

// The four clocks the system reads.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time.
  virtual WallTime wallNow() const = 0;
  // Monotonic time since an arbitrary origin; stops while the machine sleeps.
  virtual Duration uptime() const = 0;
  // Monotonic time that keeps running through sleep (CLOCK_BOOTTIME).
  virtual Duration continuous() const = 0;
  // Time since the system booted, not counting sleep.
  virtual Duration systemUptime() const = 0;

  double uptimeSeconds() const;
  double systemUptimeSeconds() const;
  double continuousSeconds() const;
  // Wall time in seconds since the 2001 reference date.
  double referenceDateSeconds() const;
};

// The real clocks of this machine.
const Clock& systemClock();

// Something that runs tasks: the main loop or a serial queue.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Queues `task`; never runs it inline.
  virtual void post(std::function<void()> task) = 0;
  // True when called from a thread that is running this runner's tasks.
  virtual bool runsTasksOnCurrentThread() const = 0;
  // Queues `task` to run when the runner next wakes for something else, as
  // long as that comes within `within`; otherwise, or on a runner that
  // cannot tell, it is posted as usual. Returns whether it waits for such a
  // wake (a later `post` may then be needed to hurry it). Never runs it
  // inline; among tasks posted or queued this way from one thread, order is
  // kept.
  virtual bool postLazily(std::function<void()> task, Duration within) {
    (void)within;
    post(std::move(task));
    return false;
  }
};

// One frame of a 60 Hz display: the bound for a task that only feeds what is
// drawn, which a frame late is not seen, to wait for a runner's next wake.
inline constexpr Duration kDisplayFrame = std::chrono::microseconds(16'667);

// Which clock a timer waits on.
enum class TimerClock { uptime, continuous };

// A scheduled task that can still be called off. Copies share one timer;
// cancelling after the task ran is harmless.
class TimerHandle {
 public:
  TimerHandle() = default;
  void cancel() const;
  bool cancelled() const;
  bool valid() const { return state_ != nullptr; }

  struct State;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual const Clock& clock() const = 0;
  // Runs `task` on `runner` once `delay` has passed on `timerClock`, unless
  // the returned handle is cancelled first. The runner must outlive the timer
  // or the handle must be cancelled before the runner goes away.
  virtual TimerHandle schedule(Duration delay, TaskRunner& runner, std::function<void()> task,
                               TimerClock timerClock = TimerClock::uptime) = 0;
  // The same on the uptime clock for a task that may run as late as
  // `leeway` after `delay` (a batch's window, say): where the runner's
  // threads wake for other work within that span, the task runs in such a
  // wake instead of waking a thread of its own. Its order against other
  // timers is then that of the times they ran, not of their delays. A
  // scheduler that cannot tell runs it after `delay`, as `schedule` does.
  virtual TimerHandle scheduleWithLeeway(Duration delay, Duration leeway, TaskRunner& runner,
                                         std::function<void()> task) {
    (void)leeway;
    return schedule(delay, runner, std::move(task));
  }
};

// Real time: a background timer thread posts due tasks to their runners; the
// network thread waits on its own, and a serial queue's timer with leeway is
// run by a pool thread ending a task within it when one does.
Scheduler& systemScheduler();

// Virtual time for tests: nothing fires until `advance` moves the clocks.
// Due tasks are posted to their runners in due order (ties in scheduling
// order); the test then drains the runners (for the main loop,
// `MainLoop::runUntilIdle`).
class VirtualScheduler final : public Scheduler, private Clock {
 public:
  VirtualScheduler();
  ~VirtualScheduler() override;

  const Clock& clock() const override { return *this; }
  TimerHandle schedule(Duration delay, TaskRunner& runner, std::function<void()> task,
                       TimerClock timerClock = TimerClock::uptime) override;

  // Moves every clock forward by `by`, posting each timer that falls due.
  // Posting runs nothing: the test drains the runners afterwards, so a timer
  // scheduled by a task that runs after this call waits for a later `advance`.
  void advance(Duration by);
  // The same, calling `drain` (for example `[&] { loop.runUntilIdle(); }`)
  // after each timer is posted, with the clocks reading that timer's due
  // time. Timers the drained tasks schedule inside the window fire in turn,
  // so a chain of sleeps completes in one call.
  void advance(Duration by, const std::function<void()>& drain);
  // Moves the continuous clock (and the wall clock) only, as a machine sleep does.
  void sleepMachine(Duration by);
  void setWallTime(WallTime wall);
  // Timers not yet fired nor cancelled.
  std::size_t pendingTimers() const;

 private:
  WallTime wallNow() const override;
  Duration uptime() const override;
  Duration continuous() const override;
  Duration systemUptime() const override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide scheduler and clock. Defaults to `systemScheduler()`.
//
// While a scheduler is installed, `scheduler()` and `clock()` answer with a
// stand-in that lives as long as the process and holds the installed
// scheduler for the length of each call. Work that outlives an installation
// (a pool thread reading the clock or arming a timer as a test ends) then
// reaches the scheduler installed at the time of the call, never one that
// has since been freed.
namespace Runtime {
Scheduler& scheduler();
const Clock& clock();
// The installed scheduler itself, kept alive for as long as the caller holds
// it; the system scheduler (not owned) when none is installed.
std::shared_ptr<Scheduler> currentScheduler();
// Replaces the scheduler (tests) and returns the one installed before; pass
// nullptr to restore the system one. The scheduler is released once it is
// replaced and no call that reached it is still running.
std::shared_ptr<Scheduler> setScheduler(std::shared_ptr<Scheduler> scheduler);
}  // namespace Runtime

}  // namespace rz::platform
