// The poster that hands jobs to a queue in bursts: how many
// times it wakes the queue, and that held and posted jobs run once each in
// the order they were handed over, whoever runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/serial_queue.h"
#include "foundation/BurstPoster.h"

namespace rz {
namespace {

// A serial queue that counts the tasks posted to it.
class CountingQueue final : public platform::TaskRunner {
 public:
  void post(std::function<void()> task) override {
    ++posted;
    queue.post(std::move(task));
  }
  bool runsTasksOnCurrentThread() const override { return queue.runsTasksOnCurrentThread(); }

  platform::SerialQueue queue{"rz-test-burst-poster"};
  std::atomic<int> posted{0};
};

struct Ran {
  std::mutex mutex;
  std::vector<std::string> order;
  void note(const std::string& job) {
    std::lock_guard guard(mutex);
    order.push_back(job);
  }
  std::vector<std::string> taken() {
    std::lock_guard guard(mutex);
    return order;
  }
};

// Holds the queue until released, so that what is handed over meanwhile
// meets a task still on its way.
class QueueBlock {
 public:
  explicit QueueBlock(platform::SerialQueue& queue) {
    queue.post([opened = opened_.get_future().share()] { opened.wait(); });
  }
  ~QueueBlock() { release(); }
  void release() {
    if (!released_) opened_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> opened_;
  bool released_ = false;
};

TEST(BurstPoster, HeldJobsWaitWithoutAWakeAndRunInOrderWithTheNextTaskOrAReader) {
  // Each step hands jobs over: "p" posts, "h" holds, "r" has a task posted
  // straight to the queue run the held jobs (as a reader or the batch timer
  // does), "b" blocks the queue and "s" releases it and waits for it.
  // Expected: the jobs run once each in hand-over order, and the poster
  // wakes the queue only for posts that found no task on its way.
  struct Case {
    const char* name;
    std::string steps;
    std::vector<std::string> ran;  // after the last step
    int wakes;
  };
  const std::vector<Case> cases = {
      {"held jobs alone wait", "hhh", {}, 0},
      {"a post takes the held jobs along", "hhp", {"1", "2", "3"}, 1},
      {"a reader runs the held jobs before itself", "hhr", {"1", "2", "reader"}, 0},
      {"held while a task is on its way ride along", "bphhs", {"1", "2", "3"}, 1},
      {"posts while a task is on its way share it", "bpppps", {"1", "2", "3", "4"}, 1},
      {"held after the queue ran wait again", "psh", {"1"}, 1},
      {"posts, holds and readers interleaved", "bphshrhps", {"1", "2", "3", "reader", "4", "5"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingQueue queue;
    Ran ran;
    {
      BurstPoster poster(queue);
      std::unique_ptr<QueueBlock> block;
      int next = 0;
      for (const char step : c.steps) {
        if (step == 'p' || step == 'h') {
          const std::string job = std::to_string(++next);
          if (step == 'p') poster.post([&ran, job] { ran.note(job); });
          if (step == 'h') poster.hold([&ran, job] { ran.note(job); });
        }
        if (step == 'r') {
          queue.queue.sync([&] {
            poster.runHeld();
            ran.note("reader");
          });
        }
        if (step == 'b') block = std::make_unique<QueueBlock>(queue.queue);
        if (step == 's') {
          if (block) block->release();
          queue.queue.drain();
        }
      }
      queue.queue.drain();
      EXPECT_EQ(ran.taken(), c.ran);
      EXPECT_EQ(queue.posted.load(), c.wakes);
      queue.queue.sync([&] { poster.runHeld(); });  // nothing is left behind
    }
    queue.queue.drain();
  }
}

TEST(BurstPoster, AJobThatAsksForTheHeldOnesNeverRunsLaterJobsBeforeEarlierOnes) {
  // The second job of a burst runs the held jobs (as a commit that fills
  // its batch does): the third job of the burst still runs before the one
  // held while the burst ran, and that one still runs, with a task of its own.
  CountingQueue queue;
  Ran ran;
  BurstPoster poster(queue);
  {
    QueueBlock block(queue.queue);
    poster.hold([&] { ran.note("1"); });
    poster.post([&] {
      ran.note("2");
      poster.hold([&] { ran.note("4"); });
      poster.runHeld();
    });
    poster.hold([&] { ran.note("3"); });
  }
  queue.queue.drain();
  queue.queue.drain();
  EXPECT_EQ(ran.taken(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(queue.posted.load(), 2);
}

// Tasks kept until the test runs them, one at a time.
class ManualQueue final : public platform::TaskRunner {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  bool runsTasksOnCurrentThread() const override { return true; }
  // Runs the oldest task; false when none waits.
  bool runOne() {
    if (tasks.empty()) return false;
    auto task = std::move(tasks.front());
    tasks.erase(tasks.begin());
    task();
    return true;
  }
  std::vector<std::function<void()>> tasks;
};

// The same, with the tasks that may wait for the queue's next wake kept
// apart (or, when `canWait` is false, posted as any other).
class LazyManualQueue final : public platform::TaskRunner {
 public:
  explicit LazyManualQueue(bool canWait) : canWait(canWait) {}
  void post(std::function<void()> task) override { posted.push_back(std::move(task)); }
  bool postLazily(std::function<void()> task, platform::Duration) override {
    if (!canWait) {
      post(std::move(task));
      return false;
    }
    lazy.push_back(std::move(task));
    return true;
  }
  bool runsTasksOnCurrentThread() const override { return true; }
  static void runAll(std::vector<std::function<void()>>& tasks) {
    auto taken = std::move(tasks);
    tasks.clear();
    for (auto& task : taken) task();
  }
  const bool canWait;
  std::vector<std::function<void()>> posted;
  std::vector<std::function<void()>> lazy;
};

TEST(BurstPoster, LazyJobsWaitForTheQueuesNextWakeUntilAPostOrHurryTakesThemAlongInOrder) {
  // Steps: "l" posts a job lazily, "p" the usual way, "y" hurries, "w" runs
  // the queue's lazy tasks (its next wake), "q" its posted ones. Expected:
  // each job runs once, in hand-over order, whichever task runs it; the
  // lazy and posted tasks each kind of step made.
  struct Case {
    const char* name;
    bool canWait;
    std::string steps;
    std::vector<std::string> ran;  // after the steps, before the rest runs
    std::size_t lazyTasks;
    std::size_t postedTasks;
  };
  const std::vector<Case> cases = {
      {"lazy jobs share one task that waits", true, "ll", {}, 1, 0},
      {"the next wake runs them", true, "llw", {"1", "2"}, 1, 0},
      {"a post behind them wakes the queue for all", true, "llpq", {"1", "2", "3"}, 1, 1},
      {"hurry wakes the queue for them", true, "lyq", {"1"}, 1, 1},
      {"hurry with nothing waiting posts nothing", true, "ypy", {}, 0, 1},
      {"lazy behind a post rides the posted task", true, "plq", {"1", "2"}, 0, 1},
      {"the wake first, then the post finds nothing", true, "lpwq", {"1", "2"}, 1, 1},
      {"a queue that cannot wait gets one task", false, "lpq", {"1", "2"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LazyManualQueue queue(c.canWait);
    std::vector<std::string> ran;
    std::size_t lazyTasks = 0;
    std::size_t postedTasks = 0;
    BurstPoster poster(queue);
    int next = 0;
    auto count = [&] {
      lazyTasks = std::max(lazyTasks, queue.lazy.size());
      postedTasks = std::max(postedTasks, queue.posted.size());
    };
    for (const char step : c.steps) {
      if (step == 'l' || step == 'p') {
        const std::string job = std::to_string(++next);
        if (step == 'l') poster.postLazily([&ran, job] { ran.push_back(job); }, std::chrono::milliseconds(25));
        if (step == 'p') poster.post([&ran, job] { ran.push_back(job); });
      }
      if (step == 'y') poster.hurry();
      count();
      if (step == 'w') LazyManualQueue::runAll(queue.lazy);
      if (step == 'q') LazyManualQueue::runAll(queue.posted);
    }
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(lazyTasks, c.lazyTasks);
    EXPECT_EQ(postedTasks, c.postedTasks);
    // Whatever still waits runs once, in place.
    LazyManualQueue::runAll(queue.lazy);
    LazyManualQueue::runAll(queue.posted);
    EXPECT_EQ(ran.size(), static_cast<std::size_t>(next));
    for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], std::to_string(i + 1));
  }
}

TEST(BurstPoster, AThrowingJobEndsItsBurstAndTheRestRunNextBeforeLaterJobs) {
  ManualQueue queue;
  std::vector<std::string> ran;
  BurstPoster poster(queue);
  poster.post([&] { ran.push_back("1"); });
  poster.post([&] { throw std::runtime_error("2"); });
  poster.post([&] { ran.push_back("3"); });
  EXPECT_THROW(queue.runOne(), std::runtime_error);
  poster.post([&] { ran.push_back("4"); });
  while (queue.runOne()) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"1", "3", "4"}));
  EXPECT_TRUE(queue.tasks.empty());
}

TEST(BurstPoster, ABurstOnItsWayRunsAfterThePosterIsGone) {
  ManualQueue queue;
  std::vector<std::string> ran;
  {
    BurstPoster poster(queue);
    poster.post([&] { ran.push_back("1"); });
    poster.post([&] { ran.push_back("2"); });
  }
  while (queue.runOne()) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace rz
