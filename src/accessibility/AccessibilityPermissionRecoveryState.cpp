/*
 * Counts waiting answers in a row and asks for one relaunch when the run is long enough; only an
 * operational answer seen in a recovery relaunch clears that request.
 */
#include "accessibility/AccessibilityPermissionRecoveryState.h"

namespace rz {

AccessibilityPermissionRecoveryState::Action AccessibilityPermissionRecoveryState::observe(AccessibilitySupport::PermissionReadiness readiness,
                                                   bool isRecoveryRelaunch, int requiredWaitingProbes) {
  using Readiness = AccessibilitySupport::PermissionReadiness;
  if (readiness != Readiness::waitingForSystem) {
    consecutiveWaitingProbes = 0;
    if (isRecoveryRelaunch && readiness == Readiness::operational) {
      relaunchScheduled = false;
      recoveryRelaunchBecameOperational = true;
    }
    return Action::none;
  }
  // A relaunch that has not yet seen the grant work must not relaunch again.
  if (isRecoveryRelaunch && !recoveryRelaunchBecameOperational) return Action::none;
  if (relaunchScheduled) return Action::none;
  ++consecutiveWaitingProbes;
  // With a requirement of 3, the third waiting answer in a row relaunches; zero or less acts like
  // 1, since the count was just raised.
  const bool reached = requiredWaitingProbes <= 0 ? consecutiveWaitingProbes > 0
                                                  : consecutiveWaitingProbes >= requiredWaitingProbes;
  if (!reached) return Action::none;
  relaunchScheduled = true;
  return Action::relaunch;
}

}  // namespace rz
