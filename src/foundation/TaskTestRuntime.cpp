#include "foundation/TaskTestRuntime.h"

#include <mutex>

#include "platform/bundle.h"
#include "platform/regex.h"
#include "platform/settings_store.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

// "\z" where one would expect "$": ICU's "$" also matches before a final line
// terminator, which would let "<32 hex>\n" through as a run identifier that
// ends in a line feed. The named path must end in the identifier itself.
constexpr const char* kTaskTestPathPattern = "/\\.build/task-tests/[a-f0-9]{32}\\z";

const platform::Regex* taskTestPathPattern() {
  // A constant known to compile; a failure would leave the check refusing
  // every folder rather than accepting every one.
  static const std::optional<platform::Regex> compiled = platform::Regex::compile(kTaskTestPathPattern);
  return compiled ? &*compiled : nullptr;
}

struct ProcessState {
  std::mutex lock;
  std::optional<std::optional<fs::path>> directory;
  platform::UserDefaults* defaults = nullptr;
};

ProcessState& state() {
  static ProcessState s;
  return s;
}

std::optional<fs::path> directoryLocked(ProcessState& s) {
  if (!s.directory) s.directory = TaskTestRuntime::directoryFor(platform::Bundle::main());
  return *s.directory;
}

}  // namespace

std::optional<fs::path> TaskTestRuntime::directoryFor(const platform::Bundle& bundle) {
  if (bundle.identifier() != kBundleIdentifier) return std::nullopt;
  auto named = platform::plistString(bundle.infoDictionary(), kDirectoryKey);
  if (!named) return std::nullopt;
  const auto* pattern = taskTestPathPattern();
  if (!pattern || !pattern->search(*named)) return std::nullopt;
  return fs::path(*named) / "data";
}

std::string TaskTestRuntime::runIdentifier(const fs::path& directory) {
  return directory.parent_path().filename().string();
}

std::string TaskTestRuntime::suiteName(const fs::path& directory) {
  return std::string(kSuitePrefix) + runIdentifier(directory);
}

platform::UserDefaults& TaskTestRuntime::defaultsFor(const std::optional<fs::path>& directory) {
  if (!directory) return platform::UserDefaults::standard();
  return platform::UserDefaults::suite(suiteName(*directory));
}

fs::path TaskTestRuntime::pathIn(const std::optional<fs::path>& directory,
                                 const std::string& component,
                                 const std::function<fs::path()>& otherwise) {
  if (directory) return *directory / component;
  return otherwise();
}

std::optional<fs::path> TaskTestRuntime::directory() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return directoryLocked(s);
}

platform::UserDefaults& TaskTestRuntime::defaults() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  if (!s.defaults) s.defaults = &defaultsFor(directoryLocked(s));
  return *s.defaults;
}

fs::path TaskTestRuntime::path(const std::string& component,
                               const std::function<fs::path()>& otherwise) {
  return pathIn(directory(), component, otherwise);
}

void TaskTestRuntime::resetForTesting() {
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.directory.reset();
    s.defaults = nullptr;
  }
}

}  // namespace rz
