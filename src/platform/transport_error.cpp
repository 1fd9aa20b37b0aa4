#include "platform/transport_error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

namespace rz::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct Native {
  const char* domain;
  int64_t code;
};

constexpr Native url(int64_t code) { return {kURLErrorDomain, code}; }
constexpr Native posix(int64_t darwinCode) { return {kPOSIXErrorDomain, darwinCode}; }
constexpr Native status(int64_t code) { return {kOSStatusErrorDomain, code}; }
// The value's own POSIX error, renumbered for Darwin.
constexpr Native kSameErrno{nullptr, 0};

enum class Match : uint8_t {
  exact,  // the value equals `value`
  sslReason,  // an OpenSSL error code whose reason is `value`
  any,  // every value of the category
};

struct Row {
  std::string category;
  Match match;
  int value;
  Native opening;
  Native established;
  Native establishedOverTLS;
};

std::string nameOf(const boost::system::error_code& code) { return code.category().name(); }

// First matching row wins, so each category's catch-all row comes last.
// Never destroyed: the network thread is never joined and may still be
// translating a socket's error while the process runs its exit handlers.
const std::vector<Row>& table() {
  static const std::vector<Row>* const rows = new std::vector<Row>([] {
    const std::string system = boost::system::system_category().name();
    const std::string generic = boost::system::generic_category().name();
    const std::string netdb = asio::error::get_netdb_category().name();
    const std::string addrinfo = asio::error::get_addrinfo_category().name();
    const std::string misc = asio::error::get_misc_category().name();
    const std::string sslStream = asio::ssl::error::get_stream_category().name();
    const std::string ssl = asio::error::get_ssl_category().name();
    const std::string websocket = nameOf(make_error_code(beast::websocket::error::closed));
    const std::string beastCore = nameOf(make_error_code(beast::error::timeout));
    const std::string http = nameOf(make_error_code(beast::http::error::end_of_stream));

    // Socket errors, with Linux errno values.
    struct Errno {
      int linuxErrno;
      Native opening;
      Native established;
    };
    const Errno errnos[] = {
        {ECONNREFUSED, url(url_error::kCannotConnectToHost), posix(61)},
        {ECONNRESET, url(url_error::kNetworkConnectionLost), posix(54)},
        {ECONNABORTED, url(url_error::kNetworkConnectionLost), posix(53)},
        {EPIPE, url(url_error::kNetworkConnectionLost), posix(32)},
        {ENOTCONN, url(url_error::kNetworkConnectionLost), posix(57)},
        {ENETRESET, url(url_error::kNetworkConnectionLost), posix(52)},
        {ETIMEDOUT, url(url_error::kTimedOut), posix(60)},
        {ENETDOWN, url(url_error::kNotConnectedToInternet), posix(50)},
        {ENETUNREACH, url(url_error::kNotConnectedToInternet), posix(51)},
        {EHOSTUNREACH, url(url_error::kCannotConnectToHost), posix(65)},
        {EHOSTDOWN, url(url_error::kCannotConnectToHost), posix(64)},
        {ECANCELED, url(url_error::kCancelled), url(url_error::kCancelled)},
    };

    std::vector<Row> r;
    for (const std::string& category : {system, generic}) {
      for (const Errno& e : errnos)
        r.push_back({category, Match::exact, e.linuxErrno, e.opening, e.established, e.established});
      r.push_back({category, Match::any, 0, kSameErrno, kSameErrno, kSameErrno});
    }

    // Name resolution.
    r.push_back({netdb, Match::exact, asio::error::host_not_found, url(url_error::kCannotFindHost),
                 url(url_error::kCannotFindHost), url(url_error::kCannotFindHost)});
    r.push_back({netdb, Match::exact, asio::error::no_data, url(url_error::kCannotFindHost),
                 url(url_error::kCannotFindHost), url(url_error::kCannotFindHost)});
    r.push_back({netdb, Match::any, 0, url(url_error::kDNSLookupFailed), url(url_error::kDNSLookupFailed),
                 url(url_error::kDNSLookupFailed)});
    r.push_back({addrinfo, Match::any, 0, url(url_error::kDNSLookupFailed), url(url_error::kDNSLookupFailed),
                 url(url_error::kDNSLookupFailed)});

    // End of stream: over TLS Asio reports it only after the peer's
    // close_notify, which is the secure transport's graceful close.
    r.push_back({misc, Match::exact, asio::error::eof, url(url_error::kNetworkConnectionLost), posix(57),
                 status(ssl_status::kClosedGraceful)});

    // TLS. A peer that vanishes without close_notify is a lost connection
    // once the socket is open: the target platform's socket task reports it as
    // "socket is not connected", which the recovery rules reconnect after.
    r.push_back({sslStream, Match::exact, asio::ssl::error::stream_truncated, url(url_error::kNetworkConnectionLost),
                 posix(57), posix(57)});
    r.push_back({sslStream, Match::any, 0, url(url_error::kSecureConnectionFailed), status(ssl_status::kProtocol),
                 status(ssl_status::kProtocol)});
    r.push_back({ssl, Match::sslReason, SSL_R_CERTIFICATE_VERIFY_FAILED, url(url_error::kServerCertificateUntrusted),
                 status(ssl_status::kProtocol), status(ssl_status::kProtocol)});
    r.push_back({ssl, Match::any, 0, url(url_error::kSecureConnectionFailed), status(ssl_status::kProtocol),
                 status(ssl_status::kProtocol)});

    // WebSocket and HTTP layers.
    r.push_back({websocket, Match::exact, static_cast<int>(beast::websocket::error::closed),
                 url(url_error::kNetworkConnectionLost), posix(57), posix(57)});
    // A close frame carrying a code reserved for "no close frame" (1005,
    // 1006, 1015): the peer says the connection was lost, and it is treated
    // as lost rather than as a protocol violation.
    r.push_back({websocket, Match::exact, static_cast<int>(beast::websocket::error::bad_close_code),
                 url(url_error::kNetworkConnectionLost), posix(57), posix(57)});
    r.push_back({websocket, Match::exact, static_cast<int>(beast::websocket::error::buffer_overflow),
                 url(url_error::kBadServerResponse), posix(40), posix(40)});
    r.push_back({websocket, Match::exact, static_cast<int>(beast::websocket::error::message_too_big),
                 url(url_error::kBadServerResponse), posix(40), posix(40)});
    r.push_back({websocket, Match::any, 0, url(url_error::kBadServerResponse), posix(100), posix(100)});
    r.push_back({beastCore, Match::exact, static_cast<int>(beast::error::timeout), url(url_error::kTimedOut),
                 posix(60), posix(60)});
    r.push_back({http, Match::exact, static_cast<int>(beast::http::error::end_of_stream),
                 url(url_error::kNetworkConnectionLost), posix(57), posix(57)});
    r.push_back({http, Match::any, 0, url(url_error::kBadServerResponse), posix(100), posix(100)});
    return r;
  }());
  return *rows;
}

bool matches(const Row& row, std::string_view category, int value) {
  if (row.category != category) return false;
  switch (row.match) {
    case Match::exact: return row.value == value;
    case Match::sslReason: return ERR_GET_REASON(static_cast<unsigned long>(static_cast<unsigned int>(value))) == row.value;
    case Match::any: return true;
  }
  return false;
}

}  // namespace

NativeError transportError(std::string_view categoryName, int value, TransportStage stage,
                           TransportSecurity security) {
  for (const Row& row : table()) {
    if (!matches(row, categoryName, value)) continue;
    const Native& native = stage == TransportStage::opening    ? row.opening
                           : security == TransportSecurity::tls ? row.establishedOverTLS
                                                                : row.established;
    if (!native.domain) return NativeError::posix(value);
    return NativeError{native.domain, native.code, {}, nullptr};
  }
  return NativeError{std::string(categoryName), value, {}, nullptr};
}

}  // namespace rz::platform
