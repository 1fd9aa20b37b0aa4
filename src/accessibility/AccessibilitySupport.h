#pragma once
// The Accessibility target model as the shell sees it: which element of
// another application is an editable destination, its geometry, focus and
// the process's Accessibility permission.
//
// The element-access layer (attribute reads, settable tests, facts, process
// identifier, hit test, frames and coordinate conversion, ancestor chain,
// owning window, bundle identifier) and the editability rules are real: a
// read never fails to its caller, an error, a missing value or a value of
// the wrong type is an absent result. Inside a probe worker every
// Accessibility call is timed on the probe's recorder
// (AccessibilityProbeProgress.h). Focus evidence confirms a target only by
// its fixed rules; the text around the caret and the check of a paste count
// UTF-16 code units.
//
// Thread safety: the element-access and editability functions, the focus
// evidence (the history capture's gate takes snapshots on its own queue) and
// `permissionProbe` may be called from any thread (they may block on a slow
// application, up to the messaging time-out). Everything else belongs to the
// main thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "accessibility/AccessibilityProbeProgress.h"

#include "accessibility/DestinationSendPresentation.h"
#include "accessibility/DictationFieldIdentity.h"
#include "platform/accessibility.h"
#include "platform/views.h"
#include "platform/windows.h"
#include "platform/workspace.h"
#include "transcript/TranscriptDestination.h"

namespace rz {

using AXElement = platform::ax::Element;


// The relation of a target to the system-wide focused element.
enum class FocusRelationship {
  exact,
  systemFocusedDescendantOfTarget,
  targetDescendantOfSystemFocused,
  unrelated,
  unavailable,
};
const char* rawText(FocusRelationship relationship);
std::optional<FocusRelationship> focusRelationshipFromRaw(const std::string& raw);

struct FocusAttemptEvidence {
  FocusRelationship relationship = FocusRelationship::unavailable;
};

// Focus is verified when the focused element is the target or lies below it.
struct VerifiedFocusPolicy {
  static bool accepts(const FocusAttemptEvidence& evidence);
};

// Keyboard focus of an autocomplete field that sits in its popup list: the
// flags are also the log keys, in this order.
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
  bool operator==(const AutocompleteKeyboardFocusEvidence&) const = default;
  std::string diagnosticDescription() const;
  bool confirmsLinkedAutocompleteFocus() const;
};

// The desktop facilities the target model reads, with the clock its read
// budgets and timings run on and the main thread's runner its log lines are
// written from once a read has handed its answer on. All outlive the value.
struct AXFacilities {
  platform::Accessibility& accessibility;
  platform::Workspace& workspace;
  platform::Screens& screens;
  platform::WindowServer& windows;
  const platform::Clock& clock;
  platform::TaskRunner& mainThread;
};

// A verdict on a destination: show with the evidence, or hide with the
// reason. Its text ("show: ..." / "hide: ...") is what is logged and compared.
struct DetectorDecision {
  bool show = false;
  std::string text;
  static DetectorDecision shown(std::string evidence) { return {true, std::move(evidence)}; }
  static DetectorDecision hidden(std::string reason) { return {false, std::move(reason)}; }
  std::string decisionText() const { return (show ? "show: " : "hide: ") + text; }
  bool operator==(const DetectorDecision&) const = default;
};

struct ElementFacts {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  bool selectedTextSettable = false;
  bool selectedTextRangeSettable = false;
  bool valueSettable = false;
  bool enabled = true;
  std::optional<bool> isEditable;
  bool operator==(const ElementFacts&) const = default;
};

// The ordered editability rules over one element's facts.
struct EditableClassifier {
  static DetectorDecision decision(const ElementFacts& facts);
};

struct KnownEditableWebAreaPolicy {
  // The identifiers a Mail compose window exposes on its To and Subject fields.
  static const std::set<std::string>& appleMailRequiredFieldIdentifiers();
};

// How the focused-editor bridge saw the visible owner of a focused receiver.
enum class FocusedEditorOwnerKind { none, webApplication, boundedDescendant };
const char* rawText(FocusedEditorOwnerKind kind);

struct TerminalInputSurfacePolicy {
  static const std::set<std::string>& supportedBundleIdentifiers();
  static bool accepts(const std::optional<std::string>& bundleIdentifier, const ElementFacts& facts);
};

