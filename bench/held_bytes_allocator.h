#pragma once
// Heap bytes held by allocations made on threads that are counting, for
// benchmarks that report how much memory a path keeps or needs at its
// peak. Include it in exactly one file of a benchmark program: it replaces
// the global allocation functions of that program. A 16-byte header before
// each block remembers whether it was counted, so a block freed on another
// thread, or after counting stopped, is still accounted right.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace rz::bench {
inline std::atomic<int64_t> countedBytes{0};
// The most `countedBytes` reached; a benchmark resets it to the current
// count before the path it measures.
inline std::atomic<int64_t> peakCountedBytes{0};
inline thread_local bool counting = false;
inline constexpr std::size_t kCountingHeader = 16;

inline void* countingAllocate(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kCountingHeader));
  if (!block) return nullptr;
  auto* header = reinterpret_cast<int64_t*>(block);
  header[0] = counting ? static_cast<int64_t>(size) : -1;
  if (counting) {
    const int64_t now =
        countedBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
    int64_t peak = peakCountedBytes.load(std::memory_order_relaxed);
    while (now > peak && !peakCountedBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  return block + kCountingHeader;
}

// GCC inlines this into a `delete` of an array whose size it knows and then
// takes the header read before the block for a read before the array; the
// block did come from `countingAllocate`, 16 bytes before what it handed out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
inline void countingRelease(void* p) {
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p) - kCountingHeader;
  const int64_t size = reinterpret_cast<int64_t*>(block)[0];
  if (size >= 0) countedBytes.fetch_sub(size, std::memory_order_relaxed);
  std::free(block);
}
#pragma GCC diagnostic pop
}  // namespace rz::bench

void* operator new(std::size_t size) {
  if (void* p = rz::bench::countingAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return rz::bench::countingAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return rz::bench::countingAllocate(size); }
void operator delete(void* p) noexcept { rz::bench::countingRelease(p); }
void operator delete[](void* p) noexcept { rz::bench::countingRelease(p); }
void operator delete(void* p, std::size_t) noexcept { rz::bench::countingRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { rz::bench::countingRelease(p); }
