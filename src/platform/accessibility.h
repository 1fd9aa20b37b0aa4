#pragma once
// The Accessibility facility of the simulated desktop: the process trust
// check (with its optional system prompt), the system-wide element, the
// element under a point or holding focus, each element's attributes,
// parameterised attributes, settable attributes and actions. Every call
// answers an Accessibility error code as the real API does, and answers from
// the one desktop model (desktop.h): an element belongs to an application
// and usually to a window; once the window closes (or the application quits)
// every call on the element answers kInvalidUIElement.
//
// Text ranges and lengths are UTF-16 code units, as on the target platform.
//
// Scripting: through `SimulatedDesktop` (tests) or a scenario file
// (scenario.h, whole-process runs).
//
// Journal entries (platform/side_effects.h):
//   "accessibilityPrompt": trusted ("true"/"false" after the prompt) — the
//   system prompt was shown; only an untrusted process asking with prompt
//   set shows it;
//   "accessibilityWrite": pid, element, attribute, result (the error code);
//   "accessibilityAction": pid, element, action, result.
//
// Notifications: the desktop sends "AXValueChanged" and
// "AXSelectedTextChanged" when a host inserts or clears text,
// "AXUIElementDestroyed", "AXCreated" and "AXFocusedUIElementChanged" when a
// host replaces its field, "AXFocusedUIElementChanged" on a focus change and
// "AXApplicationActivated"/"AXApplicationDeactivated" when the front
// application changes; tests post others through the desktop.
//
// Thread safety: every member may be called from any thread (element reads
// may block on the target platform and run off the main thread; the reads
// of a slow application take its scripted time on the calling thread).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/views.h"

