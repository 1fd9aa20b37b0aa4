// The launch's steps over the coordinator (the launch policy decides which
// run and in what order), and the cursor runtime's start.

#include <cstdlib>

#include "accessibility/HybridDetector.h"
#include "bridge/ElectronHelperBridgeController.h"
#include "dictation/ListeningCuePreparation.h"
#include "dictation/SystemOutputDucker.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/accessibility.h"
#include "platform/bundle.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/serial_queue.h"
#include "platform/workspace.h"
#include "recordinglog/CentralEvidenceCollection.h"
#include "recordinglog/CentralEvidenceUploader.h"
#include "recordinglog/DiagnosticAudioArchive.h"
#include "recordinglog/LocalRecordingLog.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "services/ProductUsageAnalytics.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "shell/AppControllerHotkeys.h"
#include "shell/LaunchPolicy.h"
#include "transport/DictationRelay.h"
#include "coordination/GestureObjects.h"
#include "gestures/MouseHoldActivation.h"
#include "services/AppUpdateAdmission.h"
#include "shell/StandaloneMenuBarItem.h"
#include "shell/UpdateCanaryTelemetryReadiness.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

// A variable that is set but empty comes back as an empty string, not as nullopt. The value is
// copied because later changes to the environment may overwrite what `getenv` points to.
std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace

// The launch's steps over this coordinator's components; the launch policy
// decides which run and in what order. Made for the launch and gone after it.
class AppController::LaunchSteps final : public LaunchHost {
 public:
  explicit LaunchSteps(AppController& app) : app_(app) {}

