#pragma once
// Random bytes and identifiers from OpenSSL's generator. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rz::platform {

// Throws std::runtime_error if the generator fails (it is never left
// unseeded to hand out guessable bytes).
std::vector<uint8_t> randomBytes(std::size_t count);
// A random (version 4) UUID in lower-case canonical form, 36 characters.
std::string makeUUID();

}  // namespace rz::platform
