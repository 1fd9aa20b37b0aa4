/*
 * Reads, requests and follows the accessibility and microphone permissions, on the main thread
 * except for the accessibility probe. A trust answer gives a provisional readiness, then a
 * background probe reports back through the main thread to the callback given at construction.
 * Applying a probe stores the readiness and may refresh the surfaces, relaunch the app or start
 * the deferred cursor runtime. Microphone requests read the status before and after the prompt,
 * and choose a settings pane, a refresh or a message from it. Delayed callbacks hold the component
 * weakly, so it may be gone when they run.
 */
#include "shell/Permissions.h"

#include <algorithm>
#include <utility>

#include "foundation/DiagnosticRateGate.h"
#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/accessibility.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "platform/url.h"
#include "platform/workspace.h"

namespace rz {

namespace {

constexpr const char* kPrivacySettingsPrefix = "x-apple.systempreferences:com.apple.preference.security?";
constexpr const char* kSoundInputSettings = "x-apple.systempreferences:com.apple.Sound-Settings.extension?input";

const char* word(bool value) { return value ? "true" : "false"; }

const char* rawText(MicrophonePermissionRecoveryAction action) {
  switch (action) {
    case MicrophonePermissionRecoveryAction::none: return "none";
    case MicrophonePermissionRecoveryAction::showDeniedMessage: return "showDeniedMessage";
    case MicrophonePermissionRecoveryAction::retryAfterRelaunch: return "retryAfterRelaunch";
  }
  // Reached only by a value outside the three named actions.
  return "none";
}

void record(const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().record(message, level);
}

}  // namespace

// Two panes are told apart by one test, so a pane added to the enum would get the microphone
// anchor until it has a case here.
const char* Permissions::anchor(SettingsPane pane) {
  return pane == SettingsPane::accessibility ? "Privacy_Accessibility" : "Privacy_Microphone";
}

std::shared_ptr<Permissions> Permissions::make(platform::MicrophoneAuthorizationStatus microphoneStatus,
                                               ProbeWithoutPrompt probe, ProbeResult applyProbe,
                                               PermissionsHost& host, platform::TaskRunner& mainThread,
                                               platform::Scheduler& scheduler, OffMainRunner offMain) {
  // A caller may pass its own runner; without one, probes go to the background pool at utility
  // priority, off the main thread.
  if (!offMain) {
    offMain = [](std::function<void()> job) {
      platform::BackgroundPool::detach(std::move(job), platform::QualityOfService::utility);
    };
  }
  return std::shared_ptr<Permissions>(new Permissions(microphoneStatus, std::move(probe), std::move(applyProbe), host,
                                                      mainThread, scheduler, std::move(offMain)));
}

Permissions::Permissions(platform::MicrophoneAuthorizationStatus microphoneStatus, ProbeWithoutPrompt probe,
                         ProbeResult applyProbe, PermissionsHost& host, platform::TaskRunner& mainThread,
                         platform::Scheduler& scheduler, OffMainRunner offMain)
    : host_(host),
      mainThread_(mainThread),
      probeWithoutPrompt_(std::move(probe)),
      applyProbe_(std::move(applyProbe)),
      offMain_(std::move(offMain)),
      // The scheduler is not owned: it outlives the component.
      probeLines_(std::make_unique<DiagnosticRateGate>(
          kProbesLoggedPerInterval, kProbeLogInterval,
          std::shared_ptr<platform::Scheduler>(std::shared_ptr<platform::Scheduler>(), &scheduler), mainThread,
          [](int64_t heldBack) {
            // Held-back lines are not lost without trace: the gate hands over how many it refused,
            // and this line records the number.
            record("[PermissionProbe] reason=suppressed count=" + std::to_string(heldBack) + " unit=events");
          })),
      microphoneAuthorizationStatus_(microphoneStatus) {}

// Defined here, where DiagnosticRateGate is a complete type, as destroying the unique_ptr to it
// requires.
Permissions::~Permissions() = default;

void Permissions::reportHeldBackProbeLines() {
  RZ_ASSERT_MAIN_THREAD();
  probeLines_->reportNow();
}

void Permissions::observeOnboardingPermissionReadiness(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  // One probe runs at a time. A request that arrives meanwhile is dropped, not queued, and takes
  // no number.
  if (accessibilityProbeTask_) return;
  const int64_t probeNumber = ++accessibilityProbeCount_;
  // The gate limits log lines, not probes: a refused line still leads to a probe. Its number is
  // kept so that the matching completion line stays out of the log as well.
  if (probeLines_->admit()) {
    Diagnostics::shared().record("[PermissionProbe] state=scheduled count=" + std::to_string(probeNumber) +
                                     " reason=" + reason,
                                 DiagnosticLevel::notice);
  } else {
    quietProbe_ = probeNumber;
  }
  const TaskHandle task;
  // Stored before the job is handed over. Set afterwards, a runner that finishes at once would
  // leave a stale task behind, and that would block later probes.
  accessibilityProbeTask_ = task;
  std::weak_ptr<Permissions> weak = weak_from_this();
  // The job carries its own copy of the probe and never touches the component off the main thread.
  // The task runner is held by reference, so it must outlive the job.
  offMain_([weak, task, probe = probeWithoutPrompt_, reason, probeNumber, &mainThread = mainThread_] {
    if (task.isCancelled()) return;
    const auto result = probe();
    mainThread.post([weak, task, result, reason, probeNumber] {
      auto self = weak.lock();
      // Checked a second time because cancellation, or the end of the component, can come while
      // the probe is running.
      if (!self || task.isCancelled()) return;
      // Cleared before the result is applied, so that whatever the callback sets off can schedule
      // the next probe.
      self->accessibilityProbeTask_.reset();
      if (self->applyProbe_) self->applyProbe_(result, reason, probeNumber);
    });
  });
}

// Surfaces are refreshed with the provisional readiness without waiting for the probe, whose
// result corrects it later. If a probe is already running, its result serves this request too.
void Permissions::requestAccessibility() {
  RZ_ASSERT_MAIN_THREAD();
  // A positive answer is not yet taken as operational: only a probe says so.
  const bool trusted = surroundings_.accessibility->isProcessTrustedWithOptions(true);
  setReadinessFromTrust(trusted);
  record(std::string("[Permission] Accessibility requested trusted=") + word(trusted) + " probe=scheduled_off_main");
  host_.refreshWebInterfaceState("accessibilityRequested");
  observeOnboardingPermissionReadiness("explicit_request");
}

void Permissions::openAccessibilitySettingsForOnboarding() {
  RZ_ASSERT_MAIN_THREAD();
  // Asks without the system prompt, since the settings pane opened below takes its place.
  const bool trusted = surroundings_.accessibility->isProcessTrustedWithOptions(false);
  setReadinessFromTrust(trusted);
  record(std::string("[Permission] Accessibility settings requested trusted=") + word(trusted) +
         " systemPrompt=false probe=scheduled_off_main");
  openPermissionSettings(SettingsPane::accessibility);
  host_.refreshWebInterfaceState("accessibilitySettingsOpened");
  observeOnboardingPermissionReadiness("direct_settings_request");
}

void Permissions::applyAccessibilityPermissionProbe(const AccessibilitySupport::PermissionProbe& probe,
                                                    const std::string& reason, int64_t probeNumber) {
  RZ_ASSERT_MAIN_THREAD();
  // Kept before the overwrite, because both the change test and the log line need the old value.
  const auto previous = accessibilityReadiness_;
  accessibilityReadiness_ = probe.readiness;
  // Suppose probe 7 was refused its scheduled line: quietProbe_ is 7, the numbers match and
  // nothing is written here. The exchange also clears the mark, so probe 8 is logged again if the
  // gate admits it.
  if (probeNumber != std::exchange(quietProbe_, 0)) {
    record("[PermissionProbe] state=completed count=" + std::to_string(probeNumber) + " reason=" + reason + " " +
           probe.diagnosticDescription());
  }
  // Repeated probes with the same result push nothing to the surfaces.
  if (previous != probe.readiness) {
    record("[Permission] Accessibility state=changed reason=" + reason + " from=" + rawText(previous) + " " +
           probe.diagnosticDescription());
    host_.refreshWebInterfaceState("accessibilityProbeChanged");
  }
  const auto& arguments = surroundings_.processArguments;
  // The argument is the one the relaunch below passes on, so a replacement process recognises
  // itself and the recovery state is told.
  const bool isRecoveryRelaunch = std::find(arguments.begin(), arguments.end(), kRelaunchArgument) != arguments.end();
  if (accessibilityRecoveryState_.observe(probe.readiness, isRecoveryRelaunch, kRequiredWaitingProbes) ==
      AccessibilityPermissionRecoveryState::Action::relaunch) {
    relaunchAfterAccessibilityGrant();
  }
  // Stands outside the change test, so an operational result starts a runtime that is still
  // deferred even when the readiness did not change.
  if (probe.readiness == AccessibilitySupport::PermissionReadiness::operational &&
      host_.cursorRuntimeDeferred()) {
    host_.startDeferredCursorRuntime();
    record("[CursorRuntime] state=prepared reason=accessibility_operational presentation=suppressed");
  }
}

void Permissions::relaunchAfterAccessibilityGrant() {
  RZ_ASSERT_MAIN_THREAD();
  // A helper does not launch its own replacement. It leaves with a status that asks the parent for
  // a restart, and the log is flushed first because the process is about to end.
  if (surroundings_.helperMode) {
    record("[PermissionRecovery] action=request_parent_helper_restart exitCode=" +
           std::to_string(kParentRestartExitStatus));
    Diagnostics::shared().persistentLog().flush();
    host_.exitAfterTermination(kParentRestartExitStatus);
    return;
  }
  platform::Workspace::OpenConfiguration configuration;
  // Without a new instance macOS would bring the running app forward, and no fresh process would
  // start.
  configuration.createsNewApplicationInstance = true;
  configuration.arguments = {kRelaunchArgument};
  record("[PermissionRecovery] action=launch_replacement waitingProbes=" +
         std::to_string(accessibilityRecoveryState_.consecutiveWaitingProbes));
  std::weak_ptr<Permissions> weak = weak_from_this();
  surroundings_.workspace->openApplication(
      surroundings_.mainBundleURL, configuration,
      [weak, &mainThread = mainThread_](platform::Workspace::OpenApplicationOutcome outcome) {
        mainThread.post([weak, outcome] {
          // This process ends only once a replacement has a pid; ending earlier could leave the
          // user with no running app. On failure it stays and asks for a reopen by hand.
          if (outcome.pid) {
            record("[PermissionRecovery] action=replacement_started pid=" + std::to_string(*outcome.pid));
            Diagnostics::shared().persistentLog().flush();
            if (auto self = weak.lock()) self->host_.terminate();
            return;
          }
          record("[PermissionRecovery] action=replacement_failed error=" +
                     outcome.error.value_or("macOS did not start the replacement process."),
                 DiagnosticLevel::error);
          auto self = weak.lock();
          if (self) {
            self->host_.presentError("Accessibility is still finishing",
                                     "Close and reopen Rirerezudu once. Your permission has been saved.");
          }
        });
      });
}

// Needs a microphone to be present, as it is used without a test.
void Permissions::readMicrophoneStatus() {
  microphoneAuthorizationStatus_ = surroundings_.microphone->status();
}

// Without a microphone to ask, the last known status is returned, at first the one given at
// construction.
platform::MicrophoneAuthorizationStatus Permissions::readMicrophoneStatusAfresh() {
  RZ_ASSERT_MAIN_THREAD();
  if (surroundings_.microphone) readMicrophoneStatus();
  return microphoneAuthorizationStatus_;
}

void Permissions::requestMicrophone() {
  RZ_ASSERT_MAIN_THREAD();
  using Status = platform::MicrophoneAuthorizationStatus;
  // Read anew, as the user may have changed it in System Settings since the last look.
  readMicrophoneStatus();
  const auto status = microphoneAuthorizationStatus_;
  record("[Permission] Microphone request owner=native_fallback statusBefore=" +
         platform::microphoneAuthorizationLogName(status));
  switch (status) {
    case Status::restricted:
      host_.presentError("Microphone access is restricted",
                         "This Mac does not currently allow Rirerezudu to use a microphone.");
      return;
    case Status::denied:
      // Once denied, macOS shows no prompt: only the settings can change it.
      openPermissionSettings(SettingsPane::microphone);
      return;
    case Status::authorized:
      host_.refreshWebInterfaceState("microphoneAlreadyAuthorized");
      return;
    // Only an undecided status goes on to the prompt; the other cases have returned.
    case Status::notDetermined:
      break;
  }
  std::weak_ptr<Permissions> weak = weak_from_this();
  surroundings_.microphone->requestAccess([weak, &mainThread = mainThread_](bool granted) {
    mainThread.post([weak, granted] {
      auto self = weak.lock();
      if (!self) return;
      self->readMicrophoneStatus();
      const auto after = self->microphoneAuthorizationStatus_;
      // The status read afterwards counts along with the answer. Granted true with a status still
      // undetermined needs no recovery; granted false with denied shows the message; granted false
      // and still undetermined suggests that no prompt appeared, so a relaunch is advised.
      auto recovery = MicrophonePermissionRecoveryAction::retryAfterRelaunch;
      if (after == Status::authorized || granted) {
        recovery = MicrophonePermissionRecoveryAction::none;
      } else if (after == Status::denied) {
        recovery = MicrophonePermissionRecoveryAction::showDeniedMessage;
      }
      record(std::string("[Permission] Microphone owner=native_fallback granted=") + word(granted) +
             " statusAfter=" + platform::microphoneAuthorizationLogName(after) + " recovery=" + rawText(recovery));
      self->host_.refreshWebInterfaceState("microphoneAuthorizationChanged");
      if (recovery == MicrophonePermissionRecoveryAction::showDeniedMessage) {
        // The advice to press again works because the next request finds the status denied and
        // opens the settings pane.
        self->host_.presentError("Microphone permission is off", "Press Allow Microphone again to change this in System Settings.");
      } else if (recovery == MicrophonePermissionRecoveryAction::retryAfterRelaunch) {
        self->host_.presentError("The microphone prompt did not appear",
                                 "Quit and reopen Rirerezudu, then press Allow Microphone again.");
      }
    });
  });
}

void Permissions::openPermissionSettings(SettingsPane pane) {
  RZ_ASSERT_MAIN_THREAD();
  const std::string link = std::string(kPrivacySettingsPrefix) + anchor(pane);
  if (!platform::parseURL(link)) {
    record(std::string("[Permission] could not construct settings URL destination=") + anchor(pane),
           DiagnosticLevel::error);
    return;
  }
  const bool accepted = surroundings_.workspace->openURL(link);
  // Accepted tells only that the workspace took the link, not that the user changed anything.
  record(std::string("[Permission] opened settings destination=") + anchor(pane) + " accepted=" + word(accepted));
}

void Permissions::openSoundInputSettings() {
  RZ_ASSERT_MAIN_THREAD();
  if (!platform::parseURL(kSoundInputSettings)) return;
  const bool accepted = surroundings_.workspace->openURL(kSoundInputSettings);
  record(std::string("[OnboardingVoice] action=open_sound_input_settings accepted=") + word(accepted));
}

void Permissions::revealPermissionApp() {
  RZ_ASSERT_MAIN_THREAD();
  const auto& bundle = surroundings_.mainBundleURL;
  // When the running bundle sits inside another application, the outer one is selected in Finder;
  // otherwise the bundle itself is.
  const auto outer = PermissionAppLocator::outerApplicationBundleURL(bundle);
  const auto target = outer.value_or(bundle);
  record("[Permission] revealing app channel=" + surroundings_.buildChannel +
         " target=" + (target == bundle ? "current_bundle" : "outer_application"));
  surroundings_.workspace->activateFileViewerSelecting({target});
}

}  // namespace rz