  // Onboarding and target preparation get the same flag in one step, so they cannot disagree on
  // whether the cursor runtime waits.
  void deferCursorRuntime(bool deferred) override {
    app_.onboarding_->deferCursorRuntime(deferred);
    app_.targetPreparation_->suppressForOnboardingAtLaunch(deferred);
  }
  // The policy is remembered as the idle one as well as applied, so the stored and the live policy
  // agree from the launch on.
  void becomeAccessory() override {
    app_.idleActivationPolicy_ = platform::ActivationPolicy::accessory;
    platform::Application::shared().setActivationPolicy(platform::ActivationPolicy::accessory);
  }
  // The status menu is configured only once the engine is held; a refused process returns false
  // without one.
  bool acquireStandaloneCursorEngine(bool replacementProcess) override {
    if (!app_.cursorEngine_->acquireForStandalone(replacementProcess)) return false;
    app_.statusMenu_->configure();
    return true;
  }
  bool acquireHelperCursorEngine() override { return app_.cursorEngine_->acquireForHelper(); }
  void exitCursorEngineDenied() override { CursorEngineOwnership::exitDenied(); }
  void skipCursorEngineForUpdateCanary() override { CursorEngineOwnership::logSkippedForUpdateCanary(); }
  // The log is flushed before the termination is asked for, so the reason for the refusal is on
  // file even if the process ends at once.
  void refuseLinkSecret() override {
    Diagnostics::shared().record("[ElectronHelperIPC] startup=denied reason=missing_or_short_token", DiagnosticLevel::error);
    Diagnostics::shared().persistentLog().flush();
    platform::Application::shared().terminate();
  }
  void recoverOutputVolume() override {
    const auto result = app_.outputVolume_->recoverAtLaunch();
    Diagnostics::shared().record("[AudioDucking] reason=launch_recovery " + result.diagnosticDescription());
  }
  // The callback is stored in one of the coordinator's own components. A strong reference there
  // would keep the coordinator alive through itself, so it holds a weak one and does nothing once
  // the coordinator is gone.
  void installCallbacks() override {
    std::weak_ptr<AppController> weak = app_.weak_from_this();
    app_.userNoticeController_->onChange = [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->statusMenu_->noticeChanged();
      self->parentLink_->refresh("noticeChanged");
    };
    app_.configureCallbacks();
  }
  // Posted rather than called, so the restore runs in a later turn of the main thread, after the
  // launch step has returned. If the coordinator goes before then, nothing is restored.
  void restorePendingDictation() override {
    std::weak_ptr<AppController> weak = app_.weak_from_this();
    app_.mainThread_.post([weak] {
      if (auto self = weak.lock()) self->dictation_->recovery().restorePending(std::nullopt, std::nullopt, {});
    });
  }
  void prepareAudio() override {
    app_.reactions_->listeningCuePreparation()->prepare();
    app_.dictation_->prepareMicrophoneAtLaunch(app_.launchMicrophonePreparationFactory_);
  }
  void startWatchdogs() override {
    app_.mainActorWatchdog_->start();
    app_.cpuWatchdog_->start();
  }
  void startCursorRuntime() override { app_.startCursorRuntime("launch"); }
  void recordCursorRuntimeDeferred() override {
    Diagnostics::shared().record("[CursorRuntime] state=deferred reason=first_run_onboarding");
  }
  void startTranscriptHistory(const std::string& channel) override {
    app_.transcript_->startHistoryPersistence(LocalRecordingLog::shared(), channel);
  }
  // The reporter is started before the line is recorded, so `configured` tells what the start
  // found. The opening of the app is captured either way, and without a shell session id when the
  // variable is unset.
  void startReporting() override {
    auto& reporter = SentryDiagnosticReporter::shared();
    reporter.startIfConfigured();
    Diagnostics::shared().record(
        std::string("[SentryPipeline] initialized structuredLogs=true issueEvents=true configured=") +
        (reporter.configuredDSN() ? "true" : "false"));
    ProductUsageAnalyticsReporter::shared().captureAppOpened(environment("RIREREZUDU_SHELL_SESSION_ID"));
  }
  void recordLaunchIdentity(const std::string& channel, bool replacementProcess) override {
    Diagnostics::shared().record("[App] launched; macOS=" + platform::process::operatingSystemVersion());
    const auto& bundle = platform::Bundle::main();
    Diagnostics::shared().record("[AppIdentity] channel=" + channel + " bundle=" +
                                 bundle.identifier().value_or("unknown") + " path=" + bundle.bundlePath().string() +
                                 " pid=" + std::to_string(platform::process::pid()));
    if (replacementProcess) Diagnostics::shared().record("[PermissionRecovery] replacement process launched");
    Diagnostics::shared().record("[Logging] structured JSONL enabled file=" +
                                 Diagnostics::shared().persistentLogFileURL().string());
  }
  void runCrashReportingDiagnostic(bool isolated, bool analyticsSmokeTest) override;
  // A skipped probe does not ask the system and reports false. With `skipped` set, even a trusted
  // process is recorded as trusted=false with probe=skipped_canary, so the suffix is what tells
  // the two apart. Permissions receive the same false.
  void probeAccessibilityTrust(bool skipped) override {
    Diagnostics::shared().record("[Permission] automatic Accessibility prompts disabled");
    const bool trusted = skipped ? false : app_.desktop_.accessibility().isProcessTrustedWithOptions(false);
    app_.permissions_->launchTrustProbed(trusted);
    Diagnostics::shared().record(std::string("[Permission] Accessibility trusted=") + (trusted ? "true" : "false") +
                                 (skipped ? " probe=skipped_canary" : ""));
  }
  // The origin is set on the class and not on one instance, since `resumeEvidenceCollection`
  // resumes two collections.
  void configureEvidenceCollection(const std::string& channel) override {
    CentralEvidenceCollection::setServiceOrigin(
        DictationProductComposition::relayOrigin(channel));
  }
  void resumeEvidenceCollection() override {
    CentralEvidenceCollection::shared().resume();
    CentralEvidenceCollection::audio().resume();
  }
  void startRecoveryStorageCleanup() override { app_.backgroundServices_->startRecoveryStorageCleanup(); }
  void startAccountService(const std::string& channel) override {
    app_.backgroundServices_->startBetaServiceInitialization(channel);
  }
  void startLink(const std::string& secret) override;
  void observePermissionReadiness(const std::string& reason) override {
    app_.permissions_->observeOnboardingPermissionReadiness(reason);
  }
  void recordStandaloneInterfaceRetired() override {
    Diagnostics::shared().record("[App] standalone native UI retired; visibleHost=electron");
  }

 private:
  AppController& app_;
};

// The flag is raised before the steps run, so a second notification returns at once, even one that
// arrives during the launch. The steps object lives on this stack: callbacks that outlast the
// launch must not capture it.
void AppController::applicationDidFinishLaunching() {
  RZ_ASSERT_MAIN_THREAD();
  if (launched_) return;
  launched_ = true;
  LaunchSteps steps(*this);
  LaunchPolicy(steps, LaunchFacts::ofProcess(runtimeMode_)).launch();
}

// An existing bridge means that the link has started, and a repeated call changes nothing. Both
// visibility hooks are set before the start, so a bubble shown or hidden while the link comes up
// already reevaluates the update admission.
void AppController::LaunchSteps::startLink(const std::string& secret) {
  if (app_.parentLink_->bridge()) return;
  app_.hosts_->productBubble->followsUpdateAdmission = true;
  if (app_.developmentTranscriptBubble_) {
    app_.developmentTranscriptBubble_->onVisibilityChanged = [](bool) { AppUpdateAdmission::shared().reevaluate(); };
  }
  app_.parentLink_->start(secret);
}

