#pragma once
// A runner whose tasks run on the system scheduler's own timer thread. Meant
// for a timer whose task is a few microseconds of work (a clock or
// resource-usage read): the thread the timer woke runs it in the same
// wake-up, instead of handing it to a pool thread it would then have to wake
// as well. Its tasks must never block nor take long: every timer of the
// process waits behind them.
//
// Thread safety: `post` from any thread (from another thread it wakes the
// timer thread); tasks run one at a time, in order, on the timer thread.

#include "platform/clock.h"

namespace rz::platform {

// Lives as long as the process; tasks still queued when the timer thread
// ends at exit never run.
TaskRunner& timerThreadRunner();

}  // namespace rz::platform
