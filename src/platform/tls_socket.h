#pragma once
// The helper's TLS client connection to its services, made in one place: a
// peer verified through OpenSSL's default paths (which honour SSL_CERT_FILE),
// or through the roots installed in their stead (trusted_certificates.h), and
// by host name, with the name sent for SNI. There is no unverified or
// plain-text variant.
//
// The connection is a plain class whose reads and writes go through one
// non-template function each: Beast's HTTP and WebSocket operations are
// compiled over this small face, and the TLS stream's own operations once,
// in tls_socket.cpp, instead of once inside every HTTP and WebSocket
// operation (which made the clients the slowest files of the build).
//
// Threading: a connection belongs to the thread that runs its context (the
// network thread, network_thread.h); every call but the constructor is made
// there.
//
// This header pulls in state of Asio: include it only from the .cpp files of
// the HTTPS and WebSocket clients.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/coro.h"
#include "platform/network_thread.h"

namespace rz::platform {

class TLSConnection {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ErrorCode = boost::system::error_code;
  using Transferred = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  using Completed = boost::asio::any_completion_handler<void(ErrorCode)>;

  // Not yet connected; will accept only a peer whose certificate chains to a
  // trusted root and names `host` (a DNS name, or an IP address without
  // brackets). `io` must outlive the connection.
  TLSConnection(boost::asio::io_context& io, const std::string& host);
  ~TLSConnection();
  TLSConnection(TLSConnection&&) noexcept;
  TLSConnection& operator=(TLSConnection&&) noexcept;

  executor_type get_executor() noexcept;

  // Resolves the host, connects (without Nagle's delay) and runs the TLS
  // client handshake. Returns the first step's error; also returns (with
  // whatever error it has, none included) as soon as `stopped` is true after
  // a step, so a caller that stopped the exchange meanwhile is not taken
  // further.
  Task<ErrorCode> open(std::string port, std::function<bool()> stopped);
  // The same, begun on the connection's executor, for callers that are not
  // coroutines: `done` has the result there.
  void open(std::string port, std::function<bool()> stopped, std::function<void(ErrorCode)> done);
  // Stops a resolution under way (its step completes with an error).
  void cancelResolution();
  // Closes the TCP socket at once; operations under way complete aborted.
  void closeSocket();
  // Keeps the TLS library's record buffers for the connection's life rather
  // than freeing them after each record: for a connection that writes a
  // steady stream of small records (a live word's audio frames), which would
  // otherwise take and fault in fresh buffers for every one. About 34 KB.
  void keepRecordBuffers();

  // The stream's face for Beast: a read fills the first non-empty buffer it
  // is given; a write hands the TLS stream all its pieces, which it sends as
  // one record where they fit (a WebSocket frame's header and payload).
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          readSome(buffer, Transferred(std::move(handler)));
        },
        token, first);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> pieces;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      pieces.emplace_back(*it);
    }
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> pieces) {
          writeSome(std::move(pieces), Transferred(std::move(handler)));
        },
        token, std::move(pieces));
  }

  // The WebSocket's closing handshake ends with the TLS one; its time limit
  // closes the socket.
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, TLSConnection& connection, Handler&& handler) {
    connection.teardown(role, Completed(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(TLSConnection& connection) { connection.closeSocket(); }

 private:
  void readSome(boost::asio::mutable_buffer buffer, Transferred done);
  void writeSome(std::vector<boost::asio::const_buffer> pieces, Transferred done);
  void teardown(boost::beast::role_type role, Completed done);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rz::platform
