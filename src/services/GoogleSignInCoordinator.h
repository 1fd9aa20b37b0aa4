#pragma once
// Google sign-in through the account service: start a hand-off, open the
// browser, poll until the session is issued. Without a configured account
// service it fails with `unconfigured` and opens nothing; the hand-off
// itself comes with the account client.
//
// Thread safety: main thread only.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace rz {

class BetaServiceClient;

class GoogleSignInError : public std::runtime_error {
 public:
  enum class Kind { unconfigured, browserUnavailable, timedOut, cancelled, invalidResponse };
  explicit GoogleSignInError(Kind kind);
  Kind kind() const { return kind_; }
  static const char* name(Kind kind);

 private:
  Kind kind_;
};

class GoogleSignInCoordinator {
 public:
  // Opens a URL in the browser; answers whether it was accepted.
  using OpenURL = std::function<bool(const std::string&)>;

  // `openURL` hands a URL to the desktop (the workspace's `openURL`).
  explicit GoogleSignInCoordinator(OpenURL openURL, BetaServiceClient* betaService = nullptr);

  // Completes with nothing once the account session is stored, or with the
  // failure (GoogleSignInError, BetaServiceError, or cancellation).
  void signIn(std::function<void(std::exception_ptr)> completion);

  BetaServiceClient& betaService() const { return *betaService_; }

 private:
  OpenURL openURL_;
  BetaServiceClient* betaService_;
};

}  // namespace rz
