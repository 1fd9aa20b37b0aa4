/*
 * Wraps the scheduler so that a delayed task checks, at the moment it fires, whether the object
 * that scheduled it still exists.
 */
#include "ui/bubble/DevelopmentBubbleTimers.h"

#include <algorithm>
#include <chrono>

namespace rz {

platform::TimerHandle DevelopmentBubbleTimers::after(int milliseconds, std::function<void()> task) {
  // A weak reference lets destruction of this object expire the token, which turns a late task
  // into a no-op.
  std::weak_ptr<bool> alive = alive_;
  return scheduler_.schedule(
      std::chrono::milliseconds(std::max(milliseconds, 0)), runner_,
      [alive, task = std::move(task)] {
        if (alive.lock()) task();
      },
      platform::TimerClock::continuous);
}

platform::Duration DevelopmentBubbleTimers::now() const { return scheduler_.clock().systemUptime(); }

int64_t DevelopmentBubbleTimers::elapsedMilliseconds(platform::Duration since, platform::Duration now) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace rz
