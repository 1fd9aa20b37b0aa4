#include "shell/BackgroundServices.h"

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "services/AccountSessionRenewal.h"
#include "services/BetaAccountSessionStore.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {

std::shared_ptr<BackgroundServices> BackgroundServices::make(std::function<void()> connectionChanged) {
  return std::shared_ptr<BackgroundServices>(new BackgroundServices(std::move(connectionChanged)));
}

BackgroundServices::BackgroundServices(std::function<void()> connectionChanged)
    : connectionChanged_(std::move(connectionChanged)) {}

BackgroundServices::~BackgroundServices() = default;

// The recovery clean-up arrives with recovery storage; the launch already
// calls it at its place in the sequence.
void BackgroundServices::startRecoveryStorageCleanup() {}

// Of the account initialisation, only bringing up the persistent dictation
// connection is here yet.
void BackgroundServices::startBetaServiceInitialization(const std::string& channel) {
  RZ_ASSERT_MAIN_THREAD();
  if (betaServiceInitializationTask_) betaServiceInitializationTask_->cancel();
  Diagnostics::shared().record(
      "[BetaService] initialization=started access_mode=account_session credential_store=owner_only_file",
      DiagnosticLevel::notice);
  const TaskHandle task;
  betaServiceInitializationTask_ = task;
  std::weak_ptr<BackgroundServices> weak = weak_from_this();
  // The session file is read off the main thread; the connection is taken
  // once the cache knows the session, so its upkeep starts with it.
  platform::BackgroundPool::detach([weak, task, channel] {
    BetaAccountSessionStore::shared().refresh(channel);
    platform::MainLoop::shared().post([weak, task] {
      auto self = weak.lock();
      if (!self || task.isCancelled()) return;
      auto transport = PersistentDictationPool::transport(DictationProductComposition::relay());
      self->persistentDictationConnection_ = transport;
      if (!transport) return;
      auto connectionChanged = [weak] {
        platform::MainLoop::shared().post([weak] {
          auto owner = weak.lock();
          if (owner && owner->connectionChanged_) owner->connectionChanged_();
        });
      };
      transport->observeConnectionChanges(connectionChanged);
      connectionChanged();
    });
  });
}

void BackgroundServices::noteActivity() {
  if (accountRenewal_) accountRenewal_->quietSince.reset();
}

void BackgroundServices::stopAccountService() {
  cancelTask(betaServiceInitializationTask_);
  if (accountRenewalTimer_) accountRenewalTimer_->cancel();
  if (accountRenewal_) {
    accountRenewal_->stopped = true;
    if (accountRenewal_->inFlight) accountRenewal_->inFlight->cancel();
    accountRenewal_->inFlight.reset();
  }
}

}  // namespace rz
