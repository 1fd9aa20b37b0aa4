#include "accessibility/AccessibilityPermissionRecoveryState.h"

namespace rz {

bool AccessibilityPermissionRecoveryState::observe(AccessibilitySupport::PermissionReadiness readiness,
                                                   bool isRecoveryRelaunch, int requiredWaitingProbes) {
  using Readiness = AccessibilitySupport::PermissionReadiness;
  if (readiness != Readiness::waitingForSystem) {
    consecutiveWaitingProbes = 0;
    if (isRecoveryRelaunch && readiness == Readiness::operational) {
      relaunchScheduled = false;
      recoveryRelaunchBecameOperational = true;
    }
    return false;
  }
  if (relaunchScheduled) return false;
  // A relaunch that has not yet seen the grant work must not relaunch again.
  if (isRecoveryRelaunch && !recoveryRelaunchBecameOperational) return false;
  ++consecutiveWaitingProbes;
  const bool reached = requiredWaitingProbes <= 0 ? consecutiveWaitingProbes > 0
                                                  : consecutiveWaitingProbes >= requiredWaitingProbes;
  if (!reached) return false;
  relaunchScheduled = true;
  return true;
}

}  // namespace rz
