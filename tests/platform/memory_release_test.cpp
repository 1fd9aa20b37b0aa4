#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <netdb.h>
#include <regex.h>
#include <wordexp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/held_runner.h"
#include "support/test_world.h"
#include "platform/memory_release.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

using test::HeldRunner;

struct QuietMemoryReleaseTest : ::testing::Test {
  test::TestWorld world;
  HeldRunner runner;
  int releases = 0;
  bool busy = false;
  std::shared_ptr<QuietMemoryRelease> release = QuietMemoryRelease::make(
      runner, 50ms, [this] { return busy; }, [this] { ++releases; });

  void advance(Duration by) { world.scheduler().advance(by, [this] { runner.runAll(); }); }
};

TEST_F(QuietMemoryReleaseTest, ReleasesOnceAfterTheQuietIntervalAndLeavesNoTimer) {
  release->noteActivity();
  release->noteQuiet();
  release->noteQuiet();  // already armed: still one check
  EXPECT_EQ(world.scheduler().pendingTimers(), 1u);
  advance(49ms);
  EXPECT_EQ(releases, 0);
  advance(1ms);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
  advance(1s);
  EXPECT_EQ(releases, 1);

  // The next quiet moment arms again.
  release->noteQuiet();
  advance(50ms);
  EXPECT_EQ(releases, 2);
}

TEST_F(QuietMemoryReleaseTest, WorkDuringTheIntervalOrStillInFlightPostponesTheRelease) {
  struct Case {
    const char* name;
    std::function<void(QuietMemoryReleaseTest&)> during;
    std::function<void(QuietMemoryReleaseTest&)> after;
  };
  const std::vector<Case> cases = {
      {"activity", [](auto& t) { t.release->noteActivity(); }, [](auto&) {}},
      {"work in flight", [](auto& t) { t.busy = true; }, [](auto& t) { t.busy = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    releases = 0;
    release->noteQuiet();
    advance(30ms);
    c.during(*this);
    advance(20ms);  // the first check sees the work
    EXPECT_EQ(releases, 0);
    advance(200ms);
    if (busy) {
      EXPECT_EQ(releases, 0) << "nothing goes back while work is in flight";
    }
    c.after(*this);
    advance(50ms);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
  }
}

TEST_F(QuietMemoryReleaseTest, AnObjectGoneBeforeItsCheckReleasesNothing) {
  release->noteQuiet();
  release.reset();
  advance(1s);
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
}

// Read-only pages of the test program. A touch maps the pages around it
// too (the kernel's fault-around, 64 kB by default): the middle of this
// table is far enough from anything else the test reads to stay unmapped
// until the table itself is read.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kTableBytes = 256 * 1024;
constexpr std::array<uint8_t, kTableBytes> makeReadOnlyPages() {
  std::array<uint8_t, kTableBytes> pages{};
  for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<uint8_t>(i * 31 + 7);
  return pages;
}
alignas(64 * 1024) const std::array<uint8_t, kTableBytes> kReadOnlyPages = makeReadOnlyPages();

// Pointers the loader relocates before it protects them, and data the
// program writes: neither may go back to what the file holds.
const char* const kRelocatedNames[] = {"alpha", "beta", "gamma"};
int gWritten = 1;

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Triangle final : Shape {
  int sides() const override { return 3; }
};

uint32_t sum(const uint8_t* from, std::size_t count) {
  uint32_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total = total * 33 + static_cast<const volatile uint8_t*>(from)[i];
  return total;
}

bool mapped(const void* address) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t entry = 0;
  const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(address) / kPage * sizeof(entry));
  const bool read = ::pread(fd, &entry, sizeof(entry), at) == static_cast<ssize_t>(sizeof(entry));
  ::close(fd);
  return read && (entry >> 63) != 0;
}

bool traced() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
  }
  return false;
}

TEST(ProgramPageRelease, DropsTouchedReadOnlyPagesWhichReadBackUnchanged) {
  if (traced()) GTEST_SKIP() << "under a debugger nothing is released";
  const uint8_t* middle = kReadOnlyPages.data() + kTableBytes / 2;
  const uint32_t before = sum(middle, kPage);
  ASSERT_TRUE(mapped(middle));

  EXPECT_GT(releaseProgramPages(), kPage);
  EXPECT_FALSE(mapped(middle)) << "a touched read-only page stayed in the process";

  EXPECT_EQ(sum(middle, kPage), before);
  EXPECT_TRUE(mapped(middle));
}

