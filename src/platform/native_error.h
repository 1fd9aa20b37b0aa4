#pragma once
// Errors in the target platform's native form: a domain text, an integer code
// and an optional underlying error, as the system's diagnostics report them.
// Linux errno values (and, later, Asio, Beast and OpenSSL errors) are mapped
// into these domains here at the platform boundary, so callers above it never
// see Linux numbering.
//
// A NativeError is a plain value; copies share the immutable underlying chain.

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace rz::platform {

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

struct NativeError {
  std::string domain;
  int64_t code = 0;
  std::string description;
  // The error this one was caused by, if any.
  std::shared_ptr<const NativeError> underlying;

  // A POSIX error with Darwin numbering, from a Linux errno value.
  static NativeError posix(int linuxErrno, std::string description = {});
  // A status code of the audio and system frameworks.
  static NativeError osStatus(int32_t status, std::string description = {});

  // This error with `cause` as its underlying error (replacing any earlier one).
  NativeError causedBy(NativeError cause) const;
};

// Darwin's number for a Linux errno value. Values 1 to 34 agree on both
// systems except EAGAIN and EDEADLK; the rest come from a table. A value the
// table does not know is returned unchanged.
int darwinErrno(int linuxErrno);

// Carries a NativeError through C++ exception handling.
class NativeErrorException : public std::runtime_error {
 public:
  explicit NativeErrorException(NativeError error);
  const NativeError& error() const noexcept { return error_; }

 private:
  NativeError error_;
};

// The native form of a thrown error: a NativeErrorException gives its error;
// a std::system_error of the generic or system category gives a POSIX error;
// any other std::system_error keeps its category's name as the domain; any
// other exception becomes code 0 in the domain "rz.error" with its message.
NativeError nativeError(std::exception_ptr thrown);

}  // namespace rz::platform
