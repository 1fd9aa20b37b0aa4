#include "platform/serial_queue.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cassert>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/background_runner.h"
#include "platform/background_threads.h"
#include "platform/serial_queue_impl.h"

namespace rz::platform {

namespace asio = boost::asio;

namespace {

// The pool's threads are ours (the pool itself starts none), so they can be
// ended and joined before the process's static objects go.
struct PoolThreads {
  // Two threads, whatever the cores: the pool's work is short (records to
  // files, frames to sockets), and each thread more only spreads a burst of
  // posts over more sleeping threads, each woken and put back to sleep (one
  // dictation: 13,600 futex calls with eight threads, 7,800 with four, about
  // 3,600 with two). Work that can wait for long (a call into a hung
  // application, a queue's sync) says so with a BlockingWait, which starts a
  // spare thread when no other would be left free: one such wait at a time,
  // the common case, costs none.
  static constexpr std::size_t kThreads = 2;
  static constexpr std::size_t kFree = 1;
  // Spares are kept once started; a pool full of waits this wide has a
  // caller waiting on itself, which more threads would not mend.
  static constexpr std::size_t kMost = 8;

  // Multi-threaded scheduling even before the first thread attaches: a pool
  // made for one thread runs its scheduler without waking other threads, so
  // threads attached later would sleep through work queued behind a blocked
  // one.
  asio::thread_pool pool{0};
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::thread> threads;
  std::size_t running = 0;
  std::size_t blocked = 0;  // pool threads inside a BlockingWait
  bool ending = false;

  // Under `mutex`. Starts one thread, which starts the other `count - 1`
  // before it takes any work: the first queue is made early in the launch,
  // on the main thread, and each thread made there (its stack mapped and
  // guarded, the clone) is time the launch waits for, while the pool's own
  // thread has nothing better to do yet.
  void start(std::size_t count) {
    if (ending || count == 0) return;
    ++running;
    threads.emplace_back([this, more = count - 1] {
      ::pthread_setname_np(::pthread_self(), "rz-pool");
      onPoolThread = true;
      if (more > 0) {
        std::lock_guard lock(mutex);
        start(more);
      }
      pool.attach();
      std::lock_guard lock(mutex);
      --running;
      ended.notify_all();
    });
  }

  static thread_local bool onPoolThread;
};

thread_local bool PoolThreads::onPoolThread = false;

std::atomic<bool> poolEnded{false};
// Tasks posted to the pool (its queues' and detached ones) and not yet run
// or dropped. The pool's end waits a moment for these, not for a pending
// wait (a timer, a socket, a live coroutine), which no moment would end.
std::atomic<std::size_t> queuedTasks{0};
std::atomic<bool> poolEnding{false};

PoolThreads& poolThreads() {
  // Deliberately leaked. Serial queues and detached tasks live in objects with
  // static storage too (loggers, stores): the threads are ended before those
  // go (endBackgroundThreads), and a pool destroyed during static destruction
  // would run or drop tasks in an order no translation unit controls.
  static PoolThreads* const threads = [] {
    auto* created = new PoolThreads;
    std::lock_guard lock(created->mutex);
    created->start(PoolThreads::kThreads);
    return created;
  }();
  return *threads;
}

}  // namespace

asio::thread_pool& backgroundThreadPool() { return poolThreads().pool; }

namespace {

// The waiting work of the whole pool, one FIFO list per quality of service.
class Lanes {
 public:
  void push(QualityOfService qos, std::unique_ptr<WaitingWork> work) {
    const auto lane = static_cast<std::size_t>(qos);
    WaitingWork* const added = work.release();
    std::lock_guard lock(mutex_);
    if (tails_[lane]) {
      tails_[lane]->next = added;
    } else {
      heads_[lane] = added;
    }
    tails_[lane] = added;
  }

