#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/background_threads.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksOneAtATimeInPostingOrderUnderConcurrentPosts) {
  SerialQueue queue("com.rirerezudu.test.ordering");
  EXPECT_EQ(queue.label(), "com.rirerezudu.test.ordering");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the queue only
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> offQueue{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.post([&, t, i] {
          if (inFlight.fetch_add(1) != 0) ++overlaps;
          if (!queue.runsTasksOnCurrentThread()) ++offQueue;
          seen[t].push_back(i);
          inFlight.fetch_sub(1);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  queue.drain();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(offQueue.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  EXPECT_FALSE(queue.runsTasksOnCurrentThread());
}

TEST(SerialQueue, SyncWaitsForEarlierTasksAndPassesErrorsBack) {
  SerialQueue queue("com.rirerezudu.test.sync");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> earlier{0};
  queue.post([released] { released.wait_for(10s); });
  for (int i = 0; i < 50; ++i) queue.post([&] { ++earlier; });

  std::thread releaser([&] { release.set_value(); });
  int seenBySync = -1;
  queue.sync([&] { seenBySync = earlier.load(); });
  releaser.join();
  EXPECT_EQ(seenBySync, 50);

  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue keeps working after a task failed.
  bool after = false;
  queue.sync([&] { after = true; });
  EXPECT_TRUE(after);
}

TEST(SerialQueue, ABlockedQueueHoldsOneThreadNotThePool) {
  SerialQueue blocked("com.rirerezudu.test.blocked");
  SerialQueue other("com.rirerezudu.test.other");
  std::promise<void> otherRan;
  auto otherRanFuture = otherRan.get_future();
  std::atomic<bool> unblockedInTime{false};
  blocked.post([&] { unblockedInTime = otherRanFuture.wait_for(10s) == std::future_status::ready; });
  other.post([&] { otherRan.set_value(); });
  blocked.drain();
  EXPECT_TRUE(unblockedInTime.load());
}

// Pool tasks waiting in a queue's sync for as long as that queue is stuck
// leave threads for the rest of the pool, however many of them wait: the
// work that unsticks the queue still runs, well before the stuck task would
// give up by itself.
TEST(SerialQueue, PoolTasksWaitingInASyncLeaveThreadsForOtherWork) {
  for (int waiters : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << waiters << " waiting in a sync");
    SerialQueue stuck("com.rirerezudu.test.stuck");
    SerialQueue other("com.rirerezudu.test.unsticker");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> releasedInTime{false};
    // The stuck task's wait is a long one and says so, as the pool asks of
    // every such wait; unannounced, it would hide a busy thread from the
    // pool and the test would pass only where earlier work had left spares.
    stuck.post([&, released] {
      BlockingWait waiting;
      releasedInTime = released.wait_for(10s) == std::future_status::ready;
    });
    std::atomic<int> waited{0};
    for (int i = 0; i < waiters; ++i) {
      BackgroundPool::detach([&] {
        stuck.sync([] {});
        ++waited;
      });
    }
    // Queued once every waiter holds its thread (or waits for one).
    std::this_thread::sleep_for(20ms);
    other.post([&] { release.set_value(); });
    stuck.drain();
    EXPECT_TRUE(releasedInTime.load());
    MainLoop loop;
    EXPECT_TRUE(loop.runUntil([&] { return waited.load() == waiters; }, 10s));
  }
}

// A task that posts to another queue and then waits for it must not hold
// that work behind itself, wherever in the pool it runs: a queue's first
// task, a task of a burst's later turn, a detached task.
TEST(SerialQueue, WorkPostedFromInsideThePoolRunsWhileItsPosterStillWaits) {
  enum class Poster { queueTask, laterTurnOfABurst, detachedTask };
  enum class Wait { sync, futureOfAPost };
  for (Poster poster : {Poster::queueTask, Poster::laterTurnOfABurst, Poster::detachedTask}) {
    for (Wait wait : {Wait::sync, Wait::futureOfAPost}) {
      SCOPED_TRACE(::testing::Message() << "poster " << static_cast<int>(poster) << ", wait "
                                        << static_cast<int>(wait));
      SerialQueue from("com.rirerezudu.test.poster");
      SerialQueue target("com.rirerezudu.test.target");
      std::promise<bool> outcome;
      auto outcomeFuture = outcome.get_future();
      auto postAndWait = [&] {
        if (wait == Wait::sync) {
          bool ran = false;
          target.sync([&] { ran = true; });
          outcome.set_value(ran);
          return;
        }
        std::promise<void> ran;
        auto ranFuture = ran.get_future();
        target.post([&] { ran.set_value(); });
        outcome.set_value(ranFuture.wait_for(5s) == std::future_status::ready);
      };
      switch (poster) {
        case Poster::queueTask:
          from.post(postAndWait);
          break;
        case Poster::laterTurnOfABurst:
          // Posted together, the later tasks wait for the queue's next turn.
          for (int i = 0; i < 5; ++i) from.post([] {});
          from.post(postAndWait);
          break;
        case Poster::detachedTask:
          BackgroundPool::detach(postAndWait);
          break;
      }
      ASSERT_EQ(outcomeFuture.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(outcomeFuture.get());
      from.drain();
    }
  }
}

// A pool task's sync on a queue with nothing to do costs no second thread:
// the task runs on the waiting thread itself. On a queue still busy with an
// earlier task it waits for that task, and its own runs after it.
TEST(SerialQueue, APoolTasksSyncRunsOnItsOwnThreadOnlyWhenTheQueueIsIdle) {
  enum class Target { idle, busy };
  for (Target state : {Target::idle, Target::busy}) {
    SCOPED_TRACE(::testing::Message() << (state == Target::idle ? "idle" : "busy"));
    SerialQueue target("com.rirerezudu.test.sync-target");
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> earlierDone{false};
    if (state == Target::busy) {
      std::promise<void> started;
      auto running = started.get_future();
      target.post([&] {
        started.set_value();
        opened.wait();
        earlierDone = true;
      });
      running.wait();
    }
    struct Seen {
      bool sameThread = false;
      bool afterEarlier = false;
    };
    std::promise<Seen> outcome;
    auto seen = outcome.get_future();
    BackgroundPool::detach([&] {
      const auto caller = std::this_thread::get_id();
      Seen result;
      target.sync([&] {
        result.sameThread = std::this_thread::get_id() == caller;
        result.afterEarlier = earlierDone.load();
      });
      outcome.set_value(result);
    });
    if (state == Target::busy) std::this_thread::sleep_for(20ms);
    gate.set_value();
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    const Seen result = seen.get();
    if (state == Target::idle) {
      EXPECT_TRUE(result.sameThread);
    } else {
      EXPECT_FALSE(result.sameThread);
      EXPECT_TRUE(result.afterEarlier);
    }
    target.drain();
  }
}

// A queue whose tasks keep posting to it takes turn after turn; the pool
// still runs another queue's work meanwhile, and every task of the chain
// runs once, in order.
TEST(SerialQueue, AQueueThatKeepsPostingToItselfNeitherStarvesOthersNorLosesTasks) {
  SerialQueue busy("com.rirerezudu.test.busy");
  SerialQueue other("com.rirerezudu.test.other");
  constexpr int kMostLinks = 2'000'000;
  std::atomic<bool> otherRan{false};
  std::vector<int> links;  // touched on `busy` only
  std::promise<void> chainEnded;
  std::function<void(int)> link = [&](int index) {
    links.push_back(index);
    if (otherRan.load() || index + 1 == kMostLinks) {
      chainEnded.set_value();
      return;
    }
    // Two at a time, so each turn leaves work for the next.
    busy.post([&, index] { link(index + 1); });
    busy.post([] {});
  };
  busy.post([&] { link(0); });
  // Started while the chain runs.
  std::this_thread::sleep_for(5ms);
  other.post([&] { otherRan = true; });
  ASSERT_EQ(chainEnded.get_future().wait_for(30s), std::future_status::ready);
  busy.drain();
  EXPECT_TRUE(otherRan.load());
  ASSERT_LT(links.size(), static_cast<std::size_t>(kMostLinks));
  for (std::size_t i = 0; i < links.size(); ++i) ASSERT_EQ(links[i], static_cast<int>(i));
}

TEST(SerialQueue, TasksPostedBeforeTheQueueGoesAwayStillRun) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("com.rirerezudu.test.shortlived");
    for (int i = 0; i < 10; ++i) queue.post([&] { ++ran; });
  }
  MainLoop loop;
  EXPECT_TRUE(loop.runUntil([&] { return ran.load() == 10; }, 10s));
}

TEST(BackgroundPool, DetachedTasksRunOffTheCallingThread) {
  MainLoop loop;
  auto caller = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> onCaller{false};
  for (int i = 0; i < 20; ++i) {
    BackgroundPool::detach([&] {
      if (std::this_thread::get_id() == caller) onCaller = true;
      ++ran;
    });
  }
  EXPECT_TRUE(loop.runUntil([&] { return ran.load() == 20; }, 10s));
  EXPECT_FALSE(onCaller.load());
  EXPECT_EQ(&BackgroundPool::shared(), &BackgroundPool::shared());
}

// Holds every pool thread but one on a gate once the test has queued its
// work, so what was queued runs one piece at a time on the thread let go,
// in the order the pool picks it.
class PoolHeldAtOneThread {
 public:
  PoolHeldAtOneThread() {
    BackgroundPool::shared();
    // The pool's second thread is started by its first.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (poolThreads() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const int threads = poolThreads();
    for (int i = 0; i < threads; ++i) {
      gates_.emplace_back();
      BackgroundPool::detach(
          [this, gate = gates_.back().get_future().share()] {
            ++entered_;
            gate.wait_for(30s);
          },
          QualityOfService::userInitiated);
    }
    while (entered_.load() < threads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    held_ = entered_.load() == threads;
  }
  ~PoolHeldAtOneThread() {
    for (std::size_t i = released_; i < gates_.size(); ++i) gates_[i].set_value();
  }
  PoolHeldAtOneThread(const PoolHeldAtOneThread&) = delete;
  PoolHeldAtOneThread& operator=(const PoolHeldAtOneThread&) = delete;

  bool held() const { return held_; }
  void letOneGo() { gates_[released_++].set_value(); }

 private:
  static int poolThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::ifstream(task.path() / "comm") >> name;
      if (name == "rz-pool") ++count;
    }
    return count;
  }

  std::deque<std::promise<void>> gates_;
  std::size_t released_ = 0;
  std::atomic<int> entered_{0};
  bool held_ = false;
};

