/*
 * Wraps a task in a timer callback that carries only a weak token, so a pending timer never
 * prolongs its owner's life.
 */
#include "foundation/OwnedMainTimer.h"

#include <utility>

namespace rz {

platform::TimerHandle scheduleOnMainWhileOwnerLives(platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
                                                    std::weak_ptr<const void> owner, platform::Duration delay,
                                                    std::function<void()> task) {
  return scheduler.schedule(
      delay, mainThread,
      [owner = std::move(owner), task = std::move(task)] {
        // The reference from the lock ends with the condition, so the token is not held while the
        // task runs.
        if (owner.lock()) task();
      },
      platform::TimerClock::continuous);
}

}  // namespace rz
