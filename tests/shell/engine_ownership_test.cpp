/*
 * Tests how one process at a time comes to own the cursor engine: a record lock on a file decides
 * it, and helper mode first asks retired helpers to quit. The fixtures build on each other: the
 * first gives the lock path, a simulated desktop and captured log lines, the next adds a virtual
 * clock to measure waits, and the last turns the denied exit into an exception whose status can be
 * read. Forked children supply real contention for the lock. The exit that truly ends a process is
 * checked by starting this test binary again as a child.
 */
#include "shell/CursorEngineOwnership.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/side_effects.h"
#include "platform/workspace.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Refusal = CursorEngineOwnershipLock::Refusal;
using platform::TerminateBehavior;

// A second process that takes (or probes) the record lock with plain fcntl.
// Record locks belong to processes, so contention needs a real second one.
class OtherProcess {
 public:
  // Forks a child that holds a write lock on `path` until `release()`.
  static OtherProcess holding(const fs::path& path) {
    // Two one-way pipes keep parent and child in step: `ready` carries the child's verdict up, so
    // the caller goes on only once the lock has been tried, and `go` keeps the child alive, and
    // with it the lock, until the parent closes its end.
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      // The braces zero the whole struct, so start and length are 0. A length of 0 means "to the
      // end of the file however far it grows", which covers a lock file that is empty.
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      // F_SETLK does not wait: if the lock is taken it fails at once and the child answers 'n'
      // instead of hanging the test. A failed open gives 'n' too.
      char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &range) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // Nothing is ever written to `go`. The read ends with end-of-file when the parent closes its
      // write end, which is why the child had to close its own copy of that end first.
      char byte;
      (void)!::read(go[0], &byte, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    // Starts as 'n' so that a child that dies before answering counts as a failure: with the
    // parent's copy of the write end closed, the read then returns 0 and leaves this value as it
    // is.
    char ok = 'n';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y') << "the child could not take the lock";
    // The child is handed over even after a failed expectation, so the destructor still ends and
    // reaps it. The fatal ASSERT macros cannot be used here in any case, since the function
    // returns a value.
    return OtherProcess(pid, go[1]);
  }

  // True when another process finds the lock on `path` taken.
  static bool seesLocked(const fs::path& path) {
    // The probe must run in a fork. Within one process record locks never conflict, and closing
    // any descriptor of the file here would drop the very lock under test.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Without O_CREAT a probe leaves no file behind. A missing file makes the open fail, the
      // child exits 0 and the answer is "not locked"; only a file that opens and then refuses the
      // lock gives 1.
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &range) != 0 ? 1 : 0);
    }
    // A probe that finds the lock free takes it for a moment. Waiting for the child's end ensures
    // that this lock is gone before the caller tries to acquire it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
  }

  // The moved-from object gets pid -1, so its destructor does nothing. Otherwise the temporary
  // passed to `emplace` in the acquisition tests would end the child, and its lock, at once.
  OtherProcess(OtherProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), go_(std::exchange(other.go_, -1)) {}
  ~OtherProcess() { release(); }

  // Closing the pipe wakes the child and waitpid returns only after it has ended, so the lock is
  // free when this returns and callers need no retry loop. Setting pid_ to -1 lets the destructor
  // follow an explicit call without closing or waiting twice.
  void release() {
    if (pid_ < 0) return;
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  OtherProcess(pid_t pid, int go) : pid_(pid), go_(go) {}
  pid_t pid_;
  int go_;
};

unsigned modeOf(const fs::path& path) {
  // lstat looks at the path itself, so a link would show its own mode and not its target's. The
  // mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the file
  // type.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class EngineOwnershipTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::MainLoop::shared().bindToCurrentThread();
  }
  // A fresh desktop: this process alone, an empty journal.
  void resetDesktop() { desktop_ = std::make_unique<platform::SimulatedDesktop>(); }
  platform::Workspace& workspace() { return desktop_->workspace(); }
  platform::SideEffectJournal& journal() { return desktop_->journal(); }

  std::unique_ptr<platform::SimulatedDesktop> desktop_ = std::make_unique<platform::SimulatedDesktop>();

  fs::path lockPath() const { return CursorEngineOwnershipLock::defaultPath(); }

  test::CapturedDiagnostics diagnostics_;
};

