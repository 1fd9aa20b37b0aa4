#pragma once
// One automatic batch recovery attempt of a saved recording (1 to 3).

#include <cstdint>
#include <string>

namespace rz {

struct AutomaticRecoveryAttempt {
  static constexpr int64_t kMaximumAttempts = 3;
  int64_t number = 1;

  // "Recovering your recording… <number>/3".
  std::string message() const;
  bool operator==(const AutomaticRecoveryAttempt&) const = default;
};

}  // namespace rz
