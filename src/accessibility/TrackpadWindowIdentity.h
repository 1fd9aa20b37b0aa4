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

namespace rz::platform {
class WindowInfoList;
}  // namespace rz::platform

namespace rz {

struct TrackpadWindowIdentity {
  int32_t pid = 0;
  int64_t number = 0;
  bool isSystemSearchWindow = false;
  bool operator==(const TrackpadWindowIdentity&) const = default;
};

struct TrackpadWindowIdentityPolicy {
  // What a gesture captures: the front-most qualifying on-screen window
  // under the Quartz point, read from the window information dictionaries —
  // a normal-layer window of an ordinary application, or a visible system
  // search window of any layer; malformed entries are passed over and a list
  // that is not one of dictionaries gives none.
  static std::optional<TrackpadWindowIdentity> identity(platform::Point quartzPoint,
                                                        const platform::WindowInfoList& windows,
                                                        platform::Workspace& workspace);
  // What the return of focus compares: the frontmost on-screen window under
  // the point, of any level (a floating panel over the field covers it).
  static std::optional<TrackpadWindowIdentity> identity(const AXFacilities& desktop, platform::Point quartzPoint);
};

}  // namespace rz
