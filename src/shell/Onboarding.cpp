#include "shell/Onboarding.h"

namespace rz {

// The voice test's reactions arrive with the onboarding flow; until then an
// onboarding attempt is never started, so there is nothing to report.
void Onboarding::stateChanged(DictationController::State) {}
void Onboarding::audioLevel(double) {}
void Onboarding::partialTranscript(const std::string&) {}
void Onboarding::transcript(const std::string&) {}
void Onboarding::recoveryAvailable(const std::string&) {}
void Onboarding::failure(const std::string&) {}

}  // namespace rz
