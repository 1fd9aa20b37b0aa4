#include "foundation/TaskTestRuntime.h"

#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/regex.h"
#include "platform/settings_store.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceError.h"
#include "services/OwnerOnlyFileCredentialStorage.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

// "\z" where one would expect "$": ICU's "$" also matches before a final line
// terminator, which would let "<32 hex>\n" through as a run identifier that
// ends in a line feed. The named path must end in the identifier itself.
constexpr const char* kTaskTestPathPattern = "/\\.build/task-tests/[a-f0-9]{32}\\z";
constexpr const char* kSessionTokenPattern = "^kv_session_[A-Za-z0-9_-]{21,245}$";

const platform::Regex* compiled(const char* pattern) {
  // Both patterns are constants known to compile; a failure would leave the
  // check refusing everything rather than accepting everything.
  static std::mutex lock;
  static std::map<const char*, std::optional<platform::Regex>> cache;
  std::lock_guard guard(lock);
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, platform::Regex::compile(pattern)).first;
  return it->second ? &*it->second : nullptr;
}

using LoadOutcome = std::variant<std::exception_ptr, std::optional<TaskTestBootstrap>>;

struct ProcessState {
  std::mutex lock;
  std::optional<std::optional<fs::path>> directory;
  platform::UserDefaults* defaults = nullptr;
  std::optional<LoadOutcome> bootstrap;
};

ProcessState& state() {
  static ProcessState s;
  return s;
}

std::optional<fs::path> directoryLocked(ProcessState& s) {
  if (!s.directory) s.directory = TaskTestRuntime::directoryFor(platform::Bundle::main());
  return *s.directory;
}

LoadOutcome loadBootstrap(const std::optional<fs::path>& directory) {
  if (!directory) return std::optional<TaskTestBootstrap>{};
  const fs::path named = directory->parent_path();
  try {
    return std::optional<TaskTestBootstrap>(
        TaskTestBootstrap::load(named / TaskTestBootstrap::kFileName, named.filename().string()));
  } catch (...) {
    return std::current_exception();
  }
}

[[noreturn]] void decodingError(const std::string& what) {
  throw TaskTestBootstrap::DecodingError("bootstrap.json: " + what);
}

const nlohmann::json& required(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) decodingError(std::string("missing key \"") + key + "\"");
  return *it;
}

bool requiredBoolean(const nlohmann::json& object, const char* key) {
  const auto& value = required(object, key);
  if (!value.is_boolean()) decodingError(std::string("\"") + key + "\" is not a Boolean");
  return value.get<bool>();
}

}  // namespace

TaskTestBootstrap TaskTestBootstrap::decode(const std::string& json) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::parse_error& error) {
    decodingError(std::string("malformed JSON: ") + error.what());
  }
  if (!root.is_object()) decodingError("not a JSON object");

  TaskTestBootstrap record;
  const auto& version = required(root, "version");
  if (version.is_number_unsigned()) {
    auto value = version.get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      decodingError("\"version\" is out of range");
    }
    record.version = static_cast<int64_t>(value);
  } else if (version.is_number_integer()) {
    record.version = version.get<int64_t>();
  } else {
    decodingError("\"version\" is not an integer");
  }

  const auto& run = required(root, "run");
  if (!run.is_string()) decodingError("\"run\" is not a string");
  record.run = run.get<std::string>();

  record.signedIn = requiredBoolean(root, "signedIn");
  record.onboardingComplete = requiredBoolean(root, "onboardingComplete");

  if (auto it = root.find("sessionToken"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) decodingError("\"sessionToken\" is not a string");
    record.sessionToken = it->get<std::string>();
  }
  return record;
}

TaskTestBootstrap TaskTestBootstrap::load(const fs::path& file, const std::string& run) {
  OwnerOnlyFileCredentialStorage storage(file.parent_path(), file.filename().string());
  std::optional<std::string> text;
  try {
    text = storage.load(kMaxBytes);
  } catch (const CredentialStorageError& error) {
    if (error.code() == std::errc::file_too_large) throw BetaServiceError::invalidResponse();
    throw;
  }
  // A run without its record must not start from whatever state is lying
  // around: a missing record is refused like a bad one.
  if (!text) throw BetaServiceError::invalidResponse();
  if (text->size() > kMaxBytes) throw BetaServiceError::invalidResponse();

  TaskTestBootstrap record = decode(*text);
  if (record.version != kSupportedVersion || record.run != run) {
    throw BetaServiceError::invalidResponse();
  }
  if (record.sessionToken) {
    const auto* tokenPattern = compiled(kSessionTokenPattern);
    if (!record.signedIn || !tokenPattern || !tokenPattern->matchesWhole(*record.sessionToken)) {
      throw BetaServiceError::invalidResponse();
    }
  } else if (record.signedIn) {
    throw BetaServiceError::invalidResponse();
  }
  return record;
}

std::optional<fs::path> TaskTestRuntime::directoryFor(const platform::Bundle& bundle) {
  if (bundle.identifier() != kBundleIdentifier) return std::nullopt;
  auto named = platform::plistString(bundle.infoDictionary(), kDirectoryKey);
  if (!named) return std::nullopt;
  const auto* pattern = compiled(kTaskTestPathPattern);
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

void TaskTestRuntime::prepare() {
  LoadOutcome outcome;
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (!s.bootstrap) s.bootstrap = loadBootstrap(directoryLocked(s));
    outcome = *s.bootstrap;
  }
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  const auto& record = std::get<std::optional<TaskTestBootstrap>>(outcome);
  if (!record) return;

  auto& settings = defaults();
  if (!settings.boolean(kAppliedKey)) {
    // The token goes first: when it cannot be saved nothing else is written,
    // and the next launch of the run tries the whole record again.
    if (record->sessionToken) BetaAccountSessionStore::shared().save(*record->sessionToken);
    settings.set(kOnboardingVersionKey,
                 int64_t{record->onboardingComplete ? kCompletedOnboardingVersion : 0});
    settings.set(kAppliedKey, true);
  }
  Diagnostics::shared().record(std::string("[TaskTestBootstrap] signedIn=") +
                                   (record->signedIn ? "true" : "false") +
                                   " onboardingComplete=" +
                                   (record->onboardingComplete ? "true" : "false"),
                               DiagnosticLevel::notice, {});
}

void TaskTestRuntime::resetForTesting() {
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.directory.reset();
    s.defaults = nullptr;
    s.bootstrap.reset();
  }
  BetaAccountSessionStore::resetSharedForTesting();
}

}  // namespace rz
