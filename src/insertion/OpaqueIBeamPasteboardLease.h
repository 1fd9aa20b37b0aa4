#pragma once
// Holds the pasteboard transaction of a paste until the clipboard the user
// had before is put back. Restoring is asked of the transaction itself (it
// knows the clipboard it replaced and whether the pasteboard changed after
// the paste); the lease only decides whether it owns the transaction.
//
// Thread safety: main thread only.

#include <memory>
#include <optional>

#include "insertion/PasteboardTransaction.h"

namespace rz {

class OpaqueIBeamPasteboardLease {
 public:
  OpaqueIBeamPasteboardLease() = default;  // empty

  void hold(std::shared_ptr<PasteboardTransaction> transaction) { transaction_ = std::move(transaction); }
  const std::shared_ptr<PasteboardTransaction>& transaction() const { return transaction_; }

  // Gives back the held transaction when it is `expected` (by identity; none
  // accepts whatever is held, as at termination): the lease lets go of it
  // first, then the transaction restores the clipboard and answers how. None
  // when the lease holds nothing or another transaction; nothing changes
  // then.
  std::optional<PasteboardRestoration> restoreIfOwned(const PasteboardTransaction* expected);

 private:
  std::shared_ptr<PasteboardTransaction> transaction_;
};

}  // namespace rz
