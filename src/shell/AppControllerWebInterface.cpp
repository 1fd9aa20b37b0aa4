// The coordinator's side of the parent app's web surfaces: the state each
// surface is built from, the handlers of each surface's actions, and the
// state push every change ends with.

#include "bridge/ElectronHelperBridgeController.h"
#include "foundation/BuildPolicy.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/main_loop.h"
#include "gestures/RawTrackpadMonitor.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "services/AppUpdateAdmission.h"
#include "services/ProductUsageAnalytics.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/controls/ActionHotkeyMonitor.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {

namespace {

constexpr const char* kUpdateCanaryChannel = "update-canary-qa";

// An empty optional equals neither enumerator, so a coordinator that is gone reads as "Not allowed
// yet", the same as a readiness that is neither operational nor waiting. The cautious answer is
// the fallback: a new readiness value shows as not granted until it gets a line of its own here.
WebPermissionState accessibilityState(std::optional<AccessibilitySupport::PermissionReadiness> readiness) {
  using Readiness = AccessibilitySupport::PermissionReadiness;
  if (readiness == Readiness::operational) return {WebPermissionStatus::granted, "Ready"};
  if (readiness == Readiness::waitingForSystem) return {WebPermissionStatus::finishing, "Finishing in macOS…"};
  return {WebPermissionStatus::notGranted, "Not allowed yet"};
}

WebPermissionState microphoneState(std::optional<platform::MicrophoneAuthorizationStatus> status) {
  using Status = platform::MicrophoneAuthorizationStatus;
  // No status at all means the coordinator is gone. The page then shows the same as for a request
  // never made, rather than a denial the user would try to undo.
  if (!status) return {WebPermissionStatus::notDetermined, "Not requested yet"};
  switch (*status) {
    case Status::authorized: return {WebPermissionStatus::granted, "Granted"};
    case Status::denied: return {WebPermissionStatus::denied, "Off in System Settings"};
    case Status::restricted: return {WebPermissionStatus::restricted, "Restricted by this Mac"};
    case Status::notDetermined: return {WebPermissionStatus::notDetermined, "Not requested yet"};
  }
  // Reached only by a value outside the four cases. The switch has no default, so a compiler that
  // checks enum switches can point out a status added later.
  return {WebPermissionStatus::unknown, "Unknown"};
}

}  // namespace

// Main thread only. The admission is evaluated before the push because the surfaces read it while
// their state is built: the activation entry takes its availability from it, and the other order
// could send the earlier answer. Without a bridge only the admission is brought up to date.
void AppController::refreshWebInterfaceState(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  AppUpdateAdmission::shared().reevaluate();
  if (electronHelperBridge_) electronHelperBridge_->refreshAll(reason);
}

