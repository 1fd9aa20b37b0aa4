// A main-loop task scheduled for an owner runs after its delay, counting a
// machine's sleep, and never once the owner is gone or the handle cancelled.

#include <gtest/gtest.h>

#include <memory>

#include "foundation/OwnedMainTimer.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

TEST(OwnedMainTimer, TheTaskRunsOnlyWhileItsOwnerLivesAndTheHandleStands) {
  platform::MainLoop::shared().bindToCurrentThread();
  const struct {
    const char* name;
    bool ownerLeaves;
    bool cancelled;
    bool machineSleeps;  // the delay passes asleep rather than awake
    int runs;
  } cases[] = {
      {"an owner that stays", false, false, false, 1},
      {"a delay that passes while the machine sleeps", false, false, true, 1},
      {"an owner gone before the delay", true, false, false, 0},
      {"a cancelled handle", false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestWorld world;
    auto owner = std::make_shared<int>(0);
    int runs = 0;
    auto handle = scheduleOnMainWhileOwnerLives(world.scheduler(), world.mainThread(), owner, 250ms, [&runs] { ++runs; });

    world.advance(249ms);
    EXPECT_EQ(runs, 0) << "not before its delay";
    if (c.ownerLeaves) owner.reset();
    if (c.cancelled) handle.cancel();
    if (c.machineSleeps) {
      world.scheduler().sleepMachine(1ms);
      world.drain();
    } else {
      world.advance(1ms);
    }
    EXPECT_EQ(runs, c.runs);
    world.advance(1s);
    world.drain();
    EXPECT_EQ(runs, c.runs) << "once at most";
  }
}

}  // namespace
}  // namespace rz
