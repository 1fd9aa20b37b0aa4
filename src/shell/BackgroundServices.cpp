/*
 * Runs two launch jobs, the sweep of abandoned recovery recordings and the start of the account
 * connection, then keeps the account session renewed on a timer. Both jobs go from the main runner
 * to the background runner for file work and return to the main runner for their results. Each run
 * carries its own cancellable handle, and callbacks that need the services hold them weakly, so
 * late results are dropped. Initialization leads to a status refresh, which starts the renewal;
 * stopping the account service cuts this chain at whichever step it has reached.
 */
#include "shell/BackgroundServices.h"

#include <filesystem>

#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "recovery/RecoveryStorage.h"
#include "services/AccountSessionRenewal.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceClient.h"
#include "services/BetaServiceConfiguration.h"
#include "services/BetaServiceStatusCache.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {

std::shared_ptr<BackgroundServices> BackgroundServices::make(BackgroundServicesHost& host, Runners runners) {
  return make(host,
              {EncryptedRecoveryRecordingWriter::defaultDirectory(), EncryptedRecoveryRecordingWriter::legacyDirectory()},
              runners);
}

std::shared_ptr<BackgroundServices> BackgroundServices::make(BackgroundServicesHost& host, RecoveryFolders folders,
                                                             Runners runners) {
  // Shared ownership is a must: the methods take weak_from_this for their callbacks, and on an
  // object without a shared_ptr owner those callbacks would find nothing and do nothing.
  return std::shared_ptr<BackgroundServices>(new BackgroundServices(host, std::move(folders), runners));
}

BackgroundServices::BackgroundServices(BackgroundServicesHost& host, RecoveryFolders folders, Runners runners)
    : host_(host), recoveryFolders_(std::move(folders)), runners_(runners) {}

BackgroundServices::~BackgroundServices() = default;

// The keys of recovery recordings live only in the memory of the process
// that wrote them, so an earlier process's recordings can never be read
// again; those a live writer still holds are left alone by the store.
void BackgroundServices::startRecoveryStorageCleanup() {
  RZ_ASSERT_MAIN_THREAD();
  // A second call replaces the first. The closures below copy their own handle instead of reading
  // the member, so an older sweep sees its own cancellation and not the state of the new one.
  cancelTask(recoveryStorageCleanupTask_);
  const TaskHandle task;
  recoveryStorageCleanupTask_ = task;
  platform::TaskRunner& main = runners_.main;
  platform::TaskRunner& background = runners_.background;
  // A main-thread task starts the sweep, so nothing of it runs before the
  // launch that called here has returned (and queued the first line to the
  // parent app ahead of it).
  main.post([task, folders = recoveryFolders_, &main, &background] {
    background.post([task, folders, &main] {
      // Cancelling before this point spares the folders. Once the sweep has begun it runs to its
      // end, and a later cancel only holds back the log line.
      if (task.isCancelled()) return;
      int64_t removed = 0;
      std::optional<std::string> failure;
      try {
        // The count adds up over both folders: three recordings removed from the first and two
        // from the second are logged as removed=5. An exception ends the sweep and is carried to
        // the main thread as text, so it never escapes into the background runner.
        removed += EncryptedRecoveryRecordingStore::cleanupAbandonedRecordings(folders.primary);
        removed += EncryptedRecoveryRecordingStore::cleanupAbandonedRecordings(folders.legacy);
      } catch (const std::exception& error) {
        failure = error.what();
      }
      // The task does not hold the services: its line needs nothing of them.
      main.post([task, removed, failure] {
        if (task.isCancelled()) return;
        if (failure) {
          Diagnostics::shared().record("[EncryptedRecovery] launch_cleanup failed error=" + *failure,
                                       DiagnosticLevel::warning);
          return;
        }
        Diagnostics::shared().record("[EncryptedRecovery] launch_cleanup removed=" + std::to_string(removed) +
                                     " reason=keys_are_process_memory_only");
      });
    });
  });
}

void BackgroundServices::startBetaServiceInitialization(const std::string& channel) {
  RZ_ASSERT_MAIN_THREAD();
  cancelTask(betaServiceInitializationTask_);
  Diagnostics::shared().record(
      "[BetaService] initialization=started access_mode=account_session credential_store=owner_only_file",
      DiagnosticLevel::notice);
  const TaskHandle task;
  betaServiceInitializationTask_ = task;
  std::weak_ptr<BackgroundServices> weak = weak_from_this();
  // The closures take the runners by reference and can run after the services are gone, so the
  // runners must outlive all work posted to them.
  platform::TaskRunner& main = runners_.main;
  platform::TaskRunner& background = runners_.background;
  // The session file is read off the main thread, from a main-thread task
  // that starts once the launch has returned; the connection is taken once
  // the cache knows the session, so its upkeep starts with it.
  main.post([weak, task, &main, &background] {
    background.post([weak, task, &main] {
      BetaAccountSessionStore::shared().refresh();
      main.post([weak, task, &main] {
        auto self = weak.lock();
        // Both checks are needed: the services may have been destroyed, or stopped or started
        // anew, while the file was read. The members below are touched only after this, on the
        // main runner.
        if (!self || task.isCancelled()) return;
        auto transport = PersistentDictationPool::transport(DictationProductComposition::relay());
        self->persistentDictationConnection_ = transport;
        if (transport) {
          // The change is passed on through the main runner, whichever thread reports it. The host
          // is a plain reference, so it is reached only through services that are still alive.
          auto connectionChanged = [weak, &main] {
            main.post([weak] {
              auto owner = weak.lock();
              if (owner) owner->host_.connectionChanged();
            });
          };
          transport->observeConnectionChanges(connectionChanged);
          // The first report is made by hand, since observing alone would tell the host nothing
          // until the next change. Observing comes first so that a change between the two steps is
          // not missed.
          connectionChanged();
        }
        self->finishBetaServiceInitialization(task);
      });
    });
  });
}

