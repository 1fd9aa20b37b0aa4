#pragma once
// Settling a test on the Accessibility work the insertion sends off the
// main thread: each run posts its result back to the main loop, so the loop
// keeps running while any is out. A test that ends while some is still
// running would let a pool thread read a desktop that is gone, and let its
// result reach the next test.
//
// Main thread.

#include <chrono>
#include <functional>
#include <thread>

#include "insertion/SubmissionAXWork.h"
#include "platform/main_loop.h"

namespace rz::test {

// Runs the main loop until nothing is ready and no such work is out.
// `beforeEachPass` lets a test wait for threads of its own first. False when
// work is still out after `limit`.
inline bool settleAccessibilityWork(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                    const std::function<void()>& beforeEachPass = {}) {
  auto& loop = platform::MainLoop::shared();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (beforeEachPass) beforeEachPass();
    loop.runUntilIdle();
    if (SubmissionAXWork::inFlight() == 0 && loop.runUntilIdle() == 0 && SubmissionAXWork::inFlight() == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace rz::test
