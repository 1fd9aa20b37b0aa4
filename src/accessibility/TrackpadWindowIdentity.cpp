#include "accessibility/TrackpadWindowIdentity.h"

#include "accessibility/SystemSearchOwnership.h"

namespace rz {

std::optional<TrackpadWindowIdentity> TrackpadWindowIdentityPolicy::identity(const AXFacilities& desktop,
                                                                             platform::Point quartzPoint) {
  auto window = desktop.windows.windowAtPoint(quartzPoint);
  if (!window) return std::nullopt;
  return TrackpadWindowIdentity{window->ownerPid, window->number,
                                SystemSearchOwnership::isSystemSpotlight(desktop.workspace, window->ownerPid)};
}

}  // namespace rz
