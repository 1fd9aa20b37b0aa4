#pragma once
// Committing keyboard focus to a field of another application when a
// dictation starts, in escalating steps (the focus attribute, re-activation
// of the application, a synthetic click inside the field), placing the caret
// for the dictation, and the small focus operations the other focus paths
// share: the tagged click, input ownership, presenting a window, the focused
// editable target of the active application.
//
// Thread safety: main thread only. The commitment is a coroutine on the main
// loop; between its suspension points (one yield after activation, 10 ms
// sleeps after a click) every Accessibility call is synchronous and bounded
// by the messaging time-out.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "platform/cancellation.h"
#include "platform/task.h"
#include "platform/cursor.h"
#include "platform/events.h"
#include "platform/plist.h"

namespace rz {

// The desktop a commitment acts on: what the target model reads, the event
// stream its clicks go to, the pointer it warps, the scheduler its waits run
// on, and the Info.plist the generic hover resolver switch is read from
// (afresh on each use; none: empty).
struct FocusFacilities {
  AXFacilities desktop;
  platform::EventSystem& events;
  platform::Pointer& pointer;
  platform::Scheduler& scheduler;
  std::function<platform::PlistDictionary()> infoDictionary;
};

enum class ActivationFocusStage { direct, afterActivation, afterTargetClick, failed };
const char* rawText(ActivationFocusStage stage);

struct ActivationFocusReport {
  ActivationFocusStage stage = ActivationFocusStage::failed;
  AccessibilitySupport::FocusSnapshot initialFocus;
  bool directSetterAccepted = false;
  AccessibilitySupport::FocusSnapshot directFocus;
  std::optional<bool> activationAccepted;
  std::optional<bool> retrySetterAccepted;
  bool targetClickPermitted = false;
  std::optional<bool> targetClickDispatched;
  AccessibilitySupport::FocusSnapshot finalFocus;
};

enum class DictationActivationCaretAction { preserveExistingSelection, moveToEnd };
const char* caseName(DictationActivationCaretAction action);

struct ActivationCaretPlacementReport {
  DictationActivationCaretAction action = DictationActivationCaretAction::moveToEnd;
  std::optional<int64_t> characterCount;
  std::optional<int32_t> setterError;
  std::optional<platform::ax::TextRange> selectionAfter;
  bool verified() const;
  // "action=... characterCount=... setterError=... selectionAfter=... verified=..."
  std::string diagnosticDescription() const;
};

struct FocusCommitment {
  // The user-data tag of every synthetic event: "CURSOR" in capitals.
  static constexpr int64_t kSyntheticEventTag = 0x435552534F52;
  // The margin around the field within which a fallback click is eligible.
  static constexpr double kClickMargin = 2;

  // Puts keyboard focus into `element`, escalating from the focus attribute
  // to re-activation and then to a click at `fallbackClickAtQuartzPoint`.
  // Cancellation is seen before the first write, after the activation yield
  // and before the search panel's ownership test; a cancelled sleep in the
  // click stage returns at once and the wait goes on.
  static platform::Task<ActivationFocusReport> focusEditorAfterActivation(
      const FocusFacilities& facilities, AXElement element, std::optional<platform::Point> fallbackClickAtQuartzPoint,
      bool allowsApplicationActivation, platform::CancellationToken cancellation = {});

  // A left click (down, then up) tagged as synthetic, from a HID-state
  // source; false when no event source could be made.
  static bool postPhysicalLeftClick(platform::EventSystem& events, const platform::Screens& screens,
                                    platform::Point quartzPoint);

  static ActivationCaretPlacementReport placeCaretForDictationActivation(const AXFacilities& desktop,
                                                                         const AXElement& element,
                                                                         bool targetWasAlreadyFocused);

  // Brings the element's application and window forward (results ignored).
  static void presentOwningWindow(const AXFacilities& desktop, const AXElement& element, int maximumDepth);

  static std::optional<AccessibilitySupport::EditableTarget> activeApplicationFocusedEditableTarget(
      const AXFacilities& desktop, int32_t processIdentifier);
};

}  // namespace rz
