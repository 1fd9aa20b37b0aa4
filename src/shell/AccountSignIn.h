#pragma once
// Account sign-in and sign-out, the coordinator's side: at most one Google
// sign-in at a time, the shared connection status kept in step while it
// runs, dictation preparation made with the old account called off, the
// user asked before signing out, and the outcome logged, shown and pushed to
// the parent app's surfaces.
//
// Threads: main thread only. The sign-in and sign-out complete on the main
// thread; a completion for a sign-in that was called off does nothing.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coordination/TaskHandle.h"

namespace rz {

class GoogleSignInCoordinator;

using AccountOperationCompletion = std::function<void(std::exception_ptr failure)>;

// The account operations the sign-in stands on. Called on the main thread;
// each completion is called once, on the main thread.
class AccountSessionOperations {
 public:
  virtual ~AccountSessionOperations() = default;
  // Whether an account session is stored.
  virtual bool signedIn() = 0;
  // Signs in; `task`'s cancellation calls the sign-in off.
  virtual void signIn(const TaskHandle& task, AccountOperationCompletion completion) = 0;
  virtual void signOut(std::function<void()> onLocalCredentialsDeleted, AccountOperationCompletion completion) = 0;
};

// The product's account: the Google sign-in coordinator, the shared account
// client and its session cache.
class ProductAccountSession final : public AccountSessionOperations {
 public:
  explicit ProductAccountSession(std::shared_ptr<GoogleSignInCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  bool signedIn() override;
  void signIn(const TaskHandle& task, AccountOperationCompletion completion) override;
  void signOut(std::function<void()> onLocalCredentialsDeleted, AccountOperationCompletion completion) override;

 private:
  const std::shared_ptr<GoogleSignInCoordinator> coordinator_;
};

// What the sign-in reaches in the rest of the helper; the application
// controller implements it. Called on the main thread.
class AccountSignInHost {
 public:
  virtual ~AccountSignInHost() = default;
  // Calls off the product dictation's preparation with this reason.
  virtual void cancelPreparation(const std::string& reason) = 0;
  virtual void refreshWebInterfaceState(const std::string& reason) = 0;
  virtual void prefetchAccessToken(const std::string& reason) = 0;
  // A notice for the status item and the parent app.
  virtual void recordNotice(const std::string& text) = 0;
  // A modal alert with a title and message.
  virtual void presentError(const std::string& title, const std::string& message) = 0;
};

class AccountSignIn : public std::enable_shared_from_this<AccountSignIn> {
 public:
  using Completion = AccountOperationCompletion;

  // The operations and the host outlive the component.
  static std::shared_ptr<AccountSignIn> make(AccountSessionOperations& account, AccountSignInHost& host);
  AccountSignIn(const AccountSignIn&) = delete;
  AccountSignIn& operator=(const AccountSignIn&) = delete;

  // Starts a Google sign-in unless one runs.
  void signInWithGoogle();
  // Asks the user, then signs out; nothing without a stored session.
  void signOut();
  // Calls off a running sign-in: the status returns to sign-in required
  // (unless something else changed it) and the state is pushed.
  void cancelSignIn();

  // The log word of a sign-in failure.
  static std::string failureCategory(std::exception_ptr failure);

  const std::optional<TaskHandle>& signInTask() const { return signInTask_; }

 private:
  AccountSignIn(AccountSessionOperations& account, AccountSignInHost& host) : account_(account), host_(host) {}
  void finishSignIn(const TaskHandle& task, std::exception_ptr failure);
  void endSignIn();

  AccountSessionOperations& account_;
  AccountSignInHost& host_;
  std::optional<TaskHandle> signInTask_;
};

}  // namespace rz
