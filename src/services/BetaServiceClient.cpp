#include "services/BetaServiceClient.h"

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceError.h"

namespace rz {

BetaServiceClient& BetaServiceClient::shared() {
  static auto* client = new BetaServiceClient();
  return *client;
}

BetaServiceClient::BetaServiceClient(std::function<std::optional<BetaServiceConfiguration>()> configuration,
                                     std::function<BetaAccountSessionStore&()> sessionStore,
                                     BetaServiceStatusCache& statusCache)
    : configuration_(configuration ? std::move(configuration)
                                   : [] { return BetaServiceConfiguration::bundled(platform::Bundle::main()); }),
      sessionStore_(sessionStore ? std::move(sessionStore)
                                 : []() -> BetaAccountSessionStore& { return BetaAccountSessionStore::shared(); }),
      statusCache_(statusCache) {}

void BetaServiceClient::refreshStatus(std::function<void(BetaServiceConnectionStatus)> completion) {
  // Without a configuration there is no service to ask. With one, the
  // request itself comes with the account client; until then the service
  // counts as not reachable rather than as confirming the session.
  const auto status = configuration_() ? BetaServiceConnectionStatus::unavailable
                                       : BetaServiceConnectionStatus::unconfigured;
  statusCache_.set(status);
  platform::MainLoop::shared().post([completion = std::move(completion), status] {
    if (completion) completion(status);
  });
}

void BetaServiceClient::signOut(std::function<void()> onLocalCredentialsDeleted,
                                std::function<void(std::exception_ptr)> completion) {
  std::exception_ptr failure;
  try {
    sessionStore_().deleteLocal();
  } catch (...) {
    statusCache_.set(BetaServiceConnectionStatus::unavailable);
    failure = std::current_exception();
  }
  if (!failure) {
    statusCache_.set(BetaServiceConnectionStatus::signInRequired);
    if (onLocalCredentialsDeleted) onLocalCredentialsDeleted();
    // A configured service would now be asked to revoke the session; the
    // revocation request comes with the account client, so that part fails.
    if (configuration_()) {
      failure = std::make_exception_ptr(BetaServiceError::unavailable(std::nullopt, std::nullopt));
    }
  }
  platform::MainLoop::shared().post([completion = std::move(completion), failure] {
    if (completion) completion(failure);
  });
}

void BetaServiceClient::accessToken(
    double, std::function<void(std::optional<std::string>, std::exception_ptr)> completion) {
  Diagnostics::shared().record("[BetaService] token=not_required route=first_party");
  platform::MainLoop::shared().post([completion = std::move(completion)] {
    if (completion) completion(std::nullopt, std::make_exception_ptr(BetaServiceError::unconfigured()));
  });
}

}  // namespace rz
