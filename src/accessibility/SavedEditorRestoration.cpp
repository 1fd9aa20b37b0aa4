/*
 * Brings a saved editor back to keyboard focus, puts its captured selection back and records what
 * it found in one report. The restore coroutine first gathers facts about the element and returns
 * early when one of them does not hold. Past that point it hands over to FocusCommitment, picks a
 * route from the outcome and, where needed, writes the selection and reads it back. The report
 * starts out as preserveTranscript and unavailable, so a run that stops early never reads as
 * confirmed. The paste-retry check stands apart: it fills no report and answers from fresh reads.
 */
#include "accessibility/SavedEditorRestoration.h"

#include <limits>

#include "accessibility/SystemSearchOwnership.h"
#include "platform/coro.h"

namespace rz {

namespace ax = platform::ax;

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Gives nullopt when no application is frontmost. The caller compares the result with an
// identifier it already knows to be present, so nullopt counts as a mismatch.
std::optional<int32_t> frontmostProcess(platform::Workspace& workspace) {
  auto frontmost = workspace.frontmostApplication();
  if (!frontmost) return std::nullopt;
  return frontmost->processIdentifier();
}

std::string rangeText(const std::optional<ax::TextRange>& range) {
  if (!range) return "unavailable";
  return "location=" + std::to_string(range->first) + ",length=" + std::to_string(range->second);
}

// A selection nobody asked to restore counts as confirmed. Otherwise the setter must have returned
// 0 and a selection must have been read back. Equality with the captured range is not tested here,
// because the coroutine has already turned a mismatch into an error: (5, 3) read back as (5, 0)
// arrives with kFailure and gives false.
bool selectionRestoreConfirmed(const SavedEditorFocusRestorationReport& report) {
  return !report.selectionRestoreRequested || (report.selectionSetterError == 0 && report.selectionAfterRestore);
}

}  // namespace

const char* caseName(SavedDictationDestinationAction action) {
  return action == SavedDictationDestinationAction::restoreSavedEditor ? "restoreSavedEditor" : "preserveTranscript";
}

