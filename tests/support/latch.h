#pragma once
// A one-shot gate between threads: a server thread waits (bounded, so a
// failing test cannot hang it) until the test releases it.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/sanitizer_room.h"

namespace rz::test {

struct Latch {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  void release() {
    {
      std::lock_guard guard(lock);
      open = true;
    }
    changed.notify_all();
  }
  void wait(std::chrono::seconds limit = std::chrono::seconds(10 * kSanitizerSlowdown)) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, limit, [&] { return open; });
  }
};

}  // namespace rz::test
