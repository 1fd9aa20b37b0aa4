#pragma once
// The beat of a periodic poll that stops while it has nothing to do: parked
// when a pass finds no work, it comes back, once work arrives, on the first
// beat it would have kept had it run on, so the phase of its passes does not
// move with when the work came.
//
// Threading: its owner's queue.

#include <optional>

#include "platform/clock.h"

namespace rz {

class ParkedPoll {
 public:
  // The pass due at `due` found nothing to do.
  void park(platform::Duration due, platform::Duration interval) { next_ = due + interval; }

  // Work arrived at `now`: how long until the poll's next beat, or nothing
  // when it is not parked (it runs and will see the work).
  std::optional<platform::Duration> wake(platform::Duration now, platform::Duration interval) {
    if (!next_) return std::nullopt;
    platform::Duration next = *next_;
    next_.reset();
    if (next < now) next += ((now - next) + interval - platform::Duration(1)) / interval * interval;
    return next - now;
  }

 private:
  std::optional<platform::Duration> next_;
};

}  // namespace rz
