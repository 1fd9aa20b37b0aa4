/*
 * Sends one relay request over an HTTPS session with a bounded reply, and reduces a failure to one
 * word for the log. read copies the relay's request fields into the client's own type and awaits
 * the reply. The exception form of category sorts out cancellations and session errors first and
 * passes platform errors on to the form that takes a domain and code. Nothing is kept between
 * calls.
 */
#include "transport/RelayHTTP.h"

#include "platform/caught_error.h"
#include "platform/coro.h"
#include "platform/native_error.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

platform::Task<platform::HTTPSResponse> RelayHTTP::read(const RelayURLRequest& request,
                                                        platform::HTTPSSession& session,
                                                        std::size_t maximumBytes,
                                                        platform::CancellationToken cancel) {
  platform::HTTPSRequest outgoing;
  outgoing.method = request.method;
  outgoing.url = request.url;
  outgoing.headers = request.headers;
  outgoing.timeout = request.timeout;
  co_return co_await session.send(std::move(outgoing), maximumBytes, std::move(cancel));
}

std::string RelayConnectionFailure::category(const std::string& domain, int64_t code) {
  namespace url_error = platform::url_error;
  if (domain != platform::kURLErrorDomain) return "other";
  // The codes form one contiguous range, ends included, so -1202 gives "tls" without a case of its
  // own below.
  if (code >= -1206 && code <= -1200) return "tls";
  switch (code) {
    case url_error::kNotConnectedToInternet: return "offline";
    case url_error::kCannotFindHost:
    case url_error::kDNSLookupFailed: return "dns";
    case url_error::kNetworkConnectionLost: return "connection_lost";
    case url_error::kCannotConnectToHost: return "connect";
    case url_error::kTimedOut: return "timeout";
    case url_error::kCancelled: return "cancelled";
    default: return "transport_other";
  }
}

std::string RelayConnectionFailure::category(std::exception_ptr error) {
  using Kind = SpeechStreamSessionError::Kind;
  if (!error) return "other";
  const platform::CaughtError caught(std::move(error));
  if (caught.isCancellation()) return "cancelled";
  if (const auto* session = caught.as<SpeechStreamSessionError>()) {
    switch (session->kind()) {
      case Kind::relayAdmission: return "http_rejected";
      case Kind::invalidCredential: return "authentication";
      case Kind::handshakeTimedOut: return "timeout";
      case Kind::handshakeFailed:
      case Kind::transportFailed:
        // These two kinds can carry a platform error's domain and code, so a timed-out transport
        // reads "timeout" here as it would outside a session error.
        return category(session->transportDomain().value_or(""), session->transportCode().value_or(0));
      default: return "protocol";
    }
  }
  const platform::NativeError native = caught.native();
  return category(native.domain, native.code);
}

}  // namespace rz
