// The resolution of the element under the pointer to the editable field that
// owns it: system search panel, secure guard, direct ancestors, terminal
// surface, focused-editor bridge, editable-ancestor attributes, smallest
// editable descendant of the window.

#include <array>
#include <cmath>
#include <deque>
#include <sstream>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/SystemSearchOwnership.h"
#include "foundation/Diagnostics.h"

namespace rz {

namespace {

using platform::Point;
using platform::Rect;

template <typename T>
std::optional<T> read(platform::Accessibility& ax, const char* attribute, const AXElement& element) {
  return AccessibilitySupport::copyAttribute<T>(ax, attribute, element);
}

std::string roleOf(platform::Accessibility& ax, const AXElement& element) {
  return read<std::string>(ax, "AXRole", element).value_or("");
}

// A subrole that cannot be read compares unequal, so it counts as not secure.
bool hasSecureSubrole(platform::Accessibility& ax, const AXElement& element) {
  return read<std::string>(ax, "AXSubrole", element) == "AXSecureTextField";
}

bool anySecure(platform::Accessibility& ax, const std::vector<AXElement>& chain) {
  for (const auto& member : chain) {
    if (hasSecureSubrole(ax, member)) return true;
  }
  return false;
}

// Grows on all four sides: a 100 by 20 frame at (10, 10) grown by 2 becomes 104 by 24 at (8, 8).
Rect grown(const Rect& frame, double by) {
  return {{frame.origin.x - by, frame.origin.y - by}, {frame.size.width + 2 * by, frame.size.height + 2 * by}};
}

// A frame asked of the application: `read` false when none was asked for.
struct FrameRead {
  std::optional<Rect> frame;
  bool read = false;
};

// Inside when no point is given, or the frame cannot be read, or the frame
// grown by the slop contains the point; the frame read goes to `read` when
// given.
bool insideFrame(platform::Accessibility& ax, const AXElement& element, std::optional<Point> point,
                 FrameRead* read = nullptr) {
  if (!point) return true;
  auto frame = AccessibilitySupport::frame(ax, element);
  const bool inside = !frame || grown(*frame, AccessibilitySupport::kHitSlop).contains(*point);
  // Written after the containment test, because the move empties the local frame.
  if (read) *read = {std::move(frame), true};
  return inside;
}

// Either nearly flat in one direction or small in both: 500 by 2 and 96 by 40 pass, 97 by 40 does
// not.
bool isCompactReceiver(const Rect& frame) {
  const double w = frame.size.width, h = frame.size.height;
  return w <= 2 || h <= 2 || (w <= 96 && h <= 40);
}

// Stricter than the compact test: each collapsed frame is also compact, but an 80 by 20 one is
// compact without being collapsed.
bool isCollapsedReceiver(const Rect& frame) { return frame.size.width <= 2 || frame.size.height <= 2; }

std::string boolText(bool value) { return value ? "true" : "false"; }

// Roles that mean the pointer is over a control or some other field rather than the body of the
// focused editor. Text fields are listed too, so the caller has to leave out the focused element
// itself.
const std::set<std::string>& nonEditorContainerRoles() {
  static const std::set<std::string> roles{"AXToolbar",     "AXMenuBar",  "AXTabGroup",    "AXOutline",
                                           "AXButton",      "AXPopUpButton", "AXCheckBox", "AXRadioButton",
                                           "AXComboBox",    "AXSlider",   "AXTextField",   "AXTextArea"};
  return roles;
}

// Leaves the target's Quartz frame and its read flag alone; the direct-ancestor step fills them in
// when it has already read the frame.
AccessibilitySupport::EditableTarget target(AXElement element, ElementFacts facts, std::string evidence,
                                            std::optional<Rect> interaction = std::nullopt,
                                            bool allowsNonIBeam = false, bool systemSearch = false) {
  return {element, std::move(facts), std::move(evidence), interaction, allowsNonIBeam, systemSearch};
}

}  // namespace

const char* rawText(FocusedEditorOwnerKind kind) {
  switch (kind) {
    case FocusedEditorOwnerKind::none: return "none";
    case FocusedEditorOwnerKind::webApplication: return "webApplication";
    case FocusedEditorOwnerKind::boundedDescendant: return "boundedDescendant";
  }
  return "none";
}

const std::set<std::string>& TerminalInputSurfacePolicy::supportedBundleIdentifiers() {
  static const std::set<std::string> identifiers{"com.mitchellh.ghostty", "com.apple.Terminal"};
  return identifiers;
}

// Needs no writable attribute: a listed terminal's enabled text area takes keys even when it does
// not report itself as editable.
bool TerminalInputSurfacePolicy::accepts(const std::optional<std::string>& bundleIdentifier,
                                         const ElementFacts& facts) {
  return bundleIdentifier && supportedBundleIdentifiers().contains(*bundleIdentifier) &&
         facts.role == "AXTextArea" && facts.enabled;
}

// Permission is checked first so that the hidden reason names the missing permission rather than
// an unsupported surface.
DetectorDecision TerminalHoverPolicy::decision(const std::optional<std::string>& bundleIdentifier,
                                               const std::optional<ElementFacts>& facts, bool accessibilityTrusted) {
  if (!accessibilityTrusted) {
    return DetectorDecision::hidden("Accessibility permission is required for terminal detection");
  }
  if (facts && TerminalInputSurfacePolicy::accepts(bundleIdentifier, *facts)) {
    return DetectorDecision::shown("Accessibility confirmed terminal keyboard surface (" +
                                   bundleIdentifier.value_or("unknown") + ")");
  }
  return DetectorDecision::hidden("not a supported terminal input surface");
}

// Tries its sources from the most direct to the broadest and returns the first that holds. The
// search panel and the secure guard can end the search with no target; the other steps pass on to
// the next when they find nothing. Without a point, the steps that depend on the pointer's place
// are skipped and frames are not tested for containment.
std::optional<AccessibilitySupport::EditableTarget> AccessibilitySupport::editableTarget(
    const AXFacilities& desktop, const AXElement& startingAt, std::optional<Point> quartzPoint,
    bool allowFocusedEditorBridge, bool allowUnwritableFocusedSurface, int maximumAncestorDepth) {
  auto& ax = desktop.accessibility;
  const auto chain = ancestorChain(ax, startingAt, maximumAncestorDepth);
  const auto pid = processIdentifier(ax, startingAt);

  // The system search panel: its verified search field or nothing.
  if (pid && SystemSearchOwnership::isSystemSpotlight(desktop.workspace, *pid)) {
    for (const auto& member : chain) {
      if (!SystemSearchOwnership::isSearchField(desktop, member)) continue;
      if (SystemSearchOwnership::ownsKeyboard(desktop, member, quartzPoint, std::nullopt)) {
        return target(member, facts(ax, member), "verified system search ownership", std::nullopt, true, true);
      }
      // The first search field in the chain decides. If it does not own the keyboard, no later
      // step may offer another target inside the panel.
      return std::nullopt;
    }
    return std::nullopt;
  }

  // The guard reads every member's subrole; the facts below reuse those of
  // an ordinary field's few nearest members rather than ask the application
  // again (kept in place: every hover probe passes here).
  std::array<std::optional<std::string>, 8> subroles;
  for (std::size_t index = 0; index < chain.size(); ++index) {
    auto subrole = read<std::string>(ax, "AXSubrole", chain[index]);
    // This pass has to finish before any member is accepted: the secure element may lie farther up
    // than an editable one, which the next loop would otherwise return first.
    if (subrole == "AXSecureTextField") return std::nullopt;
    // The subroles of the first eight members are kept; members beyond those have theirs read
    // again along with their facts.
    if (index < subroles.size()) subroles[index] = std::move(subrole);
  }

  for (std::size_t index = 0; index < chain.size(); ++index) {
    const auto& member = chain[index];
    auto memberFacts = index < subroles.size() ? facts(ax, member, std::move(subroles[index])) : facts(ax, member);
    auto verdict = editableDecision(desktop, member, memberFacts);
    // The frame read here is the target's, kept for its fingerprint.
    FrameRead memberFrame;
    // The verdict comes first so that a frame is requested just for editable members. A failing
    // member does not end the search, since a larger ancestor may still contain the point.
    if (!verdict.show || !insideFrame(ax, member, quartzPoint, &memberFrame)) continue;
    auto found = target(member, memberFacts, verdict.text);
    found.quartzFrame = std::move(memberFrame.frame);
    found.frameRead = memberFrame.read;
    return found;
  }

  // Catches terminal text areas that the general editable decision turned down. Being enabled is
  // enough here; neither a writable attribute nor the pointer's place is tested.
  if (auto bundle = bundleIdentifier(desktop, startingAt);
      bundle && TerminalInputSurfacePolicy::supportedBundleIdentifiers().contains(*bundle)) {
    for (const auto& member : chain) {
      if (roleOf(ax, member) != "AXTextArea") continue;
      auto memberFacts = facts(ax, member);
      if (!memberFacts.enabled) continue;
      std::optional<Rect> interaction;
      // An unreadable frame leaves the interaction area empty, but the surface is still returned.
      if (auto quartz = frame(ax, member)) interaction = appKitFrame(desktop.screens, *quartz);
      return target(member, memberFacts, "supported terminal keyboard surface (" + *bundle + ")", interaction, true);
    }
  }

  if (allowFocusedEditorBridge && quartzPoint) {
    if (auto bridged = focusedEditorBridgeTarget(desktop, startingAt, *quartzPoint, allowUnwritableFocusedSurface,
                                                 maximumAncestorDepth)) {
      return bridged;
    }
  }

  for (const char* attribute : {"AXEditableAncestor", "AXHighestEditableAncestor"}) {
    auto ancestor = read<AXElement>(ax, attribute, startingAt);
    if (!ancestor) continue;
    // The named ancestor may have parents outside the chain guarded above, so its own chain is
    // checked. A secure one rules out this attribute, and the other is still tried.
    if (anySecure(ax, ancestorChain(ax, *ancestor, maximumAncestorDepth))) continue;
    auto ancestorFacts = facts(ax, *ancestor);
    auto verdict = editableDecision(desktop, *ancestor, ancestorFacts);
    if (!verdict.show || !insideFrame(ax, *ancestor, quartzPoint)) continue;
    return target(*ancestor, ancestorFacts, std::string(attribute) + ": " + verdict.text);
  }

  if (!quartzPoint) return std::nullopt;
  for (const auto& member : chain) {
    if (roleOf(ax, member) == "AXWindow") {
      // The search below the nearest window is the last resort, so its answer is final even when
      // it is empty.
      return smallestEditableDescendant(desktop, *quartzPoint, member, kDescendantVisitBudget);
    }
  }
  return std::nullopt;
}

// Handles editors whose keyboard receiver is not the element under the pointer, such as a tiny
// hidden field behind a large drawn surface. It looks for an ancestor shared by both that contains
// the pointer, then accepts the focused element only if window, role, size and structure tie the
// two together. The facts are gathered first and judged afterwards, so that a rejection can log
// them together.
std::optional<AccessibilitySupport::EditableTarget> AccessibilitySupport::focusedEditorBridgeTarget(
    const AXFacilities& desktop, const AXElement& hitElement, Point quartzPoint, bool allowUnwritableFocusedSurface,
    int maximumDepth) {
  auto& ax = desktop.accessibility;
  const auto hitPid = processIdentifier(ax, hitElement);
  if (!hitPid) return std::nullopt;
  // Focus is asked of the application under the pointer, not of the whole desktop, so a field
  // focused in another application is not picked up here.
  const auto focused = read<AXElement>(ax, "AXFocusedUIElement", ax.applicationElement(*hitPid));
  if (!focused) return std::nullopt;

  const auto hitChain = ancestorChain(ax, hitElement, maximumDepth);
  const auto focusedChain = ancestorChain(ax, *focused, maximumDepth);
  const auto focusedFacts = facts(ax, *focused);
  const auto focusedFrame = frame(ax, *focused);
  const auto hitWindow = owningWindowIdentity(ax, hitElement);
  const auto focusedWindow = owningWindowIdentity(ax, *focused);
  std::optional<Rect> hitWindowFrame;
  for (const auto& member : hitChain) {
    if (roleOf(ax, member) == "AXWindow") {
      hitWindowFrame = frame(ax, member);
      break;
    }
  }

  auto inFocusedChain = [&](const AXElement& element) {
    return std::find(focusedChain.begin(), focusedChain.end(), element) != focusedChain.end();
  };
  std::optional<AXElement> owner;
  std::optional<Rect> ownerFrame;
  FocusedEditorOwnerKind kind = FocusedEditorOwnerKind::none;
  // Finds the nearest shared ancestor that qualifies. If the pointer's chain is A, G, window and
  // the focused one is T, G, window, then G is the owner, provided it is enabled and its frame
  // holds the point.
  for (const auto& member : hitChain) {
    if (member == *focused || !inFocusedChain(member)) continue;
    if (!read<bool>(ax, "AXEnabled", member).value_or(true)) continue;
    const auto role = roleOf(ax, member);
    // Everything in a window shares these two, so they would link any pointer position to any
    // focused field.
    if (role == "AXWindow" || role == "AXApplication") continue;
    auto memberFrame = frame(ax, member);
    // Unlike in `insideFrame`, an unreadable frame is no pass here: the owner has to be shown to
    // contain the pointer.
    if (!memberFrame) continue;
    if (!grown(*memberFrame, kHitSlop).contains(quartzPoint)) continue;
    owner = member;
    ownerFrame = memberFrame;
    kind = read<std::string>(ax, "AXSubrole", member) == "AXWebApplication" ? FocusedEditorOwnerKind::webApplication
                                                                             : FocusedEditorOwnerKind::boundedDescendant;
    break;
  }

  bool web = false;
  // Looks through the whole focused chain, so a web application above or below the chosen owner
  // still brings in the stricter web rules.
  for (const auto& member : focusedChain) {
    if (read<std::string>(ax, "AXSubrole", member) == "AXWebApplication") web = true;
  }
  bool nonEditorContainer = false;
  for (const auto& member : hitChain) {
    if (member != *focused && nonEditorContainerRoles().contains(roleOf(ax, member))) nonEditorContainer = true;
  }
  const auto verdict = editableDecision(desktop, *focused, focusedFacts);
  const auto focusedPid = processIdentifier(ax, *focused);
  const auto frontmost = desktop.workspace.frontmostApplication();
  // A missing process, frontmost application or window identity counts the same as a mismatch, so
  // the bridge needs all of them to be known.
  const bool notConfined = !focusedPid || *focusedPid != *hitPid || !frontmost ||
                           frontmost->processIdentifier() != *hitPid || !hitWindow || !focusedWindow ||
                           *hitWindow != *focusedWindow;
  const bool secureAncestor = anySecure(ax, focusedChain);
  const bool hitIsFocused = hitElement == *focused;
  const bool terminalStructure = hasStructuralAttribute(ax, "terminal", *focused);
  // Starts as true so that an owner or window without a usable frame is treated as too broad.
  bool broad = true;
  if (ownerFrame && hitWindowFrame && hitWindowFrame->size.width > 0 && hitWindowFrame->size.height > 0) {
    // Both measures must be reached: in a 1000 by 800 window an owner is broad from 920 by 640 up,
    // while 1000 by 600 is not.
    broad = ownerFrame->size.width >= 0.92 * hitWindowFrame->size.width &&
            ownerFrame->size.height >= 0.8 * hitWindowFrame->size.height;
  }

  auto reject = [&](const std::string& reason) -> std::optional<EditableTarget> {
    Diagnostics::recordRepeatedProbe("[FocusedEditorBridge] REJECT reason=" + reason +
                                     " focusedRole=" + focusedFacts.role.value_or("unknown") +
                                     " ownerKind=" + rawText(kind) + " web=" + boolText(web) +
                                     " nonEditorContainer=" + boolText(nonEditorContainer) +
                                     " terminalStructure=" + boolText(terminalStructure));
    return std::nullopt;
  };
  // The target is the focused receiver, but the interaction area is the owner's frame, since the
  // receiver itself may be too small to point at.
  auto accept = [&](const std::string& acceptance) -> std::optional<EditableTarget> {
    std::string ownerRole = "none";
    std::optional<Rect> interaction;
    if (owner) {
      ownerRole = read<std::string>(ax, "AXRole", *owner).value_or("unknown");
      if (ownerFrame) interaction = appKitFrame(desktop.screens, *ownerFrame);
    }
    return target(*focused, focusedFacts, "focused-owner bridge owner=" + ownerRole + ": " + acceptance, interaction,
                  true);
  };

  // The order matters from here on: the secure, confinement and read-only checks come before the
  // exception for unwritable surfaces, so that exception cannot get past them.
  if (secureAncestor) return reject("focused editor has a secure ancestor");
  if (notConfined) return reject("focused editor ownership is not confined to the frontmost window");
  if (!focusedFacts.enabled || focusedFacts.isEditable == false) {
    return reject("focused editor is disabled or explicitly read-only");
  }
  // Lets a field through that reports nothing writable, but just when the pointer is on the
  // focused element itself and that element is a compact text role.
  if (allowUnwritableFocusedSurface && hitIsFocused &&
      (focusedFacts.role == "AXTextField" || focusedFacts.role == "AXTextArea") && focusedFrame &&
      isCompactReceiver(*focusedFrame)) {
    return accept("exact focused compact keyboard surface");
  }
  if (!verdict.show) return reject("focused receiver is not writable text");
  // In web content the owner has to be the web application itself, with no toolbar, button or
  // other listed control in the pointer's chain.
  if (web && !(kind == FocusedEditorOwnerKind::webApplication && !nonEditorContainer)) {
    return reject(kind == FocusedEditorOwnerKind::webApplication ? "pointer is over browser or editor chrome"
                                                                 : "pointer is outside the focused web editor application");
  }
  // An ordinary shared ancestor is weak evidence, so it needs both the terminal marking on the
  // receiver and an owner clearly smaller than the window.
  if (kind == FocusedEditorOwnerKind::boundedDescendant && !(terminalStructure && !broad)) {
    return reject(terminalStructure ? "compact receiver owner is too broad"
                                    : "compact receiver lacks embedded-terminal structure");
  }
  if (kind == FocusedEditorOwnerKind::none) return reject("focused receiver does not have a bounded editor owner");
  if (kind == FocusedEditorOwnerKind::webApplication) {
    // Web receivers must be collapsed, not merely compact: an 80 by 20 field is rejected here,
    // though the same size would pass for an embedded terminal below.
    if (focusedFrame && isCollapsedReceiver(*focusedFrame)) {
      return accept("collapsed web editor receiver linked to its visible owner: " + verdict.text);
    }
    return reject("focused receiver does not have a bounded editor owner");
  }
  // Only a bounded descendant gets this far; the other two kinds have returned above.
  if (focusedFrame && isCompactReceiver(*focusedFrame)) {
    return accept("compact focused receiver linked to its visible owner: " + verdict.text);
  }
  return reject("focused receiver does not have a bounded editor owner");
}

// Walks breadth first from the root, following children whose frames may hold the point, and keeps
// the editable element with the smallest area. The visit limit bounds the calls made into the
// application, so in a very large window the result is the best among the elements visited, not
// necessarily the smallest of all.
std::optional<AccessibilitySupport::EditableTarget> AccessibilitySupport::smallestEditableDescendant(
    const AXFacilities& desktop, Point quartzPoint, const AXElement& root, int maximumVisited) {
  auto& ax = desktop.accessibility;
  // The flag beside each element tells whether an ancestor in this walk was secure.
  std::deque<std::pair<AXElement, bool>> queue{{root, false}};
  std::optional<EditableTarget> best;
  double bestArea = 0;
  int taken = 0;
  while (!queue.empty() && taken < maximumVisited) {
    // Copies the pair before it is popped; a reference into the queue would dangle after the next
    // line.
    auto [element, insideSecure] = queue.front();
    queue.pop_front();
    ++taken;
    auto elementFacts = facts(ax, element);
    const bool secure = insideSecure || elementFacts.subrole == "AXSecureTextField";
    if (!secure) {
      auto elementFrame = frame(ax, element);
      // No slop is added here, unlike in the ancestor steps: the frame itself has to contain the
      // point, and an element without a readable frame cannot be chosen.
      if (elementFrame && elementFrame->contains(quartzPoint)) {
        auto verdict = editableDecision(desktop, element, elementFacts);
        const double area = elementFrame->size.width * elementFrame->size.height;
        // A 200 by 20 field (4000) replaces a 400 by 300 one (120000). On equal areas the one
        // found first stays.
        if (verdict.show && (!best || area < bestArea)) {
          best = target(element, elementFacts, "frame-contained descendant: " + verdict.text);
          bestArea = area;
        }
      }
    }
    for (const auto& child : read<std::vector<AXElement>>(ax, "AXChildren", element).value_or(std::vector<AXElement>{})) {
      auto childFrame = frame(ax, child);
      // A frame that misses the point drops the child with everything below it. A child with no
      // readable frame is still queued, because its descendants may have usable frames.
      if (childFrame && !childFrame->contains(quartzPoint)) continue;
      queue.emplace_back(child, secure);
    }
  }
  return best;
}

// Names a reason not to offer a target here, or none. The secure check covers the whole chain
// first, so it takes precedence over a nearer disabled or read-only member.
std::optional<std::string> AccessibilitySupport::explicitHoverVeto(platform::Accessibility& ax,
                                                                   const AXElement& startingAt) {
  const auto chain = ancestorChain(ax, startingAt, kAncestorDepth);
  if (chain.empty()) return std::nullopt;
  if (anySecure(ax, chain)) return "secure text target";
  for (const auto& member : chain) {
    const auto role = roleOf(ax, member);
    const bool enabled = read<bool>(ax, "AXEnabled", member).value_or(true);
    if (!enabled && (role == "AXTextField" || role == "AXTextArea")) return "disabled text target";
    // Only an explicit false counts; an attribute that cannot be read is no veto.
    if (read<bool>(ax, "AXIsEditable", member) == false) return "Accessibility-explicit read-only target";
    // Applies to any member, so an element inside a web page gets this answer when nothing nearer
    // matched. Whether the element itself is editable is not asked.
    if (role == "AXStaticText" || role == "AXWebArea") return "read-only text surface";
  }
  return std::nullopt;
}

// True for the tiny field behind a web editor that receives its keys: inside an enabled web
// application, at most 2 units wide or high, editable, and with no secure member in its chain.
bool AccessibilitySupport::isCollapsedWebApplicationKeyboardSink(const AXFacilities& desktop,
                                                                 const AXElement& element) {
  auto& ax = desktop.accessibility;
  const auto chain = ancestorChain(ax, element, kAncestorDepth);
  if (anySecure(ax, chain)) return false;
  bool webApplication = false;
  for (const auto& member : chain) {
    // A disabled web application does not end the search; an enabled one farther up still counts.
    if (read<std::string>(ax, "AXSubrole", member) == "AXWebApplication" &&
        read<bool>(ax, "AXEnabled", member).value_or(true)) {
      webApplication = true;
      break;
    }
  }
  if (!webApplication) return false;
  auto own = frame(ax, element);
  if (!own || !isCollapsedReceiver(*own)) return false;
  return editableDecision(desktop, element, facts(ax, element)).show;
}

std::string AccessibilitySupport::debugAncestorChain(platform::Accessibility& ax, const AXElement& startingAt,
                                                     int maximumDepth) {
  std::string text;
  std::optional<AXElement> current = startingAt;
  // The depth counts steps to a parent, so 2 describes up to three elements, and zero or less
  // still describes the starting one. The bound also ends a parent chain that loops.
  for (int index = 0; current && index <= std::max(maximumDepth, 0); ++index) {
    const auto f = facts(ax, *current);
    if (!text.empty()) text += " -> ";
    text += f.role.value_or("unknown") + "{sub=" + f.subrole.value_or("none") + ",editable=" +
            (f.isEditable ? (*f.isEditable ? "Optional(true)" : "Optional(false)") : "nil") +
            ",selected=" + boolText(f.selectedTextSettable) + ",range=" + boolText(f.selectedTextRangeSettable) +
            ",value=" + boolText(f.valueSettable) + ",enabled=" + boolText(f.enabled) + "}";
    current = read<AXElement>(ax, "AXParent", *current);
  }
  return text;
}

namespace {

// Uses the focused element of the whole desktop, not that of the application under the pointer, so
// a mismatch between the two shows up in the text.
void appendFocused(const AXFacilities& desktop, std::optional<Point> point, std::string& text, bool withContains) {
  auto& ax = desktop.accessibility;
  auto focus = ax.focusedElement();
  std::optional<AXElement> focused = focus.error == platform::ax::kSuccess ? focus.element : std::nullopt;
  auto pid = focused ? AccessibilitySupport::processIdentifier(ax, *focused) : std::nullopt;
  text += " focusedPID=" + (pid ? std::to_string(*pid) : std::string("none"));
  text += " focusedRole=" + (focused ? read<std::string>(ax, "AXRole", *focused).value_or("unknown") : "none");
  if (!withContains) return;
  std::string contains = "unknown";
  if (focused && point) {
    // Stays "unknown" when there is no point, no focused element or no readable frame, so "false"
    // means that the point was really tested.
    if (auto f = AccessibilitySupport::frame(ax, *focused)) contains = boolText(f->contains(*point));
  }
  text += " focusedContainsPoint=" + contains;
}

}  // namespace

std::string AccessibilitySupport::debugEditableResolution(const AXFacilities& desktop, const AXElement& startingAt,
                                                          Point quartzPoint) {
  auto& ax = desktop.accessibility;
  const auto chain = ancestorChain(ax, startingAt, kAncestorDepth);
  std::optional<AXElement> window;
  std::string source = "none";
  for (const auto& member : chain) {
    if (roleOf(ax, member) == "AXWindow") {
      window = member;
      source = "parent";
      break;
    }
  }
  if (!window) {
    // Used when no window was met on the way up; the source text records which of the two ways
    // found it.
    window = read<AXElement>(ax, "AXWindow", startingAt);
    if (window) source = "attribute";
  }
  std::string contains = "unknown";
  std::string spatial = "none";
  if (window) {
    if (auto f = frame(ax, *window)) contains = boolText(f->contains(quartzPoint));
    // Runs the real descendant search with its full visit limit, so this text costs as much as the
    // last step of the resolution.
    if (auto found = smallestEditableDescendant(desktop, quartzPoint, *window, kDescendantVisitBudget)) {
      spatial = found->facts.role.value_or("unknown");
    }
  }
  std::string text = "ancestorDepth=" + std::to_string(chain.size()) + " windowSource=" + source +
                     " windowContainsPoint=" + contains + " spatialTargetRole=" + spatial;
  appendFocused(desktop, quartzPoint, text, true);
  return text;
}

std::string AccessibilitySupport::debugHitTestFailure(const AXFacilities& desktop, Point quartzPoint) {
  auto& ax = desktop.accessibility;
  // Narrowed to single precision and back, so the retry asks for the point as a float would hold
  // it; the text below prints the original coordinates.
  const Point asked{static_cast<double>(static_cast<float>(quartzPoint.x)),
                    static_cast<double>(static_cast<float>(quartzPoint.y))};
  auto retry = AccessibilityProbeTimingContext::accessibilityCall("ax.hit_test_retry",
                                                                  [&] { return ax.elementAtPosition(asked); });
  auto whole = [](double v) -> std::string {
    // Converting a non-finite or too large double to an integer is undefined in C++, hence the
    // guard just below the 64-bit limit. Other values are cut toward zero: 12.9 prints as 12.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return "0";
    return std::to_string(static_cast<int64_t>(v));
  };
  std::string text = "point=" + whole(quartzPoint.x) + "," + whole(quartzPoint.y) +
                     " retryError=" + std::to_string(retry.error) + " retryRole=";
  // Success without an element is reported as "none", while an element whose role cannot be read
  // gives "unknown".
  if (retry.error == platform::ax::kSuccess && retry.element) {
    text += read<std::string>(ax, "AXRole", *retry.element).value_or("unknown");
  } else {
    text += "none";
  }
  auto frontmost = desktop.workspace.frontmostApplication();
  text += " frontmostPID=" + (frontmost ? std::to_string(frontmost->processIdentifier()) : std::string("none"));
  text += " frontmostBundle=" + (frontmost ? frontmost->bundleIdentifier().value_or("none") : std::string("none"));
  appendFocused(desktop, std::nullopt, text, false);
  return text;
}

}  // namespace rz
