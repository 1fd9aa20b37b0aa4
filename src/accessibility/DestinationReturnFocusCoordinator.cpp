#include "accessibility/DestinationReturnFocusCoordinator.h"

#include "platform/main_loop.h"

namespace rz {

void DestinationReturnFocusCoordinator::restore(const DestinationReturnFocusRequest&, RefreshTarget,
                                                std::function<void(DestinationReturnFocusResult)> completion) {
  DestinationReturnFocusResult result;
  result.focusStage = "unavailable";
  result.coordinateFallback = "none";
  platform::MainLoop::shared().post([completion = std::move(completion), result] {
    if (completion) completion(result);
  });
}

}  // namespace rz
