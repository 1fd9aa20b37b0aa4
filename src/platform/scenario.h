#pragma once
// The scenario file of a whole-process run of the simulated platform.
//
// A test that starts the built helper as a child process describes the
// simulated desktop in one JSON file and names it in the environment:
//
//   RIREREZUDU_SIM_SCENARIO=/path/to/scenario.json
//
// The file is one JSON object; each simulated facility reads its own
// top-level key (the workspace reads "workspace", see workspace.h) when it is
// first used. Unknown keys are ignored, so facilities can be added without
// touching the others. A missing, unreadable or malformed file is reported
// once on standard error and reads as an empty scenario: the simulated
// desktop then keeps its defaults.
//
// Thread safety: may be called from any thread.

#include <optional>
#include <string>

namespace rz::platform::scenario {

inline constexpr const char* kEnvironmentVariable = "RIREREZUDU_SIM_SCENARIO";

// The JSON text of the scenario's `key` section, or nothing when no scenario
// is named, the file cannot be used or the key is absent. The file is read
// once per process.
std::optional<std::string> section(const std::string& key);

}  // namespace rz::platform::scenario
