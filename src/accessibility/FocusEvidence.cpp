// Focus evidence: the relation of a target to the system-wide focus, the
// snapshot of every focus signal with its confirmation rule, the separate
// evidence of autocomplete fields whose keyboard focus sits in a linked
// popup, and the identity record of a dictation field.

#include <algorithm>
#include <cstdio>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/SystemSearchOwnership.h"

namespace rz {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string pidText(const std::optional<int32_t>& pid) { return pid ? std::to_string(*pid) : "none"; }

std::optional<AXElement> systemFocusedElement(platform::Accessibility& accessibility) {
  auto read = AccessibilityProbeTimingContext::accessibilityCall("ax.copy_AXFocusedUIElement",
                                                                 [&] { return accessibility.focusedElement(); });
  if (read.error != platform::ax::kSuccess) return std::nullopt;
  return read.element;
}

bool chainContains(platform::Accessibility& accessibility, const AXElement& start, const AXElement& wanted) {
  const auto chain = AccessibilitySupport::ancestorChain(accessibility, start, AccessibilitySupport::kAncestorDepth);
  return std::find(chain.begin(), chain.end(), wanted) != chain.end();
}

std::optional<int32_t> frontmostProcess(platform::Workspace& workspace) {
  auto frontmost = workspace.frontmostApplication();
  if (!frontmost) return std::nullopt;
  return frontmost->processIdentifier();
}

std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

}  // namespace

const char* rawText(FocusRelationship relationship) {
  switch (relationship) {
    case FocusRelationship::exact: return "exact";
    case FocusRelationship::systemFocusedDescendantOfTarget: return "system_descendant_of_target";
    case FocusRelationship::targetDescendantOfSystemFocused: return "target_descendant_of_system";
    case FocusRelationship::unrelated: return "unrelated";
    case FocusRelationship::unavailable: return "unavailable";
  }
  return "unavailable";
}

std::optional<FocusRelationship> focusRelationshipFromRaw(const std::string& raw) {
  for (auto candidate : {FocusRelationship::exact, FocusRelationship::systemFocusedDescendantOfTarget,
                         FocusRelationship::targetDescendantOfSystemFocused, FocusRelationship::unrelated,
                         FocusRelationship::unavailable}) {
    if (raw == rawText(candidate)) return candidate;
  }
  return std::nullopt;
}

bool VerifiedFocusPolicy::accepts(const FocusAttemptEvidence& evidence) {
  return evidence.relationship == FocusRelationship::exact ||
         evidence.relationship == FocusRelationship::systemFocusedDescendantOfTarget;
}

FocusRelationship AccessibilitySupport::focusRelationship(platform::Accessibility& accessibility,
                                                          const AXElement& target,
                                                          const std::optional<AXElement>& systemFocused) {
  if (!systemFocused) return FocusRelationship::unavailable;
  if (*systemFocused == target) return FocusRelationship::exact;
  if (chainContains(accessibility, *systemFocused, target)) return FocusRelationship::systemFocusedDescendantOfTarget;
  if (chainContains(accessibility, target, *systemFocused)) return FocusRelationship::targetDescendantOfSystemFocused;
  return FocusRelationship::unrelated;
}

AccessibilitySupport::FocusSnapshot AccessibilitySupport::focusSnapshot(const AXFacilities& desktop,
                                                                        const AXElement& target) {
  auto& ax = desktop.accessibility;
  FocusSnapshot snapshot;
  const auto systemFocused = systemFocusedElement(ax);
  snapshot.targetPID = processIdentifier(ax, target);
  std::optional<AXElement> applicationFocused;
  if (snapshot.targetPID) {
    applicationFocused = copyAttribute<AXElement>(ax, "AXFocusedUIElement", ax.applicationElement(*snapshot.targetPID));
  }
  snapshot.frontmostPID = frontmostProcess(desktop.workspace);
  if (systemFocused) snapshot.systemFocusedPID = processIdentifier(ax, *systemFocused);
  snapshot.attributeFocused = copyAttribute<bool>(ax, "AXFocused", target);
  snapshot.systemRelationship = focusRelationship(ax, target, systemFocused);
  snapshot.applicationFocusedExact = applicationFocused == target;
  snapshot.collapsedWebApplicationKeyboardSink = isCollapsedWebApplicationKeyboardSink(desktop, target);
  snapshot.systemSearchTarget =
      snapshot.targetPID && SystemSearchOwnership::isSystemSpotlight(desktop.workspace, *snapshot.targetPID);
  snapshot.systemSearchOwnsKeyboard = SystemSearchOwnership::ownsKeyboard(desktop, target, std::nullopt, std::nullopt);
  return snapshot;
}

