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

class AccountSignIn : public std::enable_shared_from_this<AccountSignIn> {
 public:
  using Completion = std::function<void(std::exception_ptr failure)>;

  // What the component reaches; each is optional.
  struct Hooks {
    // Calls off the product dictation's preparation with this reason.
    std::function<void(const std::string& reason)> cancelPreparation;
    std::function<void(const std::string& reason)> refreshWebInterfaceState;
    std::function<void(const std::string& reason)> prefetchAccessToken;
    // A notice for the status item and the parent app.
    std::function<void(const std::string& text)> recordNotice;
    // A modal alert with a title and message.
    std::function<void(const std::string& title, const std::string& message)> presentError;
    // The sign-in itself (none: the Google sign-in coordinator's) and the
    // account client's sign-out (none: the shared client's).
    std::function<void(Completion)> signIn;
    std::function<void(std::function<void()> onLocalCredentialsDeleted, Completion)> signOut;
    // Whether an account session is stored (none: the shared session cache).
    std::function<bool()> signedIn;
  };

  static std::shared_ptr<AccountSignIn> make(std::shared_ptr<GoogleSignInCoordinator> coordinator, Hooks hooks = {});
  AccountSignIn(const AccountSignIn&) = delete;
  AccountSignIn& operator=(const AccountSignIn&) = delete;

  void setHooks(Hooks hooks);

  // Starts a Google sign-in unless one runs.
  void signInWithGoogle();
  // Asks the user, then signs out; nothing without a stored session.
  void signOut();
  // Calls off a running sign-in: the status returns to sign-in required
  // (unless something else changed it) and the state is pushed.
  void cancelSignIn();

  // The log word of a sign-in failure.
  static std::string failureCategory(std::exception_ptr failure);

  const std::shared_ptr<GoogleSignInCoordinator>& coordinator() const { return coordinator_; }
  const std::optional<TaskHandle>& signInTask() const { return signInTask_; }

 private:
  AccountSignIn(std::shared_ptr<GoogleSignInCoordinator> coordinator, Hooks hooks)
      : coordinator_(std::move(coordinator)), hooks_(std::move(hooks)) {}
  void finishSignIn(const TaskHandle& task, std::exception_ptr failure);
  void endSignIn();
  bool signedIn() const;

  const std::shared_ptr<GoogleSignInCoordinator> coordinator_;
  Hooks hooks_;
  std::optional<TaskHandle> signInTask_;
};

}  // namespace rz
