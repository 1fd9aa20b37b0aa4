#pragma once
// Destinations that Accessibility cannot see: an ordinary window under the
// pointer that shows the text cursor, captured so that a paste can later be
// aimed at it. Until the window list of the simulated desktop carries other
// applications' windows, `capture` finds none.
//
// Thread safety: main thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/views.h"

namespace rz {

struct OpaqueIBeamWindowSnapshot {
  uint32_t windowID = 0;
  int32_t ownerPID = 0;
  platform::Rect bounds;  // Quartz
};

struct OpaqueIBeamTarget {
  int32_t processIdentifier = 0;
  std::string bundleIdentifier;
  platform::Point quartzPoint;
  OpaqueIBeamWindowSnapshot window;
  double capturedAtUptime = 0;  // seconds
};

struct OpaqueIBeamRuntime {
  static std::optional<OpaqueIBeamTarget> capture(platform::Point quartzPoint);
};

}  // namespace rz
