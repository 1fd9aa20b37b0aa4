#pragma once
// One detected destination under the pointer.

#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"

namespace rz {

struct Detection {
  std::optional<AXElement> element;
  platform::Point screenPoint;  // Quartz
  std::string evidence;
  std::optional<std::string> role;
  std::optional<std::string> appName;
  std::optional<platform::Rect> interactionAppKitFrame;
  bool allowsNonIBeamCursor = false;
  bool verifiedSystemSearch = false;
};

}  // namespace rz
