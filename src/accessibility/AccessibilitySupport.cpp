/*
 * Asks other applications about their interface elements and turns the answers into decisions:
 * whether an element is writable text, which window owns it, where it lies on screen, and whether
 * the system serves such requests at all. Single reads are gathered into `ElementFacts`, which
 * `editableDecision` judges, passing them to `EditableClassifier` except for one verified Apple
 * Mail case. A read that fails becomes none, false or a stated default instead of an error, so
 * callers handle missing answers as ordinary values. Nothing is cached between calls: each
 * question is a fresh request that may block.
 */
#include "accessibility/AccessibilitySupport.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace rz {

const char* rawText(AccessibilitySupport::PermissionReadiness readiness) {
  switch (readiness) {
    case AccessibilitySupport::PermissionReadiness::notTrusted: return "not_trusted";
    case AccessibilitySupport::PermissionReadiness::waitingForSystem: return "waiting_for_system";
    case AccessibilitySupport::PermissionReadiness::operational: return "operational";
  }
  return "not_trusted";
}

// Compares against `rawText` itself, so the two directions cannot drift apart; a new case must be
// added to this list as well. The match is exact, and unknown text gives none.
std::optional<AccessibilitySupport::PermissionReadiness> permissionReadinessFromRaw(const std::string& raw) {
  for (auto readiness : {AccessibilitySupport::PermissionReadiness::notTrusted,
                         AccessibilitySupport::PermissionReadiness::waitingForSystem,
                         AccessibilitySupport::PermissionReadiness::operational}) {
    if (raw == rawText(readiness)) return readiness;
  }
  return std::nullopt;
}

std::string AccessibilitySupport::PermissionProbe::diagnosticDescription() const {
  // `not_run` means no error code was stored, which differs from a request that ran and succeeded:
  // that one prints its numeric code.
  return std::string("trusted=") + (trusted ? "true" : "false") + " readiness=" + rawText(readiness) +
         " probeError=" + (error ? std::to_string(*error) : std::string("not_run"));
}

bool AccessibilitySupport::isSettable(platform::Accessibility& accessibility, const std::string& attribute,
                                      const AXElement& element) {
  auto [error, settable] = AccessibilityProbeTimingContext::accessibilityCall(
      {"ax.settable_", attribute}, [&] { return accessibility.isAttributeSettable(element, attribute); });
  // A failed query counts as not settable, so an element that does not answer leans towards hidden
  // in the classifier.
  return error == platform::ax::kSuccess && settable;
}

namespace {

// The facts after the role and the subrole.
ElementFacts completeFacts(platform::Accessibility& accessibility, const AXElement& element,
                           std::optional<std::string> role, std::optional<std::string> subrole) {
  ElementFacts facts;
  facts.role = std::move(role);
  facts.subrole = std::move(subrole);
  facts.selectedTextSettable = AccessibilitySupport::isSettable(accessibility, "AXSelectedText", element);
  facts.selectedTextRangeSettable = AccessibilitySupport::isSettable(accessibility, "AXSelectedTextRange", element);
  facts.valueSettable = AccessibilitySupport::isSettable(accessibility, "AXValue", element);
  // Many elements do not report this attribute, so a missing answer means enabled; defaulting to
  // false would hide them all.
  facts.enabled = AccessibilitySupport::copyAttribute<bool>(accessibility, "AXEnabled", element).value_or(true);
  // Kept optional on purpose: true and false each settle the classifier's answer in some cases,
  // while none leaves it to the role and the settable attributes.
  facts.isEditable = AccessibilitySupport::copyAttribute<bool>(accessibility, "AXIsEditable", element);
  return facts;
}

}  // namespace

// Costs seven separate requests to the other application: two here and five in `completeFacts`.
ElementFacts AccessibilitySupport::facts(platform::Accessibility& accessibility, const AXElement& element) {
  auto role = copyAttribute<std::string>(accessibility, "AXRole", element);
  auto subrole = copyAttribute<std::string>(accessibility, "AXSubrole", element);
  return completeFacts(accessibility, element, std::move(role), std::move(subrole));
}

// Spares one request for a caller that has already read the subrole. None is taken as the answer
// "no subrole" and is not read again.
ElementFacts AccessibilitySupport::facts(platform::Accessibility& accessibility, const AXElement& element,
                                         std::optional<std::string> subrole) {
  auto role = copyAttribute<std::string>(accessibility, "AXRole", element);
  return completeFacts(accessibility, element, std::move(role), std::move(subrole));
}

