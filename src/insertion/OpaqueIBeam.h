#pragma once
// Destinations that Accessibility cannot see: a field another application
// draws itself, under the text cursor, whose hit test fails. What is kept of
// it is the place: the frontmost application and its front-most ordinary
// window under the pointer, captured when the field is prepared, so that a
// paste can later be aimed at the same spot once the same application,
// window, geometry, pointer and cursor are found there again
// (OpaqueIBeamRuntime.h).
//
// Thread safety: values; the coordinator keeps them on the main thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/views.h"

namespace rz {

struct OpaqueIBeamWindowSnapshot {
  uint32_t windowID = 0;
  int32_t ownerPID = 0;
  platform::Rect bounds;  // Quartz, as the window list reports it
  bool operator==(const OpaqueIBeamWindowSnapshot&) const = default;
};

struct OpaqueIBeamTarget {
  int32_t processIdentifier = 0;
  std::string bundleIdentifier;
  platform::Point quartzPoint;
  OpaqueIBeamWindowSnapshot window;
  // Seconds of system uptime; kept for the record, no check reads it.
  double capturedAtUptime = 0;
  bool operator==(const OpaqueIBeamTarget&) const = default;
};

// Whether a captured target is still there, or the first thing that moved.
// The order is the order of the checks.
enum class OpaqueIBeamTargetValidation {
  ready,
  frontmostProcessChanged,
  bundleChanged,
  windowUnavailable,
  windowChanged,
  windowGeometryChanged,
  pointerMoved,
  cursorChanged,
  accessibilityVeto,
};
// The log word: "ready", "frontmost_process_changed", "bundle_changed",
// "window_unavailable", "window_changed", "window_geometry_changed",
// "pointer_moved", "cursor_changed", "accessibility_veto".
const char* rawText(OpaqueIBeamTargetValidation validation);

}  // namespace rz