  // The first work of the highest lane, unless a lower lane's first work
  // has already been passed over often enough: then that one.
  std::unique_ptr<WaitingWork> take() {
    std::lock_guard lock(mutex_);
    std::size_t chosen = kLanes;
    for (std::size_t lane = 0; lane < kLanes && chosen == kLanes; ++lane) {
      if (heads_[lane] && passedOver_[lane] >= kMostPassedOver) chosen = lane;
    }
    for (std::size_t lane = kLanes; lane > 0 && chosen == kLanes; --lane) {
      if (heads_[lane - 1]) chosen = lane - 1;
    }
    // Every token stands for work queued before it was posted.
    if (chosen == kLanes) return nullptr;
    for (std::size_t lane = 0; lane < chosen; ++lane) {
      if (heads_[lane]) ++passedOver_[lane];
    }
    passedOver_[chosen] = 0;
    std::unique_ptr<WaitingWork> work(heads_[chosen]);
    heads_[chosen] = work->next;
    if (!heads_[chosen]) tails_[chosen] = nullptr;
    work->next = nullptr;
    return work;
  }

 private:
  static constexpr std::size_t kLanes = static_cast<std::size_t>(QualityOfService::userInitiated) + 1;
  // How many times a lane's first work lets higher work go ahead of it. A
  // dictation's user work comes every few tens of milliseconds at most, so
  // upkeep waits at most a fraction of a second behind it.
  static constexpr unsigned kMostPassedOver = 8;

