// What a process-wide service runs on: the machine's clocks and no main
// thread until the process hands it its own, then exactly what was handed,
// and what it held before when that is handed back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/HandedServices.h"
#include "platform/clock.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// Tasks posted before any loop is handed are held, and attaching passes them to the loop in
// posting order.
TEST(HandedServices, MainThreadWorkWaitsForALoopThenRunsThereInOrder) {
  HandedServices services;
  std::vector<std::string> ran;
  services.post([&] { ran.push_back("first"); });
  services.post([&] { ran.push_back("second"); });
  EXPECT_FALSE(services.runsTasksOnCurrentThread()) << "no main thread was handed";
  EXPECT_FALSE(services.hasMainThread());

  platform::MainLoop loop;
  loop.bindToCurrentThread();
  EXPECT_TRUE(ran.empty()) << "nothing runs on a loop the service was not handed";
  (void)services.attach({nullptr, &loop});
  EXPECT_TRUE(ran.empty()) << "handed work is posted, never run inline";
  // Posted after the attach but before the loop has turned, so it must still queue behind the two
  // that were waiting.
  services.post([&] { ran.push_back("third"); });
  loop.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(services.runsTasksOnCurrentThread());
  EXPECT_TRUE(services.hasMainThread());
  EXPECT_EQ(services.droppedWaitingTasks(), 0u);
}

// With three tasks over the limit, 0, 1 and 2 are dropped and 3 up to the last one posted still
// run, which is exactly the limit.
TEST(HandedServices, WaitingWorkIsBoundedAndTheOldestIsDropped) {
  HandedServices services;
  std::vector<std::size_t> ran;
  const std::size_t posted = HandedServices::kMaximumWaitingTasks + 3;
  // `i` is captured by value because the tasks run long after this loop has ended.
  for (std::size_t i = 0; i < posted; ++i) services.post([&ran, i] { ran.push_back(i); });
  EXPECT_EQ(services.droppedWaitingTasks(), 3u);

  platform::MainLoop loop;
  loop.bindToCurrentThread();
  (void)services.attach({nullptr, &loop});
  loop.runUntilIdle();
  ASSERT_EQ(ran.size(), HandedServices::kMaximumWaitingTasks);
  EXPECT_EQ(ran.front(), 3u) << "the three oldest went";
  EXPECT_EQ(ran.back(), posted - 1);
}

TEST(HandedServices, ClockAndTimersFollowWhatIsHandedAndWhatIsHandedBack) {
  HandedServices services;
  platform::MainLoop loop;
  loop.bindToCurrentThread();
  auto first = std::make_shared<platform::VirtualScheduler>();
  auto second = std::make_shared<platform::VirtualScheduler>();
  // Moves this clock ahead so its uptime can be told from the second scheduler's.
  first->advance(1h);

  // attach returns what the service held until now; this is kept to be handed back at the end.
  const ProcessServices machine = services.attach({first, &loop});
  EXPECT_EQ(machine.mainThread, nullptr) << "before anything, no main thread";
  EXPECT_EQ(services.clock().uptime(), first->clock().uptime());

  bool fired = false;
  // The service is also given as the place to run the task, so a due timer still needs a turn of
  // the handed loop; the callback given to advance below provides it.
  services.schedule(5s, services, [&] { fired = true; });
  EXPECT_EQ(first->pendingTimers(), 1u) << "the timer waits on the handed scheduler";
  first->advance(5s, [&] { loop.runUntilIdle(); });
  EXPECT_TRUE(fired) << "and runs on the handed main thread";

  ProcessServices previous = services.attach({second, &loop});
  EXPECT_EQ(previous.scheduler, first);
  EXPECT_EQ(services.clock().uptime(), second->clock().uptime());
  // Moving the scheduler after the attach shows that the clock is followed live: a reading taken
  // at the attach would now be 2 s behind.
  second->advance(2s);
  EXPECT_EQ(services.clock().uptime(), second->clock().uptime());

  (void)services.attach(std::move(previous));
  EXPECT_EQ(services.clock().uptime(), first->clock().uptime());

  // Handing the machine's back lets the test's scheduler go.
  std::weak_ptr<platform::VirtualScheduler> gone = first;
  (void)services.attach(machine);
  // `previous` was moved from and `machine` never held this scheduler, so once these two pointers
  // are reset only a reference kept by the service could keep it alive.
  first.reset();
  second.reset();
  EXPECT_TRUE(gone.expired()) << "a scheduler handed back is not kept";
}

}  // namespace
}  // namespace rz
