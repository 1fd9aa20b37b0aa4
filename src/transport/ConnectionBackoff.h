#pragma once
// The reopening rhythm of the persistent dictation connection: a small
// policy and a class that applies it against an injected clock. It knows
// nothing about sockets; the transport tells it how each maintenance pass
// went and sleeps for as long as it says.
//
// With the product policy a run of failed passes from start-up waits 4, 8,
// 16, 30, 30, … seconds; a healthy pass resets the wait to the keep-alive
// interval of 10 seconds, so a failure after healthy passes waits 20, then
// 30 seconds.
//
// Thread safety: none; the owner confines it to one executor.

#include <functional>

#include "platform/clock.h"

namespace rz {

class ConnectionBackoff {
 public:
  struct Policy {
    // The delay before the first pass has reported anything.
    platform::Duration initialDelay;
    // A failed pass multiplies the current delay by this factor …
    int multiplier;
    // … but never waits longer than this.
    platform::Duration maximumDelay;
    // The delay after a healthy pass (which is also the keep-alive period).
    platform::Duration healthyDelay;
  };

  static Policy persistentConnectionPolicy();

  // `now` reads the clock the waits run on (the continuous clock in
  // production); the release time is measured on it.
  ConnectionBackoff(Policy policy, std::function<platform::Duration()> now);

  void informOfSuccess();
  void informOfFailure();

  // The delay the last report asked for (the initial delay before any).
  platform::Duration currentDelay() const { return delay_; }
  // When the next pass may start: the time of the last report plus its
  // delay (the time of construction before any report).
  platform::Duration releaseTime() const { return releaseTime_; }
  // How long from now until the release time; never negative.
  platform::Duration timeUntilRelease() const;

 private:
  Policy policy_;
  std::function<platform::Duration()> now_;
  platform::Duration delay_;
  platform::Duration releaseTime_;
};

}  // namespace rz
