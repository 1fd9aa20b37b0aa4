#pragma once
// Returns keyboard focus to a captured destination: activates the source
// application and focuses the element. Until application activation and
// element focus exist on the simulated desktop it attempts nothing and says
// so in its result (activation not accepted, focus not confirmed, stage
// "unavailable"), so callers fall back to their own handling.
//
// Thread safety: main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"

namespace rz {

struct DestinationReturnFocusRequest {
  AXElement target;
  int32_t sourcePID = 0;
  std::optional<platform::Point> originalQuartzPoint;
  std::optional<platform::Rect> capturedFieldFrame;
  std::optional<uint32_t> capturedWindowIdentity;
};

struct DestinationReturnFocusResult {
  bool activationAccepted = false;
  bool sourceIsFrontmost = false;
  std::optional<AXElement> focusTarget;
  bool focusConfirmed = false;
  std::string focusStage;
  std::string coordinateFallback;
};

class DestinationReturnFocusCoordinator {
 public:
  using RefreshTarget = std::function<std::optional<AXElement>()>;
  // `completion` runs on the main thread, never inline.
  static void restore(const DestinationReturnFocusRequest& request, RefreshTarget refreshTarget,
                      std::function<void(DestinationReturnFocusResult)> completion);
};

}  // namespace rz