std::optional<int32_t> AccessibilitySupport::processIdentifier(platform::Accessibility& accessibility,
                                                               const AXElement& element) {
  auto [error, pid] = AccessibilityProbeTimingContext::accessibilityCall(
      "ax.get_pid", [&] { return accessibility.processIdentifier(element); });
  if (error != platform::ax::kSuccess) return std::nullopt;
  return pid;
}

std::optional<AXElement> AccessibilitySupport::elementAtQuartzPoint(platform::Accessibility& accessibility,
                                                                   platform::Point quartzPoint) {
  // The system call takes single-precision coordinates.
  const platform::Point asked{static_cast<double>(static_cast<float>(quartzPoint.x)),
                              static_cast<double>(static_cast<float>(quartzPoint.y))};
  auto read = AccessibilityProbeTimingContext::accessibilityCall(
      "ax.hit_test", [&] { return accessibility.elementAtPosition(asked); });
  // Every error code becomes none, so a caller cannot tell a failed request from a point with no
  // element.
  if (read.error != platform::ax::kSuccess) return std::nullopt;
  return read.element;
}

// Gives Quartz coordinates. Both parts must be read; a position without a size yields no
// rectangle, and the size is not requested once the position has failed.
std::optional<platform::Rect> AccessibilitySupport::frame(platform::Accessibility& accessibility,
                                                           const AXElement& element) {
  auto position = copyAttribute<platform::Point>(accessibility, "AXPosition", element);
  if (!position) return std::nullopt;
  auto size = copyAttribute<platform::Size>(accessibility, "AXSize", element);
  if (!size) return std::nullopt;
  return platform::Rect{*position, *size};
}

namespace {

std::optional<double> primaryScreenHeight(const platform::Screens& screens) {
  auto list = screens.screens();
  if (list.empty()) return std::nullopt;
  // The first screen is taken as the primary one, whose height is the axis for flipping between
  // the two coordinate systems.
  return list.front().frame.size.height;
}

}  // namespace

std::optional<platform::Rect> AccessibilitySupport::appKitFrame(const platform::Screens& screens,
                                                                 platform::Rect quartzFrame) {
  auto height = primaryScreenHeight(screens);
  if (!height) return std::nullopt;
  platform::Rect result = quartzFrame;
  // Quartz measures y down from the top and AppKit up from the bottom, so the lower edge in Quartz
  // becomes the AppKit origin. With a primary height of 900, a frame at y 100 and 50 high has
  // `maxY` 150 and lands at y 750. The x coordinate and the size stay as they are.
  result.origin.y = *height - quartzFrame.maxY();
  return result;
}

std::optional<platform::Rect> AccessibilitySupport::quartzFrame(const platform::Screens& screens,
                                                                 platform::Rect appKitFrame) {
  // The flip is its own inverse: the frame at y 750 and 50 high has `maxY` 800, and 900 - 800
  // gives back 100.
  return AccessibilitySupport::appKitFrame(screens, appKitFrame);
}

std::optional<platform::Point> AccessibilitySupport::appKitPoint(const platform::Screens& screens,
                                                                  platform::Point quartzPoint) {
  auto height = primaryScreenHeight(screens);
  if (!height) return std::nullopt;
  // A point has no height to allow for, so y 100 on a 900-point screen simply becomes 800.
  return platform::Point{quartzPoint.x, *height - quartzPoint.y};
}

// Lists the element itself first and then its parents outwards. The chain ends early where a
// parent cannot be read, so a short chain does not prove that the top was reached.
std::vector<AXElement> AccessibilitySupport::ancestorChain(platform::Accessibility& accessibility,
                                                           const AXElement& element, int maximumDepth) {
  std::vector<AXElement> chain;
  // Room for an ordinary field's few ancestors at once: every hover probe
  // walks this chain.
  chain.reserve(8);
  std::optional<AXElement> current = element;
  while (current) {
    // An application may report a parent that is already in the chain; without this check the walk
    // would go round until the depth limit and return duplicates.
    if (std::find(chain.begin(), chain.end(), *current) != chain.end()) break;
    chain.push_back(*current);
    // The depth counts ancestors, not the element: a limit of 2 allows three entries, and zero or
    // a negative limit leaves just the element. Testing before the next read avoids a request
    // whose answer would be dropped.
    if (static_cast<int64_t>(chain.size()) > static_cast<int64_t>(std::max(maximumDepth, 0))) break;
    current = copyAttribute<AXElement>(accessibility, "AXParent", *current);
  }
  return chain;
}

