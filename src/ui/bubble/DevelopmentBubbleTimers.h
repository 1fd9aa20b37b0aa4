#pragma once
// Timed steps of one part of the speech bubble: each runs on the main-thread
// runner, waits on the continuous clock, and runs only while the part that
// scheduled it is alive (the part owns this object; its tasks may reach the
// part directly).
//
// Thread safety: main thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"

namespace rz {

class DevelopmentBubbleTimers {
 public:
  DevelopmentBubbleTimers(platform::Scheduler& scheduler, platform::TaskRunner& runner)
      : scheduler_(scheduler), runner_(runner) {}
  DevelopmentBubbleTimers(const DevelopmentBubbleTimers&) = delete;
  DevelopmentBubbleTimers& operator=(const DevelopmentBubbleTimers&) = delete;

  // `task` after `milliseconds` (a negative wait is none), on the next turn
  // of the runner at the earliest.
  platform::TimerHandle after(int milliseconds, std::function<void()> task);
  // The system uptime; elapsed milliseconds are whole milliseconds of it.
  platform::Duration now() const;
  static int64_t elapsedMilliseconds(platform::Duration since, platform::Duration now);

 private:
  platform::Scheduler& scheduler_;
  platform::TaskRunner& runner_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