TEST_F(EngineOwnershipTest, TheLockFileLivesInTheUsersTemporaryDirectory) {
  EXPECT_EQ(lockPath(), test::currentTmp() / "com.rirerezudu.reziv-transcribe-engine.lock");
  CursorEngineOwnershipLock lock(lockPath());
  EXPECT_FALSE(fs::exists(lockPath())) << "nothing is opened at construction";
  ASSERT_TRUE(lock.tryAcquire());
  EXPECT_EQ(modeOf(lockPath()), 0600u);
  EXPECT_EQ(fs::file_size(lockPath()), 0u);
  // The file stays behind, so its presence says nothing about ownership; only the record lock on
  // it does.
  lock.release();
  EXPECT_TRUE(fs::exists(lockPath())) << "the file is never deleted";
}

TEST_F(EngineOwnershipTest, OneHolderPerPathInThisProcess) {
  CursorEngineOwnershipLock first(lockPath());
  CursorEngineOwnershipLock second(lockPath());
  ASSERT_TRUE(first.tryAcquire());
  const int descriptor = first.descriptor();
  EXPECT_TRUE(first.tryAcquire()) << "asking again keeps the lock";
  EXPECT_EQ(first.descriptor(), descriptor) << "without reopening";

  // The system would grant this request, since both objects belong to one process. The refusal has
  // to come from bookkeeping inside the process, which is why it has a reason of its own.
  EXPECT_FALSE(second.tryAcquire());
  EXPECT_EQ(second.lastRefusal(), Refusal::heldInThisProcess);
  EXPECT_EQ(second.descriptor(), -1);
  // The refused object opened (and so closed) nothing: the record lock the
  // first one holds is intact for other processes.
  EXPECT_TRUE(OtherProcess::seesLocked(lockPath()));

  first.release();
  first.release();  // twice: nothing the second time
  EXPECT_FALSE(OtherProcess::seesLocked(lockPath()));
  EXPECT_TRUE(second.tryAcquire());
  EXPECT_TRUE(OtherProcess::seesLocked(lockPath()));
}

TEST_F(EngineOwnershipTest, ReleaseAndDestructionGiveTheLockUp) {
  // Made before the scoped holder and used again after it. The probe from another process shows
  // only that the record lock is gone; acquiring through this object at the end shows that the
  // path is free within this process as well.
  CursorEngineOwnershipLock never(lockPath());
  never.release();  // never acquired: harmless
  {
    CursorEngineOwnershipLock scoped(lockPath());
    ASSERT_TRUE(scoped.tryAcquire());
    EXPECT_TRUE(OtherProcess::seesLocked(lockPath()));
  }
  EXPECT_FALSE(OtherProcess::seesLocked(lockPath()));
  EXPECT_TRUE(never.tryAcquire()) << "the registry forgot the destroyed holder";
}

TEST_F(EngineOwnershipTest, ALockHeldByAnotherProcessIsRefusedUntilItEnds) {
  auto other = OtherProcess::holding(lockPath());
  CursorEngineOwnershipLock lock(lockPath());
  EXPECT_FALSE(lock.tryAcquire());
  EXPECT_EQ(lock.lastRefusal(), Refusal::heldByAnotherProcess);
  EXPECT_EQ(lock.descriptor(), -1);
  other.release();  // the holder ends; the system drops its lock
  // The same object is asked again: a refusal is not final, and no new lock object is needed for a
  // later try.
  EXPECT_TRUE(lock.tryAcquire());
}

