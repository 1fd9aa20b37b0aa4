#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/network_thread.h"
#include "platform/process.h"
#include "platform/serial_queue.h"
#include "platform/serial_queue_impl.h"
#include "support/sanitizer_room.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

// The threads of this process. A sanitizer starts one of its own with the
// first thread a process makes, so counts to compare are taken after
// settleThreadCount.
void settleThreadCount() { std::thread([] {}).join(); }

long threadCount() {
  long count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Starts the pool, the timer thread and the network thread, each proven by a
// task it ran.
void startEveryKind() {
  SerialQueue queue("test.start");
  queue.sync([] {});
  MainLoop loop;
  std::atomic<bool> fired{false};
  auto timer = systemScheduler().schedule(1ms, loop, [&] { fired = true; });
  if (!loop.runUntil([&] { return fired.load(); }, 5s)) std::exit(10);
  // The timer thread may still be inside the loop's post after the task ran;
  // once the cancel returns it no longer touches the loop, which may go.
  timer.cancel();
  std::promise<void> ran;
  boost::asio::post(networkContext(), [&] { ran.set_value(); });
  ran.get_future().get();
}

// Each runs in a fresh process of its own: ending the threads is for good.
class BackgroundThreadsDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BackgroundThreadsDeathTest, EndingLeavesOnlyTheThreadsBeforeAndLaterWorkIsSafe) {
  EXPECT_EXIT(
      {
        settleThreadCount();
        const long before = threadCount();
        startEveryKind();
        if (threadCount() <= before) std::exit(11);
        process::endBackgroundThreads();
        if (threadCount() != before) std::exit(20);
        // Waiting on a queue still returns, its task run here; a timer or a
        // detached task neither runs nor starts a thread.
        int value = 0;
        SerialQueue queue("test.after");
        queue.sync([&] { value = 7; });
        MainLoop loop;
        std::atomic<bool> fired{false};
        systemScheduler().schedule(1ms, loop, [&] { fired = true; });
        BackgroundPool::detach([&] { fired = true; });
        loop.runUntil([] { return false; }, 50ms);
        if (value != 7 || fired || threadCount() != before) std::exit(30);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(BackgroundThreadsDeathTest, ATaskStillRunningDoesNotHoldTheExitUp) {
  EXPECT_EXIT(
      {
        settleThreadCount();
        const long before = threadCount();
        startEveryKind();
        std::atomic<bool> blocking{false};
        BackgroundPool::detach([&] {
          blocking = true;
          std::this_thread::sleep_for(20s);
        });
        while (!blocking) std::this_thread::sleep_for(1ms);
        const auto started = std::chrono::steady_clock::now();
        process::endBackgroundThreads();
        const auto spent = std::chrono::steady_clock::now() - started;
        // Only the blocked thread is left.
        std::exit(spent < 5s && threadCount() == before + 1 ? 0 : 40);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(BackgroundThreadsDeathTest, QueuedWorkStillRunsButAPendingWaitDoesNotHoldTheExitUp) {
  EXPECT_EXIT(
      {
        settleThreadCount();
        const long before = threadCount();
        startEveryKind();
        // A wait that would end only in a minute, as a live connection's or
        // a coroutine's does.
        boost::asio::steady_timer pending(backgroundThreadPool(), std::chrono::minutes(1));
        pending.async_wait([](const boost::system::error_code&) {});
        // Work queued just before the end, and the work it queues in turn,
        // still runs.
        std::atomic<int> ran{0};
        SerialQueue first("test.first");
        SerialQueue second("test.second");
        first.post([&] {
          std::this_thread::sleep_for(20ms);
          ++ran;
          second.post([&] { ++ran; });
        });
        BackgroundPool::detach([&] { ++ran; });
        // A coroutine on a queue under way (an upload waiting for its
        // answer) is work too, not a pending wait.
        SerialQueue third("test.third");
        // Named, so that its captures outlive the coroutine.
        const auto upload = [&]() -> Task<void> {
          co_await awaitCallback([](std::function<void()> resume) {
            std::thread([resume = std::move(resume)] {
              std::this_thread::sleep_for(30ms);
              resume();
            }).detach();
          });
          ++ran;
        };
        spawnOn(executorOf(third), upload());
        const auto started = std::chrono::steady_clock::now();
        process::endBackgroundThreads();
        const auto spent = std::chrono::steady_clock::now() - started;
        if (ran != 4) std::exit(50);
        // Waiting out the whole moment the queued work may take was the fault.
        if (spent >= 300ms * test::kSanitizerSlowdown) std::exit(51);
        std::exit(threadCount() == before ? 0 : 52);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rz::platform
