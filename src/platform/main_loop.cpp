#include "platform/main_loop.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "platform/timer_state.h"

namespace rz::platform {

namespace asio = boost::asio;

struct MainLoop::Impl {
  asio::io_context context{1};
  // Keeps `run` waiting while no task is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::atomic<std::thread::id> mainThread{};
  // Set by `stop` so a stop asked for just before `run` restarts the context
  // is not lost.
  std::atomic<bool> stopRequested{false};
  // True while `run` is on the stack. A nested wait (runUntil inside a task)
  // must not restart a context that `stop` stopped, or the outer `run` would
  // never return.
  bool running = false;

  void bindIfUnbound() {
    std::thread::id none{};
    mainThread.compare_exchange_strong(none, std::this_thread::get_id());
  }

  // The process's loop (`shared`) runs the main loop's timers itself.
  bool ownsTimers = false;

  // The lazy line (`postLazily`): tasks that wait for the loop's next wake
  // rather than cost one of their own. They join the loop's queue, in their
  // order, when it wakes, when it would sleep, or when a task is posted
  // behind them. The loop says, under the same lock, whether it sleeps and
  // until when, so that a task that cannot wait that long wakes it and one
  // queued as it falls asleep is seen.
  std::mutex lazyLock;
  std::vector<std::function<void()>> lazy;  // guarded by lazyLock
  // Set under lazyLock; the loop clears it as it wakes without taking the
  // lock: a task queued lazily just before sees it set and wakes a loop
  // already waking, one just after sees it clear and waits for the next
  // wake, as either would with the lock taken.
  std::atomic<bool> asleep{false};
  std::optional<Duration> asleepUntil;  // on the uptime clock; none: for good; guarded by lazyLock
  // What the lazy line holds, so that `post` finds it empty without taking
  // the lock: nothing, tasks waiting, or tasks joining the queue right now
  // (under lazyLock, by whichever thread found them).
  enum LazyState : int { kLazyEmpty, kLazyWaiting, kLazyJoining };
  std::atomic<int> lazyState{kLazyEmpty};

  // Under lazyLock: the lazy line joins the queue, one task per task, as
  // if each had been posted as it came.
  void queueLazyLocked() {
    lazyState.store(kLazyJoining, std::memory_order_relaxed);
    for (auto& task : lazy) asio::post(context, std::move(task));
    lazy.clear();
    lazyState.store(kLazyEmpty, std::memory_order_release);
  }

  void queueLazy() {
    if (lazyState.load(std::memory_order_acquire) == kLazyEmpty) return;
    std::lock_guard guard(lazyLock);
    queueLazyLocked();
  }

  // Main thread, before a wait that may last until `until` (none: for good):
  // whether the loop may sleep, which it may not while the lazy line holds
  // a task (that task then joins the queue).
  bool fallAsleep(std::optional<Duration> until) {
    std::lock_guard guard(lazyLock);
    if (!lazy.empty()) {
      queueLazyLocked();
      return false;
    }
    asleep.store(true);
    asleepUntil = until;
    return true;
  }

  // Main thread, once awake. Tasks already joining the queue need nothing
  // of it: the thread that found them (posting behind them) holds the lock
  // while it queues them, and the loop would only sleep on that lock; it
  // sees them in its queue, or waits for them at its next look before
  // sleeping.
  void wakeUp() {
    asleep.store(false);
    if (lazyState.load(std::memory_order_acquire) != kLazyWaiting) return;
    std::lock_guard guard(lazyLock);
    queueLazyLocked();
  }

  void restartIfStopped() {
    if (running && stopRequested.load()) return;
    if (context.stopped()) context.restart();
  }

  std::size_t runDueTimers() { return ownsTimers ? timers::runDueOnMainLoop() : 0; }