const char* rawText(SavedEditorFocusRoute route) {
  switch (route) {
    case SavedEditorFocusRoute::systemFocus: return "system_focus";
    case SavedEditorFocusRoute::linkedAutocomplete: return "linked_autocomplete";
    case SavedEditorFocusRoute::unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumerators; without it the function could end without
  // returning anything.
  return "unavailable";
}

// The three parts catch different endings. A report from the early return fails on the action, a
// cancelled or failed focus fails on the route even though the action was set, and a refused or
// altered selection fails on the last part.
bool SavedEditorFocusRestorationReport::confirmed() const {
  return action == SavedDictationDestinationAction::restoreSavedEditor && route != SavedEditorFocusRoute::unavailable &&
         selectionRestoreConfirmed(*this);
}

// Absent optionals are written as words, so the line has the same keys for each report and
// "not_attempted" stays distinct from a setter result of 0.
std::string SavedEditorFocusRestorationReport::diagnosticDescription() const {
  return std::string("action=") + caseName(action) + " route=" + rawText(route) +
         " processRunning=" + boolText(processRunning) + " pidMatches=" + boolText(pidMatches) +
         " frontmost=" + boolText(frontmost) + " roleReadable=" + boolText(roleReadable) +
         " enabled=" + boolText(enabled) + " editable=" + boolText(editable) + " sameWindow=" + boolText(sameWindow) +
         " ownedBeforeRestore=" + boolText(ownedBeforeRestore) +
         " selectionRestoreRequested=" + boolText(selectionRestoreRequested) + " selectionSetterError=" +
         (selectionSetterError ? std::to_string(*selectionSetterError) : std::string("not_attempted")) +
         " selectionAfterRestore=" + rangeText(selectionAfterRestore) +
         " selectionRestoreConfirmed=" + boolText(selectionRestoreConfirmed(*this)) +
         " focusStage=" + (focusReport ? rawText(focusReport->stage) : "not_attempted") + " finalFocus={" +
         (focusReport ? focusReport->finalFocus.diagnosticDescription() : std::string("unavailable")) +
         "} autocomplete={" +
         (autocompleteEvidence ? autocompleteEvidence->diagnosticDescription() : std::string("unavailable")) + "}";
}

// The element and the captured values are taken by value, so they live in the coroutine's frame
// across the suspension. Without a captured process identifier, processRunning, pidMatches and
// frontmost stay false and the early return is taken.
platform::Task<SavedEditorFocusRestorationReport> SavedEditorRestoration::restoreSavedEditorForInsertion(
    const FocusFacilities& facilitiesIn, AXElement element, std::optional<int32_t> capturedProcessIdentifier,
    std::optional<uint64_t> capturedWindowIdentity, std::optional<ax::TextRange> capturedSelection,
    std::optional<TrackpadWindowIdentity> capturedWindowServerIdentity, bool allowsApplicationActivation,
    platform::CancellationToken cancellation) {
  // The parameter is a reference and its object may be gone when the coroutine resumes after the
  // co_await; desktop below refers into this copy instead.
  const FocusFacilities facilities = facilitiesIn;
  const auto& desktop = facilities.desktop;
  auto& accessibility = desktop.accessibility;
  SavedEditorFocusRestorationReport report;

  const auto pid = AccessibilitySupport::processIdentifier(accessibility, element);
  const auto role = accessibility.copyAttributeValue(element, "AXRole");
  report.roleReadable = role.error == ax::kSuccess && role.value.has_value();
  const auto facts = AccessibilitySupport::facts(accessibility, element);
  report.enabled = facts.enabled;
  // The lookup may settle on an element other than the one asked about; only the saved element
  // itself counts as editable.
  const auto target = AccessibilitySupport::editableTarget(desktop, element, std::nullopt, false, false,
                                                           AccessibilitySupport::kAncestorDepth);
  report.editable = target && target->element == element;
  if (capturedProcessIdentifier) {
    auto application = desktop.workspace.application(*capturedProcessIdentifier);
    report.processRunning = application && !application->isTerminated();
  }
  const auto windowIdentity = AccessibilitySupport::owningWindowIdentity(accessibility, element);
  // Starts true, so for an ordinary application the window identity alone decides. Spotlight must
  // pass more: a window server identity has to have been captured, and the field must own the
  // keyboard in that very window.
  bool windowCheck = true;
  if (pid && SystemSearchOwnership::isSystemSpotlight(desktop.workspace, *pid)) {
    windowCheck = capturedWindowServerIdentity &&
                  SystemSearchOwnership::ownsKeyboard(
                      desktop, element, std::nullopt,
                      SystemSearchOwnership::ExpectedWindow{capturedWindowServerIdentity->pid,
                                                            static_cast<uint32_t>(capturedWindowServerIdentity->number)});
  }
  if (capturedProcessIdentifier) {
    // An identifier that cannot be read is a mismatch, since the captured one is known to be
    // present in this branch.
    report.pidMatches = pid == capturedProcessIdentifier;
    report.frontmost = AccessibilitySupport::ownsInputContext(desktop, element);
  }
  report.sameWindow = windowCheck && windowIdentity == capturedWindowIdentity;
  // The seven flags are all filled in before this test, so a refused report shows each check that
  // failed and not just the first.
  if (!report.processRunning || !report.pidMatches || !report.frontmost || !report.enabled || !report.editable ||
      !report.roleReadable || !report.sameWindow) {
    co_return report;  // nothing is written to a destination that no longer checks out
  }

  // Has to be read before focus is committed: afterwards the editor would look like the owner in
  // any case, and the selection step below could not tell a live selection from a lost one.
  report.ownedBeforeRestore =
      AccessibilitySupport::isActiveFocusTarget(desktop, element) ||
      AccessibilitySupport::autocompleteKeyboardFocusEvidence(desktop, element).confirmsLinkedAutocompleteFocus();
  report.focusReport = co_await FocusCommitment::focusEditorAfterActivation(
      facilities, element, std::nullopt, allowsApplicationActivation, cancellation);
  // Read again after the focus attempt, so it describes the outcome and not the state that
  // ownedBeforeRestore was taken from.
  report.autocompleteEvidence = AccessibilitySupport::autocompleteKeyboardFocusEvidence(desktop, element);
  // Cancellation outranks a focus that succeeded: the route stays unavailable and no selection is
  // written. Autocomplete evidence decides only when the focus stage failed.
  if (cancellation.isCancelled()) {
    report.route = SavedEditorFocusRoute::unavailable;
  } else if (report.focusReport->stage != ActivationFocusStage::failed) {
    report.route = SavedEditorFocusRoute::systemFocus;
  } else if (report.autocompleteEvidence->confirmsLinkedAutocompleteFocus()) {
    report.route = SavedEditorFocusRoute::linkedAutocomplete;
  }

  // An editor that already owned focus keeps its live selection.
  if (report.route != SavedEditorFocusRoute::unavailable && !report.ownedBeforeRestore && capturedSelection) {
    // Set before the range is examined, so an invalid range shows up as a failed restore and not
    // as one that was never requested.
    report.selectionRestoreRequested = true;
    const auto before = AccessibilitySupport::insertionDiagnosticSnapshot(desktop, element);
    const auto counted = AccessibilitySupport::copyAttribute<int64_t>(accessibility, "AXNumberOfCharacters", element);
    // The snapshot's own length is preferred and AXNumberOfCharacters fills in. With neither, only
    // the sign and overflow tests below apply.
    const auto length = before.valueLength ? before.valueLength : counted;
    const auto [location, selected] = *capturedSelection;
    // Comparing location with the maximum minus selected avoids a signed overflow in the sum, and
    // the sign tests before it keep that subtraction in range. With a length of 10, location 8 and
    // selected 2 pass because the end 10 is allowed, while 8 and 3 end at 11 and are refused.
    const bool invalid = location < 0 || selected < 0 || location > std::numeric_limits<int64_t>::max() - selected ||
                         (length && *length < location + selected);
    if (invalid) {
      // Nothing is written for an invalid range; the report carries the selection the editor has
      // now, along with the error.
      report.selectionSetterError = ax::kIllegalArgument;
      report.selectionAfterRestore = before.selectedRange;
    } else {
      report.selectionSetterError = accessibility.setAttributeValue(element, "AXSelectedTextRange", *capturedSelection);
      // The setter's result is not taken as proof, so the range is read back. If it cannot be
      // read, the setter's code stays as it is and the missing range alone keeps the restore
      // unconfirmed.
      report.selectionAfterRestore = AccessibilitySupport::insertionDiagnosticSnapshot(desktop, element).selectedRange;
      // A host that normalised the selection has not restored it.
      if (report.selectionAfterRestore && *report.selectionAfterRestore != *capturedSelection) {
        report.selectionSetterError = ax::kFailure;
      }
    }
  }
  report.action = SavedDictationDestinationAction::restoreSavedEditor;
  co_return report;
}

// Both captured values are required, so an unknown process or window is refused outright. The
// element's own window and its application's focused window must each be the captured one: another
// window of the same application in front gives false.
bool SavedEditorRestoration::savedEditorPasteRetryOwnsWindow(const AXFacilities& desktop, const AXElement& element,
                                                             std::optional<int32_t> capturedProcessIdentifier,
                                                             std::optional<uint64_t> capturedWindowIdentity) {
  if (!capturedProcessIdentifier || !capturedWindowIdentity) return false;
  if (frontmostProcess(desktop.workspace) != capturedProcessIdentifier) return false;
  auto& accessibility = desktop.accessibility;
  if (AccessibilitySupport::processIdentifier(accessibility, element) != capturedProcessIdentifier) return false;
  if (AccessibilitySupport::owningWindowIdentity(accessibility, element) != capturedWindowIdentity) return false;
  auto focusedWindow = AccessibilitySupport::copyAttribute<AXElement>(
      accessibility, "AXFocusedWindow", accessibility.applicationElement(*capturedProcessIdentifier));
  if (!focusedWindow) return false;
  // The frontmost process is asked a second time, because the user may have switched applications
  // during the Accessibility reads above.
  return frontmostProcess(desktop.workspace) == capturedProcessIdentifier &&
         AccessibilitySupport::identity(*focusedWindow) == *capturedWindowIdentity;
}

}  // namespace rz
