#pragma once
// Timers waited for by the main loop itself. A timer whose task runs on the
// main thread costs the main thread one wake-up when it falls due: its own
// poll times out when the earliest is due, and the loop runs the due tasks
// between its other tasks. Through a timer thread it would wake that thread,
// which would then hand the task across and wake the main thread as well:
// `systemScheduler()` hands its timers for the process's main loop
// (`MainLoop::shared()`) to these. They run only while that loop is run
// through `MainLoop` (`run`, `runUntil`, `runUntilIdle`), not through its
// Asio context directly.
//
// Threads: `schedule` and the handles' `cancel` from any thread; due tasks
// run on the main thread, from the main loop.

#include "platform/clock.h"

namespace rz::platform {

// A scheduler for tasks that run on the main loop. While a scheduler is
// installed (`Runtime::setScheduler`, virtual time in tests) every call goes
// to it; timers for any other runner go to `systemScheduler()`.
Scheduler& mainLoopScheduler();

}  // namespace rz::platform
