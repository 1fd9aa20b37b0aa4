#pragma once
// What a timer's handle shares with the scheduler that fires it, for the
// schedulers of this folder (clock.cpp, main_loop_timers.cpp). Not for use
// outside src/platform.
//
// Thread safety: any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace rz::platform {

// The state a scheduler and every copy of a handle share. `mutex` is held
// while the task is handed to its runner, so once `cancel` returns the
// scheduler no longer touches the runner and the runner may go away. The task
// itself goes to whichever of the cancel and the posted run claims it first,
// without the mutex: the runner's thread starts the task while the timer
// thread may still be inside `post`, and waiting there for the lock would put
// it to sleep and wake it a second time for every timer.
struct TimerHandle::State {
  mutable std::mutex mutex;
  bool cancelled = false;
  bool fired = false;
  std::atomic<bool> claimed{false};
  std::function<void()> task;  // owned by whoever set `claimed`
};

namespace timers {

std::shared_ptr<TimerHandle::State> makeState(std::function<void()> task);
// Hands a due timer's task to its runner unless it was cancelled. The posted
// wrapper checks again, so a cancel between posting and running still wins.
void fire(const std::shared_ptr<TimerHandle::State>& state, TaskRunner& runner);
// Runs a due timer's task on the calling thread, which must be its runner's,
// unless it was cancelled: for a scheduler that is itself woken on that
// thread, where handing the task to the runner would only take another turn.
// Returns whether it ran.
bool runHere(const std::shared_ptr<TimerHandle::State>& state);
// The two halves of `fire` for a scheduler that hands the task over itself:
// marks a due timer fired unless it was cancelled (true: hand it over), and,
// on the runner's thread, runs a task so marked unless a cancel claimed it
// since.
bool markFired(TimerHandle::State& state);
void runFired(TimerHandle::State& state);
// Neither cancelled nor fired yet.
bool isLive(const TimerHandle::State& state);
// A real-time timer for the main loop, waited for by the loop's own poll
// (main_loop_timers.cpp) whatever scheduler is installed.
TimerHandle scheduleOnMainLoop(Duration delay, std::function<void()> task, TimerClock timerClock);
// The process's main loop's side of those timers (main_loop.cpp), main
// thread only: runs every due task and returns how many ran; before the loop
// waits for at most `most` (none: for good), how long it may sleep before
// the next is due (and the uptime clock's reading that counts from), with a
// sooner one from another thread waking it until the loop runs its due
// timers again (or, once it stops running, `mainLoopWoke`).
std::size_t runDueOnMainLoop();
struct MainLoopSleep {
  std::optional<Duration> wait;
  Duration uptimeNow;  // the uptime clock's reading `wait` counts from
};
MainLoopSleep mainLoopSleepsFor(std::optional<Duration> most);
void mainLoopWoke();
// Sets the timer descriptor `fd` to expire at `due` on its own clock (none:
// disarmed).
void setExpiry(int fd, std::optional<Duration> due);

}  // namespace timers

}  // namespace rz::platform
