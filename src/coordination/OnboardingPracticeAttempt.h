#pragma once
// The onboarding practice run a started dictation belongs to.
//
// Threads: a value; main thread only where it is stored.

#include <string>

#include "bridge/WebInterface.h"

namespace rz {

struct OnboardingPracticeAttempt {
  std::string flowID;
  OnboardingPracticeExercise exercise = OnboardingPracticeExercise::normal;
  bool operator==(const OnboardingPracticeAttempt&) const = default;
};

}  // namespace rz
