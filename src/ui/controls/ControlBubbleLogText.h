#pragma once
// How the control bubble's log lines write their values: Booleans as
// "true"/"false", whole numbers rounded halves away from zero, and every line
// at level notice.
//
// Thread safety: the writing follows Diagnostics::record; the rest is pure.

#include <cmath>
#include <string>

#include "foundation/Diagnostics.h"

namespace rz::control_bubble_log {

inline const char* boolText(bool value) { return value ? "true" : "false"; }

inline std::string whole(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

inline void notice(const std::string& line) { Diagnostics::shared().record(line, DiagnosticLevel::notice); }

}  // namespace rz::control_bubble_log
