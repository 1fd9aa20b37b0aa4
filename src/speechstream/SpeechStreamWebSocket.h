#pragma once
// The message connection over a real WebSocket: TLS ("wss" URLs only; the
// peer is verified through OpenSSL's default paths, which honour
// SSL_CERT_FILE), at most 1,048,576 bytes per message, no cookies or cache.
//
// Socket work runs on the process's network thread, one strand per
// connection; callers await the operations from any executor and resume on
// their own. A caller on the network thread itself (the persistent
// transport's actor) starts its operation there at once, not behind
// whatever the thread has queued. Time limits (the 5-second opening, the quarter-second wait for
// a close code) run on the runtime scheduler.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "speechstream/SpeechStreamConnection.h"

namespace rz {

// What the connection opens: the URL and the extra request headers, as the
// dictation service transport builds them.
struct SpeechStreamWebSocketRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  // Whether a header of this name (case-insensitive) is present.
  bool hasHeader(const std::string &name) const;
};

class SpeechStreamWebSocketConnection final
    : public SpeechStreamWebSocketConnecting {
public:
  static constexpr std::size_t kMaximumMessageBytes = 1'048'576;
  static constexpr platform::Duration kOpeningLimit = std::chrono::seconds(5);
  static constexpr platform::Duration kCloseCodeWait =
      std::chrono::milliseconds(250);
  // How long a cancelled connection waits for the peer's close reply before
  // it drops the socket.
  static constexpr platform::Duration kCloseReplyLimit =
      std::chrono::seconds(2);

  // Nothing is opened until `connect`. The opening and the close-code wait
  // are timed on `clock`, which outlives the connection.
  SpeechStreamWebSocketConnection(SpeechStreamWebSocketRequest request,
                                  const platform::Clock &clock);
  ~SpeechStreamWebSocketConnection() override;

  std::optional<SpeechStreamSessionError> preparationError() const override {
    return std::nullopt;
  }
  bool audioReceiptsSupported() const override { return false; }

  // Opens once. Logs "[SpeechStream] session=<id> phase=socket_open
  // durationMilliseconds=<ms>" on the main thread when it opened.
  platform::Task<void>
  connect(uint64_t sessionID, platform::CancellationToken cancel = {}) override;
  // A send error is the transport's, thrown as platform::NativeErrorException.
  platform::Task<void> sendText(std::string text) override;
  platform::Task<void> sendBinary(std::vector<uint8_t> bytes) override;
  platform::Task<void> sendPrefixedBinary(std::string prefix,
                                          std::vector<uint8_t> bytes) override;
  platform::Task<std::string>
  receiveText(platform::CancellationToken cancel = {}) override;
  // Closes with 1001 and no reason, then drops the socket.
  void cancel() override;

  struct Core;

private:
  std::shared_ptr<Core> core_;
};

} // namespace rz
