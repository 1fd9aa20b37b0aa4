/*
 * Runs small shell scripts through ChildProcess and checks exit status, output delivery, signals
 * and cleanup. Each test writes its script into a temporary directory, sets the output handler
 * before launch, and then waits for the child. Output reaches a test in two parts: what the
 * handler collected while it was installed, and what readRemainingOutput returns after
 * removeReadabilityHandler. The tests join both in that order, since how the bytes are split
 * between them depends on timing.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace rz::platform {
namespace {

namespace fs = std::filesystem;
using Reason = ChildProcess::TerminationReason;

// Written with close-on-exec, so a child spawned meanwhile by another thread
// cannot hold the script open for writing (exec would fail with ETXTBSY).
fs::path writeScript(const fs::path& dir, const std::string& name, const std::string& body,
                     mode_t mode = 0755) {
  fs::path path = dir / name;
  std::string text = "#!/bin/sh\n" + body + "\n";
  // The mode counts only when the file is created, and O_TRUNC lets a loop reuse one name for
  // successive scripts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return path;
}

// Polls every 5 ms and returns false once the limit has passed. The condition is tested before the
// deadline, so it is evaluated at least once.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Output gathered by a handler while the test thread may be reading it; the mutex guards both
// bytes and chunks.
struct Collected {
  std::mutex mutex;
  std::string bytes;
  std::size_t chunks = 0;
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
};

// The handler keeps a reference, so the Collected must outlive it. The tests declare it before the
// ChildProcess, which is therefore destroyed first.
ChildProcess::ReadabilityHandler collectInto(Collected& c) {
  return [&c](const char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.bytes.append(data, size);
    ++c.chunks;
  };
}

class ChildProcessTest : public ::testing::Test {
 protected:
  test::TempDir dir{"rz-child"};
};

// For a signal the status is the signal number, so only the reason tells a SIGTERM death (15) from
// a plain exit 15.
TEST_F(ChildProcessTest, EndsWithTheStatusItsExitOrSignalGives) {
  struct Case {
    std::string body;
    int status;
    Reason reason;
  } cases[] = {
      {"exit 0", 0, Reason::exit},
      {"exit 3", 3, Reason::exit},
      {"kill -TERM $$", SIGTERM, Reason::uncaughtSignal},
      {"kill -KILL $$", SIGKILL, Reason::uncaughtSignal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ChildProcess child;
    ASSERT_FALSE(child.launch(writeScript(dir.path(), "tool", c.body), {}));
    EXPECT_GT(child.processIdentifier(), 0);
    EXPECT_EQ(child.waitUntilExit(), c.status);
    EXPECT_EQ(child.terminationStatus(), c.status);
    EXPECT_EQ(child.terminationReason(), c.reason);
    EXPECT_FALSE(child.isRunning());
    // A second wait answers from what was reaped.
    EXPECT_EQ(child.waitUntilExit(), c.status);
  }
}

TEST_F(ChildProcessTest, HandsStandardOutputOnlyToTheHandlerWithArgumentsInOrder) {
  // Standard input is the null device (cat ends at once) and standard error
  // goes nowhere.
  auto tool = writeScript(dir.path(), "tool",
                          "cat\necho error-text >&2\nfor a in \"$@\"; do echo \"[$a]\"; done");
  Collected out;
  ChildProcess child;
  child.setReadabilityHandler(collectInto(out));
  ASSERT_FALSE(child.launch(tool, {"show", "--last", "30s", "two words"}));
  EXPECT_EQ(child.waitUntilExit(), 0);
  // The whole output is 7 + 9 + 6 + 12 = 34 bytes. Waiting for 32 shows that the handler delivers,
  // and any bytes still missing come from the final read.
  ASSERT_TRUE(waitUntil([&] { return out.text().size() >= 32; }));
  child.removeReadabilityHandler();
  // Appends without the lock, which relies on the handler no longer running after its removal.
  out.bytes += child.readRemainingOutput();
  EXPECT_EQ(out.text(), "[show]\n[--last]\n[30s]\n[two words]\n");
}

TEST_F(ChildProcessTest, KeepsDrainingOutputLargerThanThePipeSoTheChildNeverBlocks) {
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the script can finish only
  // if its output is read while the test waits.
  auto tool = writeScript(dir.path(), "tool", "head -c 1048576 /dev/zero");
  Collected out;
  ChildProcess child;
  child.setReadabilityHandler(collectInto(out));
  ASSERT_FALSE(child.launch(tool, {}));
  EXPECT_EQ(child.waitUntilExit(), 0);
  child.removeReadabilityHandler();
  std::string rest = child.readRemainingOutput();
  EXPECT_EQ(out.text().size() + rest.size(), 1048576u);
  EXPECT_GT(out.chunks, 1u);
}

TEST_F(ChildProcessTest, DiscardedOutputGoesNowhereSoNoAmountOfItHoldsTheChildUp) {
  auto tool = writeScript(dir.path(), "tool", "head -c 1048576 /dev/zero\nexit 4");
  Collected out;
  ChildProcess child;
  // A handler is installed on purpose: discardOutput has to win over it, leaving both the handler
  // and the final read empty.
  child.setReadabilityHandler(collectInto(out));
  child.discardOutput();
  ASSERT_FALSE(child.launch(tool, {}));
  // Bounded: a child writing into a pipe nobody reads would never end.
  ASSERT_TRUE(waitUntil([&] { return !child.isRunning(); }));
  EXPECT_EQ(child.waitUntilExit(), 4);
  child.removeReadabilityHandler();
  EXPECT_EQ(child.readRemainingOutput(), "");
  EXPECT_EQ(out.text(), "");
}

TEST_F(ChildProcessTest, LaunchFailuresArePosixErrorsWithDarwinNumbers) {
  // Mode 0644 has no execute bit, so the file exists but cannot be started.
  auto notExecutable = writeScript(dir.path(), "plain", "exit 0", 0644);
  struct Case {
    fs::path path;
    int64_t code;
  } cases[] = {
      {dir.path() / "missing-tool", 2},  // ENOENT
      {notExecutable, 13},               // EACCES
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Collected out;
    ChildProcess child;
    child.setReadabilityHandler(collectInto(out));
    auto failure = child.launch(c.path, {});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->domain, kPOSIXErrorDomain);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_FALSE(child.isRunning());
    // With no child there is nothing to wait for, and the status is -1 instead of a real exit
    // code.
    EXPECT_EQ(child.waitUntilExit(), -1);
    child.terminate();  // nothing to signal
    child.kill();
    child.removeReadabilityHandler();
    EXPECT_EQ(child.readRemainingOutput(), "");
  }
}

TEST_F(ChildProcessTest, TerminateAsksAndKillForces) {
  // The tool notes the terminate request and carries on.
  auto marker = dir.path() / "terminated";
  auto started = dir.path() / "started";
  // The trap is set before the started file is created. Once that file exists, a terminate request
  // can no longer arrive too early and end the script by default. The short sleep matters too, as
  // a shell runs its trap only after the foreground command ends.
  auto tool = writeScript(dir.path(), "tool",
                          "trap 'touch \"" + marker.string() + "\"' TERM\n"
                          "touch \"" + started.string() + "\"\n"
                          "while :; do sleep 0.02; done");
  ChildProcess child;
  ASSERT_FALSE(child.launch(tool, {}));
  ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }));
  child.terminate();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(marker); }));
  EXPECT_TRUE(child.isRunning());
  child.kill();
  EXPECT_EQ(child.waitUntilExit(), SIGKILL);
  EXPECT_EQ(child.terminationReason(), Reason::uncaughtSignal);
  // Once reaped the id may belong to someone else: signals are not sent.
  child.terminate();
  child.kill();
  EXPECT_EQ(child.terminationStatus(), SIGKILL);
}

TEST_F(ChildProcessTest, FinalReadDoesNotWaitForAGrandchildHoldingThePipe) {
  auto grandchildPid = dir.path() / "grandchild";
  // The background sleep inherits the pipe's write end, so end-of-file would come only after 30
  // seconds. A final read that waited for it would break the 5 second limit below.
  auto tool = writeScript(dir.path(), "tool",
                          "sleep 30 &\necho $! > \"" + grandchildPid.string() +
                              "\"\necho '{\"eventMessage\":\"last\"}'");
  Collected out;
  ChildProcess child;
  child.setReadabilityHandler(collectInto(out));
  ASSERT_FALSE(child.launch(tool, {}));
  EXPECT_EQ(child.waitUntilExit(), 0);
  auto before = std::chrono::steady_clock::now();
  child.removeReadabilityHandler();
  std::string all = out.text() + child.readRemainingOutput();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(all, "{\"eventMessage\":\"last\"}\n");

  std::ifstream pidFile(grandchildPid);
  pid_t orphan = 0;
  pidFile >> orphan;
  // Ends the sleep left behind by the script. The check matters because orphan stays 0 when the
  // file cannot be read, and kill with 0 would signal the test's own process group.
  if (orphan > 0) ::kill(orphan, SIGKILL);
}

TEST_F(ChildProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  // TERM is ignored, so only a forced kill can end this script.
  auto tool = writeScript(dir.path(), "tool", "trap '' TERM\nwhile :; do sleep 0.02; done");
  pid_t pid = 0;
  {
    ChildProcess child;
    ASSERT_FALSE(child.launch(tool, {}));
    // Saved while the child object exists, to ask the system about the process after the
    // destructor has run.
    pid = child.processIdentifier();
    ASSERT_TRUE(child.isRunning());
  }
  errno = 0;
  // WNOHANG keeps this from blocking: 0 would mean the child still runs, and its pid would mean it
  // had ended without being reaped.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // already reaped: no zombie left behind
}

}  // namespace
}  // namespace rz::platform
