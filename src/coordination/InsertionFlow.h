#pragma once
// The insertion of a final transcript into the destination: the paste task
// that runs the insertion transaction, the send the user asked for, and the
// pasteboard lease that puts the user's clipboard back. The attempt a paste
// belongs to travels with the paste, not here.
//
// Every store of the paste task is reported through the change callback the
// owner gives at construction (an insertion counts as activity and as busy
// work for whoever watches those).
//
// Threads: main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/DestinationSendPresentation.h"
#include "accessibility/WebComposerAccessibility.h"
#include "coordination/TaskHandle.h"
#include "insertion/TextInserter.h"
#include "insertion/TranscriptInsertion.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

class OpaqueIBeamPasteboardLease;

struct PreparedTranscriptPaste {
  std::optional<AccessibilitySupport::TextValueSnapshot> before;
  std::optional<std::pair<int64_t, int64_t>> beforeSelection;
  bool selectionKeyboardOwned = false;
  TranscriptInsertionPlan insertionPlan;
  std::optional<TextInsertionDispatch> dispatch;
};

// The send the user asked for while dictating. The paste reads the
// presentation and the web composer before focus goes back to the field and
// the shortcut after, so a send asked for meanwhile still counts.
struct PendingSubmission {
  std::optional<SubmissionShortcut> shortcut;
  DestinationSendPresentation presentation = DestinationSendPresentation::hidden;
  // The web composer's editor, scope and send button, for the presentations
  // sent by the page's own button.
  std::optional<CapturedWebAction> webAction;
};

class InsertionFlow {
 public:
  InsertionFlow(std::shared_ptr<OpaqueIBeamPasteboardLease> pasteboardLease,
                std::function<void()> pasteInsertionTaskChanged);
  ~InsertionFlow();
  InsertionFlow(const InsertionFlow&) = delete;
  InsertionFlow& operator=(const InsertionFlow&) = delete;

  // Every store, an absent task included, is reported.
  const std::optional<TaskHandle>& pasteInsertionTask() const { return pasteInsertionTask_; }
  void setPasteInsertionTask(std::optional<TaskHandle> task);
  // Termination: calls the running paste off without reporting a change.
  void cancelPasteInsertion() { cancelTask(pasteInsertionTask_); }

  const std::shared_ptr<OpaqueIBeamPasteboardLease>& pasteboardLease() const { return pasteboardLease_; }

  const PendingSubmission& pendingSubmission() const { return pendingSubmission_; }
  void setPendingSubmission(PendingSubmission submission) { pendingSubmission_ = std::move(submission); }
  void clearPendingSubmission() { pendingSubmission_ = {}; }

 private:
  const std::shared_ptr<OpaqueIBeamPasteboardLease> pasteboardLease_;
  const std::function<void()> pasteInsertionTaskChanged_;
  PendingSubmission pendingSubmission_;
  std::optional<TaskHandle> pasteInsertionTask_;
};

}  // namespace rz
