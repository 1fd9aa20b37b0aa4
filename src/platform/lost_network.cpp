#include "platform/transport_error.h"

#include <algorithm>
#include <initializer_list>

// Apart from the translation table in transport_error.cpp, which brings
// Boost's and OpenSSL's error categories (and OpenSSL's start-up) into every
// program that links it: the speech stream's errors ask this question, and
// the audio path's whole-process driver links those errors and nothing of
// the network.

namespace rz::platform {

bool isLostOrUnreachableNetwork(std::string_view domain, int64_t code) {
  const auto isOneOf = [code](std::initializer_list<int64_t> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  if (domain == kPOSIXErrorDomain) {
    namespace posix = posix_error;
    return isOneOf({posix::kNotConnected, posix::kConnectionReset, posix::kConnectionAborted, posix::kBrokenPipe,
                    posix::kTimedOut, posix::kNetworkDown, posix::kNetworkUnreachable, posix::kHostUnreachable});
  }
  if (domain == kURLErrorDomain) {
    namespace url = url_error;
    return isOneOf({url::kTimedOut, url::kCannotFindHost, url::kCannotConnectToHost, url::kNetworkConnectionLost,
                    url::kDNSLookupFailed, url::kNotConnectedToInternet});
  }
  return false;
}

}  // namespace rz::platform
