// The onboarding readiness probes: one at a time, numbered, run off the main
// thread, and their results handed back on the main thread only while the
// probe is still wanted. What a result changes (the pushes, the restart or
// replacement process, the deferred cursor runtime), the standalone
// replacement's two outcomes, and the application shown in the Finder.
#include "shell/Permissions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using platform::MainLoop;
using Probe = AccessibilitySupport::PermissionProbe;

// One call of the apply callback. The thread is noted during the call, because by the time the
// test looks at the entry it is back on its own thread and could no longer tell.
struct Applied {
  Probe probe;
  std::string reason;
  int64_t number;
  bool onMainThread;
};

// The fixture is its own host and passes itself to the component. Its job runner only queues
// probes, so a probe stays in flight until runProbes is called, which lets a test put further
// requests, a cancel or a release in between.
class PermissionsTest : public testing::Test, public PermissionsHost {
 protected:
  std::shared_ptr<Permissions> make() {
    return Permissions::make(
        platform::MicrophoneAuthorizationStatus::notDetermined,
        [this] {
          // Combined with the earlier value, so a single probe on the main thread leaves the flag
          // false for good. It starts true and stays so when no probe ran at all, so it says
          // something only next to a check that results were applied.
          probedOffMain_ = probedOffMain_ && !MainLoop::shared().isMainThread();
          return Probe{true, -25211, AccessibilitySupport::PermissionReadiness::waitingForSystem};
        },
        [this](const Probe& probe, const std::string& reason, int64_t number) {
          applied_.push_back({probe, reason, number, MainLoop::shared().isMainThread()});
        },
        *this, MainLoop::shared(), world_.scheduler(),
        [this](std::function<void()> job) { jobs_.push_back(std::move(job)); });
  }
  // Probes only: nothing reaches the rest of the helper.
  void presentError(const std::string&, const std::string&) override {}
  void refreshWebInterfaceState(const std::string&) override {}
  bool cursorRuntimeDeferred() override { return false; }
  void startDeferredCursorRuntime() override {}
  void exitAfterTermination(int) override {}
  void terminate() override {}
  // Runs the probes handed off so far on a thread of their own, then the
  // main-thread work they posted.
  void runProbes() {
    // The queue is emptied before the worker starts, so a job queued meanwhile waits for the next
    // call instead of growing the vector being iterated.
    auto jobs = std::move(jobs_);
    jobs_.clear();
    std::thread worker([&] {
      for (auto& job : jobs) job();
    });
    // Joining first means that whatever the probes posted is already queued when the main loop is
    // drained. The other way round, a late result could be missed and the test would depend on
    // timing.
    worker.join();
    MainLoop::shared().runUntilIdle();
  }

  test::TestWorld world_;
  test::CapturedDiagnostics diagnostics_;
  std::vector<std::function<void()>> jobs_;
  std::atomic<bool> probedOffMain_{true};
  std::vector<Applied> applied_;
};

TEST_F(PermissionsTest, ASecondRequestWhileAProbeRunsIsAbsorbed) {
  auto permissions = make();
  permissions->observeOnboardingPermissionReadiness("helper_launch");
  permissions->observeOnboardingPermissionReadiness("renderer_refresh");
  // The second request leaves no line of its own and does not raise the count. The result applied
  // below also carries the first request's reason, so the absorbed one does not overwrite it.
  EXPECT_EQ(diagnostics_.messages("[PermissionProbe]"),
            std::vector<std::string>{"[PermissionProbe] state=scheduled count=1 reason=helper_launch"});

  runProbes();
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].reason, "helper_launch");
  EXPECT_EQ(applied_[0].number, 1);
  EXPECT_EQ(applied_[0].probe.error, -25211);
  EXPECT_TRUE(applied_[0].onMainThread);
  EXPECT_TRUE(probedOffMain_);
  // The task is empty again only after the result has been handed back on the main thread, which
  // is what allows the next request to start a probe.
  EXPECT_FALSE(permissions->accessibilityProbeTask().has_value());

  // Once the first has reported, the next request runs a probe of its own.
  permissions->observeOnboardingPermissionReadiness("explicit_request");
  runProbes();
  ASSERT_EQ(applied_.size(), 2u);
  EXPECT_EQ(applied_[1].reason, "explicit_request");
  EXPECT_EQ(applied_[1].number, 2);
  EXPECT_EQ(diagnostics_.messages("[PermissionProbe]").back(),
            "[PermissionProbe] state=scheduled count=2 reason=explicit_request");
}

