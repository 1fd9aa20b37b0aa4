#pragma once
// Digests through OpenSSL. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rz::platform {

using SHA256Digest = std::array<uint8_t, 32>;

SHA256Digest sha256(std::string_view bytes);

// The first `byteCount` bytes of `digest`, each as two lower-case hex digits.
std::string lowerHexPrefix(const SHA256Digest& digest, std::size_t byteCount);

}  // namespace rz::platform
