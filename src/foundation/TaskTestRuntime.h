#pragma once
// The task-test runtime: a run of the task-test bundle keeps its logs,
// settings, account and recordings under one folder named by its Info.plist.
// The run's start-up record ("bootstrap.json") is read by the account
// services (services/TaskTestBootstrap.h).
//
// The task-test folder exists only in the task-test bundle, and only when the
// Info.plist string "RirerezuduTaskTestDirectory" ends in
// "/.build/task-tests/" and 32 lower-case hexadecimal characters (the run
// identifier); the folder is that path plus "data". Every other build uses
// the ordinary places and the standard settings store.
//
// Thread safety: every member may be called from any thread. The process-wide
// values are computed once, on first use; concurrent first uses wait for one
// computation and see the same result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace rz {

namespace platform {
class Bundle;
class UserDefaults;
}  // namespace platform

class TaskTestRuntime {
 public:
  TaskTestRuntime() = delete;

  static constexpr const char* kBundleIdentifier =
      "com.rirerezudu-app.Rirerezudu.TaskTest.DictationHelper";
  static constexpr const char* kDirectoryKey = "RirerezuduTaskTestDirectory";
  static constexpr const char* kSuitePrefix = "com.rirerezudu-app.Rirerezudu.TaskTest.";
  static constexpr const char* kAppliedKey = "TaskTestBootstrapApplied";
  static constexpr const char* kOnboardingVersionKey = "DezodUdividozorOnboardingVersion";
  static constexpr int64_t kCompletedOnboardingVersion = 8;

  // The task-test folder of this run ("<named path>/data"), or nothing
  // outside a task-test run. Computed once from the main bundle.
  static std::optional<std::filesystem::path> directory();
  // The settings store every subsystem uses: the run's own suite in a
  // task-test run, else the standard store. Computed once.
  static platform::UserDefaults& defaults();
  // The task-test folder plus `component`, or else what `otherwise` yields;
  // `otherwise` is called only when there is no task-test folder.
  static std::filesystem::path path(const std::string& component,
                                    const std::function<std::filesystem::path()>& otherwise);
  // The same computations for a given bundle or folder, without caching.
  static std::optional<std::filesystem::path> directoryFor(const platform::Bundle& bundle);
  // The run identifier of a task-test folder (the named path's last component).
  static std::string runIdentifier(const std::filesystem::path& directory);
  static std::string suiteName(const std::filesystem::path& directory);
  static platform::UserDefaults& defaultsFor(const std::optional<std::filesystem::path>& directory);
  static std::filesystem::path pathIn(const std::optional<std::filesystem::path>& directory,
                                      const std::string& component,
                                      const std::function<std::filesystem::path()>& otherwise);

  // Forgets the values computed once, as a new process would (tests only).
  static void resetForTesting();
};

}  // namespace rz
