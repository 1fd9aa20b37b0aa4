/*
 * Carries a client WebSocket over a TLS connection by passing each call to one Beast stream, kept
 * in a heap-allocated State. Opening runs the connection's own open first, then the upgrade
 * handshake, and hands back the peer's status and headers. Reads of either kind append to one
 * buffer in State, which stays filled until the caller takes or clears it.
 */
#include "platform/websocket_client.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>

#include "platform/tls_socket.h"

namespace rz::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Without permessage-deflate, which the helper never offers.
using SecureWebSocket = websocket::stream<TLSConnection, false>;

// Takes unsigned char because std::tolower is undefined for the negative values a plain char can
// hold.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

struct SecureWebSocketClient::State {
  State(asio::io_context& io, const std::string& host) : stream(io, host) {}

  SecureWebSocket stream;
  beast::flat_buffer buffer;
  std::function<void()> pong;

  SecureWebSocket& ws() { return stream; }

  // What the opening asks for, kept while its handshake runs.
  Upgrade upgrade;
  // Beast writes the peer's answer here through a reference, so it must live until the handshake
  // completes.
  websocket::response_type response;

  // Runs once the TLS connection is up. It moves the headers out of `upgrade`, so a second call
  // would send none of them.
  void handshake(std::function<void(ErrorCode, UpgradeResponse)> done) {
    ws().set_option(websocket::stream_base::decorator([headers = std::move(upgrade.headers)](
                                                          websocket::request_type& request) {
      // `set` replaces a field of the same name, so of two equal names in the list the later one
      // is sent.
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws().async_handshake(response, upgrade.hostHeader, upgrade.target, [this, done = std::move(done)](error_code ec) {
      UpgradeResponse answer;
      // A server that declines the upgrade still leaves its reply here, so the caller can see a
      // 403, say, beside the error.
      answer.status = response.result_int();
      for (const auto& field : response) {
        // Lower-casing makes lookups independent of the peer's spelling; when a name is repeated,
        // the last value stands.
        answer.headers[lowerCase(std::string(field.name_string()))] = std::string(field.value());
      }
      // `done` may destroy the client and this State with it, so the answer is a local and nothing
      // follows the call.
      done(ec, std::move(answer));
    });
  }
};

SecureWebSocketClient::SecureWebSocketClient(const std::string& host)
    : SecureWebSocketClient(networkContext(), host) {}

SecureWebSocketClient::SecureWebSocketClient(asio::io_context& io, const std::string& host)
    : state_(std::make_unique<State>(io, host)) {
  state_->ws().next_layer().keepRecordBuffers();
}

SecureWebSocketClient::~SecureWebSocketClient() = default;

void SecureWebSocketClient::setReadMessageMax(std::size_t bytes) { state_->ws().read_message_max(bytes); }

// Beast reports pings and closes through the same callback, hence the test of the kind. An empty
// `pong` is allowed and simply ignored.
void SecureWebSocketClient::onPong(std::function<void()> pong) {
  state_->pong = std::move(pong);
  State* state = state_.get();
  state_->ws().control_callback([state](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong && state->pong) state->pong();
  });
}

void SecureWebSocketClient::open(Upgrade upgrade, std::function<bool()> stopped,
                                 std::function<void(ErrorCode, UpgradeResponse)> done) {
  State* state = state_.get();
  state->upgrade = std::move(upgrade);
  state->ws().next_layer().open(state->upgrade.port, stopped,
                                [state, stopped, done = std::move(done)](ErrorCode ec) mutable {
                                  // A stop without an error completes with a clear error code and
                                  // no status, so callers must check the status before taking the
                                  // socket as open.
                                  if (ec || stopped()) return done(ec, UpgradeResponse{});
                                  state->handshake(std::move(done));
                                });
}

void SecureWebSocketClient::cancelResolution() { state_->ws().next_layer().cancelResolution(); }

// The piece may end in the middle of a message; `messageDone` tells. The byte count is dropped
// because `bufferedBytes` gives the total, earlier leftovers included.
void SecureWebSocketClient::readSome(std::size_t maxBytes, Completion done) {
  state_->ws().async_read_some(state_->buffer, maxBytes,
                               [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
}

void SecureWebSocketClient::readMessage(Completion done) {
  state_->ws().async_read(state_->buffer, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
}

std::size_t SecureWebSocketClient::bufferedBytes() const { return state_->buffer.size(); }

bool SecureWebSocketClient::messageDone() const { return state_->ws().is_message_done(); }

bool SecureWebSocketClient::gotText() const { return state_->ws().got_text(); }

std::string SecureWebSocketClient::takeBuffered() {
  std::string bytes = beast::buffers_to_string(state_->buffer.data());
  state_->buffer.consume(state_->buffer.size());
  return bytes;
}

void SecureWebSocketClient::clearBuffer() { state_->buffer.clear(); }

// Assigning a fresh buffer gives back the memory a large message made it grow to. No read may be
// under way, since it would still be using the old one.
void SecureWebSocketClient::releaseBuffer() { state_->buffer = beast::flat_buffer(); }

void SecureWebSocketClient::write(bool text, std::string_view payload, Completion done) {
  write(text, {}, payload, std::move(done));
}

void SecureWebSocketClient::write(bool text, std::string_view head, std::string_view body,
                                  Completion done) {
  // The stream remembers this setting between messages, so it is set before every write.
  state_->ws().text(text);
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size())};
  // Beast copies the pair of views but not the bytes. A 5-byte head and a 100-byte body leave as
  // one 105-byte message. Wait for `done` before the next write, as Beast allows one at a time.
  state_->ws().async_write(pieces, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
}

// `done` says only that the ping was sent; the answer shows up through `onPong`.
void SecureWebSocketClient::ping(Completion done) { state_->ws().async_ping({}, std::move(done)); }

void SecureWebSocketClient::close(int code, Completion done) {
  // The code must fit 16 bits: 66536 would go out as 1000.
  state_->ws().async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), std::move(done));
}

int SecureWebSocketClient::peerCloseCode() const { return static_cast<int>(state_->ws().reason().code); }

bool SecureWebSocketClient::isOpen() const { return state_->ws().is_open(); }

void SecureWebSocketClient::closeSocket() {
  state_->ws().next_layer().closeSocket();
}

// True for a finished closing handshake; a connection that merely breaks gives another error.
bool SecureWebSocketClient::isClosedByPeer(const ErrorCode& error) { return error == websocket::error::closed; }

bool SecureWebSocketClient::isMessageTooBig(const ErrorCode& error) {
  return error == websocket::error::message_too_big;
}

SecureWebSocketClient::ErrorCode SecureWebSocketClient::messageTooBig() {
  return make_error_code(websocket::error::message_too_big);
}

}  // namespace rz::platform
