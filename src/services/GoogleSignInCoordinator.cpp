/*
 * Drives a browser sign-in as a coroutine: get a hand-off, open its page, then poll until the
 * client reports a session. Two tables give a log name and a user sentence for each kind of
 * sign-in error. The coroutine form throws its failures; the callback form wraps it and hands the
 * same failure over as an exception pointer.
 */
#include "services/GoogleSignInCoordinator.h"

#include "foundation/Diagnostics.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "services/BetaServiceClient.h"
#include "services/BetaServiceError.h"

namespace rz {

const char* GoogleSignInError::name(Kind kind) {
  switch (kind) {
    case Kind::unconfigured: return "unconfigured";
    case Kind::browserUnavailable: return "browserUnavailable";
    case Kind::timedOut: return "timedOut";
    case Kind::cancelled: return "cancelled";
  }
  return "unknown";
}

const char* GoogleSignInError::description(Kind kind) {
  switch (kind) {
    case Kind::unconfigured: return "Google sign-in is temporarily unavailable.";
    case Kind::browserUnavailable: return "Rirerezudu couldn’t open your browser for Google sign-in.";
    case Kind::timedOut: return "Google sign-in timed out. Please try again.";
    case Kind::cancelled: return "Google sign-in was cancelled.";
  }
  return "We couldn’t sign you in. Please try again.";
}

GoogleSignInError::GoogleSignInError(Kind kind)
    : std::runtime_error(std::string("GoogleSignInError.") + name(kind)), kind_(kind) {}

GoogleSignInCoordinator::GoogleSignInCoordinator(OpenURL openURL, std::shared_ptr<BetaServiceClient> betaService,
                                                 platform::Scheduler& scheduler)
    : openURL_(std::move(openURL)), betaService_(std::move(betaService)), scheduler_(scheduler) {
  // Tests the members, as the parameters have been moved from. Later code uses both without
  // checking again.
  if (!openURL_ || !betaService_) throw std::invalid_argument("sign-in needs a browser and an account client");
}

platform::Task<void> GoogleSignInCoordinator::signIn(platform::CancellationToken cancel) {
  // The client is held for the whole sign-in, whatever happens to this object.
  const auto client = betaService_;
  // Copied like the client: after the first await no member variable is read, so the coordinator
  // may go away while a sign-in waits.
  const auto openURL = openURL_;
  platform::Scheduler& scheduler = scheduler_;
  const platform::Clock& clock = scheduler.clock();
  std::optional<BetaGoogleSignInHandoff> handoff;
  bool unconfigured = false;
  try {
    handoff = co_await client->beginGoogleSignIn();
  } catch (const BetaServiceError& error) {
    if (error.kind() != BetaServiceError::Kind::unconfigured) throw;
    // Only noted here, so that the translated error is thrown after the handler has ended; other
    // errors leave unchanged.
    unconfigured = true;
  }
  if (unconfigured) throw GoogleSignInError(GoogleSignInError::Kind::unconfigured);
  Diagnostics::shared().record("[GoogleSignIn] stage=handoff_created");
  if (!openURL(handoff->authorizationURL)) throw GoogleSignInError(GoogleSignInError::Kind::browserUnavailable);
  Diagnostics::shared().record("[GoogleSignIn] stage=browser_opened callback=live_https");

  bool reportedPending = false;
  for (;;) {
    // Expiry is tested before cancellation, so `timedOut` wins when both hold. A poll begun just
    // before the expiry may still succeed after it.
    if (clock.wallNow() >= handoff->expiresAt) {
      Diagnostics::shared().record("[GoogleSignIn] stage=poll_timed_out", DiagnosticLevel::warning);
      throw GoogleSignInError(GoogleSignInError::Kind::timedOut);
    }
    if (cancel.isCancelled()) throw GoogleSignInError(GoogleSignInError::Kind::cancelled);
    // False means still pending. An error thrown by a poll ends the sign-in; there is no retry.
    if (co_await client->completeGoogleSignIn(handoff->handoffToken)) {
      Diagnostics::shared().record("[GoogleSignIn] stage=poll_succeeded");
      co_return;
    }
    if (!reportedPending) {
      reportedPending = true;
      Diagnostics::shared().record("[GoogleSignIn] stage=poll_pending");
    }
    if (co_await platform::sleepFor(scheduler, kPollInterval, cancel, platform::TimerClock::continuous) ==
        platform::SleepResult::cancelled) {
      throw GoogleSignInError(GoogleSignInError::Kind::cancelled);
    }
  }
}

void GoogleSignInCoordinator::signIn(platform::CancellationToken cancel,
                                     std::function<void(std::exception_ptr)> completion) {
  // Captures nothing: a coroutine's parameters are kept in its frame, while captures would die
  // with the lambda when this method returns.
  auto run = [](GoogleSignInCoordinator coordinator, platform::CancellationToken token,
                std::function<void(std::exception_ptr)> done) -> platform::Task<void> {
    std::exception_ptr failure;
    try {
      co_await coordinator.signIn(token);
    } catch (...) {
      failure = std::current_exception();
    }
    // Called outside the try block, so an exception from `done` is not taken for a sign-in
    // failure.
    if (done) done(failure);
  };
  platform::spawnOnMain(run(*this, std::move(cancel), std::move(completion)));
}

}  // namespace rz