TEST_F(EngineOwnershipTest, HostileLockPathsAreRefusedAndLeftAsTheyAre) {
  test::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    Refusal refusal;
  };
  const fs::path target = elsewhere.path() / "target";
  const Case cases[] = {
      {"symbolic link to an existing file",
       [&](const fs::path& p) {
         std::ofstream(target) << "theirs";
         fs::create_symlink(target, p);
       },
       Refusal::symbolicLink},
      {"dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(elsewhere.path() / "nothing", p); },
       Refusal::symbolicLink},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, Refusal::openFailed},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Refusal::notRegularFile},
      {"file owned by another user",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         // Giving a file away needs privilege, so this case passes only where the tests run as
         // root or may change owners. The ASSERT leaves just this lambda; the loop body goes on
         // after it.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       Refusal::foreignOwner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears what the case before planted. remove_all takes away a link but not what it points to,
    // so the target needs its own removal; otherwise "theirs" from the first case would be checked
    // again in later ones.
    fs::remove_all(lockPath(), ignored);
    fs::remove(target, ignored);
    c.plant(lockPath());
    // symlink_status does not follow links, so a link replaced by a regular file would show up as
    // a changed type in the comparison below.
    const auto before = fs::symlink_status(lockPath()).type();
    CursorEngineOwnershipLock lock(lockPath());
    EXPECT_FALSE(lock.tryAcquire());
    EXPECT_EQ(lock.lastRefusal(), c.refusal) << rawText(lock.lastRefusal());
    EXPECT_EQ(fs::symlink_status(lockPath()).type(), before);
    EXPECT_FALSE(fs::exists(elsewhere.path() / "nothing")) << "nothing created through a link";
    if (fs::exists(target)) {
      EXPECT_EQ(test::readWholeFile(target), "theirs");
    }
  }
}

// ---- Retired helpers

class ConflictTest : public EngineOwnershipTest {
 protected:
  std::shared_ptr<platform::RunningApplication> retired(int32_t pid, TerminateBehavior behavior,
                                                        const char* bundle =
                                                            "com.zazoruzidu.DezodUdividozor") {
    return desktop_->addApplication({pid, bundle, "Old helper", behavior});
  }
  bool resolve() {
    return RetiredCursorEngineConflictResolver::terminateConflicts(workspace().runningApplications(), world_.scheduler(),
                                                                   world_.mainThread());
  }
  // Measures the virtual clock, not real time, so a wait of two seconds costs the test run next to
  // nothing and can be compared with exact figures.
  double elapsedSeconds() {
    return std::chrono::duration<double>(world_.clock().uptime() - start_).count();
  }
  test::TestWorld world_;
  // Must stay below world_: members are initialised in the order of declaration, and this one
  // reads world_'s clock.
  platform::Duration start_ = world_.clock().uptime();
};

// Four near misses: no bundle identifier, the same one in lower case, one with a further suffix,
// and an exact match under this process's own pid. Identities are thus compared whole and by case,
// and with no conflict there is no log line, no request and no wait.
TEST_F(ConflictTest, OnlyRetiredIdentitiesOfOtherProcessesAreConflicts) {
  desktop_->addApplication({900, std::nullopt, "No identity"});
  desktop_->addApplication({901, "com.zazoruzidu.dezodudividozor", "Case"});
  desktop_->addApplication({902, "com.zazoruzidu.DezodUdividozor.Beta", "Other"});
  desktop_->addApplication(
      {platform::process::pid(), "com.zazoruzidu.DezodUdividozor", "Ourselves"});
  EXPECT_TRUE(resolve());
  EXPECT_TRUE(diagnostics_.messages("[CursorEngineOwnership]").empty());
  EXPECT_TRUE(journal().entries("terminateRequested").empty());
  EXPECT_EQ(elapsedSeconds(), 0);
}

