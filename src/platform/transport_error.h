#pragma once
// Network transport failures in the target platform's native form. The
// retry and clean-end rules above this layer are written against the URL
// loading system's codes (NSURLErrorDomain), POSIX errors with Darwin
// numbering and Secure Transport statuses (NSOSStatusErrorDomain); the
// Asio, Beast and OpenSSL errors of our sockets are mapped to them here, in
// one table, so nothing above this boundary sees Linux or Boost numbering.
//
// The same low-level error means different things on the target platform
// depending on when it happens: while a connection is being opened the URL
// loading system reports its own codes (cannot connect, timed out, secure
// connection failed); on an open connection a failed send or receive reports
// the socket's POSIX error or the secure transport's status. Over TLS an end
// of stream after the peer's close_notify is the secure transport's graceful
// close (-9805); a TLS stream cut without close_notify is an aborted close
// (-9806).
//
// Callers holding a boost::system::error_code use transport_error_boost.h
// (in .cpp files only); this header keeps Boost out.
//
// Pure functions; any thread.

#include <cstdint>
#include <string_view>

#include "platform/native_error.h"

namespace rz::platform {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

// Codes of NSURLErrorDomain that the transport produces.
namespace url_error {
inline constexpr int64_t kCancelled = -999;
inline constexpr int64_t kBadURL = -1000;
inline constexpr int64_t kTimedOut = -1001;
inline constexpr int64_t kCannotFindHost = -1003;
inline constexpr int64_t kCannotConnectToHost = -1004;
inline constexpr int64_t kNetworkConnectionLost = -1005;
inline constexpr int64_t kDNSLookupFailed = -1006;
inline constexpr int64_t kNotConnectedToInternet = -1009;
inline constexpr int64_t kBadServerResponse = -1011;
inline constexpr int64_t kSecureConnectionFailed = -1200;
inline constexpr int64_t kServerCertificateUntrusted = -1202;
}  // namespace url_error

// POSIX errors (NSPOSIXErrorDomain, Darwin numbering) that the rules above
// this layer tell apart.
namespace posix_error {
inline constexpr int64_t kBrokenPipe = 32;  // EPIPE
inline constexpr int64_t kNetworkDown = 50;  // ENETDOWN
inline constexpr int64_t kNetworkUnreachable = 51;  // ENETUNREACH
inline constexpr int64_t kConnectionAborted = 53;  // ECONNABORTED
inline constexpr int64_t kConnectionReset = 54;  // ECONNRESET
inline constexpr int64_t kNotConnected = 57;  // ENOTCONN
inline constexpr int64_t kTimedOut = 60;  // ETIMEDOUT
inline constexpr int64_t kHostUnreachable = 65;  // EHOSTUNREACH
}  // namespace posix_error

// Secure Transport statuses (NSOSStatusErrorDomain).
namespace ssl_status {
inline constexpr int64_t kProtocol = -9800;  // errSSLProtocol
inline constexpr int64_t kClosedGraceful = -9805;  // errSSLClosedGraceful
inline constexpr int64_t kClosedAbort = -9806;  // errSSLClosedAbort
}  // namespace ssl_status

enum class TransportStage : uint8_t {
  // Resolving, connecting, the TLS handshake and the HTTP upgrade.
  opening,
  // Sending or receiving on an open connection.
  established,
};

enum class TransportSecurity : uint8_t { plain, tls };

// The native error for an error of the category named `categoryName` (as
// boost::system::error_category::name() or std::error_category::name()
// spells it) with the value `value`. Errors of a category the table does not
// know keep the category's name as their domain and their value as code.
NativeError transportError(std::string_view categoryName, int value, TransportStage stage,
                           TransportSecurity security);

// Whether the error says the network went away or the other end could not
// be reached (as opposed to a refusal, a broken reply or a local fault): a
// POSIX error of a lost or unreachable network, or a URL code of a host that
// could not be found, connected to or heard from in time.
bool isLostOrUnreachableNetwork(std::string_view domain, int64_t code);

}  // namespace rz::platform
