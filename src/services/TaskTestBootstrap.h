#pragma once
// The start-up record of a task-test run ("bootstrap.json" next to the run's
// folder): the account and onboarding state the run starts from.
//
// Thread safety: `load` and `decode` any thread; `prepare()` runs on the main
// thread at process entry, before anything else is built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace rz {

// The start-up record of a task-test run.
struct TaskTestBootstrap {
  static constexpr const char* kFileName = "bootstrap.json";
  static constexpr int64_t kSupportedVersion = 3;
  static constexpr uint64_t kMaxBytes = 4096;

  // A record whose JSON does not have the expected shape or types.
  class DecodingError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  int64_t version = 0;
  std::string run;
  bool signedIn = false;
  bool onboardingComplete = false;
  std::optional<std::string> sessionToken;  // null and absent are the same

  bool operator==(const TaskTestBootstrap&) const = default;

  // Reads and checks the record at `file` for the run `run`. Throws
  // BetaServiceError invalidResponse when the file is missing, larger than
  // 4096 bytes, of another version or run, or its sign-in state and token
  // disagree or the token is malformed; DecodingError when the JSON is
  // malformed; and the storage's error when the file or its folder is not
  // private, is a symbolic link or is not UTF-8.
  static TaskTestBootstrap load(const std::filesystem::path& file, const std::string& run);

  // Decodes the JSON strictly (integer version, text run, Boolean flags, text
  // or null token; unknown keys ignored). Checks no values.
  static TaskTestBootstrap decode(const std::string& json);

  // Applies the run's start-up record the first time the run launches and
  // logs its sign-in and onboarding flags. Throws when the record is refused
  // or the session token cannot be saved; the settings are then untouched.
  // Outside a task-test run it does nothing.
  static void prepare();

  // The session token of the run's record when the record loaded without
  // error and carries one; none outside a task-test run, for a record that
  // failed to load and for one without a token. Loads the record once.
  static std::optional<std::string> seededSessionToken();

  // Forgets the record read once, the task-test runtime's values and the
  // shared account session store, as a new process would (tests only).
  static void resetForTesting();
};

}  // namespace rz
