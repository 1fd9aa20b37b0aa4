#pragma once
// Permissions: Accessibility readiness as the launch probe and the later
// probes see it, the recovery state that may relaunch the process when a
// grant does not take effect, and the microphone authorization read at
// construction.
//
// Threads: main thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "accessibility/AccessibilityPermissionRecoveryState.h"
#include "accessibility/AccessibilitySupport.h"
#include "coordination/TaskHandle.h"
#include "platform/microphone_authorization.h"

namespace rz {

class Permissions {
 public:
  explicit Permissions(platform::MicrophoneAuthorizationStatus microphoneStatus)
      : microphoneAuthorizationStatus_(microphoneStatus) {}
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  // The launch probe, which never prompts: a trusted process waits for the
  // system to let it act; an untrusted one is not trusted.
  void launchTrustProbed(bool trusted) {
    accessibilityReadiness_ = trusted ? AccessibilitySupport::PermissionReadiness::waitingForSystem
                                      : AccessibilitySupport::PermissionReadiness::notTrusted;
  }
  // Schedules the readiness probes the onboarding surface waits for.
  void observeOnboardingPermissionReadiness(const std::string& reason);

  const AccessibilityPermissionRecoveryState& accessibilityRecoveryState() const {
    return accessibilityRecoveryState_;
  }
  AccessibilitySupport::PermissionReadiness accessibilityReadiness() const { return accessibilityReadiness_; }
  const std::optional<TaskHandle>& accessibilityProbeTask() const { return accessibilityProbeTask_; }
  int64_t accessibilityProbeCount() const { return accessibilityProbeCount_; }
  platform::MicrophoneAuthorizationStatus microphoneAuthorizationStatus() const {
    return microphoneAuthorizationStatus_;
  }

 private:
  AccessibilityPermissionRecoveryState accessibilityRecoveryState_;
  AccessibilitySupport::PermissionReadiness accessibilityReadiness_ =
      AccessibilitySupport::PermissionReadiness::notTrusted;
  std::optional<TaskHandle> accessibilityProbeTask_;
  int64_t accessibilityProbeCount_ = 0;
  platform::MicrophoneAuthorizationStatus microphoneAuthorizationStatus_;
};

}  // namespace rz
