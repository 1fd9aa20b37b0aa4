#pragma once
// How the control bubble's log lines write their values: Booleans as
// "true"/"false", whole numbers rounded halves away from zero, coordinates
// with their fractional part always written, and every line
// at level notice.
//
// Thread safety: the writing follows Diagnostics::record; the rest is pure.

#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/Diagnostics.h"

namespace rz::control_bubble_log {

inline const char* boolText(bool value) { return value ? "true" : "false"; }

inline std::string whole(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

// A coordinate with its fractional part always written ("52.0", "4.5").
inline std::string decimal(double value) {
  char buffer[64];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
  }
  return buffer;
}

inline void notice(const std::string& line) { Diagnostics::shared().record(line, DiagnosticLevel::notice); }

}  // namespace rz::control_bubble_log
