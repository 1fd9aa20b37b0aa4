/*
 * Builds the progress text: attempt 2 ends in "2/3".
 */
#include "recovery/AutomaticRecoveryAttempt.h"

namespace rz {

std::string AutomaticRecoveryAttempt::message() const {
  return "Recovering your recording\u2026 " + std::to_string(number) + "/" + std::to_string(kMaximumAttempts);
}

}  // namespace rz
