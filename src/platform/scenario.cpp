#include "platform/scenario.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace rz::platform::scenario {

namespace {

// Scenario files are small; anything bigger is a mistake, not a desktop.
constexpr uint64_t kMaxScenarioBytes = 4ull << 20;

const nlohmann::json& loaded() {
  static const nlohmann::json document = [] {
    const char* path = std::getenv(kEnvironmentVariable);
    if (path == nullptr || *path == '\0') return nlohmann::json::object();
    std::error_code error;
    auto bytes = files::readFile(path, error, kMaxScenarioBytes);
    if (!bytes) {
      std::fprintf(stderr, "[SimulatedPlatform] scenario=unreadable path=%s error=%s\n", path,
                   error.message().c_str());
      return nlohmann::json::object();
    }
    auto parsed = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
      std::fprintf(stderr, "[SimulatedPlatform] scenario=malformed path=%s\n", path);
      return nlohmann::json::object();
    }
    return parsed;
  }();
  return document;
}

}  // namespace

std::optional<std::string> section(const std::string& key) {
  const auto& document = loaded();
  auto it = document.find(key);
  if (it == document.end()) return std::nullopt;
  return it->dump();
}

}  // namespace rz::platform::scenario
