#pragma once
// Press-and-hold activation: a hover publishes a lease on a destination, and
// a mouse hold over it starts dictation. The event tap that watches the
// mouse comes with the gestures subsystem; until then `start` arms nothing
// and no hold is ever seen, while leases and stopping are kept honestly.
//
// Thread safety: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "gestures/GestureTypes.h"

namespace rz {

// How a hold in progress is shown (the ring presenter, MouseHoldRing.h).
class MouseHoldPresentation {
 public:
  virtual ~MouseHoldPresentation() = default;
  // Progress 0 to 1 at a point in Quartz coordinates.
  virtual void show(double progress, platform::Point quartzPoint) = 0;
  virtual void hide() = 0;
};

class MouseHoldActivation {
 public:
  struct HoverLease {
    platform::Point point;
    double uptime = 0;
    int32_t processIdentifier = 0;
    MouseHoldTarget target;
  };

  // A missing presentation shows nothing (the ring presenter needs the
  // desktop's screens and panels, which the caller hands in).
  explicit MouseHoldActivation(std::shared_ptr<MouseHoldPresentation> presentation = nullptr,
                               std::function<std::optional<int32_t>(platform::Point)> identifySource = {},
                               std::function<double()> sampleInput = {},
                               std::function<bool()> pressIsCurrent = {});
  ~MouseHoldActivation();
  MouseHoldActivation(const MouseHoldActivation&) = delete;
  MouseHoldActivation& operator=(const MouseHoldActivation&) = delete;

  std::function<std::optional<MouseHoldTarget>(platform::Point)> resolve;
  std::function<void()> onAnticipatedHold;
  std::function<void(bool accepted, const std::string& reason)> onAnticipationEnded;

  void start();
  // Stops observation, drops the hover lease and any pending hold; an
  // anticipation in progress ends with "observer_stopped".
  void stop();
  void invalidateContext(bool allowPendingActivation);
  void publishHover(platform::Point point, int32_t processIdentifier, MouseHoldTarget target);

  bool isRunning() const { return running_; }
  const std::optional<HoverLease>& hoverLease() const { return lease_; }

 private:
  std::shared_ptr<MouseHoldPresentation> presentation_;
  std::function<std::optional<int32_t>(platform::Point)> identifySource_;
  std::function<double()> sampleInput_;
  std::function<bool()> pressIsCurrent_;
  bool running_ = false;
  bool anticipating_ = false;
  std::optional<HoverLease> lease_;
};

}  // namespace rz