namespace {

bool isWindow(platform::Accessibility& accessibility, const AXElement& element) {
  // A role that cannot be read is none, which does not equal the text, so the element is passed
  // over as no window.
  return AccessibilitySupport::copyAttribute<std::string>(accessibility, "AXRole", element) == "AXWindow";
}

}  // namespace

// Tries the parent chain first and the element's own `AXWindow` attribute last, for elements whose
// chain does not lead to a usable window.
std::optional<platform::Rect> AccessibilitySupport::owningWindowAppKitFrame(const AXFacilities& desktop,
                                                                           const AXElement& element) {
  for (const auto& member : ancestorChain(desktop.accessibility, element, kAncestorDepth)) {
    if (!isWindow(desktop.accessibility, member)) continue;
    if (auto quartz = frame(desktop.accessibility, member)) {
      // A window without a readable frame does not end the search; the loop goes on to outer
      // members and then to the attribute below.
      if (auto converted = appKitFrame(desktop.screens, *quartz)) return converted;
    }
  }
  auto window = copyAttribute<AXElement>(desktop.accessibility, "AXWindow", element);
  if (!window) return std::nullopt;
  auto quartz = frame(desktop.accessibility, *window);
  if (!quartz) return std::nullopt;
  return appKitFrame(desktop.screens, *quartz);
}

std::optional<uint64_t> AccessibilitySupport::owningWindowIdentity(platform::Accessibility& accessibility,
                                                                    const AXElement& element) {
  for (const auto& member : ancestorChain(accessibility, element, kAncestorDepth)) {
    // The nearest window in the chain wins even if its frame is unreadable, so this may name a
    // different window from the one `owningWindowAppKitFrame` measured.
    if (isWindow(accessibility, member)) return identity(member);
  }
  auto window = copyAttribute<AXElement>(accessibility, "AXWindow", element);
  if (!window) return std::nullopt;
  return identity(*window);
}

std::optional<std::string> AccessibilitySupport::bundleIdentifier(const AXFacilities& desktop,
                                                                  const AXElement& element) {
  auto pid = processIdentifier(desktop.accessibility, element);
  // None covers both an unreadable process identifier and, below, a process the workspace does not
  // know.
  if (!pid) return std::nullopt;
  auto application = desktop.workspace.application(*pid);
  if (!application) return std::nullopt;
  return application->bundleIdentifier();
}

// Looks for the word anywhere in the texts, ignoring case, and stops at the first match to save
// requests. An empty word matches as soon as one of the attributes can be read.
bool AccessibilitySupport::hasStructuralAttribute(platform::Accessibility& accessibility, const std::string& word,
                                                  const AXElement& element) {
  const std::string wanted = platform::lowercased(word);
  for (const char* attribute : {"AXIdentifier", "AXTitle", "AXDescription", "AXRoleDescription"}) {
    auto text = copyAttribute<std::string>(accessibility, attribute, element);
    if (text && platform::lowercased(*text).find(wanted) != std::string::npos) return true;
  }
  return false;
}

// ---- Editability

DetectorDecision EditableClassifier::decision(const ElementFacts& facts) {
  // The order of the rules matters: the three vetoes for secure, disabled and read-only elements
  // come before any rule that can show, so a writable attribute cannot override them.
  const std::string role = facts.role.value_or("");
  const std::string subrole = facts.subrole.value_or("");
  const bool textRole = role == "AXTextField" || role == "AXTextArea";
  if (subrole == "AXSecureTextField") return DetectorDecision::hidden("secure text fields are intentionally excluded");
  if (!facts.enabled) return DetectorDecision::hidden("element is disabled");
  // A missing value is not equal to false, so only an explicit "not editable" hides the element
  // here.
  if (facts.isEditable == false) {
    return DetectorDecision::hidden("Accessibility explicitly marks the element read-only");
  }
  // Web areas are settled completely in this block. One that is marked editable but lacks either
  // settable selection attribute stays hidden, because the general editable rule comes later.
  if (role == "AXWebArea") {
    if (facts.selectedTextSettable && facts.selectedTextRangeSettable) {
      return DetectorDecision::shown("web area has writable text and selection range");
    }
    return DetectorDecision::hidden("web area lacks a writable text selection");
  }
  if (facts.isEditable == true) return DetectorDecision::shown("Accessibility explicitly marks the element editable");
  if (textRole && facts.selectedTextSettable) return DetectorDecision::shown("text role can replace selected text");
  if (textRole && facts.valueSettable) return DetectorDecision::shown("text role has a writable value");
  // A writable value alone is enough for a text field or text area but not for a combo box, which
  // must also let its selected text be replaced.
  if (role == "AXComboBox" && facts.selectedTextSettable) {
    return DetectorDecision::shown("combo box can replace selected text");
  }
  // Reached when the rules above did not match, for instance by a text field with this subrole
  // where only the selection range is settable.
  if (subrole == "AXSearchField" && facts.selectedTextRangeSettable) {
    return DetectorDecision::shown("semantic search field has a writable selection range");
  }
  return DetectorDecision::hidden("element is not writable text");
}

