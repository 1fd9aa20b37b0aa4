#pragma once
// Account sign-in and sign-out: the Google sign-in coordinator and the
// sign-in task that polls the browser hand-off.
//
// Threads: main thread only.

#include <memory>
#include <optional>

#include "coordination/TaskHandle.h"

namespace rz {

class GoogleSignInCoordinator;

class AccountSignIn {
 public:
  explicit AccountSignIn(std::shared_ptr<GoogleSignInCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  AccountSignIn(const AccountSignIn&) = delete;
  AccountSignIn& operator=(const AccountSignIn&) = delete;

  // The pages' account actions. They arrive with the account flow; until
  // then each is answered and changes nothing.
  void signInWithGoogle() {}
  void signOut() {}

  // Termination.
  void cancelSignIn() { cancelTask(signInTask_); }

  const std::shared_ptr<GoogleSignInCoordinator>& coordinator() const { return coordinator_; }
  const std::optional<TaskHandle>& signInTask() const { return signInTask_; }

 private:
  const std::shared_ptr<GoogleSignInCoordinator> coordinator_;
  std::optional<TaskHandle> signInTask_;
};

}  // namespace rz
