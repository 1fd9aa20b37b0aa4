#pragma once
// Holds the pasteboard transaction of a paste until the clipboard the user
// had before is put back. Restoring is asked of the transaction itself (it
// knows the clipboard it replaced and whether the pasteboard changed after
// the paste); the lease only decides whether it owns the transaction.
//
// Thread safety: main thread only.

#include <memory>

#include "insertion/PasteboardTransaction.h"

namespace rz {

enum class PasteboardRestoreOutcome { notOwned, alreadyFinished, preservedNewerClipboard, restored, restoreFailed };
const char* rawText(PasteboardRestoreOutcome outcome);

class OpaqueIBeamPasteboardLease {
 public:
  OpaqueIBeamPasteboardLease() = default;  // empty

  void hold(std::shared_ptr<PasteboardTransaction> transaction) { transaction_ = std::move(transaction); }
  const std::shared_ptr<PasteboardTransaction>& transaction() const { return transaction_; }

  // `expected` none accepts any held transaction. Releases the transaction
  // in every case but notOwned.
  PasteboardRestoreOutcome restoreIfOwned(const PasteboardTransaction* expected);

 private:
  std::shared_ptr<PasteboardTransaction> transaction_;
};

}  // namespace rz
