/*
 * Checks the facts a process reports about itself and the random bytes and identifiers it makes.
 * Both keep something in memory between calls, which fork copies into the child, so the tests fork
 * and compare what the two processes say.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/random.h"

namespace rz::platform {
namespace {

TEST(Process, FactsAboutThisProcess) {
  EXPECT_EQ(process::pid(), getpid());
  EXPECT_EQ(process::uid(), getuid());
  EXPECT_FALSE(process::arguments().empty());
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(process::operatingSystemVersion().rfind("Linux ", 0), 0u);
  Duration before = process::cpuTime();
  // Being volatile, the sum cannot be optimised away, and the loop really uses processor time.
  volatile uint64_t sink = 0;
  Duration after = before;
  // The processor clock may advance in coarse steps, so work goes on until it moves, for at most
  // 1000 rounds.
  for (int round = 0; round < 1000 && after <= before; ++round) {
    for (int i = 0; i < 1000000; ++i) sink = sink + static_cast<uint64_t>(i);
    after = process::cpuTime();
  }
  EXPECT_GT(after, before);
}

// The identifier is remembered, so a forked child must not report its parent's.
TEST(Process, AForkedChildReportsItsOwnIdentifier) {
  const int32_t parent = process::pid();
  ASSERT_EQ(parent, getpid());
  const pid_t child = fork();
  // _exit skips the exit handlers and stream buffers copied from the parent.
  if (child == 0) _exit(process::pid() == getpid() && process::pid() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(process::pid(), parent);
}

TEST(Random, BytesAndVersion4UUIDs) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  EXPECT_EQ(randomBytes(33).size(), 33u);
  EXPECT_NE(randomBytes(32), randomBytes(32));
  // The third group starts with the version, 4, and the fourth with 8, 9, a or b, whose top two
  // bits are 10.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = makeUUID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Identifiers are drawn ahead per thread: threads, and a forked child and
// its parent, never hand out the same ones.
TEST(Random, ThreadsAndForkedChildrenMakeIdentifiersOfTheirOwn) {
  (void)makeUUID();  // this thread holds bytes drawn ahead
  std::vector<std::string> fromThreads(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that no longer grows, so no lock is
  // needed.
  for (auto& id : fromThreads) threads.emplace_back([&id] { id = makeUUID(); });
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen(fromThreads.begin(), fromThreads.end());

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string id = makeUUID();
    _exit(::write(pipe[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(pipe[1]);
  const std::string parent = makeUUID();
  char buffer[36];
  // With the parent's write end closed, a child that dies early ends this read instead of blocking
  // it.
  ASSERT_EQ(::read(pipe[0], buffer, sizeof buffer), 36);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  seen.insert(std::string(buffer, 36));
  seen.insert(parent);
  // Four from the threads, one from the child and one from the parent.
  EXPECT_EQ(seen.size(), 6u);
}

}  // namespace
}  // namespace rz::platform
