/*
 * Builds error values in Darwin numbering, links them into cause chains and wraps them for
 * throwing. Errno values pass through a lookup table on their way in, while status codes are
 * stored as given. Going back from a thrown exception to a value is left to CaughtError.
 */
#include "platform/native_error.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/caught_error.h"

namespace rz::platform {

int darwinErrno(int linuxErrno) {
  // Linux symbol -> Darwin number, for every value where the two differ. A
  // constant table: it has no destructor, so a pool thread still mapping an
  // error while the process exits never reads a destroyed one.
  static constexpr std::pair<int, int> table[] = {
      {EAGAIN, 35},          {EDEADLK, 11},         {EINPROGRESS, 36},     {EALREADY, 37},
      {ENOTSOCK, 38},        {EDESTADDRREQ, 39},    {EMSGSIZE, 40},        {EPROTOTYPE, 41},
      {ENOPROTOOPT, 42},     {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},
      {EPFNOSUPPORT, 46},    {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},      {EADDRNOTAVAIL, 49},
      {ENETDOWN, 50},        {ENETUNREACH, 51},     {ENETRESET, 52},       {ECONNABORTED, 53},
      {ECONNRESET, 54},      {ENOBUFS, 55},         {EISCONN, 56},         {ENOTCONN, 57},
      {ESHUTDOWN, 58},       {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},       {ECONNREFUSED, 61},
      {ELOOP, 62},           {ENAMETOOLONG, 63},    {EHOSTDOWN, 64},       {EHOSTUNREACH, 65},
      {ENOTEMPTY, 66},       {EUSERS, 68},          {EDQUOT, 69},          {ESTALE, 70},
      {ENOLCK, 77},          {ENOSYS, 78},          {EOVERFLOW, 84},       {ECANCELED, 89},
      {EIDRM, 90},           {ENOMSG, 91},          {EILSEQ, 92},          {EBADMSG, 94},
      {EMULTIHOP, 95},       {ENODATA, 96},         {ENOLINK, 97},         {ENOSR, 98},
      {ENOSTR, 99},          {EPROTO, 100},         {ETIME, 101},          {ENOTRECOVERABLE, 104},
      {EOWNERDEAD, 105},
  };
  // The first match returns at once, so a result is not mapped again. That matters for the pair
  // that swaps: EAGAIN is 11 on Linux and becomes 35, which is Linux's EDEADLK and would turn back
  // into 11 on a second pass.
  for (const auto& [onLinux, onDarwin] : table) {
    if (onLinux == linuxErrno) return onDarwin;
  }
  return linuxErrno;
}

NativeError NativeError::posix(int linuxErrno, std::string description) {
  // The text is looked up with the Linux number, before mapping, because the standard library
  // describes the host's numbering.
  if (description.empty()) description = std::generic_category().message(linuxErrno);
  return NativeError{kPOSIXErrorDomain, darwinErrno(linuxErrno), std::move(description), nullptr};
}

NativeError NativeError::osStatus(int32_t status, std::string description) {
  return NativeError{kOSStatusErrorDomain, status, std::move(description), nullptr};
}

NativeError NativeError::causedBy(NativeError cause) const {
  NativeError copy = *this;
  // The cause keeps its own underlying error, so chains grow by nesting, and the object called on
  // stays unchanged.
  copy.underlying = std::make_shared<const NativeError>(std::move(cause));
  return copy;
}

// The base class is initialized before error_, so the message is built while the parameter still
// holds its strings.
NativeErrorException::NativeErrorException(NativeError error)
    : std::runtime_error(error.domain + " " + std::to_string(error.code) +
                         (error.description.empty() ? "" : ": " + error.description)),
      error_(std::move(error)) {}

NativeError nativeError(std::exception_ptr thrown) { return CaughtError(std::move(thrown)).native(); }

}  // namespace rz::platform
