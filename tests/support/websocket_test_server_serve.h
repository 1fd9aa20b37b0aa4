/*
 * Serves one accepted connection from start to end with blocking calls. `serveConnection` takes
 * over the socket, does the TLS handshake if asked, reads the HTTP request itself and then answers
 * it plainly, refuses it, drops it, stays silent or upgrades it. After an upgrade,
 * `WebSocketTransport` hides the stream type from `PeerConnection`, which the test's script
 * drives. State shared with the server, such as the requests seen and the open sockets, is touched
 * under the shared mutex.
 */
#pragma once
// The connection handling of the WebSocket test server, included only by the
// two files that instantiate it.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/websocket_test_server_state.h"

namespace rz::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace serving {

template <typename Next>
class WebSocketTransport final : public PeerConnection::Transport {
public:
  explicit WebSocketTransport(websocket::stream<Next> &ws) : ws_(ws) {}

  // Blocks until a whole message has come or the connection is over. A closing handshake gives
  // `close` with its code and reason; any other error gives `ended` with the error's text.
  PeerFrame read() override {
    PeerFrame frame;
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec == websocket::error::closed) {
      frame.kind = PeerFrame::Kind::close;
      // 1005 is the WebSocket protocol's code for a close frame that carried no status.
      frame.closeCode = ws_.reason().code == websocket::close_code::none
                            ? 1005
                            : static_cast<int>(ws_.reason().code);
      frame.payload = std::string(ws_.reason().reason.c_str());
      return frame;
    }
    if (ec) {
      frame.kind = PeerFrame::Kind::ended;
      frame.payload = ec.message();
      return frame;
    }
    frame.kind =
        ws_.got_text() ? PeerFrame::Kind::text : PeerFrame::Kind::binary;
    frame.payload = beast::buffers_to_string(buffer.data());
    return frame;
  }

  bool write(const std::string &bytes, bool text) override {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }

  void close(int code) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
  }

  // Ends the connection below the WebSocket layer, without a close frame. Over plain TCP only the
  // socket shutdown remains.
  void closeTransportGracefully() override {
    if constexpr (std::is_same_v<Next, asio::ssl::stream<tcp::socket>>) {
      // Sends close_notify, then waits for the client's answer or its end.
      beast::error_code ec;
      ws_.next_layer().shutdown(ec);
    }
    ::shutdown(socketHandle(), SHUT_RDWR);
  }

  int socketHandle() override {
    return static_cast<int>(beast::get_lowest_layer(ws_).native_handle());
  }

private:
  // Not owned: the stream lives in `serveConnection` and outlasts the connection object made in
  // `run`.
  websocket::stream<Next> &ws_;
};

inline std::string lowerCase(std::string text) {
  // Taking an unsigned char matters: `tolower` is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace serving

template <bool Secure>
void WebSocketTestServer::serveConnection(int handle, std::size_t index) {
  using serving::WebSocketTransport;
  using serving::lowerCase;
  asio::io_context io;
  // The socket adopts the descriptor and closes it when destroyed.
  tcp::socket socket(io, tcp::v4(), handle);
  // Small frames go out at once, as the real service's do.
  beast::error_code noDelay;
  socket.set_option(tcp::no_delay(true), noDelay);

  // Generic because the TLS and plain streams are different types. Returning at any point ends the
  // connection.
  auto run = [&](auto &ws) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // Read from the layer below the WebSocket stream, so the callbacks can judge the request
    // before any answer goes out.
    http::read(ws.next_layer(), buffer, parser, ec);
    if (ec)
      return;
    http::request<http::string_body> request = parser.release();
    PeerUpgradeRequest upgrade;
    upgrade.method = std::string(request.method_string());
    upgrade.target = std::string(request.target());
    for (const auto &field : request) {
      // Names are lower-cased so lookups need not mind the client's spelling; of a repeated header
      // the last value stays.
      upgrade.headers[lowerCase(std::string(field.name_string()))] =
          std::string(field.value());
    }
    // Plain requests are answered before the recording below, so they do not appear in `requests`.
    if (options_.onPlainRequest && !websocket::is_upgrade(request)) {
      PeerPlainReply plain =
          options_.onPlainRequest(upgrade, request.body(), index);
      if (plain.delay.count() > 0 && !pauseFor(plain.delay))
        return;
      http::response<http::string_body> response(
          static_cast<http::status>(plain.status), request.version());
      for (const auto &[name, value] : plain.headers)
        response.set(name, value);
      response.set(http::field::connection, "close");
      response.body() = std::move(plain.body);
      response.prepare_payload();
      http::write(ws.next_layer(), response, ec);
      return;
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->requests.push_back(upgrade);
    }
    shared_->changed.notify_all();

    PeerUpgradeAnswer answer = options_.onUpgrade
                                   ? options_.onUpgrade(upgrade, index)
                                   : PeerUpgradeAnswer::accept();
    switch (answer.action) {
    case PeerUpgradeAnswer::Action::silence:
      // Holds the connection open without an answer until `pauseFor` returns false.
      while (pauseFor(std::chrono::hours(1))) {
      }
      return;
    case PeerUpgradeAnswer::Action::drop: {
      // Lingering with a zero time-out makes the close send a reset instead of an orderly end, and
      // drops unsent data.
      linger option{1, 0};
      ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &option, sizeof option);
      return;
    }
    case PeerUpgradeAnswer::Action::refuse: {
      http::response<http::string_body> response(
          static_cast<http::status>(answer.status), request.version());
      for (const auto &[name, value] : answer.headers)
        response.set(name, value);
      response.set(http::field::connection, "close");
      response.prepare_payload();
      http::write(ws.next_layer(), response, ec);
      return;
    }
    case PeerUpgradeAnswer::Action::accept:
      break;
    }
    ws.read_message_max(64 * 1024 * 1024);
    // Each message goes out as a single frame instead of being split at the write buffer's size.
    ws.auto_fragment(false);
    ws.accept(request, ec);
    if (ec)
      return;
    // Pings are handled inside a read, so they are counted only while something is reading.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping)
        countPing();
    });
    using Next =
        typename std::remove_reference_t<decltype(ws)>::next_layer_type;
    // `upgrade` is moved from here on; the recorded copy was taken earlier.
    PeerConnection connection(*this, index, std::move(upgrade),
                              std::make_unique<WebSocketTransport<Next>>(ws));
    if (options_.script) {
      options_.script(connection);
    } else {
      connection.readUntilEnded();
    }
  };

  // Declared after the stream, so it runs before the stream closes the
  // descriptor: `stop` must never shut down a number already reused.
  struct Forget {
    Shared &shared;
    int handle;
    ~Forget() {
      std::lock_guard lock(shared.mutex);
      shared.openSockets.erase(handle);
    }
  };
  if constexpr (Secure) {
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket),
                                                         *shared_->tls);
    Forget forget{*shared_, handle};
    beast::error_code ec;
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    // A failed handshake, as with a client that rejects the certificate, ends the connection with
    // no request recorded.
    if (!ec)
      run(ws);
  } else {
    websocket::stream<tcp::socket> ws(std::move(socket));
    Forget forget{*shared_, handle};
    run(ws);
  }
}

}  // namespace rz::test
