#pragma once
// The client end of the alternate speech provider's WebSocket over verified
// TLS: one binary message per audio chunk, one text message per command,
// text messages in as events, WebSocket pings as the health check. This
// build configures no endpoint for the provider, so the dictation
// controller never makes one; it is what a configured provider plugs into.
//
// Opening ends once: opened, `closedBeforeOpening` (the peer went away
// during the upgrade: the abnormal close 1006), `handshakeFailed` (any other
// failure, with its native domain and code), `handshakeTimedOut`, or a
// cancellation. A close frame that arrives after opening is kept and shows
// in the next failed receive as its `postOpenCloseCode`. A binary message
// fails the receive with `unexpectedBinaryResponse`. A ping that sees no
// pong within its time-out (on the continuous clock of the runtime
// scheduler) fails with `pingTimedOut`. `cancel` closes with 1001 (going
// away); a connection must be cancelled before it is dropped.
//
// Threading: socket work runs on a thread of the connection's own; every
// operation may be called from any thread; completions run on the socket
// thread, time-outs on the main loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "providers/AlternateSpeechBatchTranscriber.h"

namespace rz {

class AlternateSpeechWebSocketConnection final : public AlternateSpeechStreamingConnection {
 public:
  struct Request {
    std::string url;  // "wss://host[:port]/path[?query]"
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The bridged domain of AlternateSpeechWebSocketConnectionError, and the
  // code of its `pingTimedOut` case, as a failed ping reports them.
  static constexpr const char* kErrorDomain = "Rirerezudu.AlternateSpeechWebSocketConnectionError";
  static constexpr int64_t kPingTimedOutCode = 3;
  static constexpr std::chrono::seconds kOpenTimeout{10};
  // The close code the platform reports for a connection lost without a
  // close frame.
  static constexpr int kAbnormalClosure = 1006;
  // Messages read ahead of the receiver at most; past them the socket is not
  // read until the receiver catches up, so a peer that outpaces it is held
  // back by the transport instead of growing memory. (Pongs are read with
  // the messages: a receiver this far behind also delays the health check.)
  static constexpr std::size_t kMaximumWaitingMessages = 256;

  // Nothing starts until `open`. The opening and ping time-outs run on
  // `scheduler`, whose clock times the pongs, and fire on `mainThread`; both
  // outlive the connection.
  static std::shared_ptr<AlternateSpeechWebSocketConnection> make(Request request, platform::Scheduler& scheduler,
                                                                  platform::TaskRunner& mainThread);
  ~AlternateSpeechWebSocketConnection() override;

  // Starts the socket; `completion` runs once with how the opening ended
  // (no error: opened).
  void open(std::function<void(std::exception_ptr)> completion);

  void cancel() override;
  void sendPing(std::chrono::milliseconds timeout, std::function<void(PingResult)> completion) override;
  void sendBinary(std::vector<uint8_t> data, std::function<void(std::exception_ptr)> completion) override;
  void sendCommand(std::string text, std::function<void(std::exception_ptr)> completion) override;
  void receiveText(std::function<void(std::optional<std::string>, std::exception_ptr)> completion) override;
  // Messages read but not yet received.
  std::size_t waitingMessageCount() const;

  struct Core;
  explicit AlternateSpeechWebSocketConnection(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace rz
