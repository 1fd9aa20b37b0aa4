#pragma once
// The update restart supervisor: a second run of the executable, started as
// "<executable> --update-supervisor <request file>", that waits for the old
// helper to quit and starts the new one. Any other arguments are an ordinary
// launch.
//
// Thread safety: called once, from main(), before anything else runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rz {

struct UpdateRestartRequest {
  std::string id;
  int32_t parentPID = 0;
  std::string targetVersion;
  std::optional<std::string> sourceVersion;
  bool automaticLaunch = false;
  bool launchProbe = false;
  std::string bundlePath;
  std::string installerLog;
  uint64_t logOffset = 0;
  std::string readyPath;
  std::string receiptPath;
};

class UpdateRestartSupervisor {
 public:
  static constexpr const char* kArgument = "--update-supervisor";
  static constexpr uint64_t kMaxRequestBytes = 64 * 1024;

  // The request file's JSON object; none when unreadable, oversize or
  // undecodable (a required key missing or of the wrong type).
  static std::optional<UpdateRestartRequest> readRequest(const std::filesystem::path& file);
  // A parent process id of at least 2, a bundle path ending ".app", an id
  // shorter than 65 characters and a target version of at most 64.
  static bool isAcceptable(const UpdateRestartRequest& request);

  // The exit status this process must end with, or none for an ordinary
  // launch (anything but exactly [executable, "--update-supervisor", path]).
  // 1 for an unreadable or refused request. For an accepted one the settings
  // argument domain gets "ApplePersistenceIgnoreState" = true and the status
  // is 0: the supervisor's panel and relaunch are not part of this build, so
  // it ends as a supervisor whose run loop returned. Nothing is printed or
  // logged.
  static std::optional<int> statusForArguments(const std::vector<std::string>& arguments);

  // With the process's arguments: exits with `statusForArguments`, or
  // returns at once.
  static void runIfRequested();
};

}  // namespace rz
