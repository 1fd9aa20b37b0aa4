#pragma once
// The update restart supervisor: a second run of the executable, started by
// the parent desktop app as "<executable> --update-supervisor <request
// file>" while the app quits so the updater's installer can replace the
// bundle. It shows a small panel ("Rirerezudu is restarting"), follows the
// installer's log and the parent's exit, relaunches the app when no new
// instance appears (by itself when the request asks, otherwise from the
// panel's button) and exits once the new instance reports that it runs, or
// when a newer restart supersedes this one. Its only outputs are
// "supervisor_ready" on standard output, the panel, the append-only stage
// receipt (JSON Lines at "receiptPath"), one acknowledgement file and the
// relaunch itself; it never writes the diagnostic log.
//
// Side files, beside the receipt (<id> is the request's id in lower case):
// "<id>.superseded.json", "<id>.probe.json" (answered by
// "<id>.probe-ack.json"), "<id>.readiness.json", and the ready receipt at
// "readyPath". A side file that is missing, 1024 bytes or longer, not a
// JSON object, reached through a symbolic link or not a regular file counts
// as absent. The receipt is created (0600) and appended to without
// following a link, and only when it is a regular file.
//
// The installer log is read from "logOffset" on; a log shorter than what
// was read (truncated or replaced) is not read at all. A log that cannot be
// read, or was cut short, only changes the slow-installation text: the app
// is reopened only once the installer has completed, or failed and left a
// bundle whose signature checks out, never while it may still be replacing
// the bundle.
//
// Thread: main thread, except the code-signature check of a bundle left by
// a failed installation, which runs on a thread of its own and hands its
// result back to the main thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rz {

namespace platform {
class SimulatedDesktop;
class Scheduler;
class TaskRunner;
class RunningApplication;
class Window;
class TextField;
class Button;
class View;
}  // namespace platform

struct UpdateRestartRequest {
  std::string id;  // a UUID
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

// What the installer's log has shown so far.
struct UpdateInstallerObservation {
  std::optional<int32_t> processID;  // the installer run being followed
  bool completed = false;
  bool failed = false;

  // One log line without its newline, the installed bundle's version (none
  // when unreadable) and the target version: the stage to record, if any.
  std::optional<std::string> consume(std::string_view line, const std::optional<std::string>& installedVersion,
                                     const std::string& targetVersion);
};

class UpdateRestartSupervisor {
 public:
  static constexpr const char* kArgument = "--update-supervisor";
  static constexpr uint64_t kMaxRequestBytes = 64 * 1024;
  static constexpr std::size_t kSideFileLimit = 1024;
  static constexpr std::size_t kLogChunkBytes = 262'144;
  static constexpr const char* kCanaryHelperIdentifier = "com.rirerezudu-app.Rirerezudu.UpdateCanary.DictationHelper";
  static constexpr const char* kCanaryAppIdentifier = "com.rirerezudu-app.Rirerezudu.UpdateCanary";

  // The request file's JSON object; none when unreadable, oversize or
  // undecodable (a required key missing or of the wrong type, an id that is
  // no UUID).
  static std::optional<UpdateRestartRequest> readRequest(const std::filesystem::path& file);
  // A parent process id of at least 2, a bundle path ending ".app" and a
  // target version of at most 64 characters.
  static bool isAcceptable(const UpdateRestartRequest& request);
  // A supervisor run: exactly [executable, "--update-supervisor", path].
  // Its request is none when unreadable or refused (the process then ends
  // with status 1, printing nothing).
  struct Invocation {
    std::optional<UpdateRestartRequest> request;
  };
  // None for an ordinary launch.
  static std::optional<Invocation> invocation(const std::vector<std::string>& arguments);

  // With the process's arguments: returns at once for an ordinary launch;
  // otherwise never returns (status 1 for a bad request, 0 once the
  // supervisor ended).
  // The supervisor runs on `scheduler` and `mainThread`.
  static void runIfRequested(platform::SimulatedDesktop& desktop, platform::Scheduler& scheduler,
                             platform::TaskRunner& mainThread);

  // Steps and stamps its receipt on `scheduler` and its clock, and runs its
  // steps on `mainThread`; both outlive the supervisor.
  UpdateRestartSupervisor(UpdateRestartRequest request, platform::SimulatedDesktop& desktop,
                          platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  ~UpdateRestartSupervisor();
  UpdateRestartSupervisor(const UpdateRestartSupervisor&) = delete;
  UpdateRestartSupervisor& operator=(const UpdateRestartSupervisor&) = delete;

  // Shows the panel, announces readiness and starts observing.
  void start();
  // One step (the 0.1 s timer, log writes and the parent's termination).
  void tick();
  // Appends one line to the stage receipt; failures are ignored.
  void record(const std::string& stage, std::optional<int64_t> milliseconds = std::nullopt);

  // Side-file readers.
  bool replacementNoticeIsReady() const;
  bool launchProbeMatches(int32_t pid) const;
  std::optional<std::string> readyReceiptStage(int32_t pid) const;
  std::optional<std::pair<std::string, std::string>> readinessWait(int32_t pid) const;

  // The button's action.
  void relaunch();

 private:
  struct Impl;
  void readInstallerProgress();
  void launch(bool automatic);
  void show(const std::string& stage, const std::string& text);
  void verifyRecoveryBundleIfNeeded();
  void end();
  bool installerGone() const;
  std::optional<double> elapsed() const;
  void publishPanel();

  std::unique_ptr<Impl> impl_;
};

}  // namespace rz
