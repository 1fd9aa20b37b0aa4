#include "shell/CursorEngineOwnership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/workspace.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex registryLock;
  std::set<std::string> heldPaths;
};

Registry& registry() {
  // Leaked: a lock object destroyed during static destruction still finds it.
  static Registry* const shared = new Registry;
  return *shared;
}

// The whole file, from its start, however long it grows.
struct flock wholeFile(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  return range;
}

// Lets the main thread's work run for `slice`. On virtual time the slice is
// the virtual clock's to move; on real time a timer ends the wait. A main
// thread that is not a loop cannot be re-entered: only the time passes.
void runMainLoopFor(platform::Scheduler& scheduler, platform::TaskRunner& mainThread, platform::Duration slice) {
  auto* loop = dynamic_cast<platform::MainLoop*>(&mainThread);
  if (auto* virtualTime = dynamic_cast<platform::VirtualScheduler*>(&scheduler)) {
    if (!loop) return virtualTime->advance(slice);
    loop->runUntilIdle();
    virtualTime->advance(slice, [&] { loop->runUntilIdle(); });
    return;
  }
  if (!loop) return std::this_thread::sleep_for(slice);
  auto elapsed = std::make_shared<bool>(false);
  auto timer = scheduler.schedule(slice, *loop, [elapsed] { *elapsed = true; });
  loop->runUntil([&] { return *elapsed; },
                 std::chrono::duration_cast<std::chrono::milliseconds>(slice) + std::chrono::seconds(1));
  timer.cancel();
}

std::function<void(int)>& exitOverride() {
  static std::function<void(int)> override;
  return override;
}

}  // namespace

// ---- CursorEngineOwnershipLock

fs::path CursorEngineOwnershipLock::defaultPath() {
  return platform::paths::userTemporaryDirectory() / kLockFileName;
}

CursorEngineOwnershipLock::CursorEngineOwnershipLock(fs::path path) : path_(std::move(path)) {}

CursorEngineOwnershipLock::~CursorEngineOwnershipLock() { release(); }

bool CursorEngineOwnershipLock::tryAcquire() {
  if (descriptor_ >= 0) return true;
  auto& shared = registry();
  std::lock_guard guard(shared.registryLock);
  const std::string key = path_.string();
  if (shared.heldPaths.contains(key)) {
    // Opening it again here and closing that descriptor later would drop the
    // holder's record lock, so the file is not even opened.
    lastRefusal_ = Refusal::heldInThisProcess;
    return false;
  }
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    lastRefusal_ = errno == ELOOP ? Refusal::symbolicLink : Refusal::openFailed;
    return false;
  }
  // Nothing else of this process has the file open (the registry says so),
  // so closing this descriptor on refusal costs no other holder its lock.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    lastRefusal_ = Refusal::notRegularFile;
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    // A file planted by another user would let that user deny us the engine
    // (or watch when we run); it is not ours to lock.
    ::close(fd);
    lastRefusal_ = Refusal::foreignOwner;
    return false;
  }
  struct flock range = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &range) != 0) {
    ::close(fd);
    lastRefusal_ = Refusal::heldByAnotherProcess;
    return false;
  }
  descriptor_ = fd;
  shared.heldPaths.insert(key);
  lastRefusal_ = Refusal::none;
  return true;
}

void CursorEngineOwnershipLock::release() {
  if (descriptor_ < 0) return;
  struct flock range = wholeFile(F_UNLCK);
  (void)::fcntl(descriptor_, F_SETLK, &range);  // closing drops it anyway
  ::close(descriptor_);
  descriptor_ = -1;
  auto& shared = registry();
  std::lock_guard guard(shared.registryLock);
  shared.heldPaths.erase(path_.string());
}

const char* rawText(CursorEngineOwnershipLock::Refusal refusal) {
  using Refusal = CursorEngineOwnershipLock::Refusal;
  switch (refusal) {
    case Refusal::none: return "none";
    case Refusal::heldInThisProcess: return "held_in_this_process";
    case Refusal::symbolicLink: return "symbolic_link";
    case Refusal::openFailed: return "open_failed";
    case Refusal::notRegularFile: return "not_regular_file";
    case Refusal::foreignOwner: return "foreign_owner";
    case Refusal::heldByAnotherProcess: return "held_by_another_process";
  }
  return "none";
}

// ---- Retired identities

const std::set<std::string>& RetiredCursorEngineIdentityPolicy::bundleIdentifiers() {
  static const std::set<std::string> identifiers{"com.zazoruzidu.DezodUdividozor",
                                                 "com.zazoruzidu.DezodUdividozor.Development"};
  return identifiers;
}