TEST_F(ConflictTest, RetiredHelpersAreAskedToQuitAndWaitedForUpToTwoSeconds) {
  struct Case {
    const char* name;
    std::vector<TerminateBehavior> helpers;
    bool resolved;
    double waited;  // virtual seconds
  };
  const Case cases[] = {
      {"quits at once", {TerminateBehavior::obey()}, true, 0},
      {"quits after 1 s", {TerminateBehavior::obeyAfter(1s)}, true, 1.0},
      {"will not quit", {TerminateBehavior::refuse()}, false, 2.0},
      {"quits after 2.5 s", {TerminateBehavior::obeyAfter(2500ms)}, false, 2.0},
      {"one quits, one will not",
       {TerminateBehavior::obeyAfter(300ms), TerminateBehavior::refuse()}, false, 2.0},
  };
  int32_t pid = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, like the fresh desktop and its empty journal, keeps the counts
    // below from adding up over the table.
    test::CapturedDiagnostics diagnostics;
    resetDesktop();
    std::vector<int32_t> pids;
    for (std::size_t i = 0; i < c.helpers.size(); ++i) {
      // Pids go on rising over the cases, from 3001. The second helper of a case gets the
      // Development identity, so the last case checks that both retired identities are counted
      // together, as count=2.
      pids.push_back(++pid);
      retired(pid, c.helpers[i],
              i % 2 ? "com.zazoruzidu.DezodUdividozor.Development" : "com.zazoruzidu.DezodUdividozor");
    }
    // The virtual clock runs on from case to case. Without this, the 2 s spent on the helper that
    // will not quit would be added to the case after it.
    start_ = world_.clock().uptime();
    EXPECT_EQ(resolve(), c.resolved);
    // The margin accepts a wait that ends slightly off the mark, such as 0.949 to 1.051 for 1 s,
    // but still tells the 2 s limit from the 2.5 s at which the slow helper would have quit.
    EXPECT_NEAR(elapsedSeconds(), c.waited, 0.051);

    auto events = diagnostics.events("[CursorEngineOwnership]");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message,
              "[CursorEngineOwnership] conflict=retired_identity resolution=termination_requested "
              "count=" + std::to_string(c.helpers.size()));
    EXPECT_EQ(events[0].level, DiagnosticLevel::warning);
    EXPECT_EQ(events[1].message, std::string("[CursorEngineOwnership] conflict=retired_identity "
                                             "resolution=") +
                                     (c.resolved ? "terminated" : "blocked"));
    EXPECT_EQ(events[1].level, c.resolved ? DiagnosticLevel::info : DiagnosticLevel::error);

    // Each was asked politely, once, in order.
    auto requests = journal().entries("terminateRequested");
    ASSERT_EQ(requests.size(), pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
      EXPECT_EQ(requests[i].field("pid"), std::to_string(pids[i]));
    }
  }
}

TEST_F(ConflictTest, TimersAlreadyOnTheMainLoopRunDuringTheWait) {
  retired(4000, TerminateBehavior::refuse());
  bool fired = false;
  // Due after 500 ms, well inside the 2 s spent on a helper that refuses. It can fire only if the
  // wait keeps running the main thread's tasks instead of blocking it.
  world_.scheduler().schedule(500ms, world_.mainThread(), [&] { fired = true; });
  EXPECT_FALSE(resolve());
  EXPECT_TRUE(fired);
}

// ---- Acquisitions by the launch

class AcquisitionTest : public ConflictTest {
 protected:
  void SetUp() override {
    ConflictTest::SetUp();
    // Throwing means control never comes back into the code after the exit call, just as with a
    // real exit, while the test process lives on.
    CursorEngineOwnership::setExitForTesting([](int status) { throw ExitStatus{status}; });
  }
  // The hook is set for the whole process, so it is withdrawn here; left in place, it would throw
  // an ExitStatus into tests that do not catch it.
  void TearDown() override {
    CursorEngineOwnership::setExitForTesting({});
    ConflictTest::TearDown();
  }
  struct ExitStatus {
    int status;
  };
  int exitStatus() {
    try {
      CursorEngineOwnership::exitDenied();
    } catch (const ExitStatus& exit) {
      return exit.status;
    }
    // Reached only if exitDenied came back without calling the hook; -1 then fails the comparison
    // with 76.
    return -1;
  }
};