const std::set<std::string>& KnownEditableWebAreaPolicy::appleMailRequiredFieldIdentifiers() {
  static const std::set<std::string> identifiers{"Mail.toField", "Mail.subjectField"};
  return identifiers;
}

namespace {

bool holdsEveryMailIdentifier(const std::set<std::string>& found) {
  const auto& required = KnownEditableWebAreaPolicy::appleMailRequiredFieldIdentifiers();
  // `std::includes` needs both ranges sorted the same way, which the two sets guarantee; changing
  // either to an unordered container would break it.
  return std::includes(found.begin(), found.end(), required.begin(), required.end());
}

}  // namespace

// Searches the owning window breadth first, so identifiers near the window are found before deeply
// nested ones. Only the parent chain is used to find the window; without one there, the result is
// empty.
std::set<std::string> AccessibilitySupport::owningWindowIdentifiers(platform::Accessibility& accessibility,
                                                                    const AXElement& element, int maximumVisited) {
  std::optional<AXElement> window;
  for (const auto& member : ancestorChain(accessibility, element, kAncestorDepth)) {
    if (isWindow(accessibility, member)) {
      window = member;
      break;
    }
  }
  std::set<std::string> found;
  if (!window) return found;
  std::deque<AXElement> queue{*window};
  std::set<uint64_t> visited;
  while (!queue.empty()) {
    // Stops once both Mail identifiers are found, so the result may be only part of the window's
    // identifiers. The limit counts distinct elements read: 96 means at most 96 elements with two
    // requests each, and zero or less reads none.
    if (static_cast<int64_t>(visited.size()) >= maximumVisited || holdsEveryMailIdentifier(found)) break;
    const AXElement next = queue.front();
    queue.pop_front();
    // An element reached twice is skipped without counting towards the limit, which also keeps
    // cycles among children from repeating work.
    if (!visited.insert(identity(next)).second) continue;
    if (auto identifier = copyAttribute<std::string>(accessibility, "AXIdentifier", next)) found.insert(*identifier);
    if (auto children = copyAttribute<std::vector<AXElement>>(accessibility, "AXChildren", next)) {
      queue.insert(queue.end(), children->begin(), children->end());
    }
  }
  return found;
}

// Lets the body of a Mail compose window count as editable where the general web area rule would
// hide it. The checks run from cheap to costly: the role is already known, then come the bundle,
// the URL and last the walk through the window. Failing any of them falls back to the classifier.
DetectorDecision AccessibilitySupport::editableDecision(const AXFacilities& desktop, const AXElement& element,
                                                        const ElementFacts& facts) {
  if (facts.role != "AXWebArea") return EditableClassifier::decision(facts);
  if (bundleIdentifier(desktop, element) != std::optional<std::string>("com.apple.mail")) {
    return EditableClassifier::decision(facts);
  }
  // A URL value arrives as its text in this desktop, so both readings of the
  // attribute meet in one text read.
  auto url = copyAttribute<std::string>(desktop.accessibility, "AXURL", element);
  // The window walk on the right runs only when the URL matches, so other Mail web areas do not
  // pay for it.
  if (url != std::optional<std::string>("about:blank") ||
      !holdsEveryMailIdentifier(owningWindowIdentifiers(desktop.accessibility, element, 96))) {
    return EditableClassifier::decision(facts);
  }
  // These vetoes repeat the classifier's because the value rule below returns before the
  // classifier is asked.
  if (facts.subrole == "AXSecureTextField") {
    return DetectorDecision::hidden("secure text fields are intentionally excluded");
  }
  if (!facts.enabled) return DetectorDecision::hidden("element is disabled");
  if (facts.isEditable == false) {
    return DetectorDecision::hidden("Accessibility explicitly marks the element read-only");
  }
  // Here a settable value suffices, while the classifier asks a web area for both settable
  // selection attributes.
  if (facts.valueSettable) {
    return DetectorDecision::shown("verified Apple Mail compose body has a writable document value");
  }
  return EditableClassifier::decision(facts);
}