namespace rz::platform::ax {

// Accessibility error codes (the target platform's numbering).
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kFailure = -25200;
inline constexpr int32_t kIllegalArgument = -25201;
inline constexpr int32_t kInvalidUIElement = -25202;
inline constexpr int32_t kCannotComplete = -25204;
inline constexpr int32_t kAttributeUnsupported = -25205;
inline constexpr int32_t kActionUnsupported = -25206;
inline constexpr int32_t kParameterizedAttributeUnsupported = -25213;
inline constexpr int32_t kNotImplemented = -25208;
inline constexpr int32_t kAPIDisabled = -25211;
inline constexpr int32_t kNoValue = -25212;
inline constexpr int32_t kNotificationUnsupported = -25207;

// A handle of one element of another application. Two handles of the same
// element compare equal (the identity stands in for CFEqual).
struct Element {
  uint64_t identity = 0;
  int32_t pid = 0;
  bool operator==(const Element&) const = default;
};

using TextRange = std::pair<int64_t, int64_t>;  // UTF-16 location, length

// An attribute's value, in the shapes the Accessibility API hands out.
using AttributeValue =
    std::variant<std::string, bool, int64_t, Point, Size, Rect, TextRange, Element, std::vector<Element>>;

// How an element's host application behaves, for the insertion and focus
// questions later work asks.
struct ElementBehaviour {
  enum class Recase { none, upper, lower };
  // A write of "AXFocused" answers kSuccess and changes nothing.
  bool ignoresFocusWrite = false;
  // This many writes of "AXFocused" answer kSuccess and change nothing
  // before the host honours one (as an application that was not yet
  // active does); each ignored write counts one down.
  int ignoresFirstFocusWrites = 0;
  // The host reads the pasteboard this long after a paste keystroke arrives
  // (on the desktop's scheduler); until then the field is unchanged.
  Duration pasteReadDelay{0};
  // The host re-cases the text it inserts.
  Recase recase = Recase::none;
  // The host normalises a written selection to a caret at its end.
  bool collapsesSelectionWrites = false;
  // A secure text field: its value and selected text cannot be read.
  bool secure = false;
  // The host never acts on a paste keystroke (it never reads the pasteboard).
  bool ignoresPaste = false;
  // Only the caret shows: "AXValue" answers kNoValue, the selection reads.
  bool exposesOnlyCaret = false;
  // What the host does with its field on Return (with or without Command):
  // keep the text, clear it, or put a new empty field in its place (the old
  // element is destroyed and the new one takes the focus).
  enum class OnReturn { keep, clear, replace };
  OnReturn onReturn = OnReturn::keep;
  // The host sends only on Command-Return, as chats set to keep Return for
  // new lines do: a Return without Command inserts a line break instead.
  bool sendsOnlyOnCommandReturn = false;
  // Every read of this element keeps its caller this long, charged to the
  // desktop's clock (a virtual clock moves on by it). A read whose messaging
  // time-out (the element's own, else the system-wide one) is shorter waits
  // out the time-out instead and fails with kCannotComplete.
  Duration readCost{0};
  // A multiple-attribute read answers this many entries instead of one per
  // name asked (the first ones, then kNoValue errors).
  std::optional<std::size_t> multipleAttributeAnswerCount;
  // The value count of "AXChildren" answers this instead of the number of
  // children (a list that changed between the count and the read).
  std::optional<int64_t> reportedChildCount;
  // The host draws its own single line of text, each character this many
  // points wide from the frame's left edge: a left click inside puts the
  // caret at the character boundary nearest the click.
  std::optional<double> clickCaretCharacterWidth;
  // A successful "AXPress" on this element, or a left click landing on it
  // or on an element inside it, sends what the composer holds, as a page's
  // send button does: the field of this identity is emptied at once
  // ("AXValueChanged").
  std::optional<uint64_t> sendClears;
  // The element's action names answer something that is no list of strings.
  bool malformedActionNames = false;
  bool operator==(const ElementBehaviour&) const = default;
};

// What the simulated desktop knows of an element. Frames are Quartz
// rectangles (top-left origin of the primary screen).
struct ElementDescription {
  int32_t pid = 0;
  std::string role;
  std::optional<std::string> subrole;
  std::optional<Rect> frame;
  std::optional<uint32_t> windowNumber;
  std::optional<uint64_t> parent;  // identity of the parent element
  // Further attributes by name ("AXTitle", "AXDescription", "AXEnabled", ...);
  // an entry here also overrides what the desktop would answer for the
  // attributes below (a wrong-typed "AXPosition", a redirected "AXWindow").
  std::map<std::string, AttributeValue> attributes;
  // "AXSelectedTextRange" as UTF-16 location and length, and whether it
  // may be written.
  std::optional<TextRange> selectedTextRange;
  bool selectedTextRangeSettable = false;
  // "AXValue" (UTF-8 here; ranges on it count UTF-16 code units).
  std::optional<std::string> value;
  // Other settable attributes ("AXValue", "AXFocused", "AXSelectedText").
  std::set<std::string> settable;
  std::vector<std::string> actions;
  // A read of the named attribute (or "*": every read and write of the
  // element) answers this error.
  std::map<std::string, int32_t> errors;
  ElementBehaviour behaviour;
  // A hit test landing on this element answers that element instead (as a
  // field whose text run, or whose web area, answers for it); an error
  // scripted for "AXElementAtPosition" above makes such a hit test fail.
  std::optional<uint64_t> hitTestRedirect;
};

// One call into another application, as the desktop's call log keeps it:
// the call ("copyAttribute", "isSettable", "setAttribute",
// "copyParameterizedAttribute", "performAction", "hitTest"), the process it
// went to, the attribute or action, and how long it blocked its thread (on
// the desktop's scheduler clock).
struct CallRecord {
  std::string call;
  int32_t pid = 0;
  std::string name;
  Duration blocked{0};
  bool operator==(const CallRecord&) const = default;
};

// An Accessibility observer (AXObserverRef) of one process, by its id.
struct Observer {
  uint64_t id = 0;
  int32_t pid = 0;
  bool operator==(const Observer&) const = default;
};
// What a notification hands back with the element and the name: the value
// given when the notification was added. The registration keeps it alive, so
// it is a handle to the observing object, never the object itself.
using ObserverContext = std::shared_ptr<void>;
using ObserverCallback =
    std::function<void(const Element& element, const std::string& notification, const ObserverContext& context)>;

struct ElementRead {
  std::optional<Element> element;
  int32_t error = kNoValue;
};

struct AttributeRead {
  std::optional<AttributeValue> value;
  int32_t error = kNoValue;
};

// A multiple-attribute read: on success one entry per name asked, each the
// value or the error that stands in its place; no list when the answer was
// not one.
struct MultipleAttributeRead {
  std::optional<std::vector<AttributeRead>> values;
  int32_t error = kNoValue;
};

// The name under which an element's "errors" make its multiple-attribute
// reads fail as a whole.
inline constexpr const char* kMultipleAttributeRead = "AXMultipleAttributeValues";

// AXUIElementCopyActionNames as the API hands it out: the names, or none on
// an error or when the answer was no list of strings.
struct ActionNamesRead {
  std::optional<std::vector<std::string>> names;
  int32_t error = kNoValue;
};

// Reading helpers for AttributeRead values.
std::optional<std::string> stringValue(const AttributeRead& read);
std::optional<TextRange> rangeValue(const AttributeRead& read);
std::optional<Element> elementValue(const AttributeRead& read);

}  // namespace rz::platform::ax

namespace rz::platform {

// The Accessibility API as the helper calls it. Implemented by the simulated
// desktop (desktop.h).
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // AXIsProcessTrustedWithOptions with "AXTrustedCheckOptionPrompt" = prompt.
  virtual bool isProcessTrustedWithOptions(bool prompt) = 0;
  bool isProcessTrusted() { return isProcessTrustedWithOptions(false); }

  // AXUIElementCopyElementAtPosition on the system-wide element: the topmost
  // element whose frame contains the Quartz point (front windows first, then
  // the element added last).
  virtual ax::ElementRead elementAtPosition(Point quartzPoint) = 0;
  // The system-wide focused element: the frontmost application's.
  virtual ax::ElementRead focusedElement() = 0;
  // The application element of `pid` (role "AXApplication").
  virtual ax::Element applicationElement(int32_t pid) const = 0;
  // The current pointer location in Quartz coordinates (CGEventCreate); none
  // when the simulated desktop says it cannot be read.
  virtual std::optional<Point> currentPointerQuartzLocation() = 0;

