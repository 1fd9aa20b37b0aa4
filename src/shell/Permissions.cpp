#include "shell/Permissions.h"

namespace rz {

// The readiness probes arrive with the permission handling; the launch
// already calls this at its place in the sequence.
void Permissions::observeOnboardingPermissionReadiness(const std::string&) {}

}  // namespace rz
