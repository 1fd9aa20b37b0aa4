// The parent app's link: its start, the state each web surface is built
// from, the handlers of each surface's actions, and the state push every
// change ends with.

#include "shell/ParentAppLink.h"

#include <cstdlib>

#include "bridge/ElectronHelperBridgeController.h"
#include "bridge/ElectronHelperRequestDecoder.h"
#include "bridge/ElectronHelperTransport.h"
#include "accessibility/AccessibilitySupport.h"
#include "coordination/ContextObservation.h"
#include "dictation/DictationController.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "gestures/RawTrackpadMonitor.h"
#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "platform/plist.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "services/AppUpdateAdmission.h"
#include "services/BetaAccountSessionStore.h"
#include "services/ProductUsageAnalytics.h"
#include "shell/AccountSignIn.h"
#include "shell/BackgroundServices.h"
#include "shell/MicrophoneCatalogue.h"
#include "shell/Onboarding.h"
#include "shell/OutputVolumeRecovery.h"
#include "shell/Permissions.h"
#include "shell/UpdateHandOff.h"
#include "shell/WorkUnderWay.h"
#include "coordination/TrackpadActivation.h"
#include "transport/PersistentDictationTransport.h"
#include "ui/controls/ActionHotkeyMonitor.h"
#include "ui/controls/UserNoticeController.h"