bool AccessibilitySupport::FocusSnapshot::confirmsFocus() const {
  if (systemSearchTarget) return systemSearchOwnsKeyboard;
  if (VerifiedFocusPolicy::accepts({systemRelationship})) return true;
  return targetPID && frontmostPID && *targetPID == *frontmostPID && applicationFocusedExact &&
         collapsedWebApplicationKeyboardSink && (!systemFocusedPID || *systemFocusedPID == *targetPID);
}

std::optional<int32_t> AccessibilitySupport::FocusSnapshot::confirmedFocusedPID() const {
  if (systemSearchTarget) return systemSearchOwnsKeyboard ? targetPID : std::nullopt;
  if (VerifiedFocusPolicy::accepts({systemRelationship})) return systemFocusedPID;
  if (confirmsFocus()) return targetPID;
  return std::nullopt;
}

std::string AccessibilitySupport::FocusSnapshot::diagnosticDescription() const {
  return "targetPID=" + pidText(targetPID) + " frontmostPID=" + pidText(frontmostPID) +
         " systemFocusedPID=" + pidText(systemFocusedPID) +
         " axFocused=" + (attributeFocused ? boolText(*attributeFocused) : "unavailable") +
         " relationship=" + rawText(systemRelationship) +
         " applicationFocusedExact=" + boolText(applicationFocusedExact) +
         " collapsedWebSink=" + boolText(collapsedWebApplicationKeyboardSink) +
         " systemSearchOwnsKeyboard=" + boolText(systemSearchOwnsKeyboard) +
         " systemConfirmed=" + boolText(confirmsFocus());
}

bool AccessibilitySupport::isActiveFocusTarget(const AXFacilities& desktop, const AXElement& element) {
  auto& ax = desktop.accessibility;
  if (auto pid = processIdentifier(ax, element); pid && SystemSearchOwnership::isSystemSpotlight(desktop.workspace, *pid)) {
    return SystemSearchOwnership::ownsKeyboard(desktop, element, std::nullopt, std::nullopt);
  }
  // Read again outside any stage measurement, as the frontmost test needs it fresh.
  auto [error, pid] = ax.processIdentifier(element);
  if (error != platform::ax::kSuccess) return false;
  if (frontmostProcess(desktop.workspace) != std::optional<int32_t>(pid)) return false;
  return focusSnapshot(desktop, element).confirmsFocus();
}

std::optional<AccessibilitySupport::EditableTarget> AccessibilitySupport::focusedEditableTarget(
    const AXFacilities& desktop) {
  auto focused = systemFocusedElement(desktop.accessibility);
  if (!focused) return std::nullopt;
  auto target = editableTarget(desktop, *focused, std::nullopt, false, false, kAncestorDepth);
  if (!target || !isActiveFocusTarget(desktop, target->element)) return std::nullopt;
  return target;
}

bool AccessibilitySupport::relationContainsFocus(platform::Accessibility& accessibility,
                                                 const std::vector<AXElement>& elements, const AXElement& focused) {
  if (elements.empty()) return false;
  const auto chain = ancestorChain(accessibility, focused, kAncestorDepth);
  return std::any_of(elements.begin(), elements.end(), [&](const AXElement& element) {
    return element == focused || std::find(chain.begin(), chain.end(), element) != chain.end();
  });
}

std::string AccessibilitySupport::relationDiagnostic(platform::Accessibility& accessibility,
                                                     const std::vector<AXElement>& elements, const AXElement& focused) {
  std::string text = "count=" + std::to_string(elements.size()) +
                     ",containsFocus=" + boolText(relationContainsFocus(accessibility, elements, focused)) + ",roots=[";
  for (std::size_t i = 0; i < elements.size() && i < 4; ++i) {
    if (i) text += ",";
    text += std::to_string(identity(elements[i])) + ":" +
            copyAttribute<std::string>(accessibility, "AXRole", elements[i]).value_or("unknown");
  }
  return text + "]";
}

