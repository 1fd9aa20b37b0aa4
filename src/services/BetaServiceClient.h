#pragma once
// The account service client. Requests are made only with a valid bundled
// configuration; until the service's wire client is built, an unconfigured
// client answers `unconfigured` for the status and signs out locally only
// (the local session and profile are deleted; there is nothing to revoke).
// A configured client answers `unavailable`, the status the service gives
// when it cannot be reached, and fails sign-out's revocation the same way.
//
// Thread safety: `shared` any thread; the operations start on the main
// thread and complete on the main thread.

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "services/BetaServiceConfiguration.h"
#include "services/BetaServiceStatusCache.h"

namespace rz {

class BetaAccountSessionStore;

class BetaServiceClient {
 public:
  static BetaServiceClient& shared();

  // Configuration and session store are read at each operation; by default
  // the main bundle's configuration and the shared session store.
  BetaServiceClient(std::function<std::optional<BetaServiceConfiguration>()> configuration = {},
                    std::function<BetaAccountSessionStore&()> sessionStore = {},
                    BetaServiceStatusCache& statusCache = BetaServiceStatusCache::shared());

  // Asks the service for the session status, stores it in the status cache
  // and completes with it.
  void refreshStatus(std::function<void(BetaServiceConnectionStatus)> completion);

  // Deletes the local session and profile, calls `onLocalCredentialsDeleted`,
  // then asks the service to revoke the session. Completes with nothing on
  // success or the failure (BetaServiceError, or the storage error when
  // local clean-up failed, in which case the callback does not run).
  void signOut(std::function<void()> onLocalCredentialsDeleted,
               std::function<void(std::exception_ptr)> completion);

  // The account session token for requests to the product's services,
  // valid for at least `minimumValiditySeconds`. The product's first-party
  // route takes its token from the session store instead and issues none
  // here: this always completes with BetaServiceError unconfigured.
  void accessToken(double minimumValiditySeconds,
                   std::function<void(std::optional<std::string> token, std::exception_ptr error)> completion);

 private:
  std::function<std::optional<BetaServiceConfiguration>()> configuration_;
  std::function<BetaAccountSessionStore&()> sessionStore_;
  BetaServiceStatusCache& statusCache_;
};

}  // namespace rz