// The closures run when a surface's state is built, not here, so each push reads current values.
// They hold the coordinator weakly, so a source kept for long neither extends its life nor forms
// an ownership cycle, and those that need it carry a fallback answer. The coordinator must already
// be owned by a shared_ptr when this is called; otherwise the weak pointer is empty and the
// fallbacks are all a page ever sees.
WebInterfaceStateSource AppController::makeWebInterfaceStateSource() {
  std::weak_ptr<AppController> weak = weak_from_this();
  WebInterfaceStateSource source;
  source.accessibilityPermission = [weak] {
    auto self = weak.lock();
    return accessibilityState(self ? std::optional(self->permissions_->accessibilityReadiness()) : std::nullopt);
  };
  source.microphonePermission = [weak] {
    auto self = weak.lock();
    if (!self) return microphoneState(std::nullopt);
    // A grant made in System Settings shows at the next push rather than
    // after the next request.
    return microphoneState(self->permissions_->readMicrophoneStatusAfresh());
  };
  source.updateStatus = [] { return std::string("Managed by the Rirerezudu desktop app"); };
  source.canCheckForUpdates = [] { return false; };
  source.launchAtLogin = [] { return WebNativeAppState::LaunchAtLogin{false, "Managed by Rirerezudu"}; };
  // Both flags follow from one fact, whether a DSN is configured. There is no user preference in
  // this answer, unlike the product analytics below.
  source.anonymousDiagnostics = [] {
    if (SentryDiagnosticReporter::shared().configuredDSN()) {
      return WebNativeAppState::AnonymousDiagnostics{true, true, "Always on"};
    }
    return WebNativeAppState::AnonymousDiagnostics{false, false, "Unavailable in this build"};
  };
  // Preference and configuration are reported separately, but the label looks at the configuration
  // first. With the preference on and no configuration the result is true, false and "Unavailable
  // in this build"; with both present it is true, true and "On".
  source.productAnalytics = [] {
    auto& reporter = ProductUsageAnalyticsReporter::shared();
    const bool enabled = ProductUsageAnalyticsPreference::isEnabled(reporter.defaults());
    const bool configured = reporter.configuration().has_value();
    return WebNativeAppState::ProductAnalytics{
        enabled, configured, configured ? (enabled ? "On" : "Off") : "Unavailable in this build"};
  };
  source.microphoneInput = [weak] {
    if (auto self = weak.lock()) return self->microphones_->snapshot();
    return MicrophoneInputState{"", {}, false, "Loading microphones…"};
  };
  // The connection stays null until the background services' initialization has taken one, and a
  // process that got none keeps it null. Both cases read as not confirmed.
  source.connectionConfirmed = [weak] {
    auto self = weak.lock();
    if (!self) return false;
    const auto& connection = self->backgroundServices_->persistentDictationConnection();
    return connection && connection->connectionConfirmed();
  };
  source.activation = [weak] {
    // Starts from the unavailable answer, which is returned as it stands when the coordinator, the
    // monitor or a healthy device is absent. Only past those checks are the label and the flag
    // replaced.
    WebNativeAppState::Activation activation{"trackpadDoubleTap", false,
                                             "One-finger trackpad double-tap is temporarily unavailable; retrying"};
    auto self = weak.lock();
    if (!self) return activation;
    const auto& monitor = self->trackpad_->monitor();
    if (!monitor || !monitor->hasHealthyDevice()) return activation;
    const auto& admission = AppUpdateAdmission::shared();
    activation.label = "One-finger trackpad double-tap is ready";
    // The label speaks of the trackpad and the flag also of updates, so they can differ: with a
    // healthy device and the startup check still pending, the label says ready while available is
    // false.
    activation.available = !(admission.startupCheckPending || admission.requiresUpdate || admission.restartCommitted);
    return activation;
  };
  source.developmentBubbleLab = [] { return std::optional<DevelopmentStreamingBubbleLabState>(); };
  source.latestNotice = [weak] {
    auto self = weak.lock();
    return self ? self->userNoticeController_->latestMessage() : std::optional<std::string>();
  };
  return source;
}

