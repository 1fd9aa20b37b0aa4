#pragma once
// Single-instance ownership of the dictation engine: one process per user
// holds a write record lock (fcntl) on a lock file in the user's temporary
// directory for its whole life; in helper mode, running applications of the
// retired bundle identities are first asked to quit.
//
// Record locks belong to the process, not to a descriptor, and closing ANY
// descriptor of the file drops them all. So no code in this process may open
// and close the lock file except through CursorEngineOwnershipLock, whose
// process-wide registry refuses a second holder of the same path instead of
// opening it again.
//
// Threading: a lock object is used from one thread; the registry has its own
// mutex, so lock objects on different threads may acquire and release
// concurrently. The conflict resolver and the acquisitions are main thread
// only; the resolver re-enters the main loop while it waits, on the
// scheduler and main thread its caller hands it (the coordinator's).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace rz {

namespace platform {
class RunningApplication;
class Workspace;
}  // namespace platform

class CursorEngineOwnershipLock {
 public:
  static constexpr const char* kLockFileName = "com.rirerezudu.reziv-transcribe-engine.lock";
  // The user's temporary directory joined with kLockFileName.
  static std::filesystem::path defaultPath();

  // Why the last `tryAcquire()` answered false (for tests and diagnostics;
  // the launch logs one line for every cause).
  enum class Refusal {
    none,
    heldInThisProcess,    // another lock object of this process holds the path
    symbolicLink,         // the path is a symbolic link, never followed
    openFailed,           // cannot open: a missing folder, a folder, ...
    notRegularFile,       // a folder, fifo or device at the path
    foreignOwner,         // the file belongs to another user
    heldByAnotherProcess  // the record lock is held elsewhere
  };

  explicit CursorEngineOwnershipLock(std::filesystem::path path);
  ~CursorEngineOwnershipLock();  // releases
  CursorEngineOwnershipLock(const CursorEngineOwnershipLock&) = delete;
  CursorEngineOwnershipLock& operator=(const CursorEngineOwnershipLock&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return descriptor_; }
  bool isHeld() const { return descriptor_ >= 0; }
  Refusal lastRefusal() const { return lastRefusal_; }

  // Non-blocking; never throws, never logs. True when this object holds the
  // lock afterwards (at once, without reopening, when it already did). The
  // file is created 0600 if missing, never through a final symbolic link, and
  // refused unless it is a regular file owned by this user.
  [[nodiscard]] bool tryAcquire();
  // Gives the lock up if held; harmless otherwise.
  void release();

 private:
  std::filesystem::path path_;
  int descriptor_ = -1;
  Refusal lastRefusal_ = Refusal::none;
};

const char* rawText(CursorEngineOwnershipLock::Refusal refusal);

struct RetiredCursorEngineIdentityPolicy {
  static const std::set<std::string>& bundleIdentifiers();
};

struct RetiredCursorEngineConflictResolver {
  using Applications = std::vector<std::shared_ptr<platform::RunningApplication>>;
  static constexpr platform::Duration kWait = std::chrono::seconds(2);
  static constexpr platform::Duration kSlice = std::chrono::milliseconds(50);

  // Asks every running application of a retired identity (other than this
  // process) to quit politely and waits up to 2 s on `scheduler`'s clock,
  // running `mainThread` (when it is a loop) in 50 ms slices. True when none
  // is left running. Logs only when there were conflicts. On a virtual
  // scheduler each slice advances the virtual clock by 50 ms, so the wait is
  // deterministic and instant.
  static bool terminateConflicts(const Applications& runningApplications, platform::Scheduler& scheduler,
                                 platform::TaskRunner& mainThread);
};

// The acquisitions performed by the launch. On a false answer the caller must
// end the process at once with `exitDenied()`; nothing else runs.
namespace CursorEngineOwnership {

inline constexpr int kDeniedExitStatus = 76;

// Helper mode: retired helpers asked to quit (with the workspace's list),
// then the lock. Logs "conflict=..." lines, then "result=acquired" or
// "result=denied reason=another_rirerezudu_helper". The wait runs on
// `scheduler` and `mainThread`, as the resolver's does.
[[nodiscard]] bool acquireForHelper(CursorEngineOwnershipLock& lock, const platform::Workspace& workspace,
                                    platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
// Helper mode on the isolated update canary: logs the skip, touches nothing.
void logSkippedForUpdateCanary();
// Standalone mode: the lock alone; logs only a denial.
[[nodiscard]] bool acquireForStandalone(CursorEngineOwnershipLock& lock);
// A standalone process started to replace this bundle's earlier one: the
// earlier process is on its way out, so the lock is tried again for up to
// `kReplacementWait` on `scheduler`'s clock (`mainThread` runs meanwhile)
// before the denial.
inline constexpr platform::Duration kReplacementWait = std::chrono::seconds(2);
[[nodiscard]] bool acquireForStandaloneReplacement(CursorEngineOwnershipLock& lock, platform::Scheduler& scheduler,
                                                   platform::TaskRunner& mainThread);
// Termination: releases and logs "result=released" when `owned`.
void releaseAtTermination(CursorEngineOwnershipLock& lock, bool& owned);

// Flushes the diagnostic log and standard streams, then ends the process with
// status 76 at once (no termination callbacks, no static destructors).
[[noreturn]] void exitDenied();
// Tests replace the final process exit (the replacement must not return;
// throwing is fine). Pass an empty function to restore it.
void setExitForTesting(std::function<void(int)> exit);

}  // namespace CursorEngineOwnership

}  // namespace rz