// The detector marks a finished start: with one installed, a further call does nothing. It is
// installed near the end, so the guard covers repeated calls, not a call made from within the
// steps before it. The reason only goes into the log.
void AppController::startCursorRuntime(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  if (targetPreparation_->detector()) return;
  context_->configureSpaceTransitionObservability();
  context_->configureApplicationTransitionObservability();
  std::weak_ptr<AppController> weak = weak_from_this();
  context_->configureFieldInputObservability(
      CursorMessagePreDispatchKeyDownObserver::TapOperations::live(desktop_.events()),
      [weak](const CursorMessagePreDispatchKeyDownSignal& signal) {
        auto self = weak.lock();
        if (!self) return;
        // Any signal other than a key press is handled as a loss of observation, with its reason
        // passed on.
        if (signal.kind == CursorMessagePreDispatchKeyDownSignal::Kind::keyDown) {
          self->context_->handleObservedKeyboardEvent(platform::SessionEvent::kKeyDown);
        } else {
          self->context_->handlePreDispatchKeyDownObservationLoss(signal.reason);
        }
      });
  // The last argument is true when a dictation is already under way. A start put off by onboarding
  // can come at such a moment, and the hotkeys would otherwise begin as if the dictation were
  // idle.
  context_->installActionHotkeys(
      BubbleHotkeys::makeMonitor(makeBubbleHotkeyHost(weak, desktop_.accessibility(), desktop_.workspace()),
                                 ActionHotkeyMonitor::TapOperations::session(desktop_.sessionEvents(), mainThread_),
                                 ActionHotkeys::load(TaskTestRuntime::defaults()), mainThread_),
      dictation_->state() != DictationController::State::idle);
  gestureObjects_->developmentMouseHold().start();
  trackpad_->configureTrackpadGesture();
  // The detector follows the observers, hotkeys and gestures, so these are in place when it is
  // installed. Onboarding is told after it, when `detector()` already answers.
  targetPreparation_->installDetector(true);
  Diagnostics::shared().record("[App] detector started: Hybrid");
  onboarding_->cursorRuntimeStarted();
  Diagnostics::shared().record("[CursorRuntime] state=started reason=" + reason);
}

// Records a controlled error, flushes it, and goes on to the analytics canary only when both flags
// are set. The readiness record is written only if the flush was in time and the canary event was
// accepted.
void AppController::LaunchSteps::runCrashReportingDiagnostic(bool isolated, bool analyticsSmoke) {
  // The fields are constants; the 321 is not measured.
  Diagnostics::shared().record("[SentrySmokeTest] controlled recoverable native diagnostic", DiagnosticLevel::error,
      {{"stage", "controlled_qa"},
       {"elapsedMs", "321"},
       {"applicationBundle", "rod.odadod.avida"},
       {"recoverable", "true"},
       {"action", "continued"}});
  // The clock is captured by reference and read when the flush completes, after the launch steps
  // may be gone. It belongs to the scheduler, which therefore has to outlive the flush.
  const platform::Clock& clock = app_.scheduler_.clock();
  const auto startedAt = clock.uptime();
  // The time-out of 5.0 here and the five seconds compared below are one limit written twice and
  // must change together. A flush that took 1.2 seconds counts as complete; one that took 5
  // seconds or longer counts as timed out.
  SentryDiagnosticReporter::shared().flushForControlledCanary(5.0, [isolated, analyticsSmoke, startedAt, &clock] {
    Diagnostics::shared().record("[SentrySmokeTest] flush completed");
    if (!(isolated && analyticsSmoke)) return;
    // A flush that used its whole time-out may have left reports behind; the
    // readiness record must not claim they were sent.
    const bool flushed = clock.uptime() - startedAt < std::chrono::seconds(5);
    // The refusal is looked at first, so when the event is not accepted and the flush also timed
    // out, only the refusal is recorded. `flushed` is captured by value, since this callback can
    // run after the outer one has returned.
    ProductUsageAnalyticsReporter::shared().captureReleaseCanary([flushed](bool accepted) {
      if (!accepted) {
        Diagnostics::shared().record("[UpdateCanaryTelemetry] readiness=failed reason=posthog_not_accepted", DiagnosticLevel::error);
        return;
      }
      if (!flushed) {
        // Why first, in words the event history holds (it drops the rest).
        Diagnostics::shared().record(
            "[UpdateCanaryTelemetry] reason=timed_out source=sentry_pipeline readiness=failed",
            DiagnosticLevel::error);
        return;
      }
      // `flushed` is true whenever this line is reached. A false result is recorded as an invalid
      // destination, whatever kept the file from being written.
      const bool written = UpdateCanaryTelemetryReadiness::writeIfAuthorized(
          UpdateCanaryTelemetryReadiness::processEnvironment(), platform::paths::userTemporaryDirectory(),
          flushed);
      if (written) {
        Diagnostics::shared().record("[UpdateCanaryTelemetry] readiness=ready");
      } else {
        Diagnostics::shared().record("[UpdateCanaryTelemetry] readiness=failed reason=invalid_destination", DiagnosticLevel::error);
      }
    });
  });
}

}  // namespace rz
