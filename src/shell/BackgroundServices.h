#pragma once
// The launch-time background services: the clean-up of leftover recovery
// recordings, the account service start with the persistent dictation
// connection it brings up, and the idle-time renewal of the account session
// (which any insertion postpones, as activity).
//
// Threads: main thread only. The recovery clean-up and the account session
// file are read on the background runner, each handed there by a main-thread
// task, so neither starts before the caller (the launch) has returned; the
// results come back to the main
// runner, where a task that was called off (or a component that is gone)
// does nothing. Each change of the persistent connection reaches
// `connectionChanged` on the main thread; the renewal timer fires there too.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coordination/TaskHandle.h"
#include "platform/clock.h"

namespace rz {

class IdleAccountSessionRenewal;
class PersistentDictationTransport;

// What the services tell and ask of the rest of the helper; the application
// controller implements it. Called on the main thread.
class BackgroundServicesHost {
 public:
  virtual ~BackgroundServicesHost() = default;
  // The persistent connection changed (also once when it is first taken).
  virtual void connectionChanged() = 0;
  // The account initialisation finished: a refresh for the admission and
  // the parent app with this reason.
  virtual void accountStateChanged(const std::string& reason) = 0;
  // Asks for the account access token ahead of need.
  virtual void prefetchAccessToken(const std::string& reason) = 0;
  // Whether any work is under way that a renewal must not disturb.
  virtual bool busy() = 0;
  // Seconds since the user's last input event of any kind.
  virtual double inputIdleSeconds() = 0;
};

class BackgroundServices : public std::enable_shared_from_this<BackgroundServices> {
 public:
  // What the services tell the coordinator and ask of it; each is optional.
  // The folders the clean-up empties, in order.
  struct RecoveryFolders {
    std::filesystem::path primary;
    std::filesystem::path legacy;
  };

  // Where the work runs: files are read on `background`, results come back
  // on `main` (the main loop), and the renewal ticks on `scheduler`'s timers
  // and reads its clock. Each must outlive the services and the work they
  // were given.
  struct Runners {
    platform::TaskRunner& background;
    platform::TaskRunner& main;
    platform::Scheduler& scheduler;
  };

  static constexpr platform::Duration kRenewalInterval = std::chrono::seconds(10);
  static constexpr const char* kRenewalReceiptName = "account-renewal-v1.json";

  // With the recovery folders of the recording writer.
  // `host` outlives the services.
  static std::shared_ptr<BackgroundServices> make(BackgroundServicesHost& host, Runners runners);
  static std::shared_ptr<BackgroundServices> make(BackgroundServicesHost& host, RecoveryFolders folders,
                                                  Runners runners);
  ~BackgroundServices();
  BackgroundServices(const BackgroundServices&) = delete;
  BackgroundServices& operator=(const BackgroundServices&) = delete;

  // Calls off a running clean-up and starts a new one.
  void startRecoveryStorageCleanup();
  // Restarts the account service's initialisation for the build channel.
  void startBetaServiceInitialization(const std::string& channel);
  // Starts the renewal scheduler once per process, for a configured account
  // service only; later calls do nothing.
  void startIdleAccountRenewal();
  // The service refused the renewal of `token`: the status turns revoked
  // only while that token is still the session's; the state is pushed
  // either way.
  void sessionRefused(const std::string& token);
  // User activity (an insertion): the idle renewal waits for a new quiet time.
  void noteActivity();

  // Termination, in its two places.
  void stopAccountService();
  void cancelRecoveryStorageCleanup() { cancelTask(recoveryStorageCleanupTask_); }

  const std::shared_ptr<PersistentDictationTransport>& persistentDictationConnection() const {
    return persistentDictationConnection_;
  }
  const std::optional<platform::TimerHandle>& accountRenewalTimer() const { return accountRenewalTimer_; }
  const std::shared_ptr<IdleAccountSessionRenewal>& accountRenewal() const { return accountRenewal_; }

 private:
  BackgroundServices(BackgroundServicesHost& host, RecoveryFolders folders, Runners runners);
  void finishBetaServiceInitialization(const TaskHandle& task);
  void scheduleRenewalTick();
  void renewalTick();

  BackgroundServicesHost& host_;
  const RecoveryFolders recoveryFolders_;
  const Runners runners_;
  std::optional<TaskHandle> betaServiceInitializationTask_;
  std::shared_ptr<PersistentDictationTransport> persistentDictationConnection_;
  std::optional<platform::TimerHandle> accountRenewalTimer_;
  std::shared_ptr<IdleAccountSessionRenewal> accountRenewal_;
  std::optional<TaskHandle> recoveryStorageCleanupTask_;
};

}  // namespace rz
