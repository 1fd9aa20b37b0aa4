#pragma once
// The readiness record an update canary run leaves for the parent app's
// update tooling: the fixed JSON object
//   {"nativeSentryFlushed":true,"postHogAccepted":true,"schemaVersion":1}
// (compact, keys sorted, no trailing newline), mode 0600, written only at a
// destination whose folder lies inside the user's temporary directory.
//
// The record claims that the crash reports were flushed, so it is written only
// when the caller says the flush completed: a canary whose flush timed out
// leaves no record, and the tooling sees the run as not ready rather than
// trusting reports that may never arrive.
//
// Threading: synchronous, any thread. Logs nothing; every failure is `false`.

#include <filesystem>
#include <map>
#include <string>

namespace rz::UpdateCanaryTelemetryReadiness {

inline constexpr const char* kPathVariable = "RIREREZUDU_UPDATE_CANARY_TELEMETRY_READY_PATH";

// The record's exact bytes.
std::string encodedRecord();

// Writes the record to the path named by kPathVariable in `environment` when
// that path's folder, with symbolic links resolved, is `temporaryRoot` (links
// resolved) or lies under it. The destination's own last component is not
// resolved: a symbolic link there is replaced by the file, never written
// through. Returns true when the record was written with mode 0600; false
// when the variable is missing or empty, the destination is outside the
// root, `crashReportsFlushed` is false, or writing fails (nothing outside the
// destination is touched; a file written before a mode failure stays).
[[nodiscard]] bool writeIfAuthorized(const std::map<std::string, std::string>& environment,
                                     const std::filesystem::path& temporaryRoot,
                                     bool crashReportsFlushed);

// The process environment as a map (for the caller).
std::map<std::string, std::string> processEnvironment();

}  // namespace rz::UpdateCanaryTelemetryReadiness
