#include "services/GoogleSignInCoordinator.h"

#include "platform/main_loop.h"
#include "services/BetaServiceClient.h"
#include "services/BetaServiceConfiguration.h"
#include "services/BetaServiceError.h"

namespace rz {

const char* GoogleSignInError::name(Kind kind) {
  switch (kind) {
    case Kind::unconfigured: return "unconfigured";
    case Kind::browserUnavailable: return "browserUnavailable";
    case Kind::timedOut: return "timedOut";
    case Kind::cancelled: return "cancelled";
    case Kind::invalidResponse: return "invalidResponse";
  }
  return "unknown";
}

GoogleSignInError::GoogleSignInError(Kind kind)
    : std::runtime_error(std::string("GoogleSignInError.") + name(kind)), kind_(kind) {}

GoogleSignInCoordinator::GoogleSignInCoordinator(OpenURL openURL, BetaServiceClient* betaService)
    : openURL_(std::move(openURL)),
      betaService_(betaService ? betaService : &BetaServiceClient::shared()) {}

void GoogleSignInCoordinator::signIn(std::function<void(std::exception_ptr)> completion) {
  std::exception_ptr failure;
  if (!BetaServiceConfiguration::bundled(platform::Bundle::main())) {
    failure = std::make_exception_ptr(GoogleSignInError(GoogleSignInError::Kind::unconfigured));
  } else {
    // The hand-off with the account service comes with the account client:
    // the service cannot be reached yet, so the browser is never opened.
    failure = std::make_exception_ptr(BetaServiceError::unavailable(std::nullopt, std::nullopt));
  }
  platform::MainLoop::shared().post([completion = std::move(completion), failure] {
    if (completion) completion(failure);
  });
}

}  // namespace rz
