// How many times longer a test lets the code under test take. ThreadSanitizer
// runs everything several times slower, so there a test's windows grow (a
// scripted hang that must outlast the helper's start); every other build
// keeps them as they are.
#pragma once

namespace rz::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace rz::test
