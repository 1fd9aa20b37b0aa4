#pragma once
// Permissions: Accessibility readiness as the launch probe and the later
// probes see it, the recovery state that may relaunch the process when a
// grant does not take effect, and the microphone authorization read at
// construction.
//
// Threads: main thread only. The readiness probe itself runs on the
// background pool (Accessibility reads can block); its result comes back to
// the main thread, and only while this component still exists.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilityPermissionRecoveryState.h"
#include "accessibility/AccessibilitySupport.h"
#include "coordination/TaskHandle.h"
#include "platform/microphone_authorization.h"

namespace rz {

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
  static std::shared_ptr<Permissions> make(platform::MicrophoneAuthorizationStatus microphoneStatus,
                                           ProbeWithoutPrompt probe, ProbeResult applyProbe,
                                           OffMainRunner offMain = {});
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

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

  const AccessibilityPermissionRecoveryState& accessibilityRecoveryState() const {
    return accessibilityRecoveryState_;
  }
  AccessibilitySupport::PermissionReadiness accessibilityReadiness() const { return accessibilityReadiness_; }
  const std::optional<TaskHandle>& accessibilityProbeTask() const { return accessibilityProbeTask_; }
  int64_t accessibilityProbeCount() const { return accessibilityProbeCount_; }
  platform::MicrophoneAuthorizationStatus microphoneAuthorizationStatus() const {
    return microphoneAuthorizationStatus_;
  }
  // The status as the system reports it now; the pages show what was last
  // stored here.
  void setMicrophoneAuthorizationStatus(platform::MicrophoneAuthorizationStatus status) {
    microphoneAuthorizationStatus_ = status;
  }

  // The pages' permission actions. They arrive with the permission flow;
  // until then each is answered and changes nothing.
  void requestAccessibility() {}
  void openAccessibilitySettingsForOnboarding() {}
  void requestMicrophone() {}
  void revealPermissionApp() {}
  void openSoundInputSettings() {}

 private:
  Permissions(platform::MicrophoneAuthorizationStatus microphoneStatus, ProbeWithoutPrompt probe,
              ProbeResult applyProbe, OffMainRunner offMain)
      : probeWithoutPrompt_(std::move(probe)),
        applyProbe_(std::move(applyProbe)),
        offMain_(std::move(offMain)),
        microphoneAuthorizationStatus_(microphoneStatus) {}

  const ProbeWithoutPrompt probeWithoutPrompt_;
  const ProbeResult applyProbe_;
  const OffMainRunner offMain_;
  AccessibilityPermissionRecoveryState accessibilityRecoveryState_;
  AccessibilitySupport::PermissionReadiness accessibilityReadiness_ =
      AccessibilitySupport::PermissionReadiness::notTrusted;
  std::optional<TaskHandle> accessibilityProbeTask_;
  int64_t accessibilityProbeCount_ = 0;
  platform::MicrophoneAuthorizationStatus microphoneAuthorizationStatus_;
};

}  // namespace rz
