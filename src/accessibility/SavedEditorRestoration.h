#pragma once
// Restoring the editor a dictation started in before its transcript is
// pasted: the saved element must still belong to the same running,
// frontmost process and window and be enabled and editable; then focus is
// committed to it again and the captured selection put back. The verdict
// says whether the paste may go ahead or the transcript is kept instead.
// A second check tells, before a paste retry, whether the captured window
// still owns the keyboard.
//
// Thread safety: main thread only (a coroutine on the main loop).

#include <cstdint>
#include <optional>
#include <string>

#include "accessibility/FocusCommitment.h"
#include "accessibility/TrackpadWindowIdentity.h"

namespace rz {

enum class SavedDictationDestinationAction { restoreSavedEditor, preserveTranscript };
const char* caseName(SavedDictationDestinationAction action);

enum class SavedEditorFocusRoute { systemFocus, linkedAutocomplete, unavailable };
const char* rawText(SavedEditorFocusRoute route);

struct SavedEditorFocusRestorationReport {
  bool processRunning = false;
  bool pidMatches = false;
  bool frontmost = false;
  bool roleReadable = false;
  bool enabled = false;
  bool editable = false;
  bool sameWindow = false;
  SavedDictationDestinationAction action = SavedDictationDestinationAction::preserveTranscript;
  SavedEditorFocusRoute route = SavedEditorFocusRoute::unavailable;
  std::optional<ActivationFocusReport> focusReport;
  std::optional<AutocompleteKeyboardFocusEvidence> autocompleteEvidence;
  bool ownedBeforeRestore = false;
  bool selectionRestoreRequested = false;
  std::optional<int32_t> selectionSetterError;
  std::optional<platform::ax::TextRange> selectionAfterRestore;

  // The paste may go ahead: restored, by a known route, with the selection
  // (when one was to be put back) written and read back.
  bool confirmed() const;
  std::string diagnosticDescription() const;
};

struct SavedEditorRestoration {
  static platform::Task<SavedEditorFocusRestorationReport> restoreSavedEditorForInsertion(
      const FocusFacilities& facilities, AXElement element, std::optional<int32_t> capturedProcessIdentifier,
      std::optional<uint64_t> capturedWindowIdentity, std::optional<platform::ax::TextRange> capturedSelection,
      std::optional<TrackpadWindowIdentity> capturedWindowServerIdentity, bool allowsApplicationActivation,
      platform::CancellationToken cancellation = {});

  static bool savedEditorPasteRetryOwnsWindow(const AXFacilities& desktop, const AXElement& element,
                                              std::optional<int32_t> capturedProcessIdentifier,
                                              std::optional<uint64_t> capturedWindowIdentity);
};

}  // namespace rz
