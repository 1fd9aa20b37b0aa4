#pragma once
// The on-screen window under a point, as the window server lists it: the
// identity a gesture captures and the return of focus compares later. It
// lives with the target model, which compares it, below the gestures that
// capture it.
//
// Thread safety: any thread.

#include <cstdint>
#include <optional>

#include "accessibility/AccessibilitySupport.h"

namespace rz {

struct TrackpadWindowIdentity {
  int32_t pid = 0;
  int64_t number = 0;
  bool isSystemSearchWindow = false;
  bool operator==(const TrackpadWindowIdentity&) const = default;
};

struct TrackpadWindowIdentityPolicy {
  // The frontmost on-screen window under the Quartz point; none when no
  // window is there.
  static std::optional<TrackpadWindowIdentity> identity(const AXFacilities& desktop, platform::Point quartzPoint);
};

}  // namespace rz
