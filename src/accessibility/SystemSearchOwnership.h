#pragma once
// Whether the system search panel's search field is the element that owns
// the keyboard. It lives below the insertion subsystem so that the target
// resolution (which comes first in the layer order) can ask it too.
//
// The checks only read (process facts, Accessibility attributes, the
// on-screen window list) and keep no state. A false answer is never an
// error: every failed or mistyped read counts as absent, and the caller
// falls back to its ordinary rules.
//
// Thread safety: any thread, the main thread and Accessibility probes alike
// (the reads may block on a slow application).

#include <cstdint>
#include <optional>

#include "accessibility/AccessibilitySupport.h"

namespace rz::platform {
class WindowInfoList;
struct PropertyValue;
}  // namespace rz::platform

namespace rz {

struct SystemSearchOwnership {
  // The window the caller expects the field in (process and window number),
  // captured from an earlier sight of the panel.
  struct ExpectedWindow {
    int32_t processIdentifier = 0;
    uint32_t windowNumber = 0;
  };

  // How far the window list's bounds may stray from the field's window
  // frame, on each of origin x, origin y, width and height, in points.
  static constexpr double kWindowFrameTolerance = 2.0;

  // The process is the system search application, run from its system
  // location (a copy elsewhere with the same identifier is not).
  static bool isSystemSpotlight(platform::Workspace& workspace, int32_t processIdentifier);
  // The element is the system search panel's search field.
  static bool isSearchField(const AXFacilities& desktop, const AXElement& element);
  // The element is the search field, it is enabled and writable, both the
  // system and its application name it as focused, and its window is on
  // screen and visible: in `expectedWindow` when one is given, and with the
  // Quartz point inside the field when one is given. The window list is
  // the window server's, read as the list of window dictionaries.
  static bool ownsKeyboard(const AXFacilities& desktop, const AXElement& element,
                           std::optional<platform::Point> quartzPoint,
                           std::optional<ExpectedWindow> expectedWindow);
  // As above, reading the window list from `windowList`.
  static bool ownsKeyboard(const AXFacilities& desktop, const platform::WindowInfoList& windowList,
                           const AXElement& element, std::optional<platform::Point> quartzPoint,
                           std::optional<ExpectedWindow> expectedWindow);
  // Whether one entry of the window list is the field's window: owned by the
  // field's process, not fully transparent (a missing alpha is accepted),
  // numbered (as `expectedWindow` says, when given), and with bounds within
  // the tolerance of the window's Quartz frame. A malformed entry is not.
  static bool isFieldWindow(const platform::PropertyValue& entry, int32_t fieldProcessIdentifier,
                            platform::Rect windowQuartzFrame, std::optional<ExpectedWindow> expectedWindow);
};

}  // namespace rz
