#pragma once
// A client WebSocket over verified TLS behind a plain class. Beast's stream
// templates are compiled once, in websocket_client.cpp; the files that speak
// WebSocket see only this class and an error code.
//
// The peer is verified as tls_socket.h's streams are: a certificate that
// chains to a trusted root (OpenSSL's default paths) and names the host.
//
// Threading: made on any thread; every other call, and every completion, on
// the thread that runs the socket's context (the network thread unless the
// client was given another context). A completion may destroy the client.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace rz::platform {

class SecureWebSocketClient {
 public:
  using ErrorCode = boost::system::error_code;
  using Completion = std::function<void(ErrorCode)>;

  // What the opening asks for.
  struct Upgrade {
    std::string port;        // decimal
    std::string hostHeader;  // the upgrade request's Host field
    std::string target;      // path and query, "/" at least
    std::vector<std::pair<std::string, std::string>> headers;  // added to the request
  };
  // The peer's answer to the upgrade request; no status when the request was
  // never sent.
  struct UpgradeResponse {
    std::optional<int> status;
    std::map<std::string, std::string> headers;  // lower-cased names
  };

  // On the network thread; `host` is a DNS name or an IP address without
  // brackets.
  explicit SecureWebSocketClient(const std::string& host);
  // On `io`, which must outlive the client.
  SecureWebSocketClient(boost::asio::io_context& io, const std::string& host);
  ~SecureWebSocketClient();
  SecureWebSocketClient(const SecureWebSocketClient&) = delete;
  SecureWebSocketClient& operator=(const SecureWebSocketClient&) = delete;

  // The largest message a read accepts.
  void setReadMessageMax(std::size_t bytes);
  // Called for every pong frame that arrives while a read is under way.
  void onPong(std::function<void()> pong);

  // Resolves the host, connects (without Nagle's delay), runs the TLS and
  // then the WebSocket handshake, and completes with the first step's error.
  // Completes early, with whatever error it has (none included), as soon as
  // `stopped` is true after a step. Only once.
  void open(Upgrade upgrade, std::function<bool()> stopped,
            std::function<void(ErrorCode, UpgradeResponse)> done);
  // Stops a resolution under way (its step completes with an error).
  void cancelResolution();

  // Reads into the client's buffer: a piece of at most `maxBytes`, or a whole
  // message.
  void readSome(std::size_t maxBytes, Completion done);
  void readMessage(Completion done);
  std::size_t bufferedBytes() const;
  // Whether the last read finished its message, and whether it was text.
  bool messageDone() const;
  bool gotText() const;
  // The buffer's bytes, leaving it empty.
  std::string takeBuffered();
  // Empties the buffer, keeping its memory; or drops both.
  void clearBuffer();
  void releaseBuffer();

  // Sends one message; the bytes `payload` views must stay alive and
  // unchanged until `done`.
  void write(bool text, std::string_view payload, Completion done);
  // One message of `head` followed by `body`, with the same rule.
  void write(bool text, std::string_view head, std::string_view body, Completion done);
  void ping(Completion done);
  // Sends a close frame with `code` and waits for the peer's.
  void close(int code, Completion done);
  // The close code the peer sent; 0 when none.
  int peerCloseCode() const;
  bool isOpen() const;
  // Closes the TCP socket at once; operations under way complete aborted.
  void closeSocket();

  // What a WebSocket read's error means.
  static bool isClosedByPeer(const ErrorCode& error);
  static bool isMessageTooBig(const ErrorCode& error);
  static ErrorCode messageTooBig();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rz::platform
