/*
 * Turns Linux errno values and caught exceptions into NativeError and checks the domain, code and
 * underlying error, with codes expected in Darwin's numbering.
 */
#include "platform/native_error.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace rz::platform {
namespace {

TEST(NativeErrorTest, LinuxErrnoValuesTakeDarwinNumbers) {
  struct Case {
    int linux;
    // Written as literals because the errno names carry the Linux values here. EAGAIN is 11 on
    // Linux and must become 35, while EDEADLK goes from 35 to 11, so translating twice would undo
    // the change.
    int darwin;
  } cases[] = {
      {ENOENT, 2}, {EACCES, 13}, {EPIPE, 32}, {EAGAIN, 35}, {EDEADLK, 11},
      {ETIMEDOUT, 60}, {ECONNREFUSED, 61}, {ECONNRESET, 54}, {ENAMETOOLONG, 63}, {ECANCELED, 89},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(darwinErrno(c.linux), c.darwin) << c.linux;
    auto error = NativeError::posix(c.linux);
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code, c.darwin);
  }
}

TEST(NativeErrorTest, ThrownErrorsTakeTheirNativeForm) {
  auto root = NativeError::osStatus(-10868, "format").causedBy(NativeError::posix(EIO));
  auto fromNative = nativeError(std::make_exception_ptr(NativeErrorException(root)));
  EXPECT_EQ(fromNative.domain, "NSOSStatusErrorDomain");
  EXPECT_EQ(fromNative.code, -10868);
  ASSERT_TRUE(fromNative.underlying);
  EXPECT_EQ(fromNative.underlying->domain, "NSPOSIXErrorDomain");
  // EIO has the number 5 on both systems.
  EXPECT_EQ(fromNative.underlying->code, 5);

  auto fromSystem = nativeError(
      std::make_exception_ptr(std::system_error(ETIMEDOUT, std::generic_category(), "connect")));
  EXPECT_EQ(fromSystem.domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(fromSystem.code, 60);

  // An exception that carries no code gets the fallback domain, code 0 and no cause.
  auto fromOther = nativeError(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(fromOther.domain, "rz.error");
  EXPECT_EQ(fromOther.code, 0);
  EXPECT_FALSE(fromOther.underlying);
}

}  // namespace
}  // namespace rz::platform
