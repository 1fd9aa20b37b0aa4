/*
 * Ends a paste's hold on the pasteboard and reports how that went as a log word. The transaction
 * does the restoring, and its four results map one to one onto outcomes here; notOwned is added
 * for a lease that is empty or holds a different transaction.
 */
#include "insertion/OpaqueIBeam.h"
#include "insertion/OpaqueIBeamPasteboardLease.h"

namespace rz {

std::optional<OpaqueIBeamTarget> OpaqueIBeamRuntime::capture(platform::Point) { return std::nullopt; }

const char* rawText(PasteboardRestoreOutcome outcome) {
  switch (outcome) {
    case PasteboardRestoreOutcome::notOwned: return "notOwned";
    case PasteboardRestoreOutcome::alreadyFinished: return "alreadyFinished";
    case PasteboardRestoreOutcome::preservedNewerClipboard: return "preservedNewerClipboard";
    case PasteboardRestoreOutcome::restored: return "restored";
    case PasteboardRestoreOutcome::restoreFailed: return "restoreFailed";
  }
  return "notOwned";
}

PasteboardRestoreOutcome OpaqueIBeamPasteboardLease::restoreIfOwned(const PasteboardTransaction* expected) {
  if (!transaction_) return PasteboardRestoreOutcome::notOwned;
  if (expected && expected != transaction_.get()) return PasteboardRestoreOutcome::notOwned;
  // Emptying the lease before the restore runs means a second call finds nothing and answers
  // notOwned.
  auto transaction = std::move(transaction_);
  transaction_.reset();
  // A transaction finished elsewhere is reported without touching the pasteboard, though the lease
  // has already let go of it.
  if (transaction->isFinished()) return PasteboardRestoreOutcome::alreadyFinished;
  switch (transaction->restoreIfOwned()) {
    case PasteboardRestoration::restored: return PasteboardRestoreOutcome::restored;
    case PasteboardRestoration::preservedNewerClipboard: return PasteboardRestoreOutcome::preservedNewerClipboard;
    case PasteboardRestoration::restoreFailed: return PasteboardRestoreOutcome::restoreFailed;
    case PasteboardRestoration::alreadyFinished: return PasteboardRestoreOutcome::alreadyFinished;
  }
  return PasteboardRestoreOutcome::restoreFailed;
}

}  // namespace rz
