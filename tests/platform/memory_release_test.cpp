#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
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
    if (busy) EXPECT_EQ(releases, 0) << "nothing goes back while work is in flight";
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

}  // namespace
}  // namespace rz::platform
