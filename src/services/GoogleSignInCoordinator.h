#pragma once
// Google sign-in through a browser hand-off: the account client asks the
// service for a hand-off, the authorization page opens in the user's
// default browser, and the client polls the service every 0.75 s (on the
// continuous clock) until it has stored the session, the hand-off expires
// (its expiry is the only time limit) or the caller cancels.
//
// Log lines: "[GoogleSignIn] stage=handoff_created", "stage=browser_opened
// callback=live_https", "stage=poll_pending" (after the first pending answer
// only), "stage=poll_succeeded", "stage=poll_timed_out" (warning).
//
// Threading: `signIn` runs on the main thread between its awaits (the
// client's operations run on the client's own queue). The coordinator keeps
// no state between calls; each call works on its own hand-off.

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"

namespace rz {

class BetaServiceClient;

class GoogleSignInError : public std::runtime_error {
 public:
  enum class Kind { unconfigured, browserUnavailable, timedOut, cancelled };
  explicit GoogleSignInError(Kind kind);
  Kind kind() const { return kind_; }
  static const char* name(Kind kind);
  // The sentence a user may be shown.
  static const char* description(Kind kind);

 private:
  Kind kind_;
};

class GoogleSignInCoordinator {
 public:
  static constexpr platform::Duration kPollInterval = std::chrono::milliseconds(750);

  // Opens a URL in the default browser; answers whether it opened.
  using OpenURL = std::function<bool(const std::string&)>;

  // `openURL` hands the URL to the desktop (the workspace's `openURL`);
  // `betaService` is the account client the sign-in drives.
  // The hand-off's expiry is read on `scheduler`'s clock and the polls sleep
  // on it; it outlives every sign-in.
  GoogleSignInCoordinator(OpenURL openURL, std::shared_ptr<BetaServiceClient> betaService,
                          platform::Scheduler& scheduler);

  // Returns once the account client has stored a session. Throws
  // GoogleSignInError (unconfigured, browserUnavailable, timedOut,
  // cancelled when `cancel` fires before a poll or during the wait between
  // polls) or the account client's error, unchanged.
  platform::Task<void> signIn(platform::CancellationToken cancel = {});

  // The same, started on the main thread; `completion` runs there with
  // nothing on success or the failure.
  void signIn(platform::CancellationToken cancel, std::function<void(std::exception_ptr)> completion);

  BetaServiceClient& betaService() const { return *betaService_; }

 private:
  OpenURL openURL_;
  std::shared_ptr<BetaServiceClient> betaService_;
  platform::Scheduler& scheduler_;
};

}  // namespace rz
