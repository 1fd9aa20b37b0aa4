#pragma once
// The main run loop: an Asio io_context run on the process's main thread.
// "Main actor" means the thread running this loop. Code confined to the main
// actor asserts `MainLoop::shared().isMainThread()` in debug builds
// (RZ_ASSERT_MAIN_THREAD).

#include <cassert>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/clock.h"

namespace boost::asio {
class io_context;
}

namespace rz::platform {

class MainLoop final : public TaskRunner {
 public:
  MainLoop();
  ~MainLoop() override;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // The process's loop. Created on first use; the thread that first calls
  // `run`, `runUntilIdle` or `bindToCurrentThread` becomes the main thread.
  static MainLoop& shared();

  // Thread-safe.
  void post(std::function<void()> task) override;
  // Thread-safe. The task joins the loop's lazy line, which runs whenever
  // the loop wakes (a task, a timer) and before any task posted after it;
  // the loop is woken for it only when it sleeps for longer than `within`.
  bool postLazily(std::function<void()> task, Duration within) override;
  bool runsTasksOnCurrentThread() const override { return isMainThread(); }
  bool isMainThread() const;
  // Whether some thread has become the main thread yet.
  bool hasMainThread() const;

  // Makes the calling thread the main thread without running the loop.
  void bindToCurrentThread();
  // Runs until `stop` is called. Main thread only.
  void run();
  // Asks `run` to return; callable from any thread (signal handlers post here).
  void stop();
  // Runs every ready task, including tasks those tasks post, then returns.
  // Returns the number of tasks run. Main thread only (tests drive the loop
  // with this, together with a virtual scheduler).
  std::size_t runUntilIdle();
  // Runs ready tasks until `done` holds or `timeout` of real time passed;
  // returns whether `done` held. For tests that wait on other threads.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  boost::asio::io_context& context();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rz::platform

#ifndef NDEBUG
#define RZ_ASSERT_MAIN_THREAD() assert(::rz::platform::MainLoop::shared().isMainThread())
#else
#define RZ_ASSERT_MAIN_THREAD() ((void)0)
#endif
