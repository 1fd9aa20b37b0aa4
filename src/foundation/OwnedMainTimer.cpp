#include "foundation/OwnedMainTimer.h"

#include <utility>

#include "platform/main_loop.h"

namespace rz {

platform::TimerHandle scheduleOnMainWhileOwnerLives(std::weak_ptr<const void> owner, platform::Duration delay,
                                                    std::function<void()> task) {
  return scheduleOnMainWhileOwnerLives(platform::Runtime::scheduler(), std::move(owner), delay, std::move(task));
}

platform::TimerHandle scheduleOnMainWhileOwnerLives(platform::Scheduler& scheduler, std::weak_ptr<const void> owner,
                                                    platform::Duration delay, std::function<void()> task) {
  return scheduler.schedule(
      delay, platform::MainLoop::shared(),
      [owner = std::move(owner), task = std::move(task)] {
        if (owner.lock()) task();
      },
      platform::TimerClock::continuous);
}

}  // namespace rz
