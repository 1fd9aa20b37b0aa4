#include "platform/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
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

std::string makeUUID() {
  // Identifiers come straight from the kernel's generator: the first one is
  // made at start-up, and setting up OpenSSL's generator (its configuration
  // file, its seeding) would hold the first record back by a millisecond.
  uint8_t b[16];
  std::size_t done = 0;
  while (done < sizeof b) {
    const ssize_t got = ::getrandom(b + done, sizeof b - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the random number generator failed");
    }
    done += static_cast<std::size_t>(got);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return std::string(text, 36);
}

}  // namespace rz::platform
