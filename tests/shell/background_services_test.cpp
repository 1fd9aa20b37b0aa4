// The launch-time services in process, their background work held until the
// test runs it: the clean-up of abandoned recovery recordings (counts, a held
// recording, one that cannot be removed, an unreadable folder, a clean-up
// called off), the account start's lines, the renewal that needs a
// configured account service, and the coordinator's busy test.
#include "shell/BackgroundServices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceStatusCache.h"
#include "bridge/WebInterface.h"
#include "shell/AppController.h"
#include "shell/ParentAppLink.h"
#include "shell/WorkUnderWay.h"
#include "platform/clock.h"
#include "support/held_runner.h"
#include "support/temp_home.h"
#include "support/undeletable_file.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

// Runs the main loop until `done` holds (the account status is read on a
// pool of its own).
bool runUntil(const std::function<bool()>& done) {
  // The wait runs on real time: the fixture's virtual scheduler and held runner do not drive the
  // pool, so nothing in the test can step it forward.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // The loop is drained before the check, so `done` sees what the pool has just posted back.
    // Both run on the calling thread, which lets the condition read plain fixture members without
    // a lock.
    platform::MainLoop::shared().runUntilIdle();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Creates the folder if it is missing and writes a small file under each name. The stream is a
// temporary that closes at the end of its statement, so the files are complete before a clean-up
// looks at them.
void plant(const fs::path& folder, std::initializer_list<const char*> names) {
  fs::create_directories(folder);
  for (const char* name : names) std::ofstream(folder / name) << "sealed";
}

// The fixture is itself the services' host, so a test reads what the services reported straight
// from its members. No test here advances the virtual scheduler, so work timed on it stays
// pending.
class BackgroundServicesTest : public testing::Test, public BackgroundServicesHost {
 protected:
  // The order of the folders matters: the primary one is swept first, and the failure tests rely
  // on the legacy one coming after it.
  std::shared_ptr<BackgroundServices> make() {
    return BackgroundServices::make(*this, {primary(), legacy()},
                                    {background_, platform::MainLoop::shared(), scheduler_});
  }
  fs::path primary() const { return dir_.path() / "primary"; }
  fs::path legacy() const { return dir_.path() / "legacy"; }
  // Runs the main-thread tasks that hand the work over, the held background
  // work, then what it handed back to the main loop.
  void runBackgroundWork() {
    // A start merely posts to the main loop, so without this first drain the held runner would
    // still be empty and the work would not run. The drain after it delivers the result, which is
    // where the clean-up's line is logged.
    platform::MainLoop::shared().runUntilIdle();
    background_.runAll();
    platform::MainLoop::shared().runUntilIdle();
  }

  // The helper, as the services reach it: the account's news is kept.
  void connectionChanged() override {}
  // Reasons are kept in order of arrival and repeats are kept too, so comparing the whole list
  // also catches a notice sent twice.
  void accountStateChanged(const std::string& reason) override { accountChanges_.push_back(reason); }
  void prefetchAccessToken(const std::string&) override {}
  bool busy() override { return false; }
  double inputIdleSeconds() override { return 0; }

  std::vector<std::string> accountChanges_;
  test::CapturedDiagnostics diagnostics_;
  test::TempDir dir_;
  test::HeldRunner background_;
  platform::VirtualScheduler scheduler_;
};

TEST_F(BackgroundServicesTest, TheCleanUpCountsBothFoldersAndLeavesAHeldRecording) {
  plant(primary(), {"a.vtrec", "b.vtrec", "held.vtrec", "notes.txt"});
  plant(legacy(), {"c.vtrec"});
  // A flock belongs to the open file description, not to the process. A lock taken through this
  // descriptor therefore conflicts with one tried through another open of the same file, even
  // inside this one process.
  const int held = ::open((primary() / "held.vtrec").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto services = make();
  services->startRecoveryStorageCleanup();
  // The descriptor has to stay open until the sweep has run, since closing it drops the lock and
  // the recording would then count as abandoned.
  runBackgroundWork();
  ::close(held);

  const auto events = diagnostics_.events("[EncryptedRecovery]");
  ASSERT_EQ(events.size(), 1u);
  // The three are a and b from the primary folder and c from the legacy one. The locked recording
  // is passed over without a failure, and notes.txt is left alone because it is not a recording.
  EXPECT_EQ(events[0].message, "[EncryptedRecovery] launch_cleanup removed=3 reason=keys_are_process_memory_only");
  EXPECT_EQ(events[0].level, DiagnosticLevel::notice);
  EXPECT_TRUE(fs::exists(primary() / "held.vtrec"));
  EXPECT_TRUE(fs::exists(primary() / "notes.txt"));
  EXPECT_FALSE(fs::exists(legacy() / "c.vtrec"));
}

TEST_F(BackgroundServicesTest, ARecordingThatCannotBeRemovedGivesTheWarningLine) {
  plant(primary(), {"a.vtrec", "stuck.vtrec", "b.vtrec"});
  plant(legacy(), {"c.vtrec"});
  test::UndeletableFile stuck(primary() / "stuck.vtrec");
  if (!stuck.held()) GTEST_SKIP() << "this file system or user cannot make a file undeletable";

  auto services = make();
  services->startRecoveryStorageCleanup();
  runBackgroundWork();

  const auto events = diagnostics_.events("[EncryptedRecovery]");
  ASSERT_EQ(events.size(), 1u);
  // The failure line takes the place of the count, although a and b were removed: a sweep with one
  // failure reports no number at all.
  EXPECT_EQ(events[0].message,
            "[EncryptedRecovery] launch_cleanup failed error=cannot remove an abandoned recovery recording: "
            "Operation not permitted");
  EXPECT_EQ(events[0].level, DiagnosticLevel::warning);
  // The rest of the folder is still cleared; the failure ends the sweep there.
  EXPECT_TRUE(fs::exists(primary() / "stuck.vtrec"));
  // Directory order is not defined, so a file on either side of the stuck name may come after it.
  // Finding both gone shows that the sweep went on past the failure within this folder.
  EXPECT_FALSE(fs::exists(primary() / "a.vtrec"));
  EXPECT_FALSE(fs::exists(primary() / "b.vtrec"));
  EXPECT_TRUE(fs::exists(legacy() / "c.vtrec"));
}

TEST_F(BackgroundServicesTest, AnUnreadableFirstFolderGivesOneWarningAndSparesTheSecond) {
  // A file where the folder should be cannot be listed.
  std::ofstream(primary()) << "not a folder";
  plant(legacy(), {"c.vtrec"});

  auto services = make();
  services->startRecoveryStorageCleanup();
  runBackgroundWork();

  const auto events = diagnostics_.events("[EncryptedRecovery]");
  ASSERT_EQ(events.size(), 1u);
  // Just the fixed start of the line is compared, because the rest is error text that can differ
  // between systems.
  EXPECT_TRUE(events[0].message.starts_with("[EncryptedRecovery] launch_cleanup failed error=")) << events[0].message;
  EXPECT_EQ(events[0].level, DiagnosticLevel::warning);
  EXPECT_TRUE(fs::exists(legacy() / "c.vtrec"));
}

TEST_F(BackgroundServicesTest, ACleanUpCalledOffOrRestartedLogsOnlyTheLastOne) {
  plant(primary(), {"a.vtrec"});
  auto services = make();
  services->startRecoveryStorageCleanup();
  services->cancelRecoveryStorageCleanup();
  services->startRecoveryStorageCleanup();
  platform::MainLoop::shared().runUntilIdle();
  // Calling off does not take back the hand-over already posted: both sweeps reach the runner, and
  // the first has to notice there that it was cancelled.
  EXPECT_EQ(background_.tasks.size(), 2u);
  runBackgroundWork();
  // The count also shows that the cancelled sweep touched nothing. Had it deleted a.vtrec first,
  // the last sweep would have found no file and logged removed=0.
  EXPECT_EQ(diagnostics_.messages("[EncryptedRecovery]"),
            std::vector<std::string>{"[EncryptedRecovery] launch_cleanup removed=1 reason=keys_are_process_memory_only"});

  // Called off after its files were read: the result is dropped on the main loop.
  plant(primary(), {"b.vtrec"});
  services->startRecoveryStorageCleanup();
  platform::MainLoop::shared().runUntilIdle();
  background_.runAll();
  // The cancel falls between the background work and the drain that would deliver its result. The
  // count of messages stays at 1, the line from the first half of the test.
  services->cancelRecoveryStorageCleanup();
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(diagnostics_.messages("[EncryptedRecovery]").size(), 1u);
}

TEST_F(BackgroundServicesTest, NeitherStartHandsWorkToTheBackgroundBeforeTheCallerReturnsToTheMainLoop) {
  BetaAccountSessionStore::resetSharedForTesting();
  plant(primary(), {"a.vtrec"});
  auto services = make();
  services->startRecoveryStorageCleanup();
  services->startBetaServiceInitialization("development");
  // Only the account start's first line comes at once.
  EXPECT_TRUE(background_.tasks.empty());
  EXPECT_TRUE(fs::exists(primary() / "a.vtrec"));
  EXPECT_EQ(diagnostics_.messages("[BetaService] initialization=").size(), 1u);

  platform::MainLoop::shared().runUntilIdle();
  // One task is the clean-up and the other the account start, each handed over by its own posted
  // step.
  EXPECT_EQ(background_.tasks.size(), 2u);
  background_.runAll();
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_FALSE(fs::exists(primary() / "a.vtrec"));
  EXPECT_EQ(diagnostics_.messages("[EncryptedRecovery]").size(), 1u);
  // The account status may still be on its way from the pool. The start is called off rather than
  // waited for, and the loop drained, before the shared store is reset.
  services->stopAccountService();
  platform::MainLoop::shared().runUntilIdle();
  BetaAccountSessionStore::resetSharedForTesting();
}

TEST_F(BackgroundServicesTest, TheAccountStartFinishesWithItsStatusAndNoRenewalWithoutAService) {
  BetaAccountSessionStore::resetSharedForTesting();
  const auto& changes = accountChanges_;
  auto services = make();
  services->startBetaServiceInitialization("development");
  runBackgroundWork();
  // Draining the runner is not enough here, because the status arrives from the pool at a time of
  // its own. The notice to the host marks the end of the start, so the lines can be compared after
  // it.
  ASSERT_TRUE(runUntil([&] { return !changes.empty(); }));

  EXPECT_EQ(diagnostics_.messages("[BetaService] initialization="),
            (std::vector<std::string>{
                "[BetaService] initialization=started access_mode=account_session credential_store=owner_only_file",
                "[BetaService] initialization=finished status=unconfigured"}));
  EXPECT_EQ(changes, std::vector<std::string>{"betaInitializationFinished"});
  // Signed out: no token to fetch ahead; no service address: no renewal.
  EXPECT_TRUE(diagnostics_.messages("[BetaService] token=").empty());
  EXPECT_FALSE(services->accountRenewalTimer());
  // Asking for the renewal directly must not get round the condition either: without a configured
  // service it stays absent.
  services->startIdleAccountRenewal();
  EXPECT_FALSE(services->accountRenewal());
  BetaAccountSessionStore::resetSharedForTesting();
}

TEST_F(BackgroundServicesTest, AnInitialisationCalledOffLeavesNoFinishedLine) {
  BetaAccountSessionStore::resetSharedForTesting();
  const auto& changes = accountChanges_;
  auto services = make();
  services->startBetaServiceInitialization("development");
  // The stop comes before the main loop has run the start's posted step. The "started" line is
  // already out by then, so the test looks for the absence of the finished line and of the notice.
  services->stopAccountService();
  runBackgroundWork();
  EXPECT_TRUE(background_.tasks.empty());
  EXPECT_TRUE(diagnostics_.messages("[BetaService] initialization=finished").empty());
  EXPECT_TRUE(changes.empty());
  BetaAccountSessionStore::resetSharedForTesting();
}

// The token passed to sessionRefused is the one the service turned down. The status becomes
// revoked when the cache is resolved and holds that same token; with kv_session_newer cached, a
// late refusal of kv_session_current leaves it active. The host is told that a sign-in is required
// in all four cases.
TEST_F(BackgroundServicesTest, ARefusedRenewalRevokesOnlyTheCurrentToken) {
  struct Case {
    const char* name;
    std::optional<std::string> cached;
    bool resolved;
    BetaServiceConnectionStatus status;
  } cases[] = {
      {"the current token", "kv_session_current", true, BetaServiceConnectionStatus::revoked},
      {"a stale token", "kv_session_newer", true, BetaServiceConnectionStatus::active},
      {"signed out meanwhile", std::nullopt, true, BetaServiceConnectionStatus::active},
      {"cache not resolved", "kv_session_current", false, BetaServiceConnectionStatus::active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BetaAccountSessionStore::resetSharedForTesting();
    const auto& cache = BetaAccountSessionStore::shared().credentialCache();
    {
      // The guard ends with this block, so the lock is free again by the time the services look at
      // the cache.
      std::lock_guard guard(cache->lock);
      cache->wasResolved = c.resolved;
      cache->value = c.cached;
    }
    // The status cache is shared by the whole process, and the first case leaves it revoked.
    // Without setting it back, the later cases would start from that value and fail.
    BetaServiceStatusCache::shared().set(BetaServiceConnectionStatus::active);
    accountChanges_.clear();
    const auto& changes = accountChanges_;
    auto services = make();
    services->sessionRefused("kv_session_current");
    EXPECT_EQ(BetaServiceStatusCache::shared().status(), c.status);
    EXPECT_EQ(changes, std::vector<std::string>{"accountRenewalSignInRequired"});
  }
  BetaAccountSessionStore::resetSharedForTesting();
  // Puts back the unconfigured status, so that a test running later in this process does not
  // inherit the last case's active one.
  BetaServiceStatusCache::shared().set(BetaServiceConnectionStatus::unconfigured);
}

class AccountRenewalBusyTest : public testing::Test {
 protected:
  test::CapturedDiagnostics diagnostics_;
  platform::SimulatedDesktop desktop_;
};

// The user's gesture on `dictation`: it leaves idle at once.
void startedOnly(DictationController& dictation) {
  // An ASSERT inside a helper returns from the helper alone. A failure is still recorded against
  // the test, but the case that called it goes on.
  dictation.start(DictationAttempt::startedWithoutGesture());
  ASSERT_EQ(dictation.state(), DictationController::State::requestingPermission);
}

// Every case gets a controller of its own, so a condition arranged for one cannot make the next
// one busy. The first row is the baseline that shows a fresh controller is idle.
TEST_F(AccountRenewalBusyTest, EachConditionAloneMakesTheCoordinatorBusy) {
  struct Case {
    const char* name;
    std::function<void(AppController&)> arrange;
    bool renewalBusy;
    bool updateBusy;  // an update restart waits for the same work but a sign-in
  } cases[] = {
      {"all idle, bubbles hidden", [](AppController&) {}, false, false},
      // A started dictation is busy from the gesture on, before its
      // microphone runs.
      {"product dictation started", [](AppController& c) { startedOnly(*c.dictation()); }, true, true},
      {"onboarding voice test started", [](AppController& c) { startedOnly(*c.onboardingDictation()); }, true, true},
      {"spoken feedback started", [](AppController& c) { startedOnly(*c.feedbackDictation()); }, true, true},
      {"a paste insertion", [](AppController& c) { c.insertion().setPasteInsertionTask(TaskHandle()); }, true,
       true},
      {"a sign-in",
       [](AppController& c) { c.parentLink().handlers(WebInterfaceSurface::settings).signInWithGoogle(); }, true,
       false},
      {"the control bubble visible", [](AppController& c) { c.bubble()->panel()->orderFront(); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.desktop = &desktop_;
    auto controller = AppController::make(arguments);
    // Checked before the case is arranged, because the bubble's row dereferences the panel.
    ASSERT_TRUE(controller->bubble()->panel());
    c.arrange(*controller);
    // Both questions are put to the same state. They part on the sign-in row alone, where the
    // renewal has to wait and an update restart does not.
    EXPECT_EQ(controller->workUnderWay().accountRenewalIsBusy(), c.renewalBusy);
    EXPECT_EQ(controller->workUnderWay().isBusyForUpdate(), c.updateBusy);
    // The same winding down runs after each case, whatever it arranged, so these calls also have
    // to work on a controller with no sign-in and no dictation under way.
    controller->accountSignIn().cancelSignIn();
    for (const auto& dictation :
         {controller->dictation(), controller->onboardingDictation(), controller->feedbackDictation()})
      dictation->cleanUp();
    // Work posted by the winding down runs while the controller still exists; it is released at
    // the end of this pass, and the main loop is shared with the next one.
    platform::MainLoop::shared().runUntilIdle();
  }
}

}  // namespace
}  // namespace rz
