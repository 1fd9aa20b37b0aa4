#pragma once
// Value types of the activation gestures.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/views.h"

namespace rz {

enum class GestureInteractionPhase { hidden, targetPrepared, activationCommitted, recording };
const char* rawText(GestureInteractionPhase phase);

// What a press-and-hold over a hovered destination does.
struct MouseHoldTarget {
  std::function<bool(platform::Point)> remainsValid;  // Quartz point
  std::function<bool(platform::Point)> activate;      // Quartz point
  std::function<void()> afterRelease;                 // optional
};

struct TrackpadWindowIdentity {
  int32_t pid = 0;
  int64_t number = 0;
  bool isSystemSearchWindow = false;
  bool operator==(const TrackpadWindowIdentity&) const = default;
};

struct TrackpadWindowIdentityPolicy {
  // The on-screen window under the Quartz point. The simulated desktop has
  // no window list of other applications yet, so there is none.
  static std::optional<TrackpadWindowIdentity> identity(platform::Point quartzPoint);
};

}  // namespace rz