// The handle is checked again when the status arrives, as the service may have been stopped during
// the request. The token is prefetched only when one is cached, while the renewal starts and the
// host is told whatever the status was.
void BackgroundServices::finishBetaServiceInitialization(const TaskHandle& task) {
  std::weak_ptr<BackgroundServices> weak = weak_from_this();
  BetaServiceClient::shared().refreshStatus([weak, task](BetaServiceConnectionStatus status) {
    auto self = weak.lock();
    if (!self || task.isCancelled()) return;
    Diagnostics::shared().record(std::string("[BetaService] initialization=finished status=") + rawText(status));
    if (BetaAccountSessionStore::shared().cachedToken()) {
      self->host_.prefetchAccessToken("app_launch");
    }
    self->startIdleAccountRenewal();
    self->host_.accountStateChanged("betaInitializationFinished");
  });
}

void BackgroundServices::startIdleAccountRenewal() {
  RZ_ASSERT_MAIN_THREAD();
  // The timer doubles as the mark that renewal has started, so repeated calls do not start a
  // second chain. Stopping cancels the timer but leaves it set, so renewal does not start again in
  // this object.
  if (accountRenewalTimer_) return;
  const auto configuration = BetaServiceConfiguration::bundled(platform::Bundle::main());
  // No usable account service address: no renewal in this process.
  if (!configuration) return;
  const auto receipt = BetaAccountSessionStore::defaultDirectory() / kRenewalReceiptName;
  const auto origin = configuration->baseURL;
  std::weak_ptr<BackgroundServices> weak = weak_from_this();
  // The renewal work holds copies of the origin, receipt path and transport, so it needs nothing
  // of the services while it runs. Only a refusal comes back to them, through a weak pointer.
  accountRenewal_ = IdleAccountSessionRenewal::make(
      [origin, receipt, transport = AccountSessionRenewal::defaultTransport()](std::string token,
                                                                                 platform::WallTime now) {
        return AccountSessionRenewal::perform(std::move(token), origin, receipt, now, transport);
      },
      [weak](const std::string& refusedToken) {
        if (auto self = weak.lock()) self->sessionRefused(refusedToken);
      },
      [](const std::string& line) { Diagnostics::shared().record(line); }, runners_.main);
  scheduleRenewalTick();
}

void BackgroundServices::sessionRefused(const std::string& token) {
  RZ_ASSERT_MAIN_THREAD();
  // Only the token the service refused loses its standing; a newer sign-in
  // keeps its own.
  const auto& cache = BetaAccountSessionStore::shared().credentialCache();
  {
    // The lock covers the comparison and the status change together, and is released before the
    // host is told, so the host can read the credentials itself. If token A was refused and the
    // cache now holds B, the status stays as it is, but the host still hears of the change.
    std::lock_guard guard(cache->lock);
    if (cache->wasResolved && cache->value == token) {
      BetaServiceStatusCache::shared().set(BetaServiceConnectionStatus::revoked);
    }
  }
  host_.accountStateChanged("accountRenewalSignInRequired");
}

void BackgroundServices::scheduleRenewalTick() {
  std::weak_ptr<BackgroundServices> weak = weak_from_this();
  // Each timer fires once and is armed again after its tick, so two ticks never overlap.
  accountRenewalTimer_ = runners_.scheduler.schedule(kRenewalInterval, runners_.main, [weak] {
    auto self = weak.lock();
    // A callback already queued when the timer was cancelled can still arrive; without this check
    // it would tick once more and arm a new timer after the stop.
    if (!self || !self->accountRenewalTimer_ || self->accountRenewalTimer_->cancelled()) return;
    self->renewalTick();
    self->scheduleRenewalTick();
  });
}

void BackgroundServices::renewalTick() {
  if (!accountRenewal_) return;
  std::optional<std::string> token;
  {
    const auto& cache = BetaAccountSessionStore::shared().credentialCache();
    std::lock_guard guard(cache->lock);
    // A cache not yet resolved gives the tick no token, the same as a resolved cache without one.
    // The value is copied out so that the lock is not held during the tick.
    if (cache->wasResolved) token = cache->value;
  }
  const auto& clock = runners_.scheduler.clock();
  accountRenewal_->tick(token, clock.wallNow(), clock.systemUptimeSeconds(),
                        host_.inputIdleSeconds(), host_.busy());
}

// Activity before the renewal exists is ignored, as there is no quiet period to reset yet.
void BackgroundServices::noteActivity() {
  if (accountRenewal_) accountRenewal_->quietSince.reset();
}

// Cancelling the initialization first keeps a status answer still on its way from starting the
// renewal after this. The calls are guarded, so this also works when initialization never ran or
// no service address was configured.
void BackgroundServices::stopAccountService() {
  cancelTask(betaServiceInitializationTask_);
  if (accountRenewalTimer_) accountRenewalTimer_->cancel();
  if (accountRenewal_) {
    accountRenewal_->stop();
  }
}

}  // namespace rz
