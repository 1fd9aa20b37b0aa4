#include "accessibility/SystemSearchOwnership.h"

#include <cmath>
#include <filesystem>

namespace rz {

namespace {
constexpr const char* kSpotlightBundle = "com.apple.Spotlight";
constexpr const char* kSpotlightPath = "/System/Library/CoreServices/Spotlight.app";
}  // namespace

bool SystemSearchOwnership::isSystemSpotlight(platform::Workspace& workspace, int32_t processIdentifier) {
  auto application = workspace.application(processIdentifier);
  if (!application || application->bundleIdentifier() != std::optional<std::string>(kSpotlightBundle)) return false;
  const auto& url = application->bundleURL();
  if (!url) return false;
  auto path = url->lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == kSpotlightPath;
}

bool SystemSearchOwnership::isSearchField(const AXFacilities& desktop, const AXElement& element) {
  auto& ax = desktop.accessibility;
  auto pid = AccessibilitySupport::processIdentifier(ax, element);
  if (!pid || !isSystemSpotlight(desktop.workspace, *pid)) return false;
  return AccessibilitySupport::copyAttribute<std::string>(ax, "AXRole", element) == "AXTextField" &&
         AccessibilitySupport::copyAttribute<std::string>(ax, "AXSubrole", element) == "AXSearchField" &&
         AccessibilitySupport::copyAttribute<std::string>(ax, "AXIdentifier", element) == "SpotlightSearchField";
}

bool SystemSearchOwnership::ownsKeyboard(const AXFacilities& desktop, const AXElement& element,
                                         std::optional<platform::Point> quartzPoint,
                                         std::optional<ExpectedWindow> expectedWindow) {
  auto& ax = desktop.accessibility;
  if (!isSearchField(desktop, element)) return false;
  auto pid = AccessibilitySupport::processIdentifier(ax, element);
  auto frame = AccessibilitySupport::frame(ax, element);
  auto windowFrame = AccessibilitySupport::owningWindowAppKitFrame(desktop, element);
  if (!pid || !frame || !windowFrame) return false;
  if (AccessibilitySupport::copyAttribute<bool>(ax, "AXEnabled", element) != true) return false;
  auto systemFocus = ax.focusedElement();
  if (systemFocus.error != platform::ax::kSuccess || systemFocus.element != element) return false;
  auto applicationFocus =
      AccessibilitySupport::copyAttribute<AXElement>(ax, "AXFocusedUIElement", ax.applicationElement(*pid));
  if (applicationFocus != element) return false;
  auto windowQuartz = AccessibilitySupport::quartzFrame(desktop.screens, *windowFrame);
  if (!windowQuartz) return false;
  auto near = [](double a, double b) { return std::fabs(a - b) <= 2; };
  bool shown = false;
  for (const auto& window : desktop.windows.windowList(true)) {
    if (window.ownerPid != *pid || !(window.alpha > 0)) continue;
    if (expectedWindow &&
        (expectedWindow->processIdentifier != window.ownerPid || expectedWindow->windowNumber != window.number)) {
      continue;
    }
    if (near(window.frame.minX(), windowQuartz->minX()) && near(window.frame.minY(), windowQuartz->minY()) &&
        near(window.frame.size.width, windowQuartz->size.width) &&
        near(window.frame.size.height, windowQuartz->size.height)) {
      shown = true;
      break;
    }
  }
  if (!shown) return false;
  if (quartzPoint) {
    auto point = AccessibilitySupport::appKitPoint(desktop.screens, *quartzPoint);
    auto field = AccessibilitySupport::appKitFrame(desktop.screens, *frame);
    if (!point || !field || !field->contains(*point)) return false;
  }
  return true;
}

}  // namespace rz
