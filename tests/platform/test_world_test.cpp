// The test world every test stands on: its time is the one the platform's
// defaults read while it lives, and only while it lives; `advance` completes
// a chain of sleeps inside its window.
#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "support/test_world.h"

namespace rz::test {
namespace {

using namespace std::chrono_literals;

TEST(TestWorld, IsTheProcessTimeForItsLifeAndPutsTheEarlierOneBack) {
  TestWorld outer;
  outer.scheduler().advance(5s);
  {
    TestWorld inner;
    EXPECT_EQ(platform::Runtime::currentScheduler().get(), &inner.scheduler());
    EXPECT_EQ(platform::Runtime::clock().uptime(), inner.clock().uptime());
    EXPECT_NE(platform::Runtime::clock().uptime(), outer.clock().uptime());
  }
  EXPECT_EQ(platform::Runtime::currentScheduler().get(), &outer.scheduler());
  EXPECT_EQ(platform::Runtime::clock().uptime(), outer.clock().uptime());
}

// Outside every world the process runs on the system's time again.
TEST(TestWorld, TheLastWorldPutsTheSystemTimeBack) {
  ASSERT_EQ(&platform::Runtime::scheduler(), &platform::systemScheduler()) << "the program installs no time";
  {
    TestWorld world;
    EXPECT_EQ(platform::Runtime::currentScheduler().get(), &world.scheduler());
    const auto start = platform::Runtime::clock().uptime();
    world.scheduler().advance(1s);
    EXPECT_EQ(platform::Runtime::clock().uptime(), start + 1s) << "the process reads the world's time as it moves";
  }
  EXPECT_EQ(&platform::Runtime::scheduler(), &platform::systemScheduler());
  EXPECT_EQ(platform::Runtime::currentScheduler().get(), &platform::systemScheduler());
  EXPECT_EQ(&platform::Runtime::clock(), &platform::systemClock());
}

TEST(TestWorld, AdvanceRunsEveryTimerDueInTheWindowAndNoLaterOne) {
  TestWorld world;
  std::vector<int> fired;
  // Each step schedules the next from inside the window; the last falls after it.
  world.scheduler().schedule(100ms, world.mainThread(), [&] {
    fired.push_back(1);
    world.scheduler().schedule(100ms, world.mainThread(), [&] {
      fired.push_back(2);
      world.scheduler().schedule(100ms, world.mainThread(), [&] { fired.push_back(3); });
    });
  });
  world.advance(250ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  world.advance(50ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(TestWorld, DrainRunsReadyWorkButNotFutureTimers) {
  TestWorld world;
  int posted = 0, timed = 0;
  world.mainThread().post([&] { ++posted; world.mainThread().post([&] { ++posted; }); });
  world.scheduler().schedule(1ms, world.mainThread(), [&] { ++timed; });
  world.drain();
  EXPECT_EQ(posted, 2);
  EXPECT_EQ(timed, 0);
}

}  // namespace
}  // namespace rz::test
