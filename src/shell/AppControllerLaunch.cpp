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
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/process.h"
#include "platform/serial_queue.h"
#include "platform/workspace.h"
#include "recordinglog/LocalRecordingLog.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "services/BetaAccountSessionStore.h"
#include "services/ProductUsageAnalytics.h"
#include "shell/AppController.h"
#include "shell/AppUpdateAdmission.h"
#include "shell/StandaloneMenuBarItem.h"
#include "shell/UpdateCanaryTelemetryReadiness.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

constexpr const char* kUpdateCanaryChannel = "update-canary-qa";
constexpr const char* kProductionChannel = "production";

void log(const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice,
         const DiagnosticMetadata& metadata = {}) {
  Diagnostics::shared().recordWithRemoteReceipt(message, level, metadata, true);
}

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
  const bool helperMode = runtimeMode == AppRuntimeMode::electronHelper;

  const int64_t onboardingVersion =
      TaskTestRuntime::defaults().integer(TaskTestRuntime::kOnboardingVersionKey);
  const bool deferred = helperMode && onboardingVersion < kCompletedOnboardingVersion;
  cursorRuntimeDeferredForOnboarding = deferred;
  cursorPresentationSuppressedForOnboarding = deferred;

  idleActivationPolicy = platform::ActivationPolicy::accessory;
  platform::Application::shared().setActivationPolicy(platform::ActivationPolicy::accessory);

  bool skipOutputRecovery = isolated;
  if (!helperMode) {
    if (!acquireStandaloneCursorEngine()) CursorEngineOwnership::exitDenied();
  } else {
    if (!linkSecretAccepted(environment("RIREREZUDU_HELPER_TOKEN"))) {
      log("[ElectronHelperIPC] startup=denied reason=missing_or_short_token", DiagnosticLevel::error);
      Diagnostics::shared().persistentLog().flush();
      platform::Application::shared().terminate();
      return;
    }
    if (isolated) {
      CursorEngineOwnership::logSkippedForUpdateCanary();
    } else {
      if (!CursorEngineOwnership::acquireForHelper(*cursorEngineLock, desktop_.workspace())) {
        CursorEngineOwnership::exitDenied();
      }
      ownsCursorEngineLock = true;
    }
  }

  if (!skipOutputRecovery) performOutputVolumeLaunchRecovery();
  configureUserNoticeObservability();
  configureCallbacks();

  if (!isolated) {
    std::weak_ptr<AppController> weak = weak_from_this();
    platform::MainLoop::shared().post([weak] {
      if (auto self = weak.lock()) self->dictation->restorePendingRecovery(std::nullopt, std::nullopt);
    });
    listeningCuePreparation->prepare();
    dictation->prepareMicrophoneAtLaunch(launchMicrophonePreparationFactory);
    mainActorWatchdog->start();
    cpuWatchdog->start();
    if (cursorRuntimeDeferredForOnboarding) {
      log("[CursorRuntime] state=deferred reason=first_run_onboarding");
    } else {
      startCursorRuntime("launch");
    }
    startTranscriptHistoryPersistence(LocalRecordingLog::shared(), channel);
  }

  auto& reporter = SentryDiagnosticReporter::shared();
  reporter.startIfConfigured();
  log(std::string("[SentryPipeline] initialized structuredLogs=true issueEvents=true configured=") +
      (reporter.configuredDSN() ? "true" : "false"));
  ProductUsageAnalyticsReporter::shared().captureAppOpened(environment("RIREREZUDU_SHELL_SESSION_ID"));

  log("[App] launched; macOS=" + platform::process::operatingSystemVersion());
  const auto& bundle = platform::Bundle::main();
  log("[AppIdentity] channel=" + channel + " bundle=" + bundle.identifier().value_or("unknown") +
      " path=" + bundle.bundlePath().string() + " pid=" + std::to_string(platform::process::pid()));
  if (hasArgument(arguments, "--accessibility-permission-relaunch")) {
    log("[PermissionRecovery] replacement process launched");
  }
  log("[Logging] structured JSONL enabled file=" +
      Diagnostics::shared().persistentLogFileURL().string());

  const bool sentrySmoke = environment("RIREREZUDU_SENTRY_SMOKE_TEST") == std::optional<std::string>("1");
  const bool analyticsSmoke =
      environment("RIREREZUDU_POSTHOG_SMOKE_TEST") == std::optional<std::string>("1");
  if (sentrySmoke && channel != kProductionChannel) {
    runControlledCrashReportingDiagnostic(isolated, analyticsSmoke);
  }

  log("[Permission] automatic Accessibility prompts disabled");
  const bool trusted = isolated ? false : desktop_.accessibility().isProcessTrustedWithOptions(false);
  accessibilityPermissionReadiness = trusted ? AccessibilitySupport::PermissionReadiness::waitingForSystem
                                             : AccessibilitySupport::PermissionReadiness::notTrusted;
  log(std::string("[Permission] Accessibility trusted=") + (trusted ? "true" : "false") +
      (isolated ? " probe=skipped_canary" : ""));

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
  if (!helperMode) log("[App] standalone native UI retired; visibleHost=electron");
}