// A shared library's pages stay: the C library's code runs everywhere and
// its pages are shared with nearly every process, so dropping them gave
// back little and had them faulted straight back in.
TEST(ProgramPageRelease, LeavesSharedLibrariesPagesMapped) {
  if (traced()) GTEST_SKIP() << "under a debugger nothing is released";
  // A page of the C library's code that the check itself (open, pread,
  // close) does not map back: far from those calls, fault-around included.
  const auto far = [](uintptr_t at) {
    for (const auto* used : {reinterpret_cast<const void*>(&::open), reinterpret_cast<const void*>(&::pread),
                             reinterpret_cast<const void*>(&::close)}) {
      const auto other = reinterpret_cast<uintptr_t>(used);
      if ((at > other ? at - other : other - at) < 512 * 1024) return false;
    }
    return true;
  };
  const void* libraryCode = nullptr;
  for (const auto* candidate : {reinterpret_cast<const void*>(&::regcomp), reinterpret_cast<const void*>(&::wordexp),
                                reinterpret_cast<const void*>(&::strptime), reinterpret_cast<const void*>(&::qsort),
                                reinterpret_cast<const void*>(&::getaddrinfo)}) {
    if (far(reinterpret_cast<uintptr_t>(candidate))) libraryCode = candidate;
  }
  if (libraryCode == nullptr) GTEST_SKIP() << "no C library function lies apart from the check's calls";
  (void)*static_cast<const volatile uint8_t*>(libraryCode);
  ASSERT_TRUE(mapped(libraryCode));
  const uint8_t* middle = kReadOnlyPages.data() + kTableBytes / 2;
  (void)sum(middle, kPage);

  EXPECT_GT(releaseProgramPages(), kPage);
  EXPECT_FALSE(mapped(middle)) << "a touched read-only page of the program stayed";
  EXPECT_TRUE(mapped(libraryCode)) << "a shared library's page was dropped";
}

TEST(ProgramPageRelease, KeepsRelocatedAndWrittenDataWhileOtherThreadsRunCode) {
  gWritten = 42;
  const uint32_t expected = sum(kReadOnlyPages.data(), kReadOnlyPages.size());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::atomic<int>> rounds(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < rounds.size(); ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<Shape> shape = std::make_unique<Triangle>();
      volatile std::size_t index = t % 3;
      while (!stop.load()) {
        const bool right = sum(kReadOnlyPages.data(), kReadOnlyPages.size()) == expected && shape->sides() == 3 &&
                           std::to_string(1000 + t) == "100" + std::to_string(t) &&
                           std::strlen(kRelocatedNames[index]) == (index == 1 ? 4u : 5u);
        if (!right) wrong.fetch_add(1);
        rounds[t].fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    (void)releaseProgramPages();
    // Each thread gets through a round between releases.
    std::vector<int> seen;
    for (auto& r : rounds) seen.push_back(r.load());
    for (std::size_t t = 0; t < rounds.size(); ++t) {
      while (rounds[t].load() < seen[t] + 2 && wrong.load() == 0) std::this_thread::yield();
    }
  }
  stop = true;
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(gWritten, 42);
  volatile std::size_t last = 2;
  EXPECT_STREQ(kRelocatedNames[last], "gamma");
}

// An object whose code the loader relocated in place holds its own copies
// of those pages: the file has them unrelocated, so they are never dropped.
TEST(ProgramPageRelease, AnObjectWhoseCodeTheLoaderWroteIsLeftWhole) {
  const struct {
    const char* name;
    std::vector<ElfW(Dyn)> entries;
    bool written;
  } cases[] = {
      {"no dynamic entries", {}, false},
      {"text relocations", {{DT_NEEDED, {1}}, {DT_TEXTREL, {0}}}, true},
      {"the text relocation flag", {{DT_FLAGS, {DF_BIND_NOW | DF_TEXTREL}}}, true},
      {"other flags only", {{DT_FLAGS, {DF_BIND_NOW}}, {DT_FLAGS_1, {DF_1_NOW}}}, false},
      {"a text relocation past the end is not read", {{DT_NEEDED, {1}}, {DT_NULL, {0}}, {DT_TEXTREL, {0}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = c.entries;
    entries.push_back({DT_NULL, {0}});
    EXPECT_EQ(codeWrittenByTheLoader(entries.data()), c.written);
  }
  EXPECT_FALSE(codeWrittenByTheLoader(nullptr));
  // This program itself is position-independent: its code is the file's.
  EXPECT_FALSE(codeWrittenByTheLoader(_DYNAMIC));
}

}  // namespace
}  // namespace rz::platform