  std::mutex mutex_;
  std::array<WaitingWork*, kLanes> heads_{};
  std::array<WaitingWork*, kLanes> tails_{};
  std::array<unsigned, kLanes> passedOver_{};
};

Lanes& lanes() {
  // Leaked with the pool: work still waiting when the pool stops is never
  // run, as before.
  static Lanes* const waiting = new Lanes;
  return *waiting;
}

}  // namespace

void queueWaitingWork(QualityOfService qos, std::unique_ptr<WaitingWork> work) {
  lanes().push(qos, std::move(work));
}

void runBestWaitingWork() {
  if (auto work = lanes().take()) work->run();
}

BlockingWait::BlockingWait() : counted_(PoolThreads::onPoolThread) {
  if (!counted_) return;
  auto& threads = poolThreads();
  std::lock_guard lock(threads.mutex);
  ++threads.blocked;
  // A pool that has ended lists no threads and starts none.
  const std::size_t free = threads.threads.size() - std::min(threads.blocked, threads.threads.size());
  if (free < PoolThreads::kFree && threads.threads.size() < PoolThreads::kMost) threads.start(1);
}

BlockingWait::~BlockingWait() {
  if (!counted_) return;
  auto& threads = poolThreads();
  std::lock_guard lock(threads.mutex);
  --threads.blocked;
}

namespace {
thread_local bool inQueueTurn = false;
std::atomic<void (*)()> passingTimers{nullptr};
}  // namespace

void registerPassingTimers(void (*run)()) { passingTimers.store(run, std::memory_order_release); }

void runPassingTimers() {
  if (auto* run = passingTimers.load(std::memory_order_acquire)) run();
}

QueueTurnScope::QueueTurnScope() noexcept : outer_(std::exchange(inQueueTurn, true)) {}

QueueTurnScope::~QueueTurnScope() { inQueueTurn = outer_; }

QueueTurnScope::Outside::Outside() noexcept : outer_(std::exchange(inQueueTurn, false)) {}

QueueTurnScope::Outside::~Outside() { inQueueTurn = outer_; }

bool QueueTurnScope::endingHere() noexcept {
  // Inside a task some strand is on this thread's stack; at the turn's end
  // none is any more.
  using StrandImpl = asio::detail::strand_executor_service::strand_impl;
  return inQueueTurn && asio::detail::call_stack<StrandImpl>::top() == nullptr;
}

QueuedWork::QueuedWork() { queuedTasks.fetch_add(1); }

QueuedWork::~QueuedWork() {
  if (!counted_) return;
  if (queuedTasks.fetch_sub(1) != 1 || !poolEnding.load()) return;
  auto& threads = poolThreads();
  std::lock_guard lock(threads.mutex);
  threads.ended.notify_all();
}

namespace {

template <typename Executor, typename Task>
void postCounted(const Executor& executor, Task task) {
  asio::post(executor, [counted = QueuedWork(), task = std::move(task)]() mutable { task(); });
}

// Runs the task on this thread when it is a pool thread and the queue has
// nothing else to run or running; otherwise queues it as a post would.
template <typename Executor, typename Task>
void dispatchCounted(const Executor& executor, Task task) {
  asio::dispatch(executor, [counted = QueuedWork(), task = std::move(task)]() mutable { task(); });
}

// How long a sync on a pool thread waits before it counts as a long wait.
constexpr auto kSyncGrace = std::chrono::milliseconds(5);

}  // namespace

bool endBackgroundPool(Duration settle, Duration bound) {
  auto& threads = poolThreads();
  std::unique_lock lock(threads.mutex);
  if (threads.ending) return threads.running == 0;
  threads.ending = true;
  poolEnding.store(true);
  // Work already queued (a log record on its way to the file, and what it
  // queues in turn) may still run for `settle`: the threads end by
  // themselves once nothing is queued or pending. A live coroutine or a
  // pending wait counts as work for good, so the pool is stopped as soon as
  // no task is left: a task running still finishes, one queued never runs.
  threads.pool.wait();
  bool allEnded = false;
  threads.ended.wait_for(lock, settle, [&] { return threads.running == 0 || queuedTasks.load() == 0; });
  allEnded = threads.running == 0;
  if (!allEnded) {
    threads.pool.stop();
    allEnded = threads.ended.wait_for(lock, bound, [&] { return threads.running == 0; });
  }
  std::vector<std::thread> owned = std::move(threads.threads);
  lock.unlock();
  poolEnded.store(true, std::memory_order_release);
  for (auto& thread : owned) {
    // A thread still inside a task past the bound is left to the process's
    // end rather than holding the exit up.
    if (allEnded) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  return allEnded;
}

BackgroundPool& BackgroundPool::shared() {
  static BackgroundPool pool;
  backgroundThreadPool();
  return pool;
}

void BackgroundPool::detach(std::function<void()> task, QualityOfService qos) {
  const auto executor = asio::require(backgroundThreadPool().get_executor(), asio::execution::blocking.never);
  postByQuality(executor, qos, [counted = QueuedWork(), task = std::move(task)]() mutable {
    task();
    // Done with the thread as a queue's turn is at its end: what the
    // passing timers hand over is this thread's to run next.
    QueueTurnScope done;
    runPassingTimers();
  });
}

TaskRunner& backgroundPoolRunner() {
  class PoolRunner final : public TaskRunner {
   public:
    void post(std::function<void()> task) override { BackgroundPool::detach(std::move(task)); }
    bool runsTasksOnCurrentThread() const override { return false; }
  };
  static PoolRunner* const runner = new PoolRunner;
  return *runner;
}

SerialQueue::SerialQueue(std::string label, QualityOfService qos)
    : impl_(std::make_shared<Impl>(std::move(label), qos)) {}

// Tasks already posted still run: the strand's state lives on with them.
SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::post(std::function<void()> task) { postCounted(impl_->strand, std::move(task)); }

bool SerialQueue::runsTasksOnCurrentThread() const {
  return impl_->strand.running_in_this_thread();
}

void SerialQueue::sync(const std::function<void()>& task) {
  // Waiting on the queue from inside it would never return.
  assert(!runsTasksOnCurrentThread());
  // With the pool ended (the process is exiting) nothing would ever run it;
  // no other thread runs the queue's tasks any more, so it runs here.
  if (poolEnded.load(std::memory_order_acquire)) {
    task();
    return;
  }
  std::promise<void> finished;
  auto future = finished.get_future();
  auto run = [&task, &finished] {
    try {
      task();
      finished.set_value();
    } catch (...) {
      finished.set_exception(std::current_exception());
    }
  };
  if (PoolThreads::onPoolThread) {
    // A pool thread that would only sleep until the task is done runs it
    // itself when the queue is idle: posting it would wake the pool's other
    // thread for it and put this one to sleep until then. A queue with work
    // queued or running takes it behind that work, as a post would.
    dispatchCounted(impl_->strand, std::move(run));
  } else {
    postCounted(impl_->strand, std::move(run));
  }
  // From a pool thread the queue's earlier tasks may need a thread of their
  // own to finish. Most often they are done at once: a spare is started only
  // for a wait that goes on.
  if (future.wait_for(kSyncGrace) != std::future_status::ready) {
    BlockingWait waiting;
    future.wait();
  }
  future.get();
}

void SerialQueue::drain() {
  sync([] {});
}

}  // namespace rz::platform