void AppController::startElectronHelperBridge() {
  RZ_ASSERT_MAIN_THREAD();
  if (electronHelperBridge) return;
  bubble->onVisibilityChanged = [](bool) { AppUpdateAdmission::shared().reevaluate(); };
  if (developmentTranscriptBubble) {
    developmentTranscriptBubble->onVisibilityChanged = [](bool) { AppUpdateAdmission::shared().reevaluate(); };
  }
  std::weak_ptr<AppController> weak = weak_from_this();
  auto& admission = AppUpdateAdmission::shared();
  admission.isBusy = [weak] {
    auto self = weak.lock();
    return !self || self->isBusyForUpdate();
  };
  admission.restart = [weak] {
    auto self = weak.lock();
    if (!self || !self->electronHelperBridge) return;
    self->electronHelperBridge->publish(WebInterfaceNativeMessage::makeUpdateRestartRequested(),
                                        WebInterfaceSurface::settings);
  };
  admission.showRequiredUpdate = [weak] {
    auto self = weak.lock();
    if (!self || !self->electronHelperBridge) return;
    const auto& gate = AppUpdateAdmission::shared();
    // While the start-up check is still out, the page shows its progress
    // instead of claiming an update is required.
    auto message = (!gate.startupCheckPending || gate.requiresUpdate)
                       ? WebInterfaceNativeMessage::makeUpdateRequired()
                       : WebInterfaceNativeMessage::makeUpdateProgressRequested();
    self->electronHelperBridge->publish(std::move(message), WebInterfaceSurface::settings);
  };

  // The launch refused a missing secret already; this guards a later start.
  const auto token = environment("RIREREZUDU_HELPER_TOKEN");
  if (!linkSecretAccepted(token)) {
    log("[ElectronHelperIPC] startup=denied reason=missing_or_short_token", DiagnosticLevel::error);
    Diagnostics::shared().persistentLog().flush();
    platform::Application::shared().terminate();
    return;
  }

  // The coordinator's providers and action handlers come with the web
  // interface's own wiring; until then every provider answers its fallback
  // and every slot is empty, so each admitted action but ready and refresh
  // is answered as unavailable.
  WebInterfaceStateSource stateSource;
  auto handlers = [](WebInterfaceSurface) { return WebInterfaceActionHandlers{}; };
  electronHelperBridge = ElectronHelperBridgeController::make(*token, std::move(stateSource), handlers);
  electronHelperBridge->start(outputRecoveryReady);

  const auto& info = platform::Bundle::main().infoDictionary();
  const int64_t onboardingVersion =
      TaskTestRuntime::defaults().integer(TaskTestRuntime::kOnboardingVersionKey);
  log("[ReleaseAcceptance] shellSessionID=" +
      ElectronHelperProtocol::boundedShellSessionID(environment("RIREREZUDU_SHELL_SESSION_ID")) +
      " stage=helper_ready version=" + platform::plistString(info, "CFBundleShortVersionString").value_or("unknown") +
      " build=" + platform::plistString(info, "CFBundleVersion").value_or("unknown") +
      " channel=" + AppBuildPolicy::channel() +
      " account=" + (BetaAccountSessionStore::shared().cachedToken() ? "signed_in" : "signed_out") +
      " onboarding=" + (onboardingVersion >= kCompletedOnboardingVersion ? "complete" : "pending"));
  electronHelperBridge->refreshAll("electronHelperStarted");
}

bool AppController::acquireStandaloneCursorEngine() {
  if (!CursorEngineOwnership::acquireForStandalone(*cursorEngineLock)) return false;
  ownsCursorEngineLock = true;
  configureMenuBar();
  return true;
}

