#pragma once
// Whether the system search panel's search field is the element that owns
// the keyboard. It lives below the insertion subsystem so that the target
// resolution (which comes first in the layer order) can ask it too.
//
// Thread safety: any thread (the reads may block on a slow application).

#include <cstdint>
#include <optional>

#include "accessibility/AccessibilitySupport.h"

namespace rz {

struct SystemSearchOwnership {
  // The window the caller expects the field in (process and window number).
  struct ExpectedWindow {
    int32_t processIdentifier = 0;
    uint32_t windowNumber = 0;
  };

  static bool isSystemSpotlight(platform::Workspace& workspace, int32_t processIdentifier);
  static bool isSearchField(const AXFacilities& desktop, const AXElement& element);
  static bool ownsKeyboard(const AXFacilities& desktop, const AXElement& element,
                           std::optional<platform::Point> quartzPoint,
                           std::optional<ExpectedWindow> expectedWindow);
};

}  // namespace rz
