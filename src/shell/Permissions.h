#pragma once
// Permissions: Accessibility readiness as the launch probe and the later
// probes see it, the recovery state that may relaunch the process when a
// grant does not take effect, the microphone authorization and its request,
// and the system settings the user is sent to for either.
//
// Threads: main thread only. The readiness probe itself runs on the
// background pool (Accessibility reads can block); its result comes back to
// the main thread, and only while this component still exists. The
// microphone answer and the replacement launch's completion also come back
// to the main thread, and do nothing once this component is gone.
//
// The parent app asks for a probe with every refresh of its pages, as often
// as it likes: each probe's pair of lines ("state=scheduled" and
// "state=completed") is logged for the first probes of each minute only,
// the rest counted in one "[PermissionProbe] reason=suppressed count=N
// unit=events" line at the minute's end, so a parent that refreshes without
// pause cannot rotate the launch's records out of the log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/AccessibilityPermissionRecoveryState.h"
#include "accessibility/AccessibilitySupport.h"
#include "coordination/TaskHandle.h"
#include "platform/clock.h"
#include "platform/microphone_authorization.h"

namespace rz::platform {
class Accessibility;
class MicrophoneAuthorization;
class Workspace;
}  // namespace rz::platform

namespace rz {

class DiagnosticRateGate;

// What the permission actions tell and ask of the rest of the helper; the
// application controller implements it. Called on the main thread.
class PermissionsHost {
 public:
  virtual ~PermissionsHost() = default;
  // A modal alert with a title and message.
  virtual void presentError(const std::string& title, const std::string& message) = 0;
  // Pushes the state to the parent app's surfaces.
  virtual void refreshWebInterfaceState(const std::string& reason) = 0;
  // Whether onboarding holds the cursor runtime back, and what starts it
  // once Accessibility is operational during onboarding.
  virtual bool cursorRuntimeDeferred() = 0;
  virtual void startDeferredCursorRuntime() = 0;
  // Ends the process with this status after the ordinary termination.
  virtual void exitAfterTermination(int status) = 0;
  // The orderly quit, once a replacement process runs.
  virtual void terminate() = 0;
};

class Permissions : public std::enable_shared_from_this<Permissions> {
 public:
  using ProbeWithoutPrompt = std::function<AccessibilitySupport::PermissionProbe()>;
  // Receives each readiness probe's result with its reason and number.
  using ProbeResult = std::function<void(const AccessibilitySupport::PermissionProbe& probe,
                                         const std::string& reason, int64_t probeNumber)>;

  // Hands a job to a thread other than the main one.
  using OffMainRunner = std::function<void(std::function<void()>)>;

  // `probe` runs through `offMain` (the background pool unless given);
  // `applyProbe` is called on the main thread.
  // `host`, `mainThread`, where the answers of other threads are handed
  // back, and `scheduler`, whose clock bounds the probe lines a minute,
  // outlive the component.
  static std::shared_ptr<Permissions> make(platform::MicrophoneAuthorizationStatus microphoneStatus,
                                           ProbeWithoutPrompt probe, ProbeResult applyProbe, PermissionsHost& host,
                                           platform::TaskRunner& mainThread, platform::Scheduler& scheduler,
                                           OffMainRunner offMain = {});
  ~Permissions();
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  static constexpr const char* kRelaunchArgument = "--accessibility-permission-relaunch";
  // The exit status that asks the parent app to start the helper again.
  static constexpr int kParentRestartExitStatus = 75;
  static constexpr int kRequiredWaitingProbes = 2;
  // Probes whose lines are logged in each interval; the onboarding's own
  // probes (a launch, a few requests, a refresh now and then) stay within it.
  static constexpr int64_t kProbesLoggedPerInterval = 30;
  static constexpr platform::Duration kProbeLogInterval = std::chrono::minutes(1);

  // The privacy pane a settings link opens.
  enum class SettingsPane { accessibility, microphone };
  static const char* anchor(SettingsPane pane);