void AppController::performOutputVolumeLaunchRecovery() {
  OutputDuckingResult result = OutputDuckingResult::noSnapshot();
  bool ready = true;
  auto saved = outputDucker->activeSnapshot() ? std::nullopt : outputDucker->store()->load();
  if (saved) {
    if (auto owner = outputDucker->liveOwner(*saved)) {
      result = OutputDuckingResult::snapshotOwnedByLiveProcess(*owner);
      ready = false;
    } else {
      result = outputDucker->restore(saved);
      ready = result.kind() != OutputDuckingResult::Kind::snapshotOwnedByLiveProcess &&
              result.kind() != OutputDuckingResult::Kind::failed;
    }
  }
  outputRecoveryReady = ready;
  log("[AudioDucking] reason=launch_recovery " + result.diagnosticDescription());
}

void AppController::configureUserNoticeObservability() {
  std::weak_ptr<AppController> weak = weak_from_this();
  userNoticeController->onChange = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->statusItem) self->statusItem->updateToolTip(self->userNoticeController->latestMessage());
    if (self->electronHelperBridge) self->electronHelperBridge->refreshAll("noticeChanged");
  };
}

void AppController::configureMenuBar() {
  std::weak_ptr<AppController> weak = weak_from_this();
  StandaloneMenuBarItem::Hooks hooks;
  hooks.isAccessibilityTrusted = [&accessibility = desktop_.accessibility()] {
    return accessibility.isProcessTrustedWithOptions(false);
  };
  hooks.latestNotice = [weak] {
    auto self = weak.lock();
    return self ? self->userNoticeController->latestMessage() : std::optional<std::string>();
  };
  hooks.hasRecoverableTranscript = [weak] {
    auto self = weak.lock();
    return self && self->recoverableTranscript.has_value();
  };
  hooks.quit = [weak] {
    if (auto self = weak.lock()) self->quit();
  };
  hooks.copyRecoveredTranscript = [weak] {
    if (auto self = weak.lock()) self->copyRecoveredTranscript();
  };
  statusItem = StandaloneMenuBarItem::make(desktop_.statusBar(), std::move(hooks));
  statusItem->configureMenuBar();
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
  if (detector) return;
  configureSpaceTransitionObservability();
  configureApplicationTransitionObservability();
  configureFieldInputObservability();
  configureTrackpadGesture();
  installDetector(true);
  log("[App] detector started: Hybrid");
  cursorRuntimeDeferredForOnboarding = false;
  log("[CursorRuntime] state=started reason=" + reason);
}

void AppController::runControlledCrashReportingDiagnostic(bool isolated, bool analyticsSmoke) {
  log("[SentrySmokeTest] controlled recoverable native diagnostic", DiagnosticLevel::error,
      {{"stage", "controlled_qa"},
       {"elapsedMs", "321"},
       {"applicationBundle", "rod.odadod.avida"},
       {"recoverable", "true"},
       {"action", "continued"}});
  const auto startedAt = platform::Runtime::clock().uptime();
  SentryDiagnosticReporter::shared().flushForControlledCanary(5.0, [isolated, analyticsSmoke, startedAt] {
    log("[SentrySmokeTest] flush completed");
    if (!(isolated && analyticsSmoke)) return;
    // A flush that used its whole time-out may have left reports behind; the
    // readiness record must not claim they were sent.
    const bool flushed = platform::Runtime::clock().uptime() - startedAt < std::chrono::seconds(5);
    ProductUsageAnalyticsReporter::shared().captureReleaseCanary([flushed](bool accepted) {
      if (!accepted) {
        log("[UpdateCanaryTelemetry] readiness=failed reason=posthog_not_accepted", DiagnosticLevel::error);
        return;
      }
      if (!flushed) {
        log("[UpdateCanaryTelemetry] readiness=failed reason=sentry_flush_timed_out", DiagnosticLevel::error);
        return;
      }
      const bool written = UpdateCanaryTelemetryReadiness::writeIfAuthorized(
          UpdateCanaryTelemetryReadiness::processEnvironment(), platform::paths::userTemporaryDirectory(),
          flushed);
      if (written) {
        log("[UpdateCanaryTelemetry] readiness=ready");
      } else {
        log("[UpdateCanaryTelemetry] readiness=failed reason=invalid_destination", DiagnosticLevel::error);
      }
    });
  });
}

}  // namespace rz