struct TerminalHoverPolicy {
  static DetectorDecision decision(const std::optional<std::string>& bundleIdentifier,
                                   const std::optional<ElementFacts>& facts, bool accessibilityTrusted);
};

class AccessibilitySupport {
 public:
  AccessibilitySupport() = delete;

  using ElementFacts = rz::ElementFacts;

  struct EditableTarget {
    AXElement element;
    ElementFacts facts;
    std::string evidence;
    std::optional<platform::Rect> interactionFrame;  // AppKit coordinates
    bool allowsNonIBeamCursor = false;
    bool verifiedSystemSearch = false;
    // The element's own frame (Quartz) as the resolution read it, so a probe
    // does not ask the application twice; `frameRead` false: not read.
    std::optional<platform::Rect> quartzFrame;
    bool frameRead = false;
  };

  // ---- Element access. Ancestor walks of the resolution go this deep.
  static constexpr int kAncestorDepth = 24;

  // The attribute as `T` (std::string, bool, int64_t, AXElement,
  // std::vector<AXElement>, platform::Point, platform::Size); none on any
  // error or another type.
  template <typename T>
  static std::optional<T> copyAttribute(platform::Accessibility& accessibility, const std::string& attribute,
                                        const AXElement& element) {
    auto read = AccessibilityProbeTimingContext::accessibilityCall(
        {"ax.copy_", attribute}, [&] { return accessibility.copyAttributeValue(element, attribute); });
    if (read.error != platform::ax::kSuccess || !read.value) return std::nullopt;
    if (auto* value = std::get_if<T>(&*read.value)) return *value;
    return std::nullopt;
  }
  static bool isSettable(platform::Accessibility& accessibility, const std::string& attribute,
                         const AXElement& element);
  static ElementFacts facts(platform::Accessibility& accessibility, const AXElement& element);
  // The same with the subrole already read (a resolution reads every
  // ancestor's for its secure guard first).
  static ElementFacts facts(platform::Accessibility& accessibility, const AXElement& element,
                            std::optional<std::string> subrole);
  static std::optional<int32_t> processIdentifier(platform::Accessibility& accessibility, const AXElement& element);
  static std::optional<AXElement> elementAtQuartzPoint(platform::Accessibility& accessibility,
                                                       platform::Point quartzPoint);
  // The element itself first, then its ancestors nearest first: at most
  // `maximumDepth` of them, ending at a repeated element or an unreadable
  // parent.
  static std::vector<AXElement> ancestorChain(platform::Accessibility& accessibility, const AXElement& element,
                                              int maximumDepth);
  static std::optional<platform::Rect> owningWindowAppKitFrame(const AXFacilities& desktop,
                                                               const AXElement& element);
  static std::optional<std::string> bundleIdentifier(const AXFacilities& desktop, const AXElement& element);
  // Whether the identifier, title, description or role description contains
  // `word`, ignoring case.
  static bool hasStructuralAttribute(platform::Accessibility& accessibility, const std::string& word,
                                     const AXElement& element);
  // An element's identity as remembered and compared cheaply (CFHash).
  static uint64_t identity(const AXElement& element) { return element.identity; }

  // ---- Editability: the classifier, preceded for Mail's web areas by the
  // compose-body rule.
  static DetectorDecision editableDecision(const AXFacilities& desktop, const AXElement& element,
                                           const ElementFacts& facts);
  // The "AXIdentifier" texts of the element's window, breadth first, at most
  // `maximumVisited` elements.
  static std::set<std::string> owningWindowIdentifiers(platform::Accessibility& accessibility,
                                                       const AXElement& element, int maximumVisited);

  // A field's "AXValue" and "AXSelectedTextRange", read together.
  struct TextValueSnapshot {
    std::string value;
    platform::ax::TextRange selectedRange;  // UTF-16 location, length
    bool operator==(const TextValueSnapshot&) const = default;
  };