// The surface decides which handlers are set; the others keep their default state, so a caller
// must expect gaps. Onboarding gets the speech test, practice and completion but no sign-out,
// settings gets the microphone choice, the hotkeys and the analytics switch, and any other surface
// gets just the common set.
WebInterfaceActionHandlers AppController::makeElectronHelperHandlers(WebInterfaceSurface surface) {
  std::weak_ptr<AppController> weak = weak_from_this();
  // Each handler holds the coordinator weakly and does nothing once it is
  // gone, or once termination has put things back: an action read after that
  // would start what nothing will clean up.
  auto with = [weak](auto body) {
    // The returned closure takes any arguments, so one wrapper fits handlers with different
    // signatures. The locked pointer is held until the body returns, which keeps the coordinator
    // alive even if the action drops its last other owner.
    return [weak, body](auto&&... args) {
      auto self = weak.lock();
      if (self && !self->terminated_) body(*self, std::forward<decltype(args)>(args)...);
    };
  };
  WebInterfaceActionHandlers handlers;
  // The early return leaves every handler but refresh unset on this channel, whatever the surface.
  // Its refresh also differs from the usual one: it evaluates the admission and pushes state,
  // without the permission component's readiness check.
  if (AppBuildPolicy::channel() == kUpdateCanaryChannel) {
    // The update canary's pages only ever ask for the state; nothing probes.
    handlers.refresh = [weak] {
      AppUpdateAdmission::shared().reevaluate();
      auto self = weak.lock();
      if (self && self->electronHelperBridge_) self->electronHelperBridge_->refreshAll("updateCanaryRendererReady");
    };
    return handlers;
  }
  const bool onboarding = surface == WebInterfaceSurface::onboarding;
  const bool settings = surface == WebInterfaceSurface::settings;

  // The readiness probe, the permissions and the account. An action that
  // arrives once termination has begun finds nothing to act on: its prompts,
  // alerts and tasks would outlive the process's clean-up.
  handlers.refresh =
      with([](AppController& c) { c.permissions_->observeOnboardingPermissionReadiness("renderer_refresh"); });
  handlers.requestAccessibility = with([](AppController& c) { c.permissions_->requestAccessibility(); });
  handlers.openAccessibilitySettings =
      with([](AppController& c) { c.permissions_->openAccessibilitySettingsForOnboarding(); });
  handlers.requestMicrophone = with([](AppController& c) { c.permissions_->requestMicrophone(); });
  handlers.revealPermissionApp = with([](AppController& c) { c.permissions_->revealPermissionApp(); });
  if (onboarding) {
    handlers.openSoundInputSettings = with([](AppController& c) { c.permissions_->openSoundInputSettings(); });
  }
  handlers.signInWithGoogle = with([](AppController& c) { c.accountSignIn_->signInWithGoogle(); });
  if (!onboarding) handlers.signOut = with([](AppController& c) { c.accountSignIn_->signOut(); });

  if (onboarding) {
    handlers.startOnboardingSpeechTest =
        with([](AppController& c, const std::string& attemptID) { c.onboarding_->startSpeechTest(attemptID); });
    handlers.stopOnboardingSpeechTest = with([](AppController& c) { c.onboarding_->stopSpeechTest(); });
    handlers.setOnboardingPracticeActive = with([](AppController& c, bool active, OnboardingPracticeExercise e) {
      c.onboarding_->setPracticeActive(active, e);
    });
    handlers.completeOnboarding = with([](AppController& c) { c.onboarding_->complete(); });
  }
  if (settings) {
    handlers.setMicrophoneInput =
        with([](AppController& c, const std::string& uid) { c.microphones_->select(uid); });
    // Saving comes first so that a throw leaves the running monitor on its old keys. With no
    // coordinator or no monitor the new set is still stored, and only the live update is skipped.
    handlers.setActionHotkeys = [weak](const ActionHotkeys& hotkeys) {
      // A set that reuses a key throws here, before anything changed.
      hotkeys.save(TaskTestRuntime::defaults());
      auto self = weak.lock();
      const auto monitor = self ? self->context_->actionHotkeyMonitor() : nullptr;
      if (!monitor) return;
      monitor->hotkeys = hotkeys;
      monitor->updateEnabled();
      self = weak.lock();
      // The monitor is inactive only while dictation is idle; in any other state, such as
      // recording, the new keys must work at once. The updateEnabled that follows applies this
      // flag, as the one above applied the keys.
      monitor->active = !self || self->dictation_->state() != DictationController::State::idle;
      monitor->updateEnabled();
    };
    // The preference changes before the push, so the page that sent the switch gets the new label
    // back. The reporter is shared by the process, so the choice is kept even when no coordinator
    // is left to push it.
    handlers.setProductAnalytics = [weak](bool enabled) {
      ProductUsageAnalyticsReporter::shared().setEnabled(enabled);
      if (auto self = weak.lock()) self->refreshWebInterfaceState("productAnalyticsChanged");
    };
  }
  // The update handlers act on the process-wide admission and ignore the coordinator they are
  // given. They still go through the wrapper, so update news that arrives after termination has
  // begun changes nothing.
  handlers.updateCheckFinished = with([](AppController&) { AppUpdateAdmission::shared().startupCheckFinished(); });
  handlers.updateHandoffFailed = with([](AppController&) { AppUpdateAdmission::shared().handoffFailed(); });
  handlers.updateAvailable = with([](AppController&) { AppUpdateAdmission::shared().updateRequired(); });
  handlers.updateDownloaded = with([](AppController&) { AppUpdateAdmission::shared().updatePrepared(); });
  handlers.requestUpdateRestart = with([](AppController&) { AppUpdateAdmission::shared().updatePrepared(); });
  return handlers;
}

}  // namespace rz