namespace rz {

namespace {

constexpr const char* kUpdateCanaryChannel = "update-canary-qa";

// Copies the value out of the environment. An unset variable gives none, while one set to nothing
// gives an empty string, so callers can tell the two apart.
std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// An empty readiness equals neither value compared here, so a link that is gone reads the same as
// a permission not given.
WebPermissionState accessibilityState(std::optional<AccessibilitySupport::PermissionReadiness> readiness) {
  using Readiness = AccessibilitySupport::PermissionReadiness;
  if (readiness == Readiness::operational) return {WebPermissionStatus::granted, "Ready"};
  if (readiness == Readiness::waitingForSystem) return {WebPermissionStatus::finishing, "Finishing in macOS…"};
  return {WebPermissionStatus::notGranted, "Not allowed yet"};
}

// No status at all is shown as a request not yet made. The return after the switch serves a value
// outside the four named cases, which the enum's type does not rule out.
WebPermissionState microphoneState(std::optional<platform::MicrophoneAuthorizationStatus> status) {
  using Status = platform::MicrophoneAuthorizationStatus;
  if (!status) return {WebPermissionStatus::notDetermined, "Not requested yet"};
  switch (*status) {
    case Status::authorized: return {WebPermissionStatus::granted, "Granted"};
    case Status::denied: return {WebPermissionStatus::denied, "Off in System Settings"};
    case Status::restricted: return {WebPermissionStatus::restricted, "Restricted by this Mac"};
    case Status::notDetermined: return {WebPermissionStatus::notDetermined, "Not requested yet"};
  }
  return {WebPermissionStatus::unknown, "Unknown"};
}

}  // namespace

std::shared_ptr<ParentAppLink> ParentAppLink::make(Surroundings surroundings) {
  return std::shared_ptr<ParentAppLink>(new ParentAppLink(surroundings));
}

ParentAppLink::ParentAppLink(Surroundings surroundings) : surroundings_(surroundings) {}

void ParentAppLink::start(const std::string& secret) {
  RZ_ASSERT_MAIN_THREAD();
  // The bridge doubles as the started mark. A second call returns before it can connect the
  // hand-off again or replace the bridge the surfaces already use.
  if (bridge_) return;
  std::weak_ptr<ParentAppLink> weak = weak_from_this();
  // The first callback answers busy once the link is gone, because nothing can then tell whether
  // work is under way. The second sends hand-off messages to the settings surface alone, and drops
  // them while there is no bridge.
  surroundings_.updateHandOff.connect(
      [weak] {
        auto self = weak.lock();
        return !self || self->surroundings_.workUnderWay.isBusyForUpdate();
      },
      [weak](WebInterfaceNativeMessage message) {
        auto self = weak.lock();
        if (!self || !self->bridge_) return;
        self->bridge_->publish(std::move(message), WebInterfaceSurface::settings);
      });

  // The bridge gets a way to make handlers, not a finished set, because they differ by surface.
  // With the link gone it gets a set in which nothing is assigned.
  auto handlers = [weak](WebInterfaceSurface surface) {
    auto self = weak.lock();
    return self ? self->handlers(surface) : WebInterfaceActionHandlers{};
  };
  // The member is set before the bridge starts, so a callback that runs during the start already
  // finds it.
  bridge_ = ElectronHelperBridgeController::make(
      stateSource(), handlers, surroundings_.scheduler.clock(),
      ElectronHelperTransport::make(secret, surroundings_.scheduler, surroundings_.mainThread));
  // Readiness is read once, at this call. Launch recovery has to run before it, since the flag
  // starts as false and would otherwise be passed on as not ready.
  bridge_->start(surroundings_.outputVolume.recoveryReady());

  const auto& info = platform::Bundle::main().infoDictionary();
  const int64_t onboardingVersion =
      TaskTestRuntime::defaults().integer(TaskTestRuntime::kOnboardingVersionKey);
  // The line names the session, the build and two states. Of the account it says only whether a
  // token is cached, never the token itself. A stored onboarding version equal to or above the
  // completed one counts as complete.
  Diagnostics::shared().record("[ReleaseAcceptance] shellSessionID=" +
      ElectronHelperProtocol::boundedShellSessionID(environment("RIREREZUDU_SHELL_SESSION_ID")) +
      " stage=helper_ready version=" + platform::plistString(info, "CFBundleShortVersionString").value_or("unknown") +
      " build=" + platform::plistString(info, "CFBundleVersion").value_or("unknown") +
      " channel=" + AppBuildPolicy::channel() +
      " account=" + (BetaAccountSessionStore::shared().cachedToken() ? "signed_in" : "signed_out") +
      " onboarding=" + (onboardingVersion >= TaskTestRuntime::kCompletedOnboardingVersion ? "complete" : "pending"));
  bridge_->refreshAll("electronHelperStarted");
}

// Admission is re-evaluated first because the activation state reads its flags; pushing first
// could show the surfaces the flags from before. Before the link has started, only the
// re-evaluation happens.
void ParentAppLink::refresh(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  AppUpdateAdmission::shared().reevaluate();
  if (bridge_) bridge_->refreshAll(reason);
}

void ParentAppLink::close() {
  RZ_ASSERT_MAIN_THREAD();
  // The flag is dropped before the input is detached, so an action already on its way meets a
  // refusing wrapper. The bridge itself is kept, and a later refresh still reaches it.
  answering_ = false;
  if (bridge_) bridge_->transport().detachInput();
}

// Makes a set of callbacks rather than a copy of the state: each reads its component when it is
// called, so a push shows the values of that moment. Those that need the link lock it for the
// length of the read and fall back to a fixed answer without it.
WebInterfaceStateSource ParentAppLink::stateSource() {
  std::weak_ptr<ParentAppLink> weak = weak_from_this();
  WebInterfaceStateSource source;
  source.accessibilityPermission = [weak] {
    auto self = weak.lock();
    return accessibilityState(self ? std::optional(self->surroundings_.permissions.accessibilityReadiness())
                                   : std::nullopt);
  };
  source.microphonePermission = [weak] {
    auto self = weak.lock();
    if (!self) return microphoneState(std::nullopt);
    // A grant made in System Settings shows at the next push rather than
    // after the next request.
    return microphoneState(self->surroundings_.permissions.readMicrophoneStatusAfresh());
  };
  // Updates and launch at login are in the desktop app's hands, so these three answers are
  // constants and need no link.
  source.updateStatus = [] { return std::string("Managed by the Rirerezudu desktop app"); };
  source.canCheckForUpdates = [] { return false; };
  source.launchAtLogin = [] { return WebNativeAppState::LaunchAtLogin{false, "Managed by Rirerezudu"}; };
  source.anonymousDiagnostics = [] {
    // A configured DSN alone decides this answer; no user preference is consulted.
    if (SentryDiagnosticReporter::shared().configuredDSN()) {
      return WebNativeAppState::AnonymousDiagnostics{true, true, "Always on"};
    }
    return WebNativeAppState::AnonymousDiagnostics{false, false, "Unavailable in this build"};
  };
  source.productAnalytics = [] {
    // Preference and configuration are reported separately. With the preference on but nothing
    // configured, the state carries enabled true and configured false, and the label says the
    // feature is unavailable rather than on.
    auto& reporter = ProductUsageAnalyticsReporter::shared();
    const bool enabled = ProductUsageAnalyticsPreference::isEnabled(reporter.defaults());
    const bool configured = reporter.configuration().has_value();
    return WebNativeAppState::ProductAnalytics{
        enabled, configured, configured ? (enabled ? "On" : "Off") : "Unavailable in this build"};
  };
  source.microphoneInput = [weak] {
    if (auto self = weak.lock()) return self->surroundings_.microphones.snapshot();
    return MicrophoneInputState{"", {}, false, "Loading microphones…"};
  };
  source.connectionConfirmed = [weak] {
    auto self = weak.lock();
    if (!self) return false;
    // The connection can be empty, so its presence is tested before it is asked. No connection and
    // an unconfirmed one both answer false.
    const auto& connection = self->surroundings_.services.persistentDictationConnection();
    return connection && connection->connectionConfirmed();
  };
  source.activation = [weak] {
    // Begins as the unavailable answer, which each early return below hands back unchanged: the
    // link gone, no monitor, or no healthy device.
    WebNativeAppState::Activation activation{"trackpadDoubleTap", false,
                                             "One-finger trackpad double-tap is temporarily unavailable; retrying"};
    auto self = weak.lock();
    if (!self) return activation;
    const auto& monitor = self->surroundings_.trackpad.monitor();
    if (!monitor || !monitor->hasHealthyDevice()) return activation;
    const auto& admission = AppUpdateAdmission::shared();
    activation.label = "One-finger trackpad double-tap is ready";
    // The label speaks for the device, the flag also for the update. With a healthy trackpad and a
    // required update, the label says ready while available stays false.
    activation.available = !(admission.startupCheckPending || admission.requiresUpdate || admission.restartCommitted);
    return activation;
  };
  source.developmentBubbleLab = [] { return std::optional<DevelopmentStreamingBubbleLabState>(); };
  source.latestNotice = [weak] {
    auto self = weak.lock();
    return self ? self->surroundings_.notices.latestMessage() : std::optional<std::string>();
  };
  return source;
}

// Builds the set of actions one surface may ask for. A handler that does not belong to the surface
// is left unassigned, so the choice of what is allowed is made here and not inside the actions.
WebInterfaceActionHandlers ParentAppLink::handlers(WebInterfaceSurface surface) {
  std::weak_ptr<ParentAppLink> weak = weak_from_this();
  // Each handler holds the link weakly and does nothing once it is gone, or
  // once termination has put things back: an action read after that would
  // start what nothing will clean up.
  auto with = [weak](auto body) {
    // The locked pointer lives until the body returns, so the link cannot be destroyed in the
    // middle of an action. The body takes the surroundings first and then whatever arguments the
    // handler was called with, which lets one wrapper serve handlers of different shapes.
    return [weak, body](auto&&... args) {
      auto self = weak.lock();
      if (self && self->answering_) body(self->surroundings_, std::forward<decltype(args)>(args)...);
    };
  };
  WebInterfaceActionHandlers handlers;
  // In this channel the set ends with refresh, whatever the surface, and the early return leaves
  // the other handlers unassigned.
  if (AppBuildPolicy::channel() == kUpdateCanaryChannel) {
    // The update canary's pages only ever ask for the state; nothing probes.
    handlers.refresh = [weak] {
      // Admission comes before the push for the same reason as in the link's own refresh.
      AppUpdateAdmission::shared().reevaluate();
      auto self = weak.lock();
      if (self && self->bridge_) self->bridge_->refreshAll("updateCanaryRendererReady");
    };
    return handlers;
  }
  const bool onboarding = surface == WebInterfaceSurface::onboarding;
  const bool settings = surface == WebInterfaceSurface::settings;

  // The readiness probe, the permissions and the account. An action that
  // arrives once termination has begun finds nothing to act on: its prompts,
  // alerts and tasks would outlive the process's clean-up.
  handlers.refresh =
      with([](const Surroundings& s) { s.permissions.observeOnboardingPermissionReadiness("renderer_refresh"); });
  handlers.requestAccessibility = with([](const Surroundings& s) { s.permissions.requestAccessibility(); });
  handlers.openAccessibilitySettings =
      with([](const Surroundings& s) { s.permissions.openAccessibilitySettingsForOnboarding(); });
  handlers.requestMicrophone = with([](const Surroundings& s) { s.permissions.requestMicrophone(); });
  handlers.revealPermissionApp = with([](const Surroundings& s) { s.permissions.revealPermissionApp(); });
  if (onboarding) {
    handlers.openSoundInputSettings = with([](const Surroundings& s) { s.permissions.openSoundInputSettings(); });
  }
  handlers.signInWithGoogle = with([](const Surroundings& s) { s.account.signInWithGoogle(); });
  // Withheld from onboarding only, so settings and other surfaces can sign out.
  if (!onboarding) handlers.signOut = with([](const Surroundings& s) { s.account.signOut(); });

  if (onboarding) {
    handlers.startOnboardingSpeechTest =
        with([](const Surroundings& s, const std::string& attemptID) { s.onboarding.startSpeechTest(attemptID); });
    handlers.stopOnboardingSpeechTest = with([](const Surroundings& s) { s.onboarding.stopSpeechTest(); });
    handlers.setOnboardingPracticeActive = with([](const Surroundings& s, bool active, OnboardingPracticeExercise e) {
      s.onboarding.setPracticeActive(active, e);
    });
    handlers.completeOnboarding = with([](const Surroundings& s) { s.onboarding.complete(); });
  }
  if (settings) {
    handlers.setMicrophoneInput =
        with([](const Surroundings& s, const std::string& uid) { s.microphones.select(uid); });
    handlers.setActionHotkeys = [weak](const ActionHotkeys& hotkeys) {
      // A set that reuses a key throws here, before anything changed.
      hotkeys.save(TaskTestRuntime::defaults());
      // The saved set stands even when no monitor exists to take it; only the live update below is
      // skipped.
      auto self = weak.lock();
      const auto monitor = self ? self->surroundings_.context.actionHotkeyMonitor() : nullptr;
      if (!monitor) return;
      // The running monitor gets the new keys first, then its activity. updateEnabled follows each
      // change, so its enabled state is worked out again from what was just written.
      monitor->hotkeys = hotkeys;
      monitor->updateEnabled();
      self = weak.lock();
      // Each dictation state other than idle counts as active, so a set changed in the middle of a
      // dictation works at once.
      monitor->active = !self || self->surroundings_.dictation.state() != DictationController::State::idle;
      monitor->updateEnabled();
    };
    // The setting changes before the refresh, because the pushed state reads the preference back;
    // the other order would show the old choice.
    handlers.setProductAnalytics = [weak](bool enabled) {
      ProductUsageAnalyticsReporter::shared().setEnabled(enabled);
      if (auto self = weak.lock()) self->refresh("productAnalyticsChanged");
    };
  }
  // These five handlers pass the parent's update news to the shared admission. They need nothing
  // from the surroundings, but still go through the wrapper so that they stop with the link.
  handlers.updateCheckFinished = with([](const Surroundings&) { AppUpdateAdmission::shared().startupCheckFinished(); });
  handlers.updateHandoffFailed = with([](const Surroundings&) { AppUpdateAdmission::shared().handoffFailed(); });
  handlers.updateAvailable = with([](const Surroundings&) { AppUpdateAdmission::shared().updateRequired(); });
  handlers.updateDownloaded = with([](const Surroundings&) { AppUpdateAdmission::shared().updatePrepared(); });
  // A restart request takes the same admission step as a finished download.
  handlers.requestUpdateRestart = with([](const Surroundings&) { AppUpdateAdmission::shared().updatePrepared(); });
  return handlers;
}

}  // namespace rz
