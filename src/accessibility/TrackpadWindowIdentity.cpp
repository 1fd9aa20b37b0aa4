/*
 * Names the window under a Quartz point in two ways that can give different answers. The list
 * overload walks the window dictionaries in the order received and returns the first that
 * qualifies by layer, bounds and owner; the desktop overload takes what windowAtPoint reports,
 * whatever its layer. Both mark Spotlight's windows through SystemSearchOwnership.
 */
#include "accessibility/TrackpadWindowIdentity.h"

#include <cmath>

#include "accessibility/SystemSearchOwnership.h"
#include "platform/multitouch.h"
#include "platform/windows.h"
#include "platform/workspace.h"

namespace rz {

namespace {

// On-screen windows only, without the desktop's own.
constexpr uint32_t kOnScreenWithoutDesktop = 17;

}  // namespace

std::optional<TrackpadWindowIdentity> TrackpadWindowIdentityPolicy::identity(platform::Point point,
                                                                             const platform::WindowInfoList& windows,
                                                                             platform::Workspace& workspace) {
  auto list = windows.copyWindowInfo(kOnScreenWithoutDesktop, 0);
  if (!list || list->kind != platform::PropertyValue::Kind::array) return std::nullopt;
  // The whole list is checked before an entry is used, so a single non-dictionary voids the answer
  // even when it stands behind the window sought.
  for (const auto& entry : list->array) {
    if (entry.kind != platform::PropertyValue::Kind::dictionary) return std::nullopt;
  }
  for (const auto& window : list->array) {
    const auto layer = window.numberAt("kCGWindowLayer");
    const auto* bounds = window.find("kCGWindowBounds");
    const auto pid = window.numberAt("kCGWindowOwnerPID");
    const auto number = window.numberAt("kCGWindowNumber");
    if (!layer || !bounds || !pid || !number) continue;
    const auto x = bounds->numberAt("X"), y = bounds->numberAt("Y");
    const auto width = bounds->numberAt("Width"), height = bounds->numberAt("Height");
    if (!x || !y || !width || !height) continue;
    // CGRectContainsPoint: half-open on the far edges; an empty or
    // non-finite rectangle contains nothing.
    if (!(*width > 0 && *height > 0 && point.x >= *x && point.x < *x + *width && point.y >= *y &&
          point.y < *y + *height)) {
      continue;
    }
    // Casting a non-finite double to an integer is undefined, so this test must stay ahead of the
    // casts.
    if (!std::isfinite(*pid) || !std::isfinite(*number)) continue;
    const auto owner = static_cast<int32_t>(*pid);
    const auto windowNumber = static_cast<int64_t>(*number);
    if (!SystemSearchOwnership::isSystemSpotlight(workspace, owner)) {
      // An ordinary window counts only on layer 0: one on layer 3 covering the point is passed
      // over and the layer 0 window beneath it is returned.
      if (*layer == 0) return TrackpadWindowIdentity{owner, windowNumber, false};
      continue;
    }
    // A fully transparent Spotlight window is skipped and the walk goes on to what lies below; a
    // missing alpha counts as visible.
    if (auto alpha = window.numberAt("kCGWindowAlpha"); alpha && !(*alpha > 0)) continue;
    return TrackpadWindowIdentity{owner, windowNumber, true};
  }
  return std::nullopt;
}

std::optional<TrackpadWindowIdentity> TrackpadWindowIdentityPolicy::identity(const AXFacilities& desktop,
                                                                             platform::Point quartzPoint) {
  auto window = desktop.windows.windowAtPoint(quartzPoint);
  if (!window) return std::nullopt;
  return TrackpadWindowIdentity{window->ownerPid, window->number,
                                SystemSearchOwnership::isSystemSpotlight(desktop.workspace, window->ownerPid)};
}

}  // namespace rz
