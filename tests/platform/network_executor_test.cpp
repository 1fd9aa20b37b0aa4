/*
 * Drives the network thread's executor from outside and from within to check where handed-over
 * work runs and in what order. Work reaches networkExecutor() from plain threads, from a handler
 * already on that thread and as a coroutine, and each test waits on a promise that the work
 * fulfils. The waits are limited to ten seconds, so lost work fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/coro.h"
#include "platform/network_thread.h"

namespace rz::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool onNetworkThread() { return networkContext().get_executor().running_in_this_thread(); }

// Runs `body` on the network thread and waits for it.
template <typename Body>
void onNetwork(Body body) {
  std::promise<void> done;
  asio::post(networkContext(), [&] {
    body();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(NetworkExecutor, WorkFromManyThreadsAllRunsOnTheNetworkThreadInEachPostersOrder) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 3000;
  std::mutex lock;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offThread{0};
  std::atomic<int> ran{0};
  std::promise<void> all;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        // Both ways other threads hand work over: a post, and a dispatch
        // (which cannot run inline off the thread).
        auto work = [&, t, i] {
          if (!onNetworkThread()) offThread.fetch_add(1);
          {
            std::lock_guard guard(lock);
            seen[t].push_back(i);
          }
          // fetch_add returns the earlier count, so just the item that sees 11,999 (of 4 * 3000 =
          // 12,000) fulfils the promise; a second set_value would throw.
          if (ran.fetch_add(1) + 1 == kThreads * kPosts) all.set_value();
        };
        if (i % 2 == 0) {
          asio::post(networkExecutor(), std::move(work));
        } else {
          asio::dispatch(networkExecutor(), std::move(work));
        }
        // Now and then let the thread drain and fall asleep, so posts also
        // find it waiting rather than only busy.
        if (i % 500 == 0) std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Joined before an ASSERT can return, since destroying a joinable std::thread ends the process.
  for (auto& poster : posters) poster.join();
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(offThread.load(), 0);
  // seen is read without the lock: each item stores its number before it counts itself, so nothing
  // writes once the promise is fulfilled.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i) << "poster " << t;
  }
}

TEST(NetworkExecutor, OnTheNetworkThreadADispatchRunsInlineAndAPostAfterTheCurrentWork) {
  std::vector<std::string> order;
  // Declared outside the body because onNetwork can return before the posted handler has run.
  std::promise<void> posted;
  onNetwork([&] {
    asio::post(networkExecutor(), [&] {
      order.push_back("posted");
      posted.set_value();
    });
    asio::dispatch(networkExecutor(), [&] { order.push_back("dispatched"); });
    order.push_back("after");
  });
  ASSERT_EQ(posted.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "after", "posted"}));
}

TEST(NetworkExecutor, ACoroutineStartedFromAnotherThreadRunsAndResumesOnTheNetworkThread) {
  std::promise<std::vector<bool>> result;
  // The promise comes in as a parameter because the coroutine frame keeps parameters, while
  // captures would stay in the lambda object.
  auto task = [](std::promise<std::vector<bool>>& result) -> Task<void> {
    std::vector<bool> where{onNetworkThread()};
    asio::steady_timer timer(networkContext(), 5ms);
    // The timer suspends the coroutine, so the second entry shows where it resumes.
    co_await timer.async_wait(asio::use_awaitable);
    where.push_back(onNetworkThread());
    result.set_value(where);
  };
  spawnOn(networkExecutor(), task(result));
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(networkExecutor() == networkExecutor());
}

}  // namespace
}  // namespace rz::platform
