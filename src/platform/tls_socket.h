#pragma once
// The helper's TLS client streams to its services, made in one place: streams
// (plain and under a WebSocket) whose peer is verified through OpenSSL's default paths, which
// honour SSL_CERT_FILE, and by host name, with the name sent for SNI. There
// is no unverified or plain-text variant. The WebSocket over such a stream is
// websocket_client.h's.
//
// Threading: streams made here, and openTLS(), belong to the network thread
// (network_thread.h).
//
// This header pulls in Asio, Beast and OpenSSL: include it only from the .cpp
// files that speak them (the HTTPS client, the WebSocket client).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/network_thread.h"

namespace rz::platform {

using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A stream and the TLS context it uses (the context must outlive the stream;
// the members are destroyed stream first).
template <typename Stream>
struct VerifiedClient {
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::unique_ptr<Stream> stream;
};

// A stream on the network thread, not yet connected, that will accept only a
// peer whose certificate chains to a trusted root and names `host` (a DNS
// name, or an IP address without brackets).
VerifiedClient<TLSStream> makeTLSClient(const std::string& host);

// The two halves of that check, for a stream made elsewhere (under a
// WebSocket): the context, and the host name the stream must be shown.
std::unique_ptr<boost::asio::ssl::context> makeVerifyingTLSContext();
void verifyPeerHost(TLSStream& stream, const std::string& host);

// Resolves `host`, connects `stream` and runs the TLS client handshake.
// Returns the first step's error; also returns (with whatever error it has,
// none included) as soon as `stopped` is true after a step, so a caller that
// stopped the exchange meanwhile is not taken further. `resolver` is the
// caller's so that it can cancel a resolution under way.
Task<boost::system::error_code> openTLS(TLSStream& stream, boost::asio::ip::tcp::resolver& resolver,
                                        const std::string& host, const std::string& port,
                                        std::function<bool()> stopped);

}  // namespace rz::platform
