// The launch sequence: from constructed to running, in a fixed order that
// depends on the runtime mode and on whether this is the isolated update
// canary.

#include <cstdlib>

#include "accessibility/HybridDetector.h"
#include "bridge/ElectronHelperBridgeController.h"
#include "bridge/ElectronHelperRequestDecoder.h"
#include "dictation/ListeningCuePreparation.h"
#include "dictation/SystemOutputDucker.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/accessibility.h"
#include "platform/bundle.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/process.h"
#include "platform/serial_queue.h"
#include "platform/workspace.h"
#include "recordinglog/CentralEvidenceCollection.h"
#include "recordinglog/CentralEvidenceUploader.h"
#include "recordinglog/DiagnosticAudioArchive.h"
#include "recordinglog/LocalRecordingLog.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "services/BetaAccountSessionStore.h"
#include "services/ProductUsageAnalytics.h"
#include "shell/AppController.h"
#include "shell/AppControllerHotkeys.h"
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

constexpr const char* kUpdateCanaryChannel = "update-canary-qa";
constexpr const char* kProductionChannel = "production";

std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

bool hasArgument(const std::vector<std::string>& arguments, const std::string& wanted) {
  for (const auto& argument : arguments) {
    if (argument == wanted) return true;
  }
  return false;
}

}  // namespace

bool AppController::linkSecretAccepted(const std::optional<std::string>& token) {
  return token && token->size() >= kMinimumHelperTokenBytes;
}

void AppController::applicationDidFinishLaunching() {
  RZ_ASSERT_MAIN_THREAD();
  if (launched_) return;
  launched_ = true;

  const auto arguments = platform::process::arguments();
  const std::string channel = AppBuildPolicy::channel();
  const bool isolated = channel == kUpdateCanaryChannel;
  const bool helperMode = runtimeMode_ == AppRuntimeMode::electronHelper;

  const int64_t onboardingVersion =
      TaskTestRuntime::defaults().integer(TaskTestRuntime::kOnboardingVersionKey);
  const bool deferred = helperMode && onboardingVersion < kCompletedOnboardingVersion;
  onboarding_->deferCursorRuntime(deferred);
  targetPreparation_->suppressForOnboardingAtLaunch(deferred);

  idleActivationPolicy_ = platform::ActivationPolicy::accessory;
  platform::Application::shared().setActivationPolicy(platform::ActivationPolicy::accessory);

  bool skipOutputRecovery = isolated;
  if (!helperMode) {
    if (!acquireStandaloneCursorEngine()) CursorEngineOwnership::exitDenied();
  } else {
    if (!linkSecretAccepted(environment("RIREREZUDU_HELPER_TOKEN"))) {
      Diagnostics::shared().record("[ElectronHelperIPC] startup=denied reason=missing_or_short_token", DiagnosticLevel::error);
      Diagnostics::shared().persistentLog().flush();
      platform::Application::shared().terminate();
      return;
    }
    if (isolated) {
      CursorEngineOwnership::logSkippedForUpdateCanary();
    } else {
      if (!cursorEngine_->acquireForHelper()) CursorEngineOwnership::exitDenied();
    }
  }

  if (!skipOutputRecovery) performOutputVolumeLaunchRecovery();
  configureUserNoticeObservability();
  configureCallbacks();

  if (!isolated) {
    std::weak_ptr<AppController> weak = weak_from_this();
    platform::MainLoop::shared().post([weak] {
      if (auto self = weak.lock()) self->dictation_->recovery().restorePending(std::nullopt, std::nullopt, {});
    });
    reactions_->listeningCuePreparation()->prepare();
    dictation_->prepareMicrophoneAtLaunch(launchMicrophonePreparationFactory_);
    mainActorWatchdog_->start();
    cpuWatchdog_->start();
    if (onboarding_->cursorRuntimeDeferred()) {
      Diagnostics::shared().record("[CursorRuntime] state=deferred reason=first_run_onboarding");
    } else {
      startCursorRuntime("launch");
    }
    startTranscriptHistoryPersistence(LocalRecordingLog::shared(), channel);
  }

  auto& reporter = SentryDiagnosticReporter::shared();
  reporter.startIfConfigured();
  Diagnostics::shared().record(std::string("[SentryPipeline] initialized structuredLogs=true issueEvents=true configured=") +
      (reporter.configuredDSN() ? "true" : "false"));
  ProductUsageAnalyticsReporter::shared().captureAppOpened(environment("RIREREZUDU_SHELL_SESSION_ID"));

  Diagnostics::shared().record("[App] launched; macOS=" + platform::process::operatingSystemVersion());
  const auto& bundle = platform::Bundle::main();
  Diagnostics::shared().record("[AppIdentity] channel=" + channel + " bundle=" + bundle.identifier().value_or("unknown") +
      " path=" + bundle.bundlePath().string() + " pid=" + std::to_string(platform::process::pid()));
  if (hasArgument(arguments, "--accessibility-permission-relaunch")) {
    Diagnostics::shared().record("[PermissionRecovery] replacement process launched");
  }
  Diagnostics::shared().record("[Logging] structured JSONL enabled file=" +
      Diagnostics::shared().persistentLogFileURL().string());

  const bool sentrySmoke = environment("RIREREZUDU_SENTRY_SMOKE_TEST") == std::optional<std::string>("1");
  const bool analyticsSmoke =
      environment("RIREREZUDU_POSTHOG_SMOKE_TEST") == std::optional<std::string>("1");
  if (sentrySmoke && channel != kProductionChannel) {
    runControlledCrashReportingDiagnostic(isolated, analyticsSmoke);
  }

  Diagnostics::shared().record("[Permission] automatic Accessibility prompts disabled");
  const bool trusted = isolated ? false : desktop_.accessibility().isProcessTrustedWithOptions(false);
  permissions_->launchTrustProbed(trusted);
  Diagnostics::shared().record(std::string("[Permission] Accessibility trusted=") + (trusted ? "true" : "false") +
      (isolated ? " probe=skipped_canary" : ""));

  CentralEvidenceCollection::setServiceOrigin(DictationProductComposition::relayOrigin(channel, bundle.infoDictionary()));
  if (CentralEvidenceCollection::shouldResume(arguments, isolated)) {
    CentralEvidenceCollection::shared().resume();
    CentralEvidenceCollection::audio().resume();
  }

  if (!isolated) {
    startRecoveryStorageCleanup();
    startBetaServiceInitialization();
    if (helperMode) {
      startElectronHelperBridge();
      observeOnboardingPermissionReadiness("helper_launch");
    }
  } else if (helperMode) {
    startElectronHelperBridge();
  }
  if (!helperMode) Diagnostics::shared().record("[App] standalone native UI retired; visibleHost=electron");
}

