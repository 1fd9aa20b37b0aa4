/*
 * Keeps one current delay and the release time derived from it; each report replaces both,
 * counting from the moment of the report.
 */
#include "transport/ConnectionBackoff.h"

#include <algorithm>
#include <utility>

namespace rz {

ConnectionBackoff::Policy ConnectionBackoff::persistentConnectionPolicy() {
  using std::chrono::seconds;
  return Policy{seconds(2), 2, seconds(30), seconds(10)};
}

ConnectionBackoff::ConnectionBackoff(Policy policy, std::function<platform::Duration()> now)
    : policy_(policy), now_(std::move(now)), delay_(policy.initialDelay) {
  releaseTime_ = now_() + delay_;
}

void ConnectionBackoff::informOfSuccess() {
  delay_ = policy_.healthyDelay;
  releaseTime_ = now_() + delay_;
}

void ConnectionBackoff::informOfFailure() {
  // The capped value is what gets stored, so 16 s doubles to 32, becomes 30, and further failures
  // can't grow it.
  delay_ = std::min(delay_ * policy_.multiplier, policy_.maximumDelay);
  releaseTime_ = now_() + delay_;
}

platform::Duration ConnectionBackoff::timeUntilRelease() const {
  return std::max(platform::Duration::zero(), releaseTime_ - now_());
}

}  // namespace rz
