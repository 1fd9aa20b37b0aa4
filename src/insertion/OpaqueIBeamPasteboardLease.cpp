#include "insertion/OpaqueIBeamPasteboardLease.h"

namespace rz {

std::optional<PasteboardRestoration> OpaqueIBeamPasteboardLease::restoreIfOwned(
    const PasteboardTransaction* expected) {
  if (!transaction_) return std::nullopt;
  if (expected && expected != transaction_.get()) return std::nullopt;
  // Let go first, so that nothing the restore sets off can reach the same
  // transaction through the lease again.
  auto transaction = std::move(transaction_);
  transaction_.reset();
  if (transaction->isFinished()) return PasteboardRestoration::alreadyFinished;
  return transaction->restoreIfOwned();
}

}  // namespace rz