void AppController::startElectronHelperBridge() {
  RZ_ASSERT_MAIN_THREAD();
  if (electronHelperBridge_) return;
  bubble_->onVisibilityChanged = [](bool) { AppUpdateAdmission::shared().reevaluate(); };
  if (developmentTranscriptBubble_) {
    developmentTranscriptBubble_->onVisibilityChanged = [](bool) { AppUpdateAdmission::shared().reevaluate(); };
  }
  std::weak_ptr<AppController> weak = weak_from_this();
  updateHandOff_->connect(
      [weak] {
        auto self = weak.lock();
        return !self || self->isBusyForUpdate();
      },
      [weak](WebInterfaceNativeMessage message) {
        auto self = weak.lock();
        if (!self || !self->electronHelperBridge_) return;
        self->electronHelperBridge_->publish(std::move(message), WebInterfaceSurface::settings);
      });

  // The launch refused a missing secret already; this guards a later start.
  const auto token = environment("RIREREZUDU_HELPER_TOKEN");
  if (!linkSecretAccepted(token)) {
    Diagnostics::shared().record("[ElectronHelperIPC] startup=denied reason=missing_or_short_token", DiagnosticLevel::error);
    Diagnostics::shared().persistentLog().flush();
    platform::Application::shared().terminate();
    return;
  }

  auto handlers = [weak](WebInterfaceSurface surface) {
    auto self = weak.lock();
    return self ? self->makeElectronHelperHandlers(surface) : WebInterfaceActionHandlers{};
  };
  electronHelperBridge_ = ElectronHelperBridgeController::make(*token, makeWebInterfaceStateSource(), handlers,
                                                                  platform::Runtime::clock());
  electronHelperBridge_->start(outputVolume_->recoveryReady());

  const auto& info = platform::Bundle::main().infoDictionary();
  const int64_t onboardingVersion =
      TaskTestRuntime::defaults().integer(TaskTestRuntime::kOnboardingVersionKey);
  Diagnostics::shared().record("[ReleaseAcceptance] shellSessionID=" +
      ElectronHelperProtocol::boundedShellSessionID(environment("RIREREZUDU_SHELL_SESSION_ID")) +
      " stage=helper_ready version=" + platform::plistString(info, "CFBundleShortVersionString").value_or("unknown") +
      " build=" + platform::plistString(info, "CFBundleVersion").value_or("unknown") +
      " channel=" + AppBuildPolicy::channel() +
      " account=" + (BetaAccountSessionStore::shared().cachedToken() ? "signed_in" : "signed_out") +
      " onboarding=" + (onboardingVersion >= kCompletedOnboardingVersion ? "complete" : "pending"));
  electronHelperBridge_->refreshAll("electronHelperStarted");
}

bool AppController::acquireStandaloneCursorEngine() {
  const bool replacement = hasArgument(platform::process::arguments(), Permissions::kRelaunchArgument);
  if (!cursorEngine_->acquireForStandalone(replacement)) return false;
  configureMenuBar();
  return true;
}

