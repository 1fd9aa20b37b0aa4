#pragma once
// The launch-time background services: the clean-up of leftover recovery
// recordings, the account service start with the persistent dictation
// connection it brings up, and the idle-time renewal of the account session
// (which any insertion postpones, as activity).
//
// Threads: main thread only. The account session file is read on the
// background pool; the result comes back to the main thread, where a task
// that was called off (or a component that is gone) does nothing. Each change
// of the persistent connection reaches `connectionChanged` on the main
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coordination/TaskHandle.h"
#include "platform/clock.h"

namespace rz {

class IdleAccountSessionRenewal;
class PersistentDictationTransport;

class BackgroundServices : public std::enable_shared_from_this<BackgroundServices> {
 public:
  static std::shared_ptr<BackgroundServices> make(std::function<void()> connectionChanged);
  ~BackgroundServices();
  BackgroundServices(const BackgroundServices&) = delete;
  BackgroundServices& operator=(const BackgroundServices&) = delete;

  void startRecoveryStorageCleanup();
  // Restarts the account service's initialisation for the build channel.
  void startBetaServiceInitialization(const std::string& channel);
  // User activity (an insertion): the idle renewal waits for a new quiet time.
  void noteActivity();

  // Termination, in its two places.
  void stopAccountService();
  void cancelRecoveryStorageCleanup() { cancelTask(recoveryStorageCleanupTask_); }

  const std::optional<TaskHandle>& betaServiceInitializationTask() const { return betaServiceInitializationTask_; }
  const std::shared_ptr<PersistentDictationTransport>& persistentDictationConnection() const {
    return persistentDictationConnection_;
  }
  const std::optional<platform::TimerHandle>& accountRenewalTimer() const { return accountRenewalTimer_; }
  const std::shared_ptr<IdleAccountSessionRenewal>& accountRenewal() const { return accountRenewal_; }
  const std::optional<TaskHandle>& recoveryStorageCleanupTask() const { return recoveryStorageCleanupTask_; }

 private:
  explicit BackgroundServices(std::function<void()> connectionChanged);

  const std::function<void()> connectionChanged_;
  std::optional<TaskHandle> betaServiceInitializationTask_;
  std::shared_ptr<PersistentDictationTransport> persistentDictationConnection_;
  std::optional<platform::TimerHandle> accountRenewalTimer_;
  std::shared_ptr<IdleAccountSessionRenewal> accountRenewal_;
  std::optional<TaskHandle> recoveryStorageCleanupTask_;
};

}  // namespace rz