namespace {

struct AutocompleteRelations {
  std::vector<AXElement> active, owns, linked, shownMenu;
};

AutocompleteRelations readRelations(platform::Accessibility& ax, const AXElement& target) {
  AutocompleteRelations relations;
  if (auto active = AccessibilitySupport::copyAttribute<AXElement>(ax, "AXActiveElement", target)) {
    relations.active.push_back(*active);
  }
  relations.owns = AccessibilitySupport::copyAttribute<std::vector<AXElement>>(ax, "AXOwns", target).value_or(
      std::vector<AXElement>{});
  relations.linked = AccessibilitySupport::copyAttribute<std::vector<AXElement>>(ax, "AXLinkedUIElements", target)
                         .value_or(std::vector<AXElement>{});
  if (auto menu = AccessibilitySupport::copyAttribute<AXElement>(ax, "AXShownMenuUIElement", target)) {
    relations.shownMenu.push_back(*menu);
  }
  return relations;
}

}  // namespace

AutocompleteKeyboardFocusEvidence AccessibilitySupport::autocompleteKeyboardFocusEvidence(const AXFacilities& desktop,
                                                                                         const AXElement& target) {
  auto& ax = desktop.accessibility;
  const auto targetFacts = facts(ax, target);
  const auto targetPID = processIdentifier(ax, target);
  const auto focused = systemFocusedElement(ax);
  const auto focusedPID = focused ? processIdentifier(ax, *focused) : std::nullopt;
  const auto relations = readRelations(ax, target);

  AutocompleteKeyboardFocusEvidence evidence;
  evidence.targetIsComboBox = targetFacts.role == "AXComboBox";
  if (targetPID) {
    evidence.targetIsFrontmost = frontmostProcess(desktop.workspace) == targetPID;
    evidence.sameProcess = focusedPID && *focusedPID == *targetPID;
  }
  evidence.expanded = copyAttribute<bool>(ax, "AXExpanded", target) == true;
  evidence.hasPopup = copyAttribute<bool>(ax, "AXHasPopup", target) == true;
  evidence.hasLinkedPopup = !relations.linked.empty();
  if (focused) {
    evidence.focusedIsWebArea = copyAttribute<std::string>(ax, "AXRole", *focused) == "AXWebArea";
    const auto targetWindow = owningWindowIdentity(ax, target);
    const auto focusedWindow = owningWindowIdentity(ax, *focused);
    evidence.sameWindow = targetWindow && focusedWindow && *targetWindow == *focusedWindow;
    evidence.activeContainsFocus = relationContainsFocus(ax, relations.active, *focused);
    evidence.ownsContainsFocus = relationContainsFocus(ax, relations.owns, *focused);
    evidence.linkedContainsFocus = relationContainsFocus(ax, relations.linked, *focused);
    evidence.shownMenuContainsFocus = relationContainsFocus(ax, relations.shownMenu, *focused);
  }
  return evidence;
}

bool AutocompleteKeyboardFocusEvidence::confirmsLinkedAutocompleteFocus() const {
  if (!targetIsComboBox || !targetIsFrontmost || !sameProcess) return false;
  if (activeContainsFocus || ownsContainsFocus || linkedContainsFocus || shownMenuContainsFocus) return true;
  return expanded && hasPopup && hasLinkedPopup && focusedIsWebArea && sameWindow;
}

std::string AutocompleteKeyboardFocusEvidence::diagnosticDescription() const {
  const std::pair<const char*, bool> flags[] = {
      {"targetIsComboBox", targetIsComboBox},       {"targetIsFrontmost", targetIsFrontmost},
      {"sameProcess", sameProcess},                 {"expanded", expanded},
      {"hasPopup", hasPopup},                       {"hasLinkedPopup", hasLinkedPopup},
      {"focusedIsWebArea", focusedIsWebArea},       {"sameWindow", sameWindow},
      {"activeContainsFocus", activeContainsFocus}, {"ownsContainsFocus", ownsContainsFocus},
      {"linkedContainsFocus", linkedContainsFocus}, {"shownMenuContainsFocus", shownMenuContainsFocus},
  };
  std::string text;
  for (const auto& [key, value] : flags) {
    if (!text.empty()) text += " ";
    text += std::string(key) + "=" + boolText(value);
  }
  return text;
}

