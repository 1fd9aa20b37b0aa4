#pragma once
// The Accessibility target model as the shell sees it: which element of
// another application is an editable destination, its geometry, focus and
// the process's Accessibility permission.
//
// Until the target model is built on the simulated desktop every editability
// question answers "no target" (none, false): the shell then has no
// destination and never inserts into a guessed one. Geometry conversion and
// the permission probe are real.
//
// Thread safety: `permissionProbe` may be called from any thread (it may
// block). Everything else belongs to the main thread.

#include <cstdint>
#include <optional>
#include <string>

#include "accessibility/DestinationSendPresentation.h"
#include "platform/accessibility.h"
#include "platform/views.h"
#include "transcript/TranscriptDestination.h"

namespace rz {

using AXElement = platform::ax::Element;

const char* rawText(TranscriptDestination destination);

struct AutocompleteKeyboardFocusEvidence {
  bool targetIsComboBox = false;
  bool targetIsFrontmost = false;
  bool sameProcess = false;
  bool expanded = false;
  bool hasPopup = false;
  bool hasLinkedPopup = false;
  bool focusedIsWebArea = false;
  bool sameWindow = false;
  bool activeContainsFocus = false;
  bool ownsContainsFocus = false;
  bool linkedContainsFocus = false;
  bool shownMenuContainsFocus = false;
};

class AccessibilitySupport {
 public:
  AccessibilitySupport() = delete;

  struct ElementFacts {
    std::optional<std::string> role;
  };

  struct EditableTarget {
    AXElement element;
    ElementFacts facts;
    std::optional<platform::Rect> interactionFrame;  // AppKit coordinates
    bool allowsNonIBeamCursor = false;
  };

  enum class PermissionReadiness { notTrusted, waitingForSystem, operational };

  struct PermissionProbe {
    bool trusted = false;
    std::optional<int32_t> error;  // the element read's Accessibility error code
    PermissionReadiness readiness = PermissionReadiness::notTrusted;
    bool operator==(const PermissionProbe&) const = default;
    // "trusted=<bool> error=<code|none> readiness=<raw>"
    std::string diagnosticDescription() const;
  };

  struct TextValueSnapshot {
    std::string value;
    std::optional<std::pair<int64_t, int64_t>> selectedRange;  // UTF-16
  };

  struct DestinationFieldPresentation {
    TranscriptDestination mode = TranscriptDestination::prose;
    DestinationSendPresentation sendPresentation = DestinationSendPresentation::hidden;
  };

  static std::optional<EditableTarget> editableTarget(const AXElement& startingAt,
                                                      std::optional<platform::Point> quartzPoint,
                                                      bool allowFocusedEditorBridge,
                                                      bool allowUnwritableFocusedSurface,
                                                      int maximumAncestorDepth);
  static std::optional<EditableTarget> focusedEditableTarget();

  // Quartz rectangle of the element; none when position or size cannot be read.
  static std::optional<platform::Rect> frame(platform::Accessibility& accessibility, const AXElement& element);
  // Flip against the primary screen; none without a screen.
  static std::optional<platform::Rect> appKitFrame(const platform::Screens& screens, platform::Rect quartzFrame);
  static std::optional<platform::Point> appKitPoint(const platform::Screens& screens, platform::Point quartzPoint);
  static std::optional<uint32_t> owningWindowIdentity(platform::Accessibility& accessibility,
                                                      const AXElement& element);
  static std::optional<std::string> opaqueIBeamExplicitVeto(platform::Point quartzPoint,
                                                            int32_t frontmostProcessIdentifier);
  static bool isActiveFocusTarget(const AXElement& element);
  static AutocompleteKeyboardFocusEvidence autocompleteKeyboardFocusEvidence(const AXElement& element);
  static bool ownsInputContext(const AXElement& element);
  // Classifies the destination and logs "[TranscriptDestination] mode=...
  // submission=... elapsedMs=...".
  static DestinationFieldPresentation destinationFieldPresentation(const AXElement& element);

  // Asks whether the process is trusted (prompting when `prompt`), then
  // reads the element under the pointer (or the focused element when the
  // pointer cannot be read): -25211 means the system has not taken the grant
  // in yet. May block; call off the main thread.
  static PermissionProbe permissionProbe(platform::Accessibility& accessibility, bool prompt);
};

const char* rawText(AccessibilitySupport::PermissionReadiness readiness);

}  // namespace rz
