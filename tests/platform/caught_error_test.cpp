/*
 * Checks that CaughtError, built from an exception_ptr, answers questions about type, message and
 * native error code without the caller rethrowing. A table runs each kind of error through the
 * same set of queries, including a null pointer and a thrown int. A second test covers lifetime:
 * the pointer handed out by as<T>() stays usable while a CaughtError still holds the exception.
 */
#include "platform/caught_error.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/cancellation.h"

namespace rz::platform {
namespace {

// Adds a status to a standard base, so the tests can tell a match on the exact type from a match
// on std::runtime_error.
struct ServiceRefused : std::runtime_error {
  explicit ServiceRefused(int status) : std::runtime_error("refused"), status(status) {}
  int status;
};

TEST(CaughtErrorTest, ReadsTheThrownObjectOnce) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool present;
    bool cancellation;
    std::optional<int> refusedStatus;  // when the error is a ServiceRefused
    bool runtimeError;
    std::string message;
    std::string typeName;
    std::string domain;
    // Codes use Darwin numbering, not the host's: on Linux ECONNRESET is 104 but 54 is expected,
    // and ETIMEDOUT is 110 but 60 is expected. Errors without a native code give 0 in rz.error.
    int64_t code;
  } cases[] = {
      {"none", nullptr, false, false, std::nullopt, false, "fallback", "unknown", "rz.error", 0},
      {"cancellation", std::make_exception_ptr(CancellationError()), true, true, std::nullopt, false, "cancelled",
       "CancellationError", "rz.error", 0},
      {"derived type", std::make_exception_ptr(ServiceRefused(503)), true, false, 503, true, "refused",
       "ServiceRefused", "rz.error", 0},
      {"native", std::make_exception_ptr(NativeErrorException(NativeError::posix(ECONNRESET, "reset"))), true,
       false, std::nullopt, true, "NSPOSIXErrorDomain 54: reset", "NativeErrorException", "NSPOSIXErrorDomain", 54},
      {"system error", std::make_exception_ptr(std::system_error(ETIMEDOUT, std::generic_category(), "connect")),
       true, false, std::nullopt, true, std::system_error(ETIMEDOUT, std::generic_category(), "connect").what(),
       "system_error", "NSPOSIXErrorDomain", 60},
      {"not a std::exception", std::make_exception_ptr(42), true, false, std::nullopt, false, "fallback", "unknown",
       "rz.error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaughtError caught(c.error);
    EXPECT_EQ(static_cast<bool>(caught), c.present);
    EXPECT_EQ(caught.isCancellation(), c.cancellation);
    const auto* refused = caught.as<ServiceRefused>();
    // A null pointer from as<T>() becomes nullopt, so one comparison covers both the wrong type
    // and the wrong status.
    EXPECT_EQ(refused ? std::optional<int>(refused->status) : std::nullopt, c.refusedStatus);
    EXPECT_EQ(caught.is<std::runtime_error>(), c.runtimeError);
    EXPECT_EQ(caught.message("fallback"), c.message);
    EXPECT_EQ(caught.typeName(), c.typeName);
    EXPECT_EQ(caught.native().domain, c.domain);
    EXPECT_EQ(caught.native().code, c.code);
    // The free function has to agree with the value read through CaughtError.
    EXPECT_EQ(nativeError(c.error).code, c.code);
  }
}

// The object read is the thrown one, kept alive by the value: it outlives
// every other holder of the error.
TEST(CaughtErrorTest, TheObjectReadOutlivesTheOtherHolders) {
  std::exception_ptr error = std::make_exception_ptr(ServiceRefused(429));
  const CaughtError first(error);
  const CaughtError second(error);
  // Equal addresses show that both values refer to one exception object and not to copies of it.
  EXPECT_EQ(first.as<ServiceRefused>(), second.as<ServiceRefused>());
  // Drops the test's own reference; from here the exception lives only through the CaughtError
  // values.
  error = nullptr;
  const CaughtError copy = first;
  ASSERT_NE(copy.as<ServiceRefused>(), nullptr);
  EXPECT_EQ(copy.as<ServiceRefused>()->status, 429);
}

}  // namespace
}  // namespace rz::platform