bool RetiredCursorEngineConflictResolver::terminateConflicts(const Applications& runningApplications,
                                                              platform::Scheduler& scheduler,
                                                              platform::TaskRunner& mainThread) {
  RZ_ASSERT_MAIN_THREAD();
  const int32_t self = platform::process::pid();
  const auto& retired = RetiredCursorEngineIdentityPolicy::bundleIdentifiers();
  Applications conflicts;
  for (const auto& application : runningApplications) {
    if (!application || application->processIdentifier() == self) continue;
    const auto& bundle = application->bundleIdentifier();
    if (bundle && retired.contains(*bundle)) conflicts.push_back(application);
  }
  if (conflicts.empty()) return true;

  Diagnostics::shared().record("[CursorEngineOwnership] conflict=retired_identity resolution=termination_requested count=" +
          std::to_string(conflicts.size()),
      DiagnosticLevel::warning);
  for (const auto& conflict : conflicts) conflict->terminate();

  auto allTerminated = [&] {
    for (const auto& conflict : conflicts) {
      if (!conflict->isTerminated()) return false;
    }
    return true;
  };
  const auto& clock = scheduler.clock();
  const auto deadline = clock.uptime() + kWait;
  while (clock.uptime() < deadline) {
    if (allTerminated()) break;
    runMainLoopFor(scheduler, mainThread, kSlice);
  }
  const bool terminated = allTerminated();
  if (terminated) {
    Diagnostics::shared().record("[CursorEngineOwnership] conflict=retired_identity resolution=terminated",
        DiagnosticLevel::info);
  } else {
    Diagnostics::shared().record("[CursorEngineOwnership] conflict=retired_identity resolution=blocked",
        DiagnosticLevel::error);
  }
  return terminated;
}

// ---- Acquisitions

namespace CursorEngineOwnership {

namespace {
// Another holder is the one refusal that means another helper runs; a lock
// file that is not ours to open (a link, a folder, another user's file) is
// named as such, for no helper is there to find.
void logDenied(const CursorEngineOwnershipLock& lock) {
  using Refusal = CursorEngineOwnershipLock::Refusal;
  const Refusal refusal = lock.lastRefusal();
  if (refusal == Refusal::heldByAnotherProcess || refusal == Refusal::heldInThisProcess) {
    Diagnostics::shared().record("[CursorEngineOwnership] result=denied reason=another_rirerezudu_helper",
                                 DiagnosticLevel::error);
  } else {
    // Why, in a word the event history holds: a lock file that is not the
    // helper's own to trust, or one it cannot open; the refusal follows.
    const bool unsafe = refusal == Refusal::symbolicLink || refusal == Refusal::notRegularFile ||
                        refusal == Refusal::foreignOwner;
    Diagnostics::shared().record(std::string("[CursorEngineOwnership] result=denied reason=") +
                                     (unsafe ? "unsafeOwnership" : "unavailable") + " refusal=" + rawText(refusal),
                                 DiagnosticLevel::error);
  }
}
}  // namespace

bool acquireForHelper(CursorEngineOwnershipLock& lock, const platform::Workspace& workspace,
                      platform::Scheduler& scheduler, platform::TaskRunner& mainThread) {
  RZ_ASSERT_MAIN_THREAD();
  if (!RetiredCursorEngineConflictResolver::terminateConflicts(workspace.runningApplications(), scheduler,
                                                               mainThread)) {
    return false;  // the resolver's "blocked" line is the last record
  }
  if (!lock.tryAcquire()) {
    logDenied(lock);
    return false;
  }
  Diagnostics::shared().record("[CursorEngineOwnership] result=acquired");
  return true;
}

void logSkippedForUpdateCanary() {
  Diagnostics::shared().record("[CursorEngineOwnership] result=skipped reason=isolated_update_canary");
}

bool acquireForStandalone(CursorEngineOwnershipLock& lock) {
  RZ_ASSERT_MAIN_THREAD();
  if (!lock.tryAcquire()) {
    logDenied(lock);
    return false;
  }
  return true;
}

bool acquireForStandaloneReplacement(CursorEngineOwnershipLock& lock, platform::Scheduler& scheduler,
                                     platform::TaskRunner& mainThread) {
  RZ_ASSERT_MAIN_THREAD();
  const auto& clock = scheduler.clock();
  const auto deadline = clock.uptime() + kReplacementWait;
  while (!lock.tryAcquire()) {
    if (clock.uptime() >= deadline) {
      logDenied(lock);
      return false;
    }
    runMainLoopFor(scheduler, mainThread, RetiredCursorEngineConflictResolver::kSlice);
  }
  return true;
}

void releaseAtTermination(CursorEngineOwnershipLock& lock, bool& owned) {
  if (!owned) return;
  lock.release();
  owned = false;
  Diagnostics::shared().record("[CursorEngineOwnership] result=released");
}

void exitDenied() {
  if (auto history = UnifiedEventHistory::shared()) history->flush();
  Diagnostics::shared().persistentLog().flush();
  std::fflush(nullptr);
  if (auto& override = exitOverride()) override(kDeniedExitStatus);
  ::_exit(kDeniedExitStatus);
}

void setExitForTesting(std::function<void(int)> exit) { exitOverride() = std::move(exit); }

}  // namespace CursorEngineOwnership

}  // namespace rz
