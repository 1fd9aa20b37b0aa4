#pragma once
// Turns a pointer position straight into a destination, for the moments that
// cannot wait for the detector's confirmed samples: a raw double tap over a
// field, a double tap meant for the field that already has focus, a mouse
// hold, and a text cursor over a window Accessibility cannot see. Each
// operation stands alone and answers a complete destination or none; an
// Accessibility failure is an absent result or field, never an error.
//
// Also the hover target the detection handling publishes for a mouse hold:
// valid only while the flow is idle and unobstructed and the same element is
// still the remembered destination in the same application and Space.
//
// Threads: main thread only. The reads are synchronous; inside a probe
// timing context the hit test and the process-id reads of the two editable
// operations are measured ("ax.hit_test", "ax.get_pid"), elsewhere they are
// plain calls with the same result.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/TargetTracking.h"
#include "gestures/GestureTypes.h"
#include "insertion/OpaqueIBeam.h"
#include "platform/clock.h"
#include "platform/plist.h"

namespace rz::platform {
class EventSystem;
}

namespace rz::platform {
class Pointer;
class WindowInfoList;
}  // namespace rz::platform

namespace rz {

class GestureFlowState;

class PointerDestinations {
 public:
  // The desktop facilities read; they must outlive the component and every
  // hover target it made.
  struct Desktop {
    AXFacilities facilities;
    const platform::WindowInfoList& windowInfo;
    platform::Pointer& pointer;
    platform::EventSystem& events;
    // Dates the opaque targets captured.
    platform::Scheduler& scheduler;
    // Where an opaque capture's checks run.
    platform::TaskRunner& mainThread;
  };
  // Captures a window Accessibility cannot see under a Quartz point.
  using OpaqueCapture = std::function<std::optional<OpaqueIBeamTarget>(platform::Point quartzPoint)>;
  // The generic hover resolver's switch, read on every double tap.
  using GenericHoverEnabled = std::function<bool()>;

  // Evidence the two editable operations write into the detection.
  static constexpr const char* kDoubleTapEvidence = "raw global double tap over verified editable target";
  static constexpr const char* kFocusedEvidence = "raw global double tap with verified focused editable target";
  // A double tap this far outside a field's frame still counts.
  static constexpr double kDoubleTapSlop = 2;
  // The pointer may have moved this far from the asked point (straight line).
  static constexpr double kPointerTolerance = 1;
  static constexpr int kMaximumAncestorDepth = 24;

  // Empty `capture` or `genericHoverEnabled`: the insertion subsystem's
  // capture and the main bundle's build policy.
  PointerDestinations(Desktop desktop, OpaqueCapture capture = {}, GenericHoverEnabled genericHoverEnabled = {});
  PointerDestinations(const PointerDestinations&) = delete;
  PointerDestinations& operator=(const PointerDestinations&) = delete;

  // The editable field under a double tap at the same position given in
  // AppKit and Quartz coordinates; none unless the AppKit point lies within
  // the field's frame grown by `kDoubleTapSlop`.
  std::optional<EditableDestination> productDoubleTapEditableDestination(platform::Point appKitPoint,
                                                                         platform::Point quartzPoint) const;
  // The focused editable field, wherever the point is.
  std::optional<EditableDestination> developmentFocusedEditableDestination(platform::Point quartzPoint) const;
  // The field a gesture at the point lands on, with how it was found:
  // "system_search" (the system search window is there), "pointer" (the
  // remembered destination `current` is the element under the point, its
  // frame grown by `kDoubleTapSlop`), "focused_owner" (the generic hover
  // resolver's double-tap field) or "focused" (the focused field, only
  // while the system cursor is a text cursor).
  std::optional<std::pair<EditableDestination, std::string>> gestureDestination(
      platform::Point appKitPoint, platform::Point quartzPoint,
      const std::optional<EditableDestination>& current) const;
  // A text cursor over a window Accessibility cannot see: captured only when
  // the process is trusted, nothing vetoes the point and the hit test failed
  // as an opaque window makes it fail. Rejections are logged; the system
  // search window is passed over silently.
  std::optional<OpaqueIBeamTarget> opaqueIBeamDestination(platform::Point quartzPoint) const;

  // The hover target for `element`, detected with the flow's current
  // application and Space sequences. Holds the flow weakly.
  MouseHoldTarget hoverTarget(std::weak_ptr<GestureFlowState> flow, const AXElement& element,
                              uint64_t activeApplicationSequence, uint64_t activeSpaceSequence) const;

 private:
  EditableDestination assemble(const AXElement& element, const AccessibilitySupport::EditableTarget& target,
                               platform::Point quartzPoint, const std::string& evidence,
                               std::optional<platform::Rect> detectionFrame,
                               std::optional<platform::Rect> destinationFrame) const;
  std::optional<platform::Rect> targetFrame(const AccessibilitySupport::EditableTarget& target) const;

  Desktop desktop_;
  OpaqueCapture capture_;
  GenericHoverEnabled genericHoverEnabled_;
};

}  // namespace rz
