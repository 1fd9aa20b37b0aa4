#pragma once
// Pieces the dictation service's short HTTPS requests share: the bounded
// reply read and the one-word failure category of the relay's log lines.
//
// Redirects are refused by the HTTPS session itself (platform/https_client.h):
// a 3xx reply is the final reply and reaches the caller's decoder.
//
// Threading: `RelayHTTP::read` may be awaited from any executor; the network
// wait runs on the HTTPS client's thread. `category` is a pure function.

#include <cstddef>
#include <exception>
#include <string>

#include "platform/https_client.h"
#include "transport/DictationRelay.h"

namespace rz {

class RelayHTTP {
 public:
  // Sends `request` on `session` and returns the reply with its body. A
  // reply announcing more than `maximumBytes` fails before its body is read,
  // and a body growing past it fails at once, both with NSURLErrorDomain
  // -1103 (dataLengthExceedsMaximum); a cancelled token ends the read with
  // platform::CancellationError. The status is not examined here.
  [[nodiscard]] static platform::Task<platform::HTTPSResponse> read(
      const RelayURLRequest& request, platform::HTTPSSession& session, std::size_t maximumBytes,
      platform::CancellationToken cancel = {});
};

class RelayConnectionFailure {
 public:
  // The word after "category=": "cancelled", "http_rejected",
  // "authentication", "timeout", "protocol", or for a platform error "tls",
  // "offline", "dns", "connection_lost", "connect", "timeout", "cancelled",
  // "transport_other" (other URL loading codes) and "other" (other domains).
  static std::string category(std::exception_ptr error);
  // The word of a platform error by its domain and code.
  static std::string category(const std::string& domain, int64_t code);
};

}  // namespace rz
