#pragma once
// Decides when a grant of Accessibility that the system has not taken in
// (probes keep answering "waiting for system") calls for a relaunch, and
// remembers that a recovery relaunch became operational.
//
// Thread safety: a plain value; the owner serialises access (main thread).

#include "accessibility/AccessibilitySupport.h"

namespace rz {

struct AccessibilityPermissionRecoveryState {
  int consecutiveWaitingProbes = 0;
  bool relaunchScheduled = false;
  bool recoveryRelaunchBecameOperational = false;

  enum class Action { none, relaunch };
  bool operator==(const AccessibilityPermissionRecoveryState&) const = default;

  // Counts one probe's readiness; answers whether to relaunch now.
  Action observe(AccessibilitySupport::PermissionReadiness readiness, bool isRecoveryRelaunch,
               int requiredWaitingProbes);
};

}  // namespace rz