TEST_F(AcquisitionTest, HelperModeAsksRetiredHelpersFirstThenTakesTheLock) {
  retired(5000, TerminateBehavior::obeyAfter(1s));
  CursorEngineOwnershipLock lock(lockPath());
  ASSERT_TRUE(CursorEngineOwnership::acquireForHelper(lock, workspace(), world_.scheduler(), world_.mainThread()));
  EXPECT_TRUE(lock.isHeld());
  EXPECT_EQ(diagnostics_.messages("[CursorEngineOwnership]"),
            (std::vector<std::string>{
                "[CursorEngineOwnership] conflict=retired_identity resolution=termination_requested count=1",
                "[CursorEngineOwnership] conflict=retired_identity resolution=terminated",
                "[CursorEngineOwnership] result=acquired"}));

  // The flag is passed by reference and cleared by the first release. The second call finds it
  // false and logs nothing, so the count of released lines stays at 1.
  bool owned = true;
  CursorEngineOwnership::releaseAtTermination(lock, owned);
  EXPECT_FALSE(owned);
  EXPECT_FALSE(lock.isHeld());
  EXPECT_EQ(diagnostics_.messages("[CursorEngineOwnership] result=released").size(), 1u);
  CursorEngineOwnership::releaseAtTermination(lock, owned);
  EXPECT_EQ(diagnostics_.messages("[CursorEngineOwnership] result=released").size(), 1u)
      << "a lock not owned is not released again";
}

TEST_F(AcquisitionTest, HelperModeBlockedByARetiredHelperNeverTouchesTheLock) {
  retired(5001, TerminateBehavior::refuse());
  CursorEngineOwnershipLock lock(lockPath());
  EXPECT_FALSE(CursorEngineOwnership::acquireForHelper(lock, workspace(), world_.scheduler(), world_.mainThread()));
  // Acquiring creates the lock file, so its absence shows that the lock was not even tried after
  // the conflict stayed unresolved.
  EXPECT_FALSE(fs::exists(lockPath()));
  auto events = diagnostics_.events("[CursorEngineOwnership]");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message,
            "[CursorEngineOwnership] conflict=retired_identity resolution=blocked");
  EXPECT_EQ(exitStatus(), 76);
}

// Another owner is named as another helper; a lock file that is a link is
// named as what it is, for no other helper is there to look for.
TEST_F(AcquisitionTest, AnotherOwnerOrAHostileLockFileGivesTheDeniedLineAndStatus76) {
  struct Case {
    const char* name;
    bool helperMode;
    bool symlink;
    const char* line;
  };
  const char* const kAnother = "[CursorEngineOwnership] result=denied reason=another_rirerezudu_helper";
  const char* const kLink = "[CursorEngineOwnership] result=denied reason=unsafeOwnership refusal=symbolic_link";
  // Both modes against both obstacles: the expected line depends on the obstacle alone, not on the
  // mode.
  const Case cases[] = {{"helper, another owner", true, false, kAnother},
                        {"standalone, another owner", false, false, kAnother},
                        {"helper, symbolic link", true, true, kLink},
                        {"standalone, symbolic link", false, true, kLink}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics diagnostics;
    std::error_code ignored;
    fs::remove(lockPath(), ignored);
    // Filled only in the cases with another owner. It is local to the loop body, so the child has
    // ended before the next case removes the lock file and plants its own.
    std::optional<OtherProcess> other;
    test::TempDir elsewhere;
    if (c.symlink) {
      // The link's target is never created, so the check at the end of the loop would catch a lock
      // file made through the link.
      fs::create_symlink(elsewhere.path() / "planted", lockPath());
    } else {
      other.emplace(OtherProcess::holding(lockPath()));
    }
    CursorEngineOwnershipLock lock(lockPath());
    bool acquired = c.helperMode
                        ? CursorEngineOwnership::acquireForHelper(lock, workspace(), world_.scheduler(), world_.mainThread())
                        : CursorEngineOwnership::acquireForStandalone(lock);
    EXPECT_FALSE(acquired);
    auto events = diagnostics.events("[CursorEngineOwnership]");
    // Exactly one line, in helper mode too: no retired helper is on the desktop, so the conflict
    // step adds nothing of its own.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.line);
    EXPECT_EQ(events[0].level, DiagnosticLevel::error);
    EXPECT_EQ(exitStatus(), 76);
    if (other) {
      EXPECT_TRUE(OtherProcess::seesLocked(lockPath())) << "the owner keeps its lock";
    }
    EXPECT_FALSE(fs::exists(elsewhere.path() / "planted"));
  }
}