// In both cases the probe is already queued when it stops being wanted, and it still runs. What is
// tested is that its result goes nowhere, not that the probe is prevented.
TEST_F(PermissionsTest, AResultNoLongerWantedIsDropped) {
  struct Case {
    const char* name;
    bool cancel;
    bool release;
  } cases[] = {{"probe called off", true, false}, {"component gone", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applied_.clear();
    auto permissions = make();
    permissions->observeOnboardingPermissionReadiness("helper_launch");
    if (c.cancel) permissions->cancelReadinessProbe();
    // Drops the test's only reference while the job is still queued. The job must therefore cope
    // with the component being gone when it runs and when its result is handed back.
    if (c.release) permissions.reset();
    runProbes();
    EXPECT_TRUE(applied_.empty());
    if (permissions) {
      EXPECT_FALSE(permissions->accessibilityProbeTask().has_value());
    }
  }
}

// The parent app refreshes its pages 9,000 times a second for two minutes
// (virtual time), each refresh asking for a probe: every probe still runs
// and is applied, but only the first few a minute leave their pair of lines
// and the rest are counted, so the launch's records stay in the log and the
// log grows by well under 2 KB a second once the first minute is over.
TEST_F(PermissionsTest, ARefreshFloodLogsAFewProbesAMinuteAndCountsTheRest) {
  using namespace std::chrono_literals;
  // Nine requests each millisecond make the 9,000 a second, or 1,080,000 over the flood. They all
  // arrive before the pending job runs, so at most one of the nine starts a probe and the others
  // are absorbed.
  constexpr int kRequestsPerMillisecond = 9;
  constexpr auto kFlood = 120s;
  // Recorded before the flood starts and looked up after it, to show that the flood has not pushed
  // earlier records out of the log.
  Diagnostics::shared().record("[App] launched; flood test", DiagnosticLevel::notice);
  std::vector<std::function<void()>> pending;
  // Declared before it is assigned because the apply callback below captures it by reference and
  // calls back into the same component.
  std::shared_ptr<Permissions> permissions;
  permissions = Permissions::make(
      platform::MicrophoneAuthorizationStatus::notDetermined,
      // Untrusted throughout: nothing but the probe lines is logged.
      [] { return Probe{false, std::nullopt, AccessibilitySupport::PermissionReadiness::notTrusted}; },
      [&](const Probe& probe, const std::string& reason, int64_t number) {
        permissions->applyAccessibilityPermissionProbe(probe, reason, number);
      },
      *this, MainLoop::shared(), world_.scheduler(),
      [&](std::function<void()> job) { pending.push_back(std::move(job)); });

  std::size_t sizeAtOneMinute = 0;
  for (auto at = 0ms; at < kFlood; at += 1ms) {
    for (int i = 0; i < kRequestsPerMillisecond; ++i) permissions->observeOnboardingPermissionReadiness("renderer_refresh");
    // Takes the queue out and leaves it empty before any job runs, so a job queued meanwhile falls
    // into the next millisecond rather than into the vector being walked.
    for (auto& job : std::exchange(pending, {})) job();  // the probe, off the main thread in the helper
    world_.advance(1ms);
    // The step is one millisecond, so this matches exactly once. The size taken here leaves the
    // first minute, with the launch records and the first logged probes, out of the growth.
    if (at == 60s) sizeAtOneMinute = diagnostics_.rawLog().size();
  }
  world_.advance(1min);  // the last minute's count
  // Covers the second minute of the flood and the quiet minute after it, divided by the flood's 60
  // seconds. The limit of 2,048 bytes a second thus allows just under 122,880 bytes in all.
  const auto growth = diagnostics_.rawLog().size() - sizeAtOneMinute;
  EXPECT_LT(growth / 60, 2'048u) << "bytes a second after the first minute";

  const int64_t probes = permissions->accessibilityProbeCount();
  // The loop makes 120,000 passes with at most one probe each, so the bound leaves some room while
  // still failing if probes themselves were held back instead of only their log lines.
  EXPECT_GE(probes, 100'000) << "every probe runs, one at a time";
  EXPECT_EQ(diagnostics_.messages("[App] launched; flood test").size(), 1u);
  const auto scheduled = diagnostics_.messages("[PermissionProbe] state=scheduled").size();
  const auto completed = diagnostics_.messages("[PermissionProbe] state=completed").size();
  EXPECT_GT(scheduled, 0u);
  // Three intervals rather than two, because a two-minute flood can touch three one-minute windows
  // when it begins partway through one.
  EXPECT_LE(scheduled, static_cast<std::size_t>(Permissions::kProbesLoggedPerInterval) * 3);
  EXPECT_EQ(completed, scheduled) << "a probe's lines go together";
  int64_t counted = 0;
  const std::string countPrefix = "[PermissionProbe] reason=suppressed count=";
  for (const auto& message : diagnostics_.messages(countPrefix)) {
    ASSERT_TRUE(message.ends_with(" unit=events")) << message;
    // The text after the prefix starts with the digits, and the conversion stops at the space
    // before the unit. With 40 held back, "40 unit=events" adds 40.
    counted += std::stoll(message.substr(countPrefix.size()));
  }
  EXPECT_EQ(static_cast<int64_t>(scheduled) + counted, probes) << "each probe is logged or counted";
}

TEST_F(PermissionsTest, AProcessAboutToEndCountsTheProbesHeldBackSoFar) {
  auto permissions = make();
  // Five more than one interval logs, so exactly five pairs of lines are held back and the
  // expected count below can be a fixed number.
  const int64_t probes = Permissions::kProbesLoggedPerInterval + 5;
  for (int64_t i = 0; i < probes; ++i) {
    permissions->observeOnboardingPermissionReadiness("renderer_refresh");
    // Each probe has to finish before the next request. Otherwise the later requests would be
    // absorbed and the limit would not be reached.
    runProbes();
  }
  EXPECT_TRUE(diagnostics_.messages("[PermissionProbe] reason=suppressed").empty()) << "not before the minute ends";
  // No time is advanced here, so the count can only come from this call. Without it, a process
  // that ends within the minute would leave the five unrecorded.
  permissions->reportHeldBackProbeLines();
  EXPECT_EQ(diagnostics_.messages("[PermissionProbe] reason=suppressed"),
            std::vector<std::string>{"[PermissionProbe] reason=suppressed count=5 unit=events"});
  EXPECT_EQ(diagnostics_.messages("[PermissionProbe] state=scheduled").size(),
            static_cast<std::size_t>(Permissions::kProbesLoggedPerInterval));
  ASSERT_EQ(applied_.size(), static_cast<std::size_t>(probes)) << "a held-back probe still reports";
}

using Readiness = AccessibilitySupport::PermissionReadiness;

// Builds a probe whose trusted flag and error agree with the readiness. Untrusted carries no error
// value at all, while the two trusted readings differ in theirs: -25211 when waiting and 0 when
// operational.
Probe probeReading(Readiness readiness) {
  switch (readiness) {
    case Readiness::notTrusted: return Probe{false, std::nullopt, readiness};
    case Readiness::waitingForSystem: return Probe{true, -25211, readiness};
    case Readiness::operational: return Probe{true, 0, readiness};
  }
  // Reached only for a value outside the three enumerators, since each of those returns above.
  return {};
}

// The component over a simulated desktop, with every reach recorded.
class PermissionActionsTest : public testing::Test, public PermissionsHost {
 protected:
  // The probe, the apply callback and the job runner do nothing here, so no probe runs by itself.
  // The tests hand results straight to applyAccessibilityPermissionProbe and so choose their exact
  // order.
  std::shared_ptr<Permissions> make(bool helperMode, std::vector<std::string> arguments = {},
                                    std::filesystem::path bundle = "/Applications/Rirerezudu.app") {
    auto permissions = Permissions::make(
        platform::MicrophoneAuthorizationStatus::notDetermined, [] { return Probe{}; },
        [](const Probe&, const std::string&, int64_t) {}, *this, MainLoop::shared(),
        platform::Runtime::scheduler(), [](std::function<void()>) {});
    Permissions::Surroundings s;
    // These point into the fixture's desktop. The tests keep the component in a local variable, so
    // it is gone before the desktop is destroyed.
    s.accessibility = &desktop_.accessibility();
    s.workspace = &desktop_.workspace();
    s.microphone = &desktop_.microphoneAuthorization();
    s.helperMode = helperMode;
    s.processArguments = std::move(arguments);
    s.mainBundleURL = std::move(bundle);
    s.buildChannel = "development";
    permissions->attach(std::move(s));
    return permissions;
  }

  // The helper, as the actions reach it.
  void presentError(const std::string& title, const std::string& message) override {
    alerts_.push_back(title + ": " + message);
  }
  void refreshWebInterfaceState(const std::string& reason) override { pushes_.push_back(reason); }
  bool cursorRuntimeDeferred() override { return deferred_; }
  void startDeferredCursorRuntime() override {
    ++cursorStarts_;
    // Without this the second operational probe would still see a deferred runtime, and the
    // onboarding case could not tell one start from two.
    deferred_ = false;  // the start clears the deferral
  }
  void exitAfterTermination(int status) override { exits_.push_back(status); }
  void terminate() override { ++terminations_; }

  test::CapturedDiagnostics diagnostics_;
  platform::SimulatedDesktop desktop_;
  std::vector<std::string> alerts_, pushes_;
  std::vector<int> exits_;
  int terminations_ = 0;
  int cursorStarts_ = 0;
  bool deferred_ = false;
};

TEST_F(PermissionActionsTest, ProbeResultsPushChangesRestartAWaitingHelperAndStartTheDeferredRuntime) {
  using R = Readiness;
  // Changes are counted from not trusted, the readiness a new component starts with. So two
  // untrusted probes give 0, while waiting, operational, waiting gives 3. The exit with 75 needs
  // two waiting probes in a row, which is why the operational one in between prevents it, and four
  // in a row still ask for it once. A process started with the relaunch argument does not ask at
  // all.
  struct Case {
    const char* name;
    bool helperMode;
    std::vector<std::string> arguments;
    bool deferred;
    std::vector<R> probes;
    int changes;                // "state=changed" lines, each with one push
    std::vector<int> exits;
    int cursorStarts;
  } cases[] = {
      {"the same readiness again", true, {}, false, {R::notTrusted, R::notTrusted}, 0, {}, 0},
      {"two waiting probes in helper mode", true, {}, false, {R::waitingForSystem, R::waitingForSystem}, 1, {75}, 0},
      {"an operational probe between", true, {}, false,
       {R::waitingForSystem, R::operational, R::waitingForSystem}, 3, {}, 0},
      {"the restart happens once", true, {}, false,
       {R::waitingForSystem, R::waitingForSystem, R::waitingForSystem, R::waitingForSystem}, 1, {75}, 0},
      {"a replacement process never operational", true, {"exe", "--accessibility-permission-relaunch"}, false,
       {R::waitingForSystem, R::waitingForSystem, R::waitingForSystem}, 1, {}, 0},
      {"operational during onboarding, twice", true, {}, true, {R::operational, R::operational}, 1, {}, 1},
      {"operational after onboarding", true, {}, false, {R::operational}, 1, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so that the line counts below do not include those of earlier
    // cases.
    test::CapturedDiagnostics diagnostics;
    pushes_.clear();
    exits_.clear();
    cursorStarts_ = 0;
    deferred_ = c.deferred;
    // A new component each time, because the last readiness, the run of waiting probes and the
    // restart already requested must not carry over between cases.
    auto permissions = make(c.helperMode, c.arguments);
    int64_t number = 0;
    for (auto readiness : c.probes) permissions->applyAccessibilityPermissionProbe(probeReading(readiness), "renderer_refresh", ++number);

    EXPECT_EQ(diagnostics.messages("[PermissionProbe] state=completed").size(), c.probes.size());
    EXPECT_EQ(diagnostics.messages("[Permission] Accessibility state=changed").size(), static_cast<size_t>(c.changes));
    // The push is tied to the change, not to the probe: a repeated readiness is still logged as
    // completed but does not refresh the web interface.
    EXPECT_EQ(pushes_, std::vector<std::string>(c.changes, "accessibilityProbeChanged"));
    EXPECT_EQ(exits_, c.exits);
    EXPECT_EQ(diagnostics.messages("[PermissionRecovery] action=request_parent_helper_restart exitCode=75").size(),
              c.exits.size());
    EXPECT_EQ(cursorStarts_, c.cursorStarts);
    EXPECT_EQ(diagnostics.messages("[CursorRuntime] state=prepared reason=accessibility_operational "
                                   "presentation=suppressed").size(),
              static_cast<size_t>(c.cursorStarts));
    // The last probe's readiness is kept even when it brought no change or came after the restart
    // request.
    EXPECT_EQ(permissions->accessibilityReadiness(), c.probes.back());
  }
}

TEST_F(PermissionActionsTest, TheFirstChangeLineNamesTheReasonAndTheEarlierReadiness) {
  auto permissions = make(true);
  permissions->applyAccessibilityPermissionProbe(probeReading(Readiness::waitingForSystem), "helper_launch", 1);
  // Compares the whole log, without a prefix, so it also fixes the order: the completed line comes
  // before the change line, and nothing else is logged for a first waiting probe.
  EXPECT_EQ(diagnostics_.messages(),
            (std::vector<std::string>{
                "[PermissionProbe] state=completed count=1 reason=helper_launch trusted=true "
                "readiness=waiting_for_system probeError=-25211",
                "[Permission] Accessibility state=changed reason=helper_launch from=not_trusted trusted=true "
                "readiness=waiting_for_system probeError=-25211"}));
}

// Outside helper mode there is no parent to restart the process, so two waiting probes open a new
// instance of the application instead of exiting with 75. This process ends only once that
// instance has a pid; otherwise it keeps running and asks the user to reopen the application.
TEST_F(PermissionActionsTest, AStandaloneReplacementEndsThisProcessOrLeavesItRunningWithAnAlert) {
  struct Case {
    const char* name;
    std::optional<int32_t> pid;
    const char* error;  // null: the system gave no reason
    std::string line;
    int terminations;
    std::vector<std::string> alerts;
  } cases[] = {
      {"launched", 4242, nullptr, "[PermissionRecovery] action=replacement_started pid=4242", 1, {}},
      {"refused with a reason", std::nullopt, "The application is damaged.",
       "[PermissionRecovery] action=replacement_failed error=The application is damaged.", 0,
       {"Accessibility is still finishing: Close and reopen Rirerezudu once. Your permission has been saved."}},
      {"refused without a reason", std::nullopt, nullptr,
       "[PermissionRecovery] action=replacement_failed error=macOS did not start the replacement process.", 0,
       {"Accessibility is still finishing: Close and reopen Rirerezudu once. Your permission has been saved."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics diagnostics;
    desktop_.journal().clear();
    // The pid decides between success and failure. With neither a pid nor an error the component
    // supplies its own wording in the log line, while the alert is the same for both refusals.
    desktop_.setOpenApplicationOutcome(
        {c.pid, c.error ? std::optional<std::string>(c.error) : std::nullopt});
    terminations_ = 0;
    alerts_.clear();
    auto permissions = make(false, {"exe"}, "/Applications/Rirerezudu.app");
    permissions->applyAccessibilityPermissionProbe(probeReading(Readiness::waitingForSystem), "renderer_refresh", 1);
    // The second waiting probe in a row is the one that triggers the launch, hence waitingProbes=2
    // in the expected line.
    permissions->applyAccessibilityPermissionProbe(probeReading(Readiness::waitingForSystem), "renderer_refresh", 2);
    // The answer to the launch request is handled on the main loop, so the outcome is checked only
    // after the loop has been drained.
    platform::MainLoop::shared().runUntilIdle();

    const auto opened = desktop_.journal().entries("openApplication");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].field("path"), "/Applications/Rirerezudu.app");
    EXPECT_EQ(opened[0].field("newInstance"), "true");
    // The new process gets the argument that, in the helper-mode table above, keeps a waiting
    // process from asking for a restart. It is what stops one replacement from leading to another.
    EXPECT_EQ(opened[0].field("arguments"), "--accessibility-permission-relaunch");
    EXPECT_EQ(diagnostics.messages("[PermissionRecovery]"),
              (std::vector<std::string>{"[PermissionRecovery] action=launch_replacement waitingProbes=2", c.line}));
    EXPECT_EQ(terminations_, c.terminations);
    EXPECT_EQ(alerts_, c.alerts);
    EXPECT_TRUE(exits_.empty());
  }
}

// Both requests are set up to fail, and with the component alive each would raise an alert.
// Leaving the inner scope destroys it while the answers are outstanding, and draining the loop
// afterwards delivers them to nobody.
TEST_F(PermissionActionsTest, AnAnswerArrivingAfterTheComponentIsGoneShowsNothing) {
  desktop_.setOpenApplicationOutcome({std::nullopt, std::nullopt});
  desktop_.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::notDetermined);
  desktop_.microphoneAuthorization().setRequestAnswer(platform::MicrophoneAuthorization::RequestAnswer::deny);
  {
    auto permissions = make(false, {"exe"});
    permissions->relaunchAfterAccessibilityGrant();
    permissions->requestMicrophone();
  }
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(alerts_.empty());
  EXPECT_TRUE(pushes_.empty());
  EXPECT_EQ(terminations_, 0);
}

TEST_F(PermissionActionsTest, AfterTheDeniedMessageTheNextRequestOpensTheMicrophonePane) {
  desktop_.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::notDetermined);
  desktop_.microphoneAuthorization().setRequestAnswer(platform::MicrophoneAuthorization::RequestAnswer::deny);
  auto permissions = make(true);
  permissions->requestMicrophone();
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(alerts_, std::vector<std::string>{
                         "Microphone permission is off: Press Allow Microphone again to change this in System Settings."});
  // The denial is now the stored status, and the next request depends on it: from denied it opens
  // the settings pane instead of asking the system again.
  EXPECT_EQ(permissions->microphoneAuthorizationStatus(), platform::MicrophoneAuthorizationStatus::denied);

  permissions->requestMicrophone();
  const auto opened = desktop_.journal().entries("openURL");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].field("url"), "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
  // Still a single push after two requests: the answer to the first changed the status, while
  // opening the pane changes nothing the interface shows.
  EXPECT_EQ(pushes_, std::vector<std::string>{"microphoneAuthorizationChanged"});
  // A link the workspace refuses is logged as such.
  desktop_.setOpenURLAccepted(false);
  permissions->openSoundInputSettings();
  EXPECT_EQ(diagnostics_.messages("[OnboardingVoice]"),
            std::vector<std::string>{"[OnboardingVoice] action=open_sound_input_settings accepted=false"});
  EXPECT_EQ(desktop_.journal().entries("openURL").back().field("url"),
            "x-apple.systempreferences:com.apple.Sound-Settings.extension?input");
}

TEST_F(PermissionActionsTest, TheAppToLookForIsTheParentApplicationOrThisBundle) {
  struct Case {
    const char* name;
    std::filesystem::path bundle;
    std::string target;
    std::string revealed;
  } cases[] = {
      {"inside the parent's resources", "/Applications/Rirerezudu.app/Contents/Resources/Helper.app",
       "outer_application", "/Applications/Rirerezudu.app"},
      {"in no application bundle", "/opt/rz/Helper.app", "current_bundle", "/opt/rz/Helper.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics diagnostics;
    desktop_.journal().clear();
    // The component is a temporary that is destroyed at the end of this statement, so the log line
    // and the reveal have to happen within the call itself.
    make(true, {}, c.bundle)->revealPermissionApp();
    EXPECT_EQ(diagnostics.messages("[Permission] revealing"),
              std::vector<std::string>{"[Permission] revealing app channel=development target=" + c.target});
    const auto revealed = desktop_.journal().entries("revealInFileViewer");
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0].field("paths"), c.revealed);
  }
}

}  // namespace
}  // namespace rz
