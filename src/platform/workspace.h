#pragma once
// The workspace of the simulated desktop: the running applications (with the
// polite terminate request and activation), the frontmost application,
// opening URLs and revealing files in the file viewer.
//
// Scripting: through `SimulatedDesktop` (tests) or the "applications" of a
// scenario file (scenario.h).
//
// This process itself is always listed first (its pid, the main bundle's
// identifier and the executable's name) and never honours a terminate
// request from here. An application that quits takes its windows and
// Accessibility elements with it.
//
// Journal entries (side_effects.h):
//   "terminateRequested": pid, bundleIdentifier, localizedName;
//   "applicationTerminated": pid, bundleIdentifier;
//   "applicationActivated": pid, bundleIdentifier;
//   "openURL": url, accepted ("true"/"false");
//   "revealInFileViewer": paths (joined by "\n");
//   "openApplication": path, newInstance ("true"/"false"), arguments (joined by
//   "\n"), launched ("true"/"false").
//
// Thread safety: every member may be called from any thread. A delayed
// termination or activation is scheduled on the desktop's scheduler and
// applied on its task runner (by default `Runtime::scheduler()` and the main
// loop), so tests on virtual time see it when they advance the clock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace rz::platform {

struct DesktopState;

// How a simulated application answers the polite terminate request.
struct TerminateBehavior {
  enum class Kind { obey, refuse, obeyAfterDelay };
  Kind kind = Kind::obey;
  Duration delay{};  // for obeyAfterDelay

  static TerminateBehavior obey() { return {Kind::obey, {}}; }
  static TerminateBehavior refuse() { return {Kind::refuse, {}}; }
  static TerminateBehavior obeyAfter(Duration delay) { return {Kind::obeyAfterDelay, delay}; }
};

// One running application as the workspace reports it. Copies of the handle
// see the same application, so a caller that asked it to terminate can watch
// `isTerminated()` change.
class RunningApplication {
 public:
  int32_t processIdentifier() const { return pid_; }
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  const std::string& localizedName() const { return localizedName_; }
  // The application bundle's location; none when unknown.
  const std::optional<std::filesystem::path>& bundleURL() const { return bundleURL_; }
  bool isTerminated() const;
  // The ordinary (polite) terminate request. Returns whether the request was
  // delivered (false for an application already terminated). Whether and when
  // the application quits is its own affair.
  bool terminate();
  // Asks the application to come to the front (after its scripted
  // activation delay). False for an application already terminated.
  bool activate();
  bool isActive() const;

  struct State;
  RunningApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                     std::string localizedName, std::optional<std::filesystem::path> bundleURL,
                     std::shared_ptr<State> state, std::weak_ptr<DesktopState> desktop);

 private:
  int32_t pid_;
  std::optional<std::string> bundleIdentifier_;
  std::string localizedName_;
  std::optional<std::filesystem::path> bundleURL_;
  std::shared_ptr<State> state_;
  std::weak_ptr<DesktopState> desktop_;
};

// How an application answers the desktop beyond terminating.
struct ApplicationBehaviour {
  // An activation request takes effect this long after it is made.
  Duration activationDelay{0};
  // Activation requests are refused: `activate` answers false, nothing moves.
  bool refusesActivation = false;
  // Every Accessibility call on its elements answers kCannotComplete, as a
  // messaging time-out does.
  bool hung = false;
  // Every Accessibility call on its elements takes this long.
  Duration responseDelay{0};
  // The application stops answering until this uptime of the desktop's
  // scheduler clock: a call into it made before then blocks the calling
  // thread until that instant or the messaging time-out, whichever comes
  // first, and answers kCannotComplete.
  std::optional<Duration> hangsUntil;
};

struct SimulatedApplication {
  int32_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::string localizedName;
  TerminateBehavior onTerminate = TerminateBehavior::obey();
  ApplicationBehaviour behaviour;
  std::optional<std::filesystem::path> bundleURL;
};

// The workspace as the helper calls it. Implemented by the simulated desktop
// (desktop.h).
class Workspace {
 public:
  virtual ~Workspace() = default;

  // Applications still running, in launch order (this process first).
  virtual std::vector<std::shared_ptr<RunningApplication>> runningApplications() const = 0;
  // The frontmost application; this process unless scripted otherwise.
  virtual std::shared_ptr<RunningApplication> frontmostApplication() const = 0;
  // The running application with this pid; none once it quit.
  virtual std::shared_ptr<RunningApplication> application(int32_t pid) const = 0;
  // Asks the desktop to open `url`; journaled. Answers the scripted verdict.
  virtual bool openURL(const std::string& url) = 0;
  // Shows the files selected in a file viewer window; journaled.
  virtual void activateFileViewerSelecting(const std::vector<std::filesystem::path>& paths) = 0;

  struct OpenConfiguration {
    bool createsNewApplicationInstance = false;
    std::vector<std::string> arguments;
  };
  // The launched process's id, or the system's reason (none when it gave none).
  struct OpenApplicationOutcome {
    std::optional<int32_t> pid;
    std::optional<std::string> error;
  };
  // Opens the application bundle at `bundleURL`; journaled. `completion`
  // runs later, on the desktop's task runner, with the scripted outcome.
  virtual void openApplication(const std::filesystem::path& bundleURL, const OpenConfiguration& configuration,
                               std::function<void(OpenApplicationOutcome)> completion) = 0;
  // The system woke from sleep: `handler` runs on the main thread for every
  // wake until the answered token is removed.
  virtual uint64_t addDidWakeObserver(std::function<void()> handler) = 0;
  virtual void removeDidWakeObserver(uint64_t token) = 0;
};

}  // namespace rz::platform
