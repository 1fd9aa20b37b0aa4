#pragma once
// The Accessibility facility of the simulated desktop: the process trust
// check (with its optional system prompt), the system-wide element and the
// elements under a point or holding focus, each read answering an
// Accessibility error code as the real API does.
//
// Scripting. Tests call the `ax::` setters below. A whole-process run sets
// the environment, read once on first use:
//   RIREREZUDU_SIM_AX_TRUSTED=1        the process is trusted (default: not)
//   RIREREZUDU_SIM_AX_ELEMENT_ERROR=N  every element read answers error N
//                                      (e.g. -25211: the API is disabled)
//   RIREREZUDU_SIM_AX_GRANT_ON_PROMPT=1  a prompt grants trust at once, as a
//                                      user clicking through would
//
// Journal entries (platform/side_effects.h):
//   "accessibilityPrompt": trusted ("true"/"false" after the prompt) — the
//   system prompt was shown; only an untrusted process asking with prompt
//   set shows it.
//
// Thread safety: every member may be called from any thread (the trust check
// and element reads may block on the target platform and run off the main
// thread).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/views.h"

namespace rz::platform::ax {

// Accessibility error codes (the target platform's numbering).
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kFailure = -25200;
inline constexpr int32_t kIllegalArgument = -25201;
inline constexpr int32_t kInvalidUIElement = -25202;
inline constexpr int32_t kCannotComplete = -25204;
inline constexpr int32_t kAttributeUnsupported = -25205;
inline constexpr int32_t kNotImplemented = -25208;
inline constexpr int32_t kAPIDisabled = -25211;
inline constexpr int32_t kNoValue = -25212;

// A handle of one element of another application. Two handles of the same
// element compare equal (the identity stands in for CFEqual).
struct Element {
  uint64_t identity = 0;
  int32_t pid = 0;
  bool operator==(const Element&) const = default;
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
  std::map<std::string, std::string> attributes;
  // "AXSelectedTextRange" as UTF-16 location and length, and whether it
  // may be written.
  std::optional<std::pair<int64_t, int64_t>> selectedTextRange;
  bool selectedTextRangeSettable = false;
};

struct ElementRead {
  std::optional<Element> element;
  int32_t error = kNoValue;
};

// AXIsProcessTrustedWithOptions with "AXTrustedCheckOptionPrompt" = prompt.
bool isProcessTrustedWithOptions(bool prompt);
bool isProcessTrusted();

// AXUIElementCopyElementAtPosition on the system-wide element: the topmost
// element whose frame contains the Quartz point.
ElementRead elementAtPosition(Point quartzPoint);
// The system-wide focused element.
ElementRead focusedElement();
// The current pointer location in Quartz coordinates (CGEventCreate); none
// when the simulated desktop says it cannot be read.
std::optional<Point> currentPointerQuartzLocation();

std::optional<ElementDescription> describe(const Element& element);
// The element's "AXSelectedTextRange" write; kSuccess or an error code.
int32_t setSelectedTextRange(const Element& element, std::pair<int64_t, int64_t> range);

// --- Scripting -----------------------------------------------------------
void setTrusted(bool trusted);
void setGrantOnPrompt(bool grant);
// Every element read answers `error` (kSuccess restores normal reads).
void setElementReadError(int32_t error);
void setPointerLocationReadable(bool readable);
// Adds an element on top of the existing ones and returns its handle.
Element addElement(ElementDescription description);
void removeAllElements();
void setFocusedElement(std::optional<Element> element);
// Back to the state the environment gives (used between tests).
void resetForTesting();

}  // namespace rz::platform::ax
