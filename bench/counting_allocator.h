#pragma once
// Counts heap allocations per thread, for benchmarks that report how many a
// hot path makes. Include it in exactly one file of a benchmark program: it
// replaces the global allocation functions of that program. Counting per
// thread keeps background queues' work (the log, fan-out lanes) out of the
// path being measured.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace rz::bench {
inline thread_local uint64_t allocationsOnThisThread = 0;
// Every thread's, for paths that hand their work to queues of their own.
inline std::atomic<uint64_t> allocationsInProcess{0};
}  // namespace rz::bench

void* operator new(std::size_t size) {
  ++rz::bench::allocationsOnThisThread;
  rz::bench::allocationsInProcess.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++rz::bench::allocationsOnThisThread;
  rz::bench::allocationsInProcess.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