  // Everything the desktop knows of a live element; none for an invalid one.
  virtual std::optional<ax::ElementDescription> describe(const ax::Element& element) = 0;

  // AXUIElementCopyAttributeValue. Besides the description's own attributes:
  // "AXRole", "AXSubrole", "AXValue", "AXSelectedTextRange", "AXSelectedText",
  // "AXNumberOfCharacters", "AXPosition", "AXSize", "AXFrame", "AXWindow",
  // "AXParent", "AXChildren", "AXFocused", and on application elements
  // "AXFocusedUIElement", "AXFocusedWindow" (its front window) and "AXWindows".
  virtual ax::AttributeRead copyAttributeValue(const ax::Element& element, const std::string& attribute) = 0;
  // AXUIElementIsAttributeSettable.
  virtual std::pair<int32_t, bool> isAttributeSettable(const ax::Element& element,
                                                       const std::string& attribute) = 0;
  // AXUIElementSetAttributeValue: "AXValue", "AXSelectedTextRange",
  // "AXSelectedText" (replaces the selection) and "AXFocused" (true); on an
  // application element "AXFrontmost" (true), an activation request (late or
  // refused as the application's activations are).
  virtual int32_t setAttributeValue(const ax::Element& element, const std::string& attribute,
                                    const ax::AttributeValue& value) = 0;
  // AXUIElementCopyParameterizedAttributeValue: "AXStringForRange" (a range
  // running past the end reads up to the end; one starting past it fails).
  virtual ax::AttributeRead copyParameterizedAttributeValue(const ax::Element& element,
                                                            const std::string& attribute,
                                                            const ax::AttributeValue& parameter) = 0;
  virtual int32_t performAction(const ax::Element& element, const std::string& action) = 0;
  // AXUIElementCopyActionNames.
  virtual std::pair<int32_t, std::vector<std::string>> copyActionNames(const ax::Element& element) = 0;
  // The same read, keeping an answer that was no list of strings apart (a
  // read that succeeded without names).
  virtual ax::ActionNamesRead copyActionNameList(const ax::Element& element) {
    auto [error, names] = copyActionNames(element);
    if (error != ax::kSuccess) return {std::nullopt, error};
    return {std::move(names), error};
  }
  // AXUIElementGetPid.
  virtual std::pair<int32_t, int32_t> processIdentifier(const ax::Element& element) = 0;
  // AXUIElementSetMessagingTimeout on the system-wide element: how long a
  // call waits for an application that does not answer (0 restores the
  // default of 6 s). Answers the scripted result; the time-out changes only
  // on kSuccess.
  virtual int32_t setMessagingTimeout(float seconds) = 0;

  // ---- Observers. AXObserverCreate for a process (kSuccess and the observer,
  // or an error); AXObserverAddNotification on an element or on the process's
  // application element (which hears every element of the process), with
  // kNotificationUnsupported for a notification the host does not send;
  // AXObserverRemoveNotification. Callbacks are posted to the main loop, and
  // only while the observer's run loop source is on it.
  virtual std::pair<int32_t, std::optional<ax::Observer>> createObserver(int32_t pid,
                                                                         ax::ObserverCallback callback) = 0;
  virtual int32_t addNotification(const ax::Observer& observer, const ax::Element& element,
                                  const std::string& notification, ax::ObserverContext context) = 0;
  virtual int32_t removeNotification(const ax::Observer& observer, const ax::Element& element,
                                     const std::string& notification) = 0;
  virtual void addObserverToRunLoop(const ax::Observer& observer) = 0;
  virtual void removeObserverFromRunLoop(const ax::Observer& observer) = 0;
  // AXUIElementCopyMultipleAttributeValues without options: one call into
  // the application for every name.
  virtual ax::MultipleAttributeRead copyMultipleAttributeValues(const ax::Element& element,
                                                                const std::vector<std::string>& attributes) = 0;
  // AXUIElementGetAttributeValueCount: the length of a list attribute.
  virtual std::pair<int32_t, int64_t> attributeValueCount(const ax::Element& element,
                                                          const std::string& attribute) = 0;
  // AXUIElementCopyAttributeValues: at most `maxValues` entries of a list
  // attribute from `index` on, as a list.
  virtual ax::AttributeRead copyAttributeValues(const ax::Element& element, const std::string& attribute,
                                                int64_t index, int64_t maxValues) = 0;
  // AXUIElementSetMessagingTimeout on one element: how long calls on it wait
  // for its application; 0 returns it to the system-wide time-out.
  virtual int32_t setElementMessagingTimeout(const ax::Element& element, float seconds) = 0;

  // The element's "AXSelectedTextRange" write; kSuccess or an error code.
  int32_t setSelectedTextRange(const ax::Element& element, ax::TextRange range) {
    return setAttributeValue(element, "AXSelectedTextRange", range);
  }
};

}  // namespace rz::platform