void AppController::performOutputVolumeLaunchRecovery() {
  const auto result = outputVolume_->recoverAtLaunch();
  Diagnostics::shared().record("[AudioDucking] reason=launch_recovery " + result.diagnosticDescription());
}

void AppController::configureUserNoticeObservability() {
  std::weak_ptr<AppController> weak = weak_from_this();
  userNoticeController_->onChange = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->statusItem_) self->statusItem_->updateToolTip(self->userNoticeController_->latestMessage());
    self->refreshWebInterfaceState("noticeChanged");
  };
}

// The coordinator as the status item's menu reaches it; the item is this
// coordinator's own and calls only while it lives.
class AppController::MenuBarHost final : public StandaloneMenuBarHost {
 public:
  explicit MenuBarHost(AppController& app) : app_(app) {}
  BetaServiceConnectionStatus accountStatus() override { return BetaServiceStatusCache::shared().status(); }
  bool isAccessibilityTrusted() override { return app_.desktop_.accessibility().isProcessTrustedWithOptions(false); }
  std::optional<std::string> latestNotice() override { return app_.userNoticeController_->latestMessage(); }
  bool hasRecoverableTranscript() override { return app_.lastDictation_->recoverableTranscript().has_value(); }
  void quit() override { app_.quit(); }
  void copyRecoveredTranscript() override { app_.copyRecoveredTranscript(); }

 private:
  AppController& app_;
};

void AppController::configureMenuBar() {
  if (!menuBarHost_) menuBarHost_ = std::make_unique<MenuBarHost>(*this);
  statusItem_ = StandaloneMenuBarItem::make(desktop_.statusBar(), *menuBarHost_);
  statusItem_->configureMenuBar();
}

void AppController::quit() {
  RZ_ASSERT_MAIN_THREAD();
  platform::Application::shared().terminate();
}

void AppController::revealPersistentLog() {
  RZ_ASSERT_MAIN_THREAD();
  Diagnostics::shared().persistentLog().flush();
  desktop_.workspace().activateFileViewerSelecting({Diagnostics::shared().persistentLogFileURL()});
}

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
        if (signal.kind == CursorMessagePreDispatchKeyDownSignal::Kind::keyDown) {
          self->context_->handleObservedKeyboardEvent(platform::SessionEvent::kKeyDown);
        } else {
          self->context_->handlePreDispatchKeyDownObservationLoss(signal.reason);
        }
      });
  context_->installActionHotkeys(
      BubbleHotkeys::makeMonitor(makeBubbleHotkeyHost(weak, desktop_.accessibility(), desktop_.workspace()),
                                 ActionHotkeyMonitor::TapOperations::session(desktop_.sessionEvents(),
                                                                             platform::MainLoop::shared()),
                                 ActionHotkeys::load(TaskTestRuntime::defaults()), platform::MainLoop::shared()),
      dictation_->state() != DictationController::State::idle);
  gestureObjects_->developmentMouseHold().start();
  trackpad_->configureTrackpadGesture();
  targetPreparation_->installDetector(true);
  Diagnostics::shared().record("[App] detector started: Hybrid");
  onboarding_->cursorRuntimeStarted();
  Diagnostics::shared().record("[CursorRuntime] state=started reason=" + reason);
}

void AppController::runControlledCrashReportingDiagnostic(bool isolated, bool analyticsSmoke) {
  Diagnostics::shared().record("[SentrySmokeTest] controlled recoverable native diagnostic", DiagnosticLevel::error,
      {{"stage", "controlled_qa"},
       {"elapsedMs", "321"},
       {"applicationBundle", "rod.odadod.avida"},
       {"recoverable", "true"},
       {"action", "continued"}});
  const auto startedAt = platform::Runtime::clock().uptime();
  SentryDiagnosticReporter::shared().flushForControlledCanary(5.0, [isolated, analyticsSmoke, startedAt] {
    Diagnostics::shared().record("[SentrySmokeTest] flush completed");
    if (!(isolated && analyticsSmoke)) return;
    // A flush that used its whole time-out may have left reports behind; the
    // readiness record must not claim they were sent.
    const bool flushed = platform::Runtime::clock().uptime() - startedAt < std::chrono::seconds(5);
    ProductUsageAnalyticsReporter::shared().captureReleaseCanary([flushed](bool accepted) {
      if (!accepted) {
        Diagnostics::shared().record("[UpdateCanaryTelemetry] readiness=failed reason=posthog_not_accepted", DiagnosticLevel::error);
        return;
      }
      if (!flushed) {
        Diagnostics::shared().record("[UpdateCanaryTelemetry] readiness=failed reason=sentry_flush_timed_out", DiagnosticLevel::error);
        return;
      }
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
