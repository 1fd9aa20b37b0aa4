#include "platform/main_loop.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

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

  void restartIfStopped() {
    if (running && stopRequested.load()) return;
    if (context.stopped()) context.restart();
  }
};

MainLoop::MainLoop() : impl_(std::make_unique<Impl>()) {}
MainLoop::~MainLoop() = default;

MainLoop& MainLoop::shared() {
  // Deliberately leaked: timers and background threads may still post to the
  // loop while static destructors run at exit.
  static MainLoop* const loop = new MainLoop;
  return *loop;
}

void MainLoop::post(std::function<void()> task) { asio::post(impl_->context, std::move(task)); }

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
  impl_->context.run();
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
    std::size_t ran = impl_->context.poll();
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
    impl_->context.run_one_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kRecheck));
  }
}

asio::io_context& MainLoop::context() { return impl_->context; }

}  // namespace rz::platform
