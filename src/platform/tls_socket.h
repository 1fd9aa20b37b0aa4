#pragma once
// The helper's client sockets to its services, made in one place: the one
// network thread every socket lives on, and TLS streams (plain and under a
// WebSocket) whose peer is verified through OpenSSL's default paths, which
// honour SSL_CERT_FILE, and by host name, with the name sent for SNI. There
// is no unverified or plain-text variant.
//
// Threading: networkContext() runs on its own thread, started on first use
// and never stopped. Streams made here, and openTLS(), belong to that thread.
//
// This header pulls in Asio, Beast and OpenSSL: include it only from the .cpp
// files that speak them (the HTTPS client, the message connection).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/coro.h"

namespace rz::platform {

// The network thread's context. Its handlers are short and never block, so
// the state of each exchange or connection needs no strand of its own.
boost::asio::io_context& networkContext();

// Lets the runtime scheduler fire time limits on the network thread.
TaskRunner& networkRunner();

using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using SecureWebSocket = boost::beast::websocket::stream<TLSStream>;

// A stream and the TLS context it uses (the context must outlive the stream;
// the members are destroyed stream first).
template <typename Stream>
struct VerifiedClient {
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::unique_ptr<Stream> stream;
};

// Streams on the network thread, not yet connected, that will accept only a
// peer whose certificate chains to a trusted root and names `host` (a DNS
// name, or an IP address without brackets).
VerifiedClient<TLSStream> makeTLSClient(const std::string& host);
VerifiedClient<SecureWebSocket> makeSecureWebSocket(const std::string& host);

// Resolves `host`, connects `stream` and runs the TLS client handshake.
// Returns the first step's error; also returns (with whatever error it has,
// none included) as soon as `stopped` is true after a step, so a caller that
// stopped the exchange meanwhile is not taken further. `resolver` is the
// caller's so that it can cancel a resolution under way.
Task<boost::system::error_code> openTLS(TLSStream& stream, boost::asio::ip::tcp::resolver& resolver,
                                        const std::string& host, const std::string& port,
                                        std::function<bool()> stopped);

}  // namespace rz::platform
