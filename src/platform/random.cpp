#include "platform/random.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <climits>
#include <cerrno>
#include <stdexcept>

namespace rz::platform {

std::vector<uint8_t> randomBytes(std::size_t count) {
  std::vector<uint8_t> out(count);
  std::size_t done = 0;
  while (done < count) {
    int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    // A generator that cannot be seeded must not hand out predictable bytes.
    if (RAND_bytes(out.data() + done, chunk) != 1)
      throw std::runtime_error("the random number generator failed");
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

namespace {

// Bumped in a forked child, whose copy of a thread's reserve its parent
// hands out too.
std::atomic<uint64_t> forkGeneration{0};

// Bytes of the kernel's generator fetched ahead for one thread's
// identifiers: one call per 256 identifiers rather than one each.
struct Reserve {
  uint8_t bytes[4096];
  std::size_t used = sizeof bytes;
  uint64_t generation = 0;
};

void fillFromKernel(uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::getrandom(out + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the random number generator failed");
    }
    done += static_cast<std::size_t>(got);
  }
}

void takeReserved(uint8_t* out, std::size_t count) {
  static const bool watchingForks = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watchingForks;
  thread_local Reserve reserve;
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (reserve.used + count > sizeof reserve.bytes || reserve.generation != generation) {
    fillFromKernel(reserve.bytes, sizeof reserve.bytes);
    reserve.used = 0;
    reserve.generation = generation;
  }
  std::memcpy(out, reserve.bytes + reserve.used, count);
  // What was handed out is not left behind for a later reader of memory.
  ::explicit_bzero(reserve.bytes + reserve.used, count);
  reserve.used += count;
}

}  // namespace

std::string makeUUID() {
  // Identifiers come straight from the kernel's generator: the first one is
  // made at start-up, and setting up OpenSSL's generator (its configuration
  // file, its seeding) would hold the first record back by a millisecond.
  uint8_t b[16];
  takeReserved(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // Written digit by digit: formatting them through printf cost more than
  // drawing the bytes, and the event history alone makes one per record.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a hyphen
    text[at++] = kHex[b[i] >> 4];
    text[at++] = kHex[b[i] & 0x0f];
  }
  return text;
}

}  // namespace rz::platform