namespace {

// The element the hit test answers at the point (none when it fails, as it
// does over an opaque field) and its veto.
struct OpaqueIBeamHit {
  // Separates "an element was found and has no veto" from "nothing was found"; `veto` is none in
  // both cases.
  bool answered = false;
  std::optional<std::string> veto;
};

OpaqueIBeamHit opaqueIBeamHit(platform::Accessibility& accessibility, platform::Point quartzPoint) {
  OpaqueIBeamHit hit;
  if (auto element = AccessibilitySupport::elementAtQuartzPoint(accessibility, quartzPoint)) {
    hit.answered = true;
    hit.veto = AccessibilitySupport::explicitHoverVeto(accessibility, *element);
  }
  return hit;
}

std::optional<std::string> opaqueIBeamFocusVeto(platform::Accessibility& accessibility,
                                                std::optional<int32_t> processIdentifier) {
  // Every none in this function means that no veto was found, including when the process is
  // unknown or its focused element cannot be read.
  if (!processIdentifier) return std::nullopt;
  const auto application = accessibility.applicationElement(*processIdentifier);
  auto focused = AccessibilitySupport::copyAttribute<AXElement>(accessibility, "AXFocusedUIElement", application);
  if (!focused) return std::nullopt;
  return AccessibilitySupport::explicitHoverVeto(accessibility, *focused);
}

}  // namespace

std::optional<std::string> AccessibilitySupport::opaqueIBeamExplicitVeto(
    platform::Accessibility& accessibility, platform::Point quartzPoint,
    std::optional<int32_t> frontmostProcessIdentifier) {
  auto hit = opaqueIBeamHit(accessibility, quartzPoint);
  if (hit.veto) return hit.veto;
  // An element without a veto still gives a reason here. None is returned only when the hit test
  // found nothing and the focused element raised no veto either.
  if (hit.answered) return "Accessibility pointer retry succeeded";
  return opaqueIBeamFocusVeto(accessibility, frontmostProcessIdentifier);
}

std::optional<std::string> AccessibilitySupport::opaqueIBeamLateExplicitVeto(
    platform::Accessibility& accessibility, platform::Point quartzPoint,
    std::optional<int32_t> frontmostProcessIdentifier) {
  // Unlike `opaqueIBeamExplicitVeto`, an answered hit test is no reason in itself: without a veto
  // on that element, the focused element is still checked.
  auto hit = opaqueIBeamHit(accessibility, quartzPoint);
  if (hit.veto) return hit.veto;
  return opaqueIBeamFocusVeto(accessibility, frontmostProcessIdentifier);
}

AccessibilitySupport::PermissionProbe AccessibilitySupport::permissionProbe(platform::Accessibility& accessibility,
                                                                                bool prompt) {
  PermissionProbe probe;
  probe.trusted = accessibility.isProcessTrustedWithOptions(prompt);
  // Without trust no request is sent, and the probe keeps its initial readiness and error.
  if (!probe.trusted) return probe;
  // Only the answer's error code matters: whether the system serves requests.
  auto pointer = accessibility.currentPointerQuartzLocation();
  // Uses the focused element when the pointer's location is unavailable, so there is still a
  // request whose error code can be judged. These calls bypass `accessibilityCall` and leave no
  // stage on a recorder.
  auto read = pointer ? accessibility.elementAtPosition({static_cast<double>(static_cast<float>(pointer->x)),
                                                         static_cast<double>(static_cast<float>(pointer->y))})
                      : accessibility.focusedElement();
  probe.error = read.error;
  // Only the "API disabled" code means that trust is granted but not yet in effect. Any other
  // code, errors included, counts as operational.
  probe.readiness = read.error == platform::ax::kAPIDisabled ? PermissionReadiness::waitingForSystem
                                                              : PermissionReadiness::operational;
  return probe;
}

}  // namespace rz
