#pragma once
// Work for the main loop on behalf of an owner that may be gone by the time
// it falls due: the task runs only while the owner still holds its lifetime
// token.
//
// Threads: may be scheduled from any thread; the task runs on the main loop.

#include <functional>
#include <memory>

#include "platform/clock.h"

namespace rz {

// Runs `task` on `mainThread` once `delay` has passed on `scheduler`'s
// continuous clock (time asleep counts), unless the handle is cancelled
// first or `owner` has expired by then. The owner keeps the only strong
// reference to its token.
platform::TimerHandle scheduleOnMainWhileOwnerLives(platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
                                                    std::weak_ptr<const void> owner, platform::Duration delay,
                                                    std::function<void()> task);

}  // namespace rz
