/*
 * Decides whether Spotlight's search field owns the keyboard by making separate sources agree:
 * process facts, Accessibility attributes and the window server's list. ownsKeyboard goes through
 * them in turn and answers false at the first that fails, ending with isFieldWindow on the list
 * entries. Frames come in two coordinate systems: the point is tested against the field in AppKit
 * coordinates, while window bounds are compared in Quartz ones.
 */
#include "accessibility/SystemSearchOwnership.h"

#include <cmath>
#include <filesystem>

#include "accessibility/AccessibilityProbeProgress.h"
#include "platform/multitouch.h"
#include "platform/windows.h"

namespace rz {

namespace {

constexpr const char* kSpotlightBundle = "com.apple.Spotlight";
constexpr const char* kSpotlightPath = "/System/Library/CoreServices/Spotlight.app";
// On-screen windows only, without the desktop's own elements.
constexpr uint32_t kOnScreenWithoutDesktop = 17;

// The read runs inside the probe timing context under its own label. A failed read gives no
// element, which the caller then finds unequal to the field.
std::optional<AXElement> systemFocusedElement(platform::Accessibility& accessibility) {
  auto read = AccessibilityProbeTimingContext::accessibilityCall("ax.copy_AXFocusedUIElement",
                                                                 [&] { return accessibility.focusedElement(); });
  if (read.error != platform::ax::kSuccess) return std::nullopt;
  return read.element;
}

// CGRectMakeWithDictionaryRepresentation: all four members must be numbers.
std::optional<platform::Rect> rectangle(const platform::PropertyValue& bounds) {
  const auto x = bounds.numberAt("X"), y = bounds.numberAt("Y");
  const auto width = bounds.numberAt("Width"), height = bounds.numberAt("Height");
  if (!x || !y || !width || !height) return std::nullopt;
  return platform::Rect{{*x, *y}, {*width, *height}};
}

}  // namespace

// An unknown process, a missing bundle identifier and a missing bundle URL all give false.
bool SystemSearchOwnership::isSystemSpotlight(platform::Workspace& workspace, int32_t processIdentifier) {
  auto application = workspace.application(processIdentifier);
  if (!application) return false;
  // Asked on every hover probe: compared in place.
  const auto& bundle = application->bundleIdentifier();
  // The identifier is compared first, so an application with another one never costs the path work
  // below.
  if (!bundle || *bundle != kSpotlightBundle) return false;
  const auto& url = application->bundleURL();
  if (!url) return false;
  // Normalising works on the text alone and does not follow symbolic links. It keeps a trailing
  // slash, which the loop then strips: "/System/Library/CoreServices/Spotlight.app/" ends up equal
  // to the constant. The size test keeps a bare "/" from becoming empty.
  auto path = url->lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == kSpotlightPath;
}

// The process is settled first, so the three attributes are read only for elements of Spotlight.
// An attribute that cannot be read does not equal its expected string and makes the answer false.
bool SystemSearchOwnership::isSearchField(const AXFacilities& desktop, const AXElement& element) {
  auto& ax = desktop.accessibility;
  auto pid = AccessibilitySupport::processIdentifier(ax, element);
  if (!pid || !isSystemSpotlight(desktop.workspace, *pid)) return false;
  return AccessibilitySupport::copyAttribute<std::string>(ax, "AXRole", element) == "AXTextField" &&
         AccessibilitySupport::copyAttribute<std::string>(ax, "AXSubrole", element) == "AXSearchField" &&
         AccessibilitySupport::copyAttribute<std::string>(ax, "AXIdentifier", element) == "SpotlightSearchField";
}

bool SystemSearchOwnership::isFieldWindow(const platform::PropertyValue& entry, int32_t fieldProcessIdentifier,
                                          platform::Rect windowQuartzFrame,
                                          std::optional<ExpectedWindow> expectedWindow) {
  if (entry.kind != platform::PropertyValue::Kind::dictionary || entry.dictionary.empty()) return false;
  // The list's numbers are read as doubles; a 32-bit process identifier converts to double
  // exactly, so plain equality is enough.
  const auto owner = entry.numberAt("kCGWindowOwnerPID");
  if (!owner || *owner != static_cast<double>(fieldProcessIdentifier)) return false;
  // The panel keeps its window while hidden, fully transparent.
  if (const auto alpha = entry.numberAt("kCGWindowAlpha"); alpha && !(*alpha > 0)) return false;
  // Required even when no particular window is expected: an entry without a number is malformed.
  const auto number = entry.numberAt("kCGWindowNumber");
  if (!number) return false;
  // A reopened panel gets a new window: the one seen earlier is gone.
  if (expectedWindow && (expectedWindow->processIdentifier != fieldProcessIdentifier ||
                         static_cast<double>(expectedWindow->windowNumber) != *number)) {
    return false;
  }
  const auto* bounds = entry.find("kCGWindowBounds");
  const auto rect = bounds ? rectangle(*bounds) : std::nullopt;
  if (!rect) return false;
  // The limit is inclusive: with a tolerance of 2.0, a frame x of 100 accepts a listed 102 and
  // refuses 102.5. A difference that is not a number fails the comparison too.
  const auto near = [](double a, double b) { return std::fabs(a - b) <= kWindowFrameTolerance; };
  return near(rect->origin.x, windowQuartzFrame.origin.x) && near(rect->origin.y, windowQuartzFrame.origin.y) &&
         near(rect->size.width, windowQuartzFrame.size.width) &&
         near(rect->size.height, windowQuartzFrame.size.height);
}

// Wraps desktop.windows as a window list for the length of this call, so both overloads apply the
// same rules.
bool SystemSearchOwnership::ownsKeyboard(const AXFacilities& desktop, const AXElement& element,
                                         std::optional<platform::Point> quartzPoint,
                                         std::optional<ExpectedWindow> expectedWindow) {
  const platform::SimulatedWindowInfoList windowList(desktop.windows);
  return ownsKeyboard(desktop, windowList, element, quartzPoint, expectedWindow);
}

bool SystemSearchOwnership::ownsKeyboard(const AXFacilities& desktop, const platform::WindowInfoList& windowList,
                                         const AXElement& element, std::optional<platform::Point> quartzPoint,
                                         std::optional<ExpectedWindow> expectedWindow) {
  auto& ax = desktop.accessibility;
  if (!isSearchField(desktop, element)) return false;
  // isSearchField does not hand out the identifier it read, so it is read again here and may be
  // gone by now.
  const auto pid = AccessibilitySupport::processIdentifier(ax, element);
  if (!pid) return false;

  // The window frame arrives in AppKit coordinates and is turned into Quartz ones to match the
  // list's bounds; the field's frame goes the other way for the point test. Both are required,
  // even when no point is given.
  const auto quartzField = AccessibilitySupport::frame(ax, element);
  const auto field = quartzField ? AccessibilitySupport::appKitFrame(desktop.screens, *quartzField) : std::nullopt;
  const auto appKitWindow = AccessibilitySupport::owningWindowAppKitFrame(desktop, element);
  const auto window = appKitWindow ? AccessibilitySupport::quartzFrame(desktop.screens, *appKitWindow) : std::nullopt;
  if (!field || !window) return false;

  // A disabled field, or one whose state cannot be read, takes no typing.
  const auto facts = AccessibilitySupport::facts(ax, element);
  // Comparing with true makes an unreadable AXEnabled count as disabled. Either settable attribute
  // will do, the whole value or the selected text.
  const bool writable = AccessibilitySupport::copyAttribute<bool>(ax, "AXEnabled", element) == true &&
                        (facts.valueSettable || facts.selectedTextSettable);
  if (!writable) return false;

  // The panel can hold its application's focus while another application
  // holds the keyboard; only both together count.
  if (AccessibilitySupport::copyAttribute<AXElement>(ax, "AXFocusedUIElement", ax.applicationElement(*pid)) !=
      element) {
    return false;
  }
  if (systemFocusedElement(ax) != element) return false;

  if (quartzPoint) {
    // A point that cannot be converted is treated as outside the field.
    const auto point = AccessibilitySupport::appKitPoint(desktop.screens, *quartzPoint);
    if (!point || !field->contains(*point)) return false;
  }

  const auto list = windowList.copyWindowInfo(kOnScreenWithoutDesktop, 0);
  if (!list || list->kind != platform::PropertyValue::Kind::array) return false;
  // One matching entry is enough wherever it stands in the list, so this does not test whether
  // another window covers the panel.
  for (const auto& entry : list->array) {
    if (isFieldWindow(entry, *pid, *window, expectedWindow)) return true;
  }
  return false;
}

}  // namespace rz
