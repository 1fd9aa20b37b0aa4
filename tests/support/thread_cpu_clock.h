#pragma once
// The CPU time the calling thread has used. Bounds on the cost of a call
// are read on it rather than on the wall clock, so that a loaded machine
// (other test processes, other builds) cannot make a linear call look slow.

#include <time.h>

#include <chrono>

namespace rz::test {

inline std::chrono::nanoseconds threadCPUTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace rz::test
