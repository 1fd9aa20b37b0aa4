#include "shell/UpdateCanaryTelemetryReadiness.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"

extern char** environ;

namespace rz::UpdateCanaryTelemetryReadiness {

namespace fs = std::filesystem;

namespace {

// The folder's real path (every symbolic link resolved), standardized, or
// nothing when it cannot be resolved.
std::optional<fs::path> resolvedFolder(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  if (error) return std::nullopt;
  return resolved.lexically_normal();
}

bool isInside(const fs::path& parent, const fs::path& root) {
  std::string rootText = root.string();
  std::string parentText = parent.string();
  // A trailing separator of a normalized folder path ("/tmp/") is dropped so
  // the two compare alike.
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  while (parentText.size() > 1 && parentText.back() == '/') parentText.pop_back();
  if (parentText == rootText) return true;
  std::string prefix = rootText.ends_with('/') ? rootText : rootText + "/";
  return parentText.starts_with(prefix);
}

}  // namespace

std::string encodedRecord() {
  // nlohmann's object keeps its keys sorted; dump() without indent is compact.
  nlohmann::json record{
      {"nativeSentryFlushed", true}, {"postHogAccepted", true}, {"schemaVersion", 1}};
  return record.dump();
}

bool writeIfAuthorized(const std::map<std::string, std::string>& environment,
                       const fs::path& temporaryRoot, bool crashReportsFlushed) {
  auto it = environment.find(kPathVariable);
  if (it == environment.end() || it->second.empty()) return false;

  std::error_code error;
  fs::path destination = fs::absolute(fs::path(it->second), error);
  if (error) return false;
  destination = destination.lexically_normal();
  if (!destination.has_filename()) return false;  // names a folder ("…/")

  auto root = resolvedFolder(temporaryRoot);
  if (!root) return false;
  auto parent = resolvedFolder(destination.parent_path());
  if (!parent || !isInside(*parent, *root)) return false;

  if (!crashReportsFlushed) return false;

  // Written beside the destination and renamed over it: a symbolic link at
  // the destination is replaced, not followed, and a failed write leaves any
  // earlier file as it was.
  fs::path target = *parent / destination.filename();
  if (platform::files::atomicWrite(target, encodedRecord(), 0600)) return false;
  if (platform::files::setMode(target, 0600)) return false;
  return true;
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

}  // namespace rz::UpdateCanaryTelemetryReadiness
