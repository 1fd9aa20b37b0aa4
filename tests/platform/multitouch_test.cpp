#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/multitouch.h"

namespace rz::platform {
namespace {

// A sanitizer starts a thread of its own with the first one a process makes;
// counts are compared after one has come and gone.
long threadCount() {
  std::thread([] {}).join();
  long count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The count once threads that earlier tests joined have left: the same in
// three readings a few milliseconds apart.
long settledThreadCount() {
  long count = threadCount();
  for (int same = 0, tries = 0; same < 2 && tries < 400; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long next = threadCount();
    same = next == count ? same + 1 : 0;
    count = next;
  }
  return count;
}

// A joined thread has finished running but leaves /proc/self/task a moment
// later (on a busy machine, after the join returns): the count is read until
// it comes to `expected`, for a while, and the last reading returned.
long threadCountSettlingAt(long expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  long count = threadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = threadCount();
  }
  return count;
}

struct Delivered {
  int32_t count;
  double timestamp;
  bool onFrameworkThread;
};
std::mutex gLock;
std::vector<Delivered> gDelivered;
SimulatedMultitouch* gFramework = nullptr;

int32_t record(MultitouchDevice, const void*, int32_t count, double timestamp, int32_t) {
  std::lock_guard guard(gLock);
  gDelivered.push_back({count, timestamp, gFramework->onFrameworkThread()});
  return 0;
}

class MultitouchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard guard(gLock);
    gDelivered.clear();
  }
  void TearDown() override { gFramework = nullptr; }
};

// A launch makes the desktop's framework whether or not a trackpad is ever
// touched; its thread comes with the first frames and then carries them all,
// in order, off the caller's thread.
TEST_F(MultitouchTest, TheFrameworkThreadStartsWithTheFirstFramesAndCarriesThemInOrder) {
  const long before = settledThreadCount();
  auto framework = std::make_unique<SimulatedMultitouch>();
  gFramework = framework.get();
  const auto id = framework->plug({.service = 7});
  auto library = framework->open();
  ASSERT_TRUE(library);
  auto list = library->createList();
  ASSERT_EQ(list->devices.size(), 1u);
  library->registerCallback(list->devices[0], record);
  ASSERT_EQ(library->startDevice(list->devices[0], 0), 0);
  framework->waitIdle();
  EXPECT_EQ(threadCountSettlingAt(before), before) << "a framework nothing touched started a thread";
  EXPECT_FALSE(framework->onFrameworkThread());

  framework->deliver(id, {SimulatedMultitouch::frame(1.0, {{}}), SimulatedMultitouch::liftFrame(1.1)});
  framework->deliver(id, {SimulatedMultitouch::frame(2.0, {{.path = 1}, {.path = 2}})});
  framework->waitIdle();
  EXPECT_EQ(threadCountSettlingAt(before + 1), before + 1);
  {
    std::lock_guard guard(gLock);
    ASSERT_EQ(gDelivered.size(), 3u);
    EXPECT_EQ(gDelivered[0].timestamp, 1.0);
    EXPECT_EQ(gDelivered[1].count, 0);
    EXPECT_EQ(gDelivered[2].count, 2);
    for (const auto& frame : gDelivered) EXPECT_TRUE(frame.onFrameworkThread);
  }
  EXPECT_FALSE(framework->onFrameworkThread());

  // Its end joins the thread even with frames still queued.
  framework->deliver(id, {SimulatedMultitouch::frame(3.0, {{}})});
  framework.reset();
  EXPECT_EQ(threadCountSettlingAt(before), before);
}

TEST_F(MultitouchTest, AFrameworkThatNeverStartedEndsWithoutAThread) {
  const long before = settledThreadCount();
  { SimulatedMultitouch framework; }
  EXPECT_EQ(threadCountSettlingAt(before), before);
}

}  // namespace
}  // namespace rz::platform
