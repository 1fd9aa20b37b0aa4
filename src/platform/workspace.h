#pragma once
// The simulated workspace: the running applications of the desktop (with the
// polite terminate request), the frontmost application, opening URLs and
// revealing files in the file viewer.
//
// Tests script it directly (`addApplication`, `setOpenURLAccepted`, ...);
// whole-process runs script it from the "workspace" section of the scenario
// file (scenario.h), read when `Workspace::shared()` is first used:
//
//   "workspace": {
//     "runningApplications": [
//       {"pid": 4242, "bundleIdentifier": "com.example.App",   // optional
//        "localizedName": "Example",
//        "terminate": "obey" | "refuse" | {"obeyAfterSeconds": 1.0}}
//     ],
//     "frontmostPid": 4242,          // optional
//     "openURLAccepted": true        // optional, default true
//   }
//
// This process itself is always listed first (its pid, the main bundle's
// identifier and the executable's name) and never honours a terminate
// request from here.
//
// Journal entries (side_effects.h):
//   "terminateRequested": pid, bundleIdentifier, localizedName;
//   "applicationTerminated": pid, bundleIdentifier;
//   "openURL": url, accepted ("true"/"false");
//   "revealInFileViewer": paths (joined by "\n").
//
// Thread safety: every member may be called from any thread. A delayed
// termination is scheduled on `Runtime::scheduler()` and applied on the main
// loop, so tests on virtual time see it when they advance the clock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace rz::platform {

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
  bool isTerminated() const;
  // The ordinary (polite) terminate request. Returns whether the request was
  // delivered (false for an application already terminated). Whether and when
  // the application quits is its own affair.
  bool terminate();

  struct State;
  RunningApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                     std::string localizedName, std::shared_ptr<State> state);

 private:
  int32_t pid_;
  std::optional<std::string> bundleIdentifier_;
  std::string localizedName_;
  std::shared_ptr<State> state_;
};

struct SimulatedApplication {
  int32_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::string localizedName;
  TerminateBehavior onTerminate = TerminateBehavior::obey();
};

class Workspace {
 public:
  static Workspace& shared();
  ~Workspace();

  // Applications still running, in launch order (this process first).
  std::vector<std::shared_ptr<RunningApplication>> runningApplications() const;
  // The frontmost application; this process unless scripted otherwise.
  std::shared_ptr<RunningApplication> frontmostApplication() const;
  // Asks the desktop to open `url`; journaled. Answers the scripted verdict.
  bool openURL(const std::string& url);
  // Shows the files selected in a file viewer window; journaled.
  void activateFileViewerSelecting(const std::vector<std::filesystem::path>& paths);

  // ---- Scripting (tests).
  std::shared_ptr<RunningApplication> addApplication(SimulatedApplication application);
  void setFrontmost(int32_t pid);
  void setOpenURLAccepted(bool accepted);
  // Applies a "workspace" section (JSON text, format above) on top of the
  // current state. Returns false, changing nothing, when it is malformed.
  bool applyScenario(const std::string& jsonText);
  // Forgets every scripted application and verdict (this process stays).
  void reset();

 private:
  Workspace();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rz::platform
