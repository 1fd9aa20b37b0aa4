#pragma once
// Value types of the activation gestures.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/views.h"

namespace rz::platform {
class WindowInfoList;
class Workspace;
}  // namespace rz::platform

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
  // The front-most qualifying on-screen window under the Quartz point: a
  // normal-layer window of an ordinary application, or a visible system
  // search window of any layer. Malformed entries are passed over.
  static std::optional<TrackpadWindowIdentity> identity(platform::Point quartzPoint,
                                                        const platform::WindowInfoList& windows,
                                                        platform::Workspace& workspace);
};

}  // namespace rz