  // ---- Focus evidence. Every signal of focus for one target at one moment.
  struct FocusSnapshot {
    std::optional<int32_t> targetPID;
    std::optional<int32_t> frontmostPID;
    std::optional<int32_t> systemFocusedPID;
    std::optional<bool> attributeFocused;
    FocusRelationship systemRelationship = FocusRelationship::unavailable;
    bool applicationFocusedExact = false;
    bool collapsedWebApplicationKeyboardSink = false;
    bool systemSearchTarget = false;
    bool systemSearchOwnsKeyboard = false;
    bool operator==(const FocusSnapshot&) const = default;
    // The one rule that says keyboard focus is in the target.
    bool confirmsFocus() const;
    std::optional<int32_t> confirmedFocusedPID() const;
    std::string diagnosticDescription() const;
  };
  static FocusRelationship focusRelationship(platform::Accessibility& accessibility, const AXElement& target,
                                             const std::optional<AXElement>& systemFocused);
  static FocusSnapshot focusSnapshot(const AXFacilities& desktop, const AXElement& target);
  static bool isActiveFocusTarget(const AXFacilities& desktop, const AXElement& element);
  static std::optional<EditableTarget> focusedEditableTarget(const AXFacilities& desktop);
  static bool relationContainsFocus(platform::Accessibility& accessibility, const std::vector<AXElement>& elements,
                                    const AXElement& focused);
  static std::string relationDiagnostic(platform::Accessibility& accessibility, const std::vector<AXElement>& elements,
                                        const AXElement& focused);
  static AutocompleteKeyboardFocusEvidence autocompleteKeyboardFocusEvidence(const AXFacilities& desktop,
                                                                             const AXElement& target);
  static std::string autocompleteFocusDiagnosticDescription(const AXFacilities& desktop, const AXElement& target);
  static std::string systemFocusIdentityDiagnosticDescription(platform::Accessibility& accessibility);
  static DictationFieldIdentity dictationFieldIdentity(const AXFacilities& desktop, const AXElement& element);
  // Whether the element's application owns keyboard input now (for the
  // system search panel: whether its field owns the keyboard).
  static bool ownsInputContext(const AXFacilities& desktop, const AXElement& element);

  // ---- Text around the caret (UTF-16 positions) and insertion verification.
  enum class InsertionVerification { verified, noChange, hostTransformed, unavailable };
  struct InsertionDiagnosticSnapshot {
    uint64_t elementIdentity = 0;
    std::optional<int32_t> targetPID;
    std::optional<std::string> role;
    int32_t valueReadError = platform::ax::kSuccess;
    std::optional<int64_t> valueLength;
    int32_t selectionReadError = platform::ax::kSuccess;
    std::optional<platform::ax::TextRange> selectedRange;
    FocusSnapshot focus;
    std::string diagnosticDescription() const;
    // The word for an Accessibility error code ("unknown_<code>" for others).
    static std::string describe(int32_t error);
  };
  static std::optional<TextValueSnapshot> textValueSnapshot(platform::Accessibility& accessibility,
                                                            const AXElement& element);
  static std::optional<TranscriptInsertionBoundaryContext> insertionBoundaryContext(
      const TextValueSnapshot& snapshot);
  static TranscriptInsertionBoundaryContext insertionBoundaryContext(platform::Accessibility& accessibility,
                                                                     const AXElement& element,
                                                                     const std::optional<TextValueSnapshot>& snapshot);
  static InsertionVerification verifyInsertion(const std::optional<TextValueSnapshot>& before,
                                               const std::string& insertedText,
                                               const std::optional<std::string>& afterValue);
  static InsertionDiagnosticSnapshot insertionDiagnosticSnapshot(const AXFacilities& desktop,
                                                                 const AXElement& element);

  enum class PermissionReadiness { notTrusted, waitingForSystem, operational };

  struct PermissionProbe {
    bool trusted = false;
    std::optional<int32_t> error;  // the element read's Accessibility error code
    PermissionReadiness readiness = PermissionReadiness::notTrusted;
    bool operator==(const PermissionProbe&) const = default;
    // "trusted=<bool> readiness=<raw> probeError=<code|not_run>"
    std::string diagnosticDescription() const;
  };


  struct DestinationFieldPresentation {
    DestinationSendPresentation sendPresentation = DestinationSendPresentation::hidden;
    TranscriptDestination transcriptDestination = TranscriptDestination::prose;
    bool operator==(const DestinationFieldPresentation&) const = default;
  };

