#pragma once
// Returns keyboard focus to the field a dictation started in, before a
// control action that needs it: brings the source application forward,
// waits for it to be frontmost, commits focus to the field, re-resolves the
// field once when that fails, and finally clicks the activation's pointer
// point when the window under it is provably still the captured one.
//
// Thread safety: main thread only (a coroutine on the main loop). Waits run
// on the continuous clock; a cancelled wait returns at once, and once
// cancellation is seen nothing further is activated, written or clicked.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "accessibility/FocusCommitment.h"
#include "accessibility/TrackpadWindowIdentity.h"

namespace rz {

struct DestinationReturnFocusRequest {
  AXElement target;
  int32_t sourcePID = 0;
  platform::Point originalQuartzPoint;
  std::optional<platform::Rect> capturedFieldFrame;  // AppKit coordinates
  std::optional<TrackpadWindowIdentity> capturedWindowIdentity;
};

struct DestinationReturnFocusResult {
  bool activationAccepted = false;
  bool sourceIsFrontmost = false;
  AXElement focusTarget;
  bool focusConfirmed = false;
  std::string focusStage;
  std::string coordinateFallback;  // "not_attempted", "blocked", "dispatched", "not_dispatched"
  bool operator==(const DestinationReturnFocusResult&) const = default;
};

class DestinationReturnFocusCoordinator {
 public:
  // Re-resolves the saved field for the same control; none when it cannot.
  using RefreshTarget = std::function<std::optional<AXElement>(const AXElement&)>;

  // The source is waited for this many times, this long each.
  static constexpr int kFrontmostChecks = 25;
  static constexpr platform::Duration kFrontmostWait = std::chrono::milliseconds(20);

  static platform::Task<DestinationReturnFocusResult> restore(const FocusFacilities& facilities,
                                                              DestinationReturnFocusRequest request,
                                                              RefreshTarget refreshTarget,
                                                              platform::CancellationToken cancellation = {});
};

}  // namespace rz