// What the pool has run, in order, from any of its threads.
struct RunOrder {
  std::mutex mutex;
  std::vector<std::string> names;
  void add(const std::string& name) {
    std::lock_guard lock(mutex);
    names.push_back(name);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return names.size();
  }
};

TEST(BackgroundPool, AFreedThreadTakesTheHighestQualityOfServiceWaiting) {
  enum class Via { detached, queue };
  struct Work {
    const char* name;
    Via via;
    QualityOfService qos;
  };
  struct Case {
    Work first;   // queued first
    Work second;  // queued after it, while no thread is free
    std::vector<std::string> order;
  } cases[] = {
      {{"background", Via::detached, QualityOfService::background},
       {"user", Via::detached, QualityOfService::userInitiated},
       {"user", "background"}},
      {{"utility", Via::detached, QualityOfService::utility},
       {"standard queue", Via::queue, QualityOfService::standard},
       {"standard queue", "utility"}},
      {{"background queue", Via::queue, QualityOfService::background},
       {"user queue", Via::queue, QualityOfService::userInitiated},
       {"user queue", "background queue"}},
      // Higher work queued first, and work of one quality, keep their order.
      {{"user", Via::detached, QualityOfService::userInitiated},
       {"background", Via::detached, QualityOfService::background},
       {"user", "background"}},
      {{"utility one", Via::detached, QualityOfService::utility},
       {"utility two queue", Via::queue, QualityOfService::utility},
       {"utility one", "utility two queue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first.name) + " then " + c.second.name);
    RunOrder order;
    std::vector<std::unique_ptr<SerialQueue>> queues;
    {
      PoolHeldAtOneThread pool;
      ASSERT_TRUE(pool.held());
      for (const Work& work : {c.first, c.second}) {
        auto run = [&order, name = std::string(work.name)] { order.add(name); };
        if (work.via == Via::detached) {
          BackgroundPool::detach(run, work.qos);
        } else {
          queues.push_back(std::make_unique<SerialQueue>(std::string("com.rirerezudu.test.") + work.name, work.qos));
          queues.back()->post(run);
        }
      }
      pool.letOneGo();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (order.size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    for (auto& queue : queues) queue->drain();
    EXPECT_EQ(order.names, c.order);
  }
}

TEST(BackgroundPool, BackgroundWorkRunsWhileUserWorkKeepsComing) {
  // A chain of user work that queues its next link as each runs: on one
  // thread there is always user work waiting beside the background work.
  constexpr int kMostLinks = 10'000;
  std::atomic<bool> backgroundRan{false};
  std::atomic<int> linksBeforeBackground{-1};
  std::atomic<int> links{0};
  std::promise<void> chainEnded;
  std::function<void()> link = [&] {
    const int index = links.fetch_add(1);
    if (backgroundRan.load() || index + 1 == kMostLinks) {
      chainEnded.set_value();
      return;
    }
    BackgroundPool::detach(link, QualityOfService::userInitiated);
  };
  {
    PoolHeldAtOneThread pool;
    ASSERT_TRUE(pool.held());
    BackgroundPool::detach(
        [&] {
          linksBeforeBackground = links.load();
          backgroundRan = true;
        },
        QualityOfService::background);
    BackgroundPool::detach(link, QualityOfService::userInitiated);
    pool.letOneGo();
    ASSERT_EQ(chainEnded.get_future().wait_for(30s), std::future_status::ready);
  }
  EXPECT_TRUE(backgroundRan.load());
  // The user work went first, and the background work did not wait for the
  // chain to give up.
  EXPECT_GT(linksBeforeBackground.load(), 0);
  EXPECT_LT(links.load(), kMostLinks);
}

}  // namespace
}  // namespace rz::platform