  // What the actions reach; the desktop facilities outlive this component.
  struct Surroundings {
    platform::Accessibility* accessibility = nullptr;
    platform::Workspace* workspace = nullptr;
    platform::MicrophoneAuthorization* microphone = nullptr;
    bool helperMode = false;
    std::vector<std::string> processArguments;
    std::filesystem::path mainBundleURL;
    std::string buildChannel;
  };
  void attach(Surroundings surroundings) { surroundings_ = std::move(surroundings); }

  // ---- Actions --------------------------------------------------------------
  // Accessibility trust with the system's prompt, then a readiness probe.
  void requestAccessibility();
  // Trust without the prompt, the Accessibility pane, then a probe.
  void openAccessibilitySettingsForOnboarding();
  // The microphone flow: a prompt, the pane, an alert or a push, by status.
  void requestMicrophone();
  // What a readiness probe's result changes.
  void applyAccessibilityPermissionProbe(const AccessibilitySupport::PermissionProbe& probe,
                                         const std::string& reason, int64_t probeNumber);
  // A grant that did not take effect: a new process of this bundle.
  void relaunchAfterAccessibilityGrant();
  void openPermissionSettings(SettingsPane pane);
  void openSoundInputSettings();
  void revealPermissionApp();

  // The launch probe, which never prompts: a trusted process waits for the
  // system to let it act; an untrusted one is not trusted.
  void launchTrustProbed(bool trusted) {
    accessibilityReadiness_ = trusted ? AccessibilitySupport::PermissionReadiness::waitingForSystem
                                      : AccessibilitySupport::PermissionReadiness::notTrusted;
  }
  // Schedules the readiness probes the onboarding surface waits for: one
  // at a time; a request while one runs is absorbed by it.
  void observeOnboardingPermissionReadiness(const std::string& reason);
  // Calls off a running probe; its result is dropped.
  void cancelReadinessProbe() { cancelAndClearTask(accessibilityProbeTask_); }
  // Logs at once the count of probe lines held back so far, for a process
  // about to end, whose count at the minute's end would never come.
  void reportHeldBackProbeLines();

  const AccessibilityPermissionRecoveryState& accessibilityRecoveryState() const {
    return accessibilityRecoveryState_;
  }
  AccessibilitySupport::PermissionReadiness accessibilityReadiness() const { return accessibilityReadiness_; }
  int64_t accessibilityProbeCount() const { return accessibilityProbeCount_; }
  const std::optional<TaskHandle>& accessibilityProbeTask() const { return accessibilityProbeTask_; }
  platform::MicrophoneAuthorizationStatus microphoneAuthorizationStatus() const {
    return microphoneAuthorizationStatus_;
  }
  // The system's status read now, and kept (the web state shows this one).
  platform::MicrophoneAuthorizationStatus readMicrophoneStatusAfresh();

 private:
  Permissions(platform::MicrophoneAuthorizationStatus microphoneStatus, ProbeWithoutPrompt probe,
              ProbeResult applyProbe, PermissionsHost& host, platform::TaskRunner& mainThread,
              platform::Scheduler& scheduler, OffMainRunner offMain);

  void setReadinessFromTrust(bool trusted) { launchTrustProbed(trusted); }
  void readMicrophoneStatus();

  PermissionsHost& host_;
  platform::TaskRunner& mainThread_;
  Surroundings surroundings_;
  const ProbeWithoutPrompt probeWithoutPrompt_;
  const ProbeResult applyProbe_;
  const OffMainRunner offMain_;
  const std::unique_ptr<DiagnosticRateGate> probeLines_;
  // The probe whose lines the gate held back (its completion is not logged
  // either); 0 for none.
  int64_t quietProbe_ = 0;
  AccessibilityPermissionRecoveryState accessibilityRecoveryState_;
  AccessibilitySupport::PermissionReadiness accessibilityReadiness_ =
      AccessibilitySupport::PermissionReadiness::notTrusted;
  std::optional<TaskHandle> accessibilityProbeTask_;
  int64_t accessibilityProbeCount_ = 0;
  platform::MicrophoneAuthorizationStatus microphoneAuthorizationStatus_;
};

}  // namespace rz