TEST_F(AcquisitionTest, StandaloneModeTakesTheLockSilentlyAndIgnoresRetiredHelpers) {
  // The same kind of helper that blocks helper mode above. Here it is neither asked to quit nor
  // waited for, and the lock is still granted.
  retired(5002, TerminateBehavior::refuse());
  CursorEngineOwnershipLock lock(lockPath());
  ASSERT_TRUE(CursorEngineOwnership::acquireForStandalone(lock));
  EXPECT_TRUE(diagnostics_.messages("[CursorEngineOwnership]").empty());
  EXPECT_TRUE(journal().entries("terminateRequested").empty());
}

TEST_F(AcquisitionTest, TheUpdateCanarySkipLeavesTheLockAlone) {
  CursorEngineOwnership::logSkippedForUpdateCanary();
  EXPECT_EQ(diagnostics_.messages("[CursorEngineOwnership]"),
            std::vector<std::string>{
                "[CursorEngineOwnership] result=skipped reason=isolated_update_canary"});
  EXPECT_FALSE(fs::exists(lockPath()));
}

// The exit path writes everything logged so far before the process ends:
// checked in a real child process (this test binary again, running only the
// test below), since the exit cannot be undone.
constexpr const char* kChildLockVariable = "RZ_TEST_OWNERSHIP_CHILD_LOCK";
constexpr const char* kChildLogVariable = "RZ_TEST_OWNERSHIP_CHILD_LOG";

TEST(EngineOwnershipChild, DeniedStandaloneAcquisitionExits) {
  const char* lockFile = std::getenv(kChildLockVariable);
  const char* logFolder = std::getenv(kChildLogVariable);
  // In an ordinary run of the whole binary the variables are unset and the test skips itself;
  // otherwise it would end the test process with everything still to run.
  if (lockFile == nullptr || logFolder == nullptr) GTEST_SKIP() << "runs as a child only";
  platform::MainLoop::shared().bindToCurrentThread();
  auto log = std::make_shared<PersistentDiagnosticLog>(logFolder);
  Diagnostics diagnostics(log, [] { return std::shared_ptr<DiagnosticHistorySink>(); },
                          [] { return false; });
  // The shared pointer refers to a local object. That holds because both ways out end the process
  // inside this function, before the object is destroyed.
  Diagnostics::setSharedForTesting(&diagnostics);
  CursorEngineOwnershipLock lock(lockFile);
  if (!CursorEngineOwnership::acquireForStandalone(lock)) CursorEngineOwnership::exitDenied();
  ::_exit(0);
}

TEST_F(EngineOwnershipTest, TheDeniedExitFlushesTheLogAndEndsWith76) {
  auto other = OtherProcess::holding(lockPath());
  test::TempDir logs;
  // /proc/self/exe leads to this very binary, and the filter keeps the child to the one test
  // above. The lock is held by a third process, so the child meets a foreign owner and not its
  // parent. Had the lock been granted, the child would end with 0 instead of 76.
  test::ChildProcess child(fs::read_symlink("/proc/self/exe"),
                           {"--gtest_filter=EngineOwnershipChild.*"},
                           {{kChildLockVariable, lockPath().string()},
                            {kChildLogVariable, logs.path().string()}});
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 76) << child.standardOutput() << child.standardError();
  // No thread the process started is left behind unjoined by the exit (under
  // ThreadSanitizer such a thread is reported on standard error).
  EXPECT_EQ(child.standardError().find("thread leak"), std::string::npos) << child.standardError();
  const auto logFile = logs.path() / PersistentDiagnosticLog::kFileName;
  ASSERT_TRUE(fs::exists(logFile));
  // Read from the file after the child is gone, so the denied line can be last here only if it was
  // written out before the exit.
  auto events = test::readLogEvents(logFile);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message,
            "[CursorEngineOwnership] result=denied reason=another_rirerezudu_helper");
  EXPECT_TRUE(OtherProcess::seesLocked(lockPath())) << "the owner keeps its lock";
}

}  // namespace
}  // namespace rz
