#pragma once
// Real-time timers waited for by the thread that runs their tasks, for the
// system scheduler (clock.cpp). Not for use outside src/platform.
//
// A timer whose runner is the network thread (its runner, or a coroutine on
// its executor) is waited for by that thread's own reactor, on a timer
// descriptor per clock: the expiry wakes the network thread, which runs the
// task in the same wake-up. Through the scheduler's own timer thread, every
// such timer woke that thread and then the network thread for the task
// handed across. A coroutine on the process's main loop has its timers
// waited for by the loop's poll, as the loop's own are.
//
// What they keep of the scheduler's contract: a cancelled timer never runs
// (a cancel that lands after the expiry still wins until the task starts);
// timers due together reach their runners in due order across both clocks;
// a task runs on its runner's executor, never elsewhere; after the
// scheduler has ended, none runs. A continuous timer's descriptor is on
// CLOCK_BOOTTIME, so it fires soon after the machine wakes.
//
// Thread safety: any thread.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <functional>
#include <optional>

#include "platform/clock.h"

namespace rz::platform {

// A runner of this folder whose tasks run on an Asio executor (a
// coroutine's executor, the network thread).
class RunsOnExecutor {
 public:
  virtual boost::asio::any_io_executor executor() const = 0;

 protected:
  ~RunsOnExecutor() = default;
};

// Whether `context` is the network thread's, without starting that thread
// (tls_socket.cpp).
bool isNetworkContext(const boost::asio::execution_context& context);

namespace timers {

// Schedules `task` on the reactor of `runner`'s own threads; none (and
// `task` left as it was) when `runner` runs on threads this does not wait
// for, so the caller schedules it another way. Once `ended` is set, no
// timer runs.
std::optional<TimerHandle> scheduleOnRunnersThreads(Duration delay, TaskRunner& runner,
                                                    std::function<void()>& task, TimerClock timerClock,
                                                    const std::atomic<bool>& ended);

}  // namespace timers

}  // namespace rz::platform
