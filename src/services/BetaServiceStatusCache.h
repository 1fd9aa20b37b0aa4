#pragma once
// The process-wide current connection status of the account service, read by
// the web state and written by sign-in and by the account client.
//
// Thread safety: every member may be called from any thread.

#include <mutex>

namespace rz {

enum class BetaServiceConnectionStatus { unconfigured, signInRequired, signingIn, active, unavailable, revoked };

const char* rawText(BetaServiceConnectionStatus status);

class BetaServiceStatusCache {
 public:
  static BetaServiceStatusCache& shared();

  BetaServiceConnectionStatus status() const;
  void set(BetaServiceConnectionStatus status);

 private:
  mutable std::mutex lock_;
  BetaServiceConnectionStatus status_ = BetaServiceConnectionStatus::signInRequired;
};

}  // namespace rz
