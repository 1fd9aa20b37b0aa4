/*
 * Keeps one connection status behind a mutex and turns statuses into text. Readers and writers
 * meet at `shared()`; until the first `set`, the status is `signInRequired`.
 */
#include "services/BetaServiceStatusCache.h"

namespace rz {

const char* rawText(BetaServiceConnectionStatus status) {
  switch (status) {
    case BetaServiceConnectionStatus::unconfigured: return "unconfigured";
    case BetaServiceConnectionStatus::signInRequired: return "signInRequired";
    case BetaServiceConnectionStatus::signingIn: return "signingIn";
    case BetaServiceConnectionStatus::active: return "active";
    case BetaServiceConnectionStatus::unavailable: return "unavailable";
    case BetaServiceConnectionStatus::revoked: return "revoked";
  }
  return "unknown";
}

BetaServiceStatusCache& BetaServiceStatusCache::shared() {
  // Never destroyed: background work may still write it as the process exits.
  static auto* const cache = new BetaServiceStatusCache();
  return *cache;
}

// Answers a copy, which another thread may outdate at once; `status()` followed by `set()` is two
// locked steps, not one.
BetaServiceConnectionStatus BetaServiceStatusCache::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

void BetaServiceStatusCache::set(BetaServiceConnectionStatus status) {
  std::lock_guard guard(lock_);
  status_ = status;
}

}  // namespace rz
