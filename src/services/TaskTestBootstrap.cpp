/*
 * Loads the start-up record of a task-test run, checks it, and applies it to the run's settings
 * and account session. The outcome of the first load, be it a record, nothing or an exception, is
 * cached behind a lock and shared by prepare() and seededSessionToken() until a test resets it.
 * Within load(), the bounded file read comes first, then decode() checks shape and types, and then
 * the values are checked against the run and against one another. prepare() rethrows a cached
 * failure, while seededSessionToken() turns the same failure into no token.
 */
#include "services/TaskTestBootstrap.h"

#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/regex.h"
#include "platform/settings_store.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceError.h"
#include "services/OwnerOnlyFileCredentialStorage.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSessionTokenPattern = "^kv_session_[A-Za-z0-9_-]{21,245}$";;

const platform::Regex* sessionTokenPattern() {
  // A constant known to compile; a failure would leave the check refusing
  // every token rather than accepting every one.
  static const std::optional<platform::Regex> compiled = platform::Regex::compile(kSessionTokenPattern);
  return compiled ? &*compiled : nullptr;
}

using LoadOutcome = std::variant<std::exception_ptr, std::optional<TaskTestBootstrap>>;

// An empty bootstrap means that no load was tried yet. The lock is held across both the test and
// the load, so two threads cannot read the file twice.
struct BootstrapState {
  std::mutex lock;
  std::optional<LoadOutcome> bootstrap;
};

// A function-local static is built on first use, so it does not depend on the order in which other
// files' statics are initialised.
BootstrapState& state() {
  static BootstrapState s;
  return s;
}

// For a directory "/t/abc/data" this reads "/t/abc/bootstrap.json" and expects the record to name
// the run "abc". No directory means no task-test run and gives an empty optional, not an error.
LoadOutcome loadBootstrap(const std::optional<fs::path>& directory) {
  if (!directory) return std::optional<TaskTestBootstrap>{};
  const fs::path named = directory->parent_path();
  try {
    return std::optional<TaskTestBootstrap>(
        TaskTestBootstrap::load(named / TaskTestBootstrap::kFileName, named.filename().string()));
  } catch (...) {
    // The failure is kept as a value so that it is cached like a success: later callers meet the
    // same refusal and the file is not read again.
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
  // Nothing is converted: 1 or "true" is refused just like a missing key.
  if (!value.is_boolean()) decodingError(std::string("\"") + key + "\" is not a Boolean");
  return value.get<bool>();
}

}  // namespace

TaskTestBootstrap TaskTestBootstrap::decode(const std::string& json) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::parse_error& error) {
    // Turns the JSON library's exception into DecodingError, so callers have one type to catch for
    // malformed text and for a wrong shape.
    decodingError(std::string("malformed JSON: ") + error.what());
  }
  if (!root.is_object()) decodingError("not a JSON object");

  TaskTestBootstrap record;
  const auto& version = required(root, "version");
  // The parser stores 3 as unsigned and -3 as signed, and is_number_integer() holds for both, so
  // the unsigned case is tested first. A value written 3.0 is a floating-point number and is
  // refused.
  if (version.is_number_unsigned()) {
    auto value = version.get<uint64_t>();
    // Above 9223372036854775807 the cast below would turn the version negative.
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
    // Only the size error is translated; other storage errors keep their own type, so the caller
    // can tell an unreadable file from a refused record.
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
  // The flag and the token must agree: a token with signedIn false is refused here, and signedIn
  // true without a token is refused in the other branch.
  if (record.sessionToken) {
    const auto* tokenPattern = sessionTokenPattern();
    if (!record.signedIn || !tokenPattern || !tokenPattern->matchesWhole(*record.sessionToken)) {
      throw BetaServiceError::invalidResponse();
    }
  } else if (record.signedIn) {
    throw BetaServiceError::invalidResponse();
  }
  return record;
}

void TaskTestBootstrap::prepare() {
  LoadOutcome outcome;
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (!s.bootstrap) s.bootstrap = loadBootstrap(TaskTestRuntime::directory());
    // Copied out under the lock so that the writes below run without it; code reached from them
    // that called seededSessionToken() would otherwise lock the same mutex twice.
    outcome = *s.bootstrap;
  }
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  const auto& record = std::get<std::optional<TaskTestBootstrap>>(outcome);
  if (!record) return;

  auto& settings = TaskTestRuntime::defaults();
  if (!settings.boolean(TaskTestRuntime::kAppliedKey)) {
    // The token goes first: when it cannot be saved nothing else is written,
    // and the next launch of the run tries the whole record again.
    if (record->sessionToken) BetaAccountSessionStore::shared().save(*record->sessionToken);
    settings.set(TaskTestRuntime::kOnboardingVersionKey,
                 int64_t{record->onboardingComplete ? TaskTestRuntime::kCompletedOnboardingVersion : 0});
    // Written last, as the mark that the whole record was applied. Later launches that find it
    // skip the writes above, so changes made during the run are not overwritten.
    settings.set(TaskTestRuntime::kAppliedKey, true);
  }
  Diagnostics::shared().record(std::string("[TaskTestBootstrap] signedIn=") +
                                   (record->signedIn ? "true" : "false") +
                                   " onboardingComplete=" +
                                   (record->onboardingComplete ? "true" : "false"),
                               DiagnosticLevel::notice, {});
}

std::optional<std::string> TaskTestBootstrap::seededSessionToken() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  if (!s.bootstrap) s.bootstrap = loadBootstrap(TaskTestRuntime::directory());
  // A cached exception makes this pointer null, which is how a refused record becomes no token
  // instead of a throw.
  const auto* record = std::get_if<std::optional<TaskTestBootstrap>>(&*s.bootstrap);
  if (!record || !*record) return std::nullopt;
  return (*record)->sessionToken;
}

void TaskTestBootstrap::resetForTesting() {
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.bootstrap.reset();
  }
  TaskTestRuntime::resetForTesting();
  BetaAccountSessionStore::resetSharedForTesting();
}

}  // namespace rz
