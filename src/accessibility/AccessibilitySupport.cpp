#include "accessibility/AccessibilitySupport.h"

#include <chrono>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"

namespace rz {

const char* rawText(TranscriptDestination destination) {
  return destination == TranscriptDestination::search ? "search" : "prose";
}

const char* rawText(AccessibilitySupport::PermissionReadiness readiness) {
  switch (readiness) {
    case AccessibilitySupport::PermissionReadiness::notTrusted: return "not_trusted";
    case AccessibilitySupport::PermissionReadiness::waitingForSystem: return "waiting_for_system";
    case AccessibilitySupport::PermissionReadiness::operational: return "operational";
  }
  return "not_trusted";
}

std::string AccessibilitySupport::PermissionProbe::diagnosticDescription() const {
  return std::string("trusted=") + (trusted ? "true" : "false") +
         " error=" + (error ? std::to_string(*error) : std::string("none")) + " readiness=" + rawText(readiness);
}

// Editability of other applications' elements comes with the target model;
// until then no element is offered as a destination.
std::optional<AccessibilitySupport::EditableTarget> AccessibilitySupport::editableTarget(
    const AXElement&, std::optional<platform::Point>, bool, bool, int) {
  return std::nullopt;
}

std::optional<AccessibilitySupport::EditableTarget> AccessibilitySupport::focusedEditableTarget() {
  return std::nullopt;
}

std::optional<platform::Rect> AccessibilitySupport::frame(platform::Accessibility& accessibility,
                                                           const AXElement& element) {
  auto description = accessibility.describe(element);
  if (!description) return std::nullopt;
  return description->frame;
}

std::optional<platform::Rect> AccessibilitySupport::appKitFrame(const platform::Screens& screens,
                                                                 platform::Rect quartzFrame) {
  auto screen = screens.mainScreen();
  if (!screen) return std::nullopt;
  platform::Rect result = quartzFrame;
  result.origin.y = screen->frame.maxY() - quartzFrame.maxY();
  return result;
}

std::optional<platform::Point> AccessibilitySupport::appKitPoint(const platform::Screens& screens,
                                                                  platform::Point quartzPoint) {
  auto screen = screens.mainScreen();
  if (!screen) return std::nullopt;
  return platform::Point{quartzPoint.x, screen->frame.maxY() - quartzPoint.y};
}

std::optional<uint32_t> AccessibilitySupport::owningWindowIdentity(platform::Accessibility& accessibility,
                                                                    const AXElement& element) {
  auto description = accessibility.describe(element);
  if (!description) return std::nullopt;
  return description->windowNumber;
}

std::optional<std::string> AccessibilitySupport::opaqueIBeamExplicitVeto(platform::Point, int32_t) {
  return std::nullopt;
}

bool AccessibilitySupport::isActiveFocusTarget(const AXElement&) { return false; }

AutocompleteKeyboardFocusEvidence AccessibilitySupport::autocompleteKeyboardFocusEvidence(const AXElement&) {
  return {};
}

bool AccessibilitySupport::ownsInputContext(const AXElement&) { return false; }

AccessibilitySupport::DestinationFieldPresentation AccessibilitySupport::destinationFieldPresentation(
    const AXElement& element) {
  const auto started = platform::Runtime::clock().uptime();
  DestinationFieldPresentation presentation;
  presentation.sendPresentation = DestinationSendPresentationResolver::resolve(std::nullopt, std::nullopt);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Runtime::clock().uptime() - started).count();
  Diagnostics::shared().record(std::string("[TranscriptDestination] mode=") + rawText(presentation.mode) +
                               " submission=" + rawText(presentation.sendPresentation) +
                               " elapsedMs=" + std::to_string(elapsed));
  return presentation;
}

AccessibilitySupport::PermissionProbe AccessibilitySupport::permissionProbe(platform::Accessibility& accessibility,
                                                                                bool prompt) {
  PermissionProbe probe;
  probe.trusted = accessibility.isProcessTrustedWithOptions(prompt);
  if (!probe.trusted) return probe;
  auto pointer = accessibility.currentPointerQuartzLocation();
  auto read = pointer ? accessibility.elementAtPosition(*pointer) : accessibility.focusedElement();
  probe.error = read.error;
  probe.readiness = read.error == platform::ax::kAPIDisabled ? PermissionReadiness::waitingForSystem
                                                              : PermissionReadiness::operational;
  return probe;
}

}  // namespace rz
