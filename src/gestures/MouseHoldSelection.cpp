/*
 * Captures a field's selection as a range plus a digest of the whole text, and hands back a
 * closure that can select it again. When called, the closure first checks that the element still
 * belongs to the same process and window and still has focus, then compares the text, writes the
 * range if needed and reads it back. The accessibility calls go through a table of functions,
 * which can be bound to the real desktop or replaced.
 */
#include "gestures/MouseHoldSelection.h"

#include "accessibility/HistoryTextCapture.h"
#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "platform/workspace.h"

namespace rz {

namespace {

const char* const kSelectedRange = "AXSelectedTextRange";

void log(const std::string& line) { Diagnostics::shared().record("[MouseHoldSelection] " + line); }

platform::SHA256Digest digestOf(const std::string& value) { return platform::sha256(value); }

// Accepts a combo box whose keyboard focus sits in its popup. Focus found inside any one of the
// related elements is enough; failing that, all five weaker signs must hold together.
bool linkedAutocompleteFocus(const AutocompleteKeyboardFocusEvidence& e) {
  if (!(e.targetIsFrontmost && e.sameProcess && e.targetIsComboBox)) return false;
  if (e.activeContainsFocus || e.ownsContainsFocus || e.linkedContainsFocus || e.shownMenuContainsFocus) return true;
  return e.expanded && e.hasPopup && e.hasLinkedPopup && e.focusedIsWebArea && e.sameWindow;
}

bool hasFocus(const MouseHoldSelectionFacts& facts, const AXElement& element) {
  if (facts.isActiveFocusTarget(element)) return true;
  return linkedAutocompleteFocus(facts.autocompleteEvidence(element));
}

}  // namespace

std::optional<MouseHoldSelection> MouseHoldSelection::fromSnapshot(
    const AccessibilitySupport::TextValueSnapshot& snapshot) {
  const auto count = static_cast<int64_t>(platform::utf16(snapshot.value).size());
  const auto [location, length] = snapshot.selectedRange;
  // The range counts UTF-16 units, like the count here. Subtracting instead of adding location and
  // length avoids overflow on huge values. In a text of 5 units, location 3 with length 2 passes
  // (5 - 3 = 2), while length 3 is refused; location 5 is refused for any length.
  if (location < 0 || length < 1 || location > count || count - location < length) return std::nullopt;
  return MouseHoldSelection{snapshot.selectedRange, digestOf(snapshot.value)};
}

bool MouseHoldSelection::restore(const std::function<std::optional<AccessibilitySupport::TextValueSnapshot>()>& read,
                                 const std::function<bool(Range)>& write) const {
  auto fail = [](const char* word) {
    log(std::string("phase=restore outcome=") + word);
    return false;
  };
  const auto current = read();
  if (!current || digestOf(current->value) != valueDigest) return fail("changed_or_unreadable");
  // A bare caret may be replaced, but another non-empty selection is a newer choice and is left
  // alone. With {3, 4} saved, a caret at {5, 0} goes on to the write, {3, 4} needs no write, and
  // {0, 2} fails.
  if (current->selectedRange.second != 0 && current->selectedRange != range) return fail("changed_or_unreadable");
  if (current->selectedRange != range && !write(range)) return fail("write_or_readback_failed");
  // A write reported as successful is not taken as proof: both text and range are read again, also
  // when no write was needed.
  const auto after = read();
  if (!after || digestOf(after->value) != valueDigest || after->selectedRange != range) {
    return fail("write_or_readback_failed");
  }
  log("phase=restore outcome=verified");
  return true;
}

std::optional<MouseHoldSelection::Restorer> MouseHoldSelection::capture(const MouseHoldSelectionFacts& facts,
                                                                        const AXElement& element) {
  auto refuse = [] {
    log("phase=capture outcome=no_restorable_selection");
    return std::nullopt;
  };
  if (!hasFocus(facts, element)) return refuse();
  if (!facts.isSettable(kSelectedRange, element)) return refuse();
  const auto pid = facts.processIdentifier(element);
  if (!pid) return refuse();
  if (!facts.ownsInputContext(element)) return refuse();
  const auto window = facts.owningWindowIdentity(element);
  if (!window) return refuse();
  const auto snapshot = facts.textValueSnapshot(element);
  if (!snapshot) return refuse();
  const auto selection = fromSnapshot(*snapshot);
  if (!selection) return refuse();
  // Recorded only after every check has passed, so a refused capture adds nothing to the history.
  facts.recordHistoryText(element, *snapshot, "selection_capture");
  log("phase=capture outcome=remembered");
  // The closure owns copies of the function table and element, and the process, window and
  // selection as they were at capture. It can be called more than once; each call repeats all the
  // checks.
  return Restorer([facts, element, pid = *pid, window = *window, selection = *selection]() -> std::optional<Range> {
    auto changed = [] {
      log("phase=restore outcome=target_changed");
      return std::nullopt;
    };
    if (!facts.ownsInputContext(element)) return changed();
    // An identifier that can no longer be read compares unequal to the saved one, so it counts as
    // a changed target.
    if (facts.processIdentifier(element) != pid) return changed();
    if (facts.owningWindowIdentity(element) != window) return changed();
    if (!hasFocus(facts, element)) return changed();
    if (!facts.isEnabled(element) || !facts.isSettable(kSelectedRange, element)) return changed();
    const bool restored = selection.restore([&] { return facts.textValueSnapshot(element); },
                                            [&](Range range) { return facts.writeSelectedRange(element, range); });
    if (!restored) return std::nullopt;
    return selection.range;
  });
}

MouseHoldSelectionFacts MouseHoldSelectionFacts::over(const AXFacilities& desktop) {
  MouseHoldSelectionFacts facts;
  // Some functions below copy the facilities and others keep this bare pointer, which must stay
  // valid for as long as the table or a closure made from it is used.
  auto* ax = &desktop.accessibility;
  facts.isActiveFocusTarget = [desktop](const AXElement& element) {
    return AccessibilitySupport::isActiveFocusTarget(desktop, element);
  };
  facts.autocompleteEvidence = [desktop](const AXElement& element) {
    return AccessibilitySupport::autocompleteKeyboardFocusEvidence(desktop, element);
  };
  facts.isSettable = [ax](const std::string& attribute, const AXElement& element) {
    return AccessibilitySupport::isSettable(*ax, attribute, element);
  };
  facts.processIdentifier = [ax](const AXElement& element) {
    return AccessibilitySupport::processIdentifier(*ax, element);
  };
  facts.ownsInputContext = [desktop](const AXElement& element) {
    return AccessibilitySupport::ownsInputContext(desktop, element);
  };
  facts.owningWindowIdentity = [ax](const AXElement& element) {
    return AccessibilitySupport::owningWindowIdentity(*ax, element);
  };
  facts.textValueSnapshot = [ax](const AXElement& element) {
    return AccessibilitySupport::textValueSnapshot(*ax, element);
  };
  facts.isEnabled = [ax](const AXElement& element) { return AccessibilitySupport::facts(*ax, element).enabled; };
  facts.writeSelectedRange = [ax](const AXElement& element, std::pair<int64_t, int64_t> range) {
    return ax->setAttributeValue(element, kSelectedRange, platform::ax::AttributeValue(range)) ==
           platform::ax::kSuccess;
  };
  facts.recordHistoryText = [desktop](const AXElement& element,
                                      const AccessibilitySupport::TextValueSnapshot& snapshot,
                                      const std::string& phase) {
    HistoryTextCapture::recordHistoryText(desktop, element, snapshot, phase);
  };
  return facts;
}

}  // namespace rz