std::string AccessibilitySupport::autocompleteFocusDiagnosticDescription(const AXFacilities& desktop,
                                                                        const AXElement& target) {
  auto& ax = desktop.accessibility;
  if (copyAttribute<std::string>(ax, "AXRole", target) != "AXComboBox") return "autocompleteTarget=false";
  const auto focused = systemFocusedElement(ax);
  if (!focused) return "autocompleteTarget=true focused=none";
  auto flag = [&](const char* attribute) -> std::string {
    auto value = copyAttribute<bool>(ax, attribute, target);
    return value ? boolText(*value) : "unavailable";
  };
  const auto targetWindow = owningWindowIdentity(ax, target);
  const auto focusedWindow = owningWindowIdentity(ax, *focused);
  const auto relations = readRelations(ax, target);
  return "autocompleteTarget=true expanded=" + flag("AXExpanded") + " hasPopup=" + flag("AXHasPopup") +
         " focusedElement=" + std::to_string(identity(*focused)) +
         " focusedRole=" + copyAttribute<std::string>(ax, "AXRole", *focused).value_or("unknown") +
         " focusedIsTarget=" + boolText(*focused == target) +
         " focusedIsPhysicalDescendant=" + boolText(chainContains(ax, *focused, target)) +
         " sameWindow=" + boolText(targetWindow && focusedWindow && *targetWindow == *focusedWindow) +
         " activeElement=" + relationDiagnostic(ax, relations.active, *focused) +
         " owns=" + relationDiagnostic(ax, relations.owns, *focused) +
         " linked=" + relationDiagnostic(ax, relations.linked, *focused) +
         " shownMenu=" + relationDiagnostic(ax, relations.shownMenu, *focused);
}

std::string AccessibilitySupport::systemFocusIdentityDiagnosticDescription(platform::Accessibility& accessibility) {
  const auto focused = systemFocusedElement(accessibility);
  if (!focused) return "systemElement=none";
  std::string text = "systemElement=" + std::to_string(identity(*focused)) +
                     " systemPID=" + pidText(processIdentifier(accessibility, *focused)) +
                     " systemRole=" + copyAttribute<std::string>(accessibility, "AXRole", *focused).value_or("unknown") +
                     " systemFrame=";
  if (auto quartz = frame(accessibility, *focused)) {
    text += "(" + number(quartz->origin.x) + ", " + number(quartz->origin.y) + ", " + number(quartz->size.width) +
            ", " + number(quartz->size.height) + ")";
  } else {
    text += "unavailable";
  }
  return text;
}

DictationFieldIdentity AccessibilitySupport::dictationFieldIdentity(const AXFacilities& desktop,
                                                                    const AXElement& element) {
  auto& ax = desktop.accessibility;
  DictationFieldIdentity identity;
  identity.processIdentifier = processIdentifier(ax, element);
  if (identity.processIdentifier) {
    if (auto application = desktop.workspace.application(*identity.processIdentifier)) {
      identity.bundleIdentifier = application->bundleIdentifier();
    }
  }
  identity.windowIdentity = owningWindowIdentity(ax, element);
  const auto elementFacts = facts(ax, element);
  identity.role = elementFacts.role;
  identity.subrole = elementFacts.subrole;
  auto nonEmpty = [&](const char* attribute) -> std::optional<std::string> {
    auto text = copyAttribute<std::string>(ax, attribute, element);
    if (!text || text->empty()) return std::nullopt;
    return text;
  };
  identity.accessibilityIdentifier = nonEmpty("AXIdentifier");
  identity.domIdentifier = nonEmpty("AXDOMIdentifier");
  if (auto quartz = frame(ax, element)) identity.frame = appKitFrame(desktop.screens, *quartz);
  return identity;
}

}  // namespace rz
