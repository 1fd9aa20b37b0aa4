#pragma once
// Coroutine helpers over Boost.Asio: tasks started on the main loop or a
// serial queue, sleeps through the runtime scheduler (so virtual time drives
// them in tests), and cancellation by token.
//
// Include this only where coroutines are written; it pulls in Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <functional>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"

namespace rz::platform {

// Result of a sleep: whether the full time passed or the token cancelled it.
enum class SleepResult { elapsed, cancelled };

// Suspends the calling coroutine for `delay` on `scheduler`'s `timerClock`
// (the scheduler is not owned and outlives the sleep), resuming on the
// coroutine's own executor. Returns early with `cancelled` when `token` is
// cancelled.
Task<SleepResult> sleepFor(Scheduler& scheduler, Duration delay, CancellationToken token = {},
                           TimerClock timerClock = TimerClock::uptime);
// The same on the process-wide scheduler, for code not yet handed one.
Task<SleepResult> sleepFor(Duration delay, CancellationToken token = {},
                           TimerClock timerClock = TimerClock::uptime);

// Suspends the calling coroutine until `begin` calls the completion it is
// handed (from any thread), then resumes on the coroutine's own executor.
// Dropping the completion uncalled destroys the suspended coroutine. Build
// `begin` into a named variable before the co_await: GCC 12 destroys a
// temporary std::function made inside a co_await expression twice.
Task<void> awaitCallback(std::function<void(std::function<void()>)> begin);

// Starts `task` on the main loop, detached. An exception escaping the task is
// passed to `onError` (by default it terminates, as an unhandled error would).
void spawnOnMain(Task<void> task, std::function<void(std::exception_ptr)> onError = {});
// Starts `task` on an executor (for example a serial queue's, see
// `executorOf`), detached.
void spawnOn(const boost::asio::any_io_executor& executor, Task<void> task,
             std::function<void(std::exception_ptr)> onError = {});

class SerialQueue;
class MainLoop;
boost::asio::any_io_executor executorOf(MainLoop& loop);
boost::asio::any_io_executor executorOf(SerialQueue& queue);

}  // namespace rz::platform