  // ---- Resolution: the editable field that owns the element under the
  // pointer (or the focused element), by the first route that yields one.
  static constexpr double kHitSlop = 2;
  static constexpr int kDescendantVisitBudget = 400;
  static std::optional<EditableTarget> editableTarget(const AXFacilities& desktop, const AXElement& startingAt,
                                                      std::optional<platform::Point> quartzPoint,
                                                      bool allowFocusedEditorBridge,
                                                      bool allowUnwritableFocusedSurface,
                                                      int maximumAncestorDepth);
  static std::optional<EditableTarget> focusedEditorBridgeTarget(const AXFacilities& desktop,
                                                                 const AXElement& hitElement,
                                                                 platform::Point quartzPoint,
                                                                 bool allowUnwritableFocusedSurface, int maximumDepth);
  static std::optional<EditableTarget> smallestEditableDescendant(const AXFacilities& desktop,
                                                                  platform::Point quartzPoint, const AXElement& root,
                                                                  int maximumVisited);
  // Why content under an I-beam is plainly not writable; none when nothing says so.
  static std::optional<std::string> explicitHoverVeto(platform::Accessibility& accessibility,
                                                      const AXElement& startingAt);
  static bool isCollapsedWebApplicationKeyboardSink(const AXFacilities& desktop, const AXElement& element);
  // The diagnostic texts the probe logs carry.
  static std::string debugAncestorChain(platform::Accessibility& accessibility, const AXElement& startingAt,
                                        int maximumDepth);
  static std::string debugEditableResolution(const AXFacilities& desktop, const AXElement& startingAt,
                                             platform::Point quartzPoint);
  static std::string debugHitTestFailure(const AXFacilities& desktop, platform::Point quartzPoint);

  // Quartz rectangle of the element; none when position or size cannot be read.
  static std::optional<platform::Rect> frame(platform::Accessibility& accessibility, const AXElement& element);
  // Flip against the height of the first screen; none without a screen.
  static std::optional<platform::Rect> appKitFrame(const platform::Screens& screens, platform::Rect quartzFrame);
  static std::optional<platform::Rect> quartzFrame(const platform::Screens& screens, platform::Rect appKitFrame);
  static std::optional<platform::Point> appKitPoint(const platform::Screens& screens, platform::Point quartzPoint);
  // The identity of the window that owns the element.
  static std::optional<uint64_t> owningWindowIdentity(platform::Accessibility& accessibility,
                                                      const AXElement& element);
  // Why the field under an I-beam that Accessibility could not hit-test must
  // not be treated as an opaque destination: an explicit hover veto on the
  // element the hit test now answers at the point, else the reason that
  // Accessibility did answer there (the ordinary route handles it), else a
  // veto on the focused element of `frontmostProcessIdentifier`'s
  // application. None when nothing refuses.
  static std::optional<std::string> opaqueIBeamExplicitVeto(platform::Accessibility& accessibility,
                                                            platform::Point quartzPoint,
                                                            std::optional<int32_t> frontmostProcessIdentifier);
  // The same at insertion, without the rule on an answering hit test: an
  // element now visible at the point blocks the paste only by a veto.
  static std::optional<std::string> opaqueIBeamLateExplicitVeto(platform::Accessibility& accessibility,
                                                                platform::Point quartzPoint,
                                                                std::optional<int32_t> frontmostProcessIdentifier);
  // Classifies the destination for its send action and the transcript's
  // shape, within the readers' budgets; logs "[TranscriptDestination]
  // mode=... submission=... elapsedMs=..." from a later main-loop turn.
  // `table` stands in for the built-in presentation table when given.
  static DestinationFieldPresentation destinationFieldPresentation(
      const AXFacilities& desktop, const AXElement& element,
      const DestinationSendPresentationResolver::Table& table = {});
  // The privacy-bounded send context of a field (closed words and labels
  // only), gathered within 40 ms.
  static std::map<std::string, std::string> sendDiagnosticContext(const AXFacilities& desktop,
                                                                  const AXElement& element);

  // Asks whether the process is trusted (prompting when `prompt`), then
  // reads the element under the pointer (or the focused element when the
  // pointer cannot be read): -25211 means the system has not taken the grant
  // in yet. May block; call off the main thread.
  static PermissionProbe permissionProbe(platform::Accessibility& accessibility, bool prompt);
};

const char* rawText(AccessibilitySupport::PermissionReadiness readiness);
std::optional<AccessibilitySupport::PermissionReadiness> permissionReadinessFromRaw(const std::string& raw);
const char* rawText(AccessibilitySupport::InsertionVerification verification);

}  // namespace rz
