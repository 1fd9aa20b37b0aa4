/*
 * Runs the Google sign-in and the sign-out against the account operations, on the main thread. A
 * sign-in claims the single slot by storing a fresh task handle, and its completion counts only
 * while that same handle is stored and not cancelled, so a late answer cannot end a newer attempt.
 * Success, failure and cancellation all leave through endSignIn, which frees the slot before the
 * interface state is refreshed. The shared status goes to signing in at the start and back on
 * failure or cancellation; success does not set it here.
 */
#include "shell/AccountSignIn.h"

#include "foundation/Diagnostics.h"
#include "platform/alerts.h"
#include "platform/main_loop.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceClient.h"
#include "services/BetaServiceError.h"
#include "services/BetaServiceStatusCache.h"
#include "services/GoogleSignInCoordinator.h"

namespace rz {

namespace {

constexpr const char* kSignInFailedTitle = "Couldn’t sign in";
constexpr const char* kSignInFailedMessage = "We couldn’t sign you in. Please try again.";

// Sign-in required again, unless someone moved the status on meanwhile.
void returnToSignInRequired() {
  auto& cache = BetaServiceStatusCache::shared();
  if (cache.status() == BetaServiceConnectionStatus::signingIn) {
    cache.set(BetaServiceConnectionStatus::signInRequired);
  }
}

}  // namespace

// Tells only that a token is cached, not that the server would still accept it.
bool ProductAccountSession::signedIn() { return BetaAccountSessionStore::shared().cachedToken().has_value(); }

void ProductAccountSession::signIn(const TaskHandle& task, AccountOperationCompletion completion) {
  coordinator_->signIn(task.token(), std::move(completion));
}

void ProductAccountSession::signOut(std::function<void()> onLocalCredentialsDeleted,
                                    AccountOperationCompletion completion) {
  BetaServiceClient::shared().signOut(std::move(onLocalCredentialsDeleted), std::move(completion));
}

std::shared_ptr<AccountSignIn> AccountSignIn::make(AccountSessionOperations& account, AccountSignInHost& host) {
  return std::shared_ptr<AccountSignIn>(new AccountSignIn(account, host));
}

// Rethrows the failure so that its type picks the log word; the catch clauses keep every exception
// from leaving.
std::string AccountSignIn::failureCategory(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const GoogleSignInError& error) {
    switch (error.kind()) {
      case GoogleSignInError::Kind::unconfigured: return "unconfigured";
      case GoogleSignInError::Kind::browserUnavailable: return "browser_unavailable";
      case GoogleSignInError::Kind::timedOut: return "timed_out";
      case GoogleSignInError::Kind::cancelled: return "cancelled";
    }
  } catch (const BetaServiceError& error) {
    return BetaServiceError::category(error.kind());
  } catch (...) {
  }
  // Reached by a null failure, by an exception of any other type, and by a Google error kind the
  // switch does not list.
  return "unexpected";
}

void AccountSignIn::signInWithGoogle() {
  RZ_ASSERT_MAIN_THREAD();
  if (signInTask_) return;
  host_.cancelPreparation("account sign-in started");
  BetaServiceStatusCache::shared().set(BetaServiceConnectionStatus::signingIn);
  Diagnostics::shared().record("[AccountSession] signIn=requested provider=google");
  host_.refreshWebInterfaceState("googleSignInStarted");
  const TaskHandle task;
  // Stored before account_.signIn is called: a completion that ran inside that call would
  // otherwise find no matching handle and be dropped.
  signInTask_ = task;
  std::weak_ptr<AccountSignIn> weak = weak_from_this();
  auto completion = [weak, task](std::exception_ptr failure) {
    auto self = weak.lock();
    // Three ways to be out of date: the component is gone, this attempt was cancelled, or another
    // holds the slot. If A is cancelled and B started, A's answer stops here and B keeps running.
    if (!self || task.isCancelled() || !(self->signInTask_ == task)) return;
    self->finishSignIn(task, failure);
  };
  account_.signIn(task, std::move(completion));
}

void AccountSignIn::finishSignIn(const TaskHandle&, std::exception_ptr failure) {
  if (!failure) {
    host_.prefetchAccessToken("account_sign_in");
    host_.recordNotice("You’re signed in to Rirerezudu.");
  } else {
    returnToSignInRequired();
    const auto category = failureCategory(failure);
    Diagnostics::shared().record("[AccountSession] signIn=failed provider=google category=" + category,
                                 DiagnosticLevel::warning);
    host_.presentError(kSignInFailedTitle, kSignInFailedMessage);
  }
  endSignIn();
}

void AccountSignIn::endSignIn() {
  signInTask_.reset();
  host_.refreshWebInterfaceState("googleSignInFinished");
}

void AccountSignIn::cancelSignIn() {
  RZ_ASSERT_MAIN_THREAD();
  if (!signInTask_) return;
  // Cancelled before endSignIn drops the handle, so the attempt is told to stop while it can still
  // be reached.
  signInTask_->cancel();
  // A cancelled sign-in is silent: no line, no alert.
  returnToSignInRequired();
  endSignIn();
}

void AccountSignIn::signOut() {
  RZ_ASSERT_MAIN_THREAD();
  if (!account_.signedIn()) return;
  platform::activateIgnoringOtherApps();
  const int answer = platform::runModalAlert(platform::AlertStyle::warning, "Sign out of Rirerezudu?",
                                             "Dictation will stop working on this Mac until you sign in again.",
                                             {"Sign Out", "Cancel"});
  // The answer is the button's position: 0 is "Sign Out", 1 is "Cancel". Anything but 0 changes
  // nothing.
  if (answer != 0) return;
  host_.cancelPreparation("account signed out");
  std::weak_ptr<AccountSignIn> weak = weak_from_this();
  // Lets the interface follow as soon as the local credentials are gone, without waiting for the
  // outcome that the second callback reports.
  auto onLocalCredentialsDeleted = [weak] {
    auto self = weak.lock();
    if (self) self->host_.refreshWebInterfaceState("accountSignedOutLocally");
  };
  auto completion = [weak](std::exception_ptr failure) {
    auto self = weak.lock();
    if (!self) return;
    if (!failure) {
      Diagnostics::shared().record("[AccountSession] signOut=succeeded storage=owner_only_file");
      self->host_.recordNotice("You’re signed out of Rirerezudu.");
    } else {
      Diagnostics::shared().record("[AccountSession] signOut=failed", DiagnosticLevel::error);
      self->host_.presentError("Couldn’t sign out", "We couldn’t sign you out. Please try again.");
    }
    self->host_.refreshWebInterfaceState("accountSignedOut");
  };
  account_.signOut(std::move(onLocalCredentialsDeleted), std::move(completion));
}

}  // namespace rz