  // Waits for a ready task for at most `most` (none: for good), and for no
  // longer than the next timer leaves, then runs that task; returns how many
  // ran (due timers are the caller's to run). The wait ends at a point on
  // the uptime clock, which is the one Asio's steady clock reads: the timers'
  // own reading gives that point, rather than Asio reading the clock again
  // to turn a length into it.
  std::size_t waitForOne(std::optional<Duration> most) {
    std::optional<Duration> wait = most;
    Duration from{};
    if (ownsTimers) {
      const auto sleep = timers::mainLoopSleepsFor(most);
      wait = sleep.wait;
      from = sleep.uptimeNow;
    } else if (wait) {
      from = std::chrono::steady_clock::now().time_since_epoch();
    }
    std::size_t ran = 0;
    if ((wait && *wait <= Duration::zero()) || !fallAsleep(wait ? std::optional(from + *wait) : std::nullopt)) {
      queueLazy();
      ran = context.poll_one();
    } else {
      if (!wait) {
        ran = context.run_one();
      } else {
        using Steady = std::chrono::steady_clock;
        ran = context.run_one_until(Steady::time_point(std::chrono::duration_cast<Steady::duration>(from + *wait)));
      }
      wakeUp();
    }
    // The timers learn that the loop is awake when it next runs their due
    // tasks, under the lock that look takes anyway.
    return ran;
  }
};

MainLoop::MainLoop() : impl_(std::make_unique<Impl>()) {}
MainLoop::~MainLoop() = default;

MainLoop& MainLoop::shared() {
  // Deliberately leaked: timers and background threads may still post to the
  // loop while static destructors run at exit.
  static MainLoop* const loop = [] {
    auto* created = new MainLoop;
    created->impl_->ownsTimers = true;
    return created;
  }();
  return *loop;
}

void MainLoop::post(std::function<void()> task) {
  // What waits in the lazy line came before this task, so it goes first.
  impl_->queueLazy();
  asio::post(impl_->context, std::move(task));
}

bool MainLoop::postLazily(std::function<void()> task, Duration within) {
  bool wake = false;
  {
    std::lock_guard guard(impl_->lazyLock);
    impl_->lazy.push_back(std::move(task));
    impl_->lazyState.store(Impl::kLazyWaiting, std::memory_order_release);
    if (impl_->asleep.load()) {
      const Duration now = std::chrono::steady_clock::now().time_since_epoch();
      // Woken once: the wake runs every lazy task, this one's and later ones.
      if (!impl_->asleepUntil || now + within < *impl_->asleepUntil) {
        impl_->asleep.store(false);
        wake = true;
      }
    }
  }
  // The wake is an empty task posted once the lock is let go; the woken loop
  // queues the lazy line itself (`wakeUp`), in order, before any task posted
  // after it. Queued here, under the lock, the loop would wake while this
  // thread still held it, and sleep on it once more.
  if (wake) asio::post(impl_->context, [] {});
  return !wake;
}

bool MainLoop::isMainThread() const {
  return impl_->mainThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool MainLoop::hasMainThread() const {
  return impl_->mainThread.load(std::memory_order_acquire) != std::thread::id();
}

void MainLoop::bindToCurrentThread() {
  impl_->mainThread.store(std::this_thread::get_id(), std::memory_order_release);
}

void MainLoop::run() {
  impl_->bindIfUnbound();
  assert(isMainThread());
  impl_->context.restart();
  // Checked after the restart: a stop that landed before it cleared the
  // context's own flag is still seen here.
  if (impl_->stopRequested.exchange(false)) return;
  impl_->running = true;
  // One task at a time, so the timers due meanwhile run between tasks; a
  // timer falling due wakes the loop's poll by its time-out alone.
  while (!impl_->context.stopped()) {
    impl_->runDueTimers();
    if (impl_->context.stopped()) break;
    impl_->waitForOne(std::nullopt);
  }
  if (impl_->ownsTimers) timers::mainLoopWoke();
  impl_->running = false;
  impl_->stopRequested.store(false);
}

void MainLoop::stop() {
  impl_->stopRequested.store(true);
  impl_->context.stop();
}

std::size_t MainLoop::runUntilIdle() {
  impl_->bindIfUnbound();
  assert(isMainThread());
  std::size_t total = 0;
  for (;;) {
    impl_->restartIfStopped();
    std::size_t ran = impl_->runDueTimers();
    impl_->queueLazy();
    ran += impl_->context.poll();
    total += ran;
    if (ran == 0) return total;
  }
}

bool MainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  impl_->bindIfUnbound();
  assert(isMainThread());
  // `done` may turn true on another thread without a task being posted here,
  // so the wait for the next task is kept short.
  constexpr std::chrono::milliseconds kRecheck{5};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    impl_->restartIfStopped();
    impl_->waitForOne(std::chrono::duration_cast<Duration>(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kRecheck)));
  }
}

asio::io_context& MainLoop::context() { return impl_->context; }

}  // namespace rz::platform
