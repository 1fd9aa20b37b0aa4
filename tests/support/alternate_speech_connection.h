#pragma once
// A client connection to the alternate speech provider for tests, over a
// real WebSocket: TLS verified through OpenSSL's default paths (the test
// authority, via SSL_CERT_FILE), one text message per event, one binary
// message per audio chunk, a text message per command, WebSocket pings.
//
// The connection reads on its own from the moment it opens, so a ping's
// answer is seen whether or not an event is awaited; text messages wait in
// order for `receiveText`. A receive after the socket opened fails with
// AlternateSpeechWebSocketReceiveFailure carrying the peer's close code when
// it sent a close frame (its underlying error is then the socket-not-
// connected POSIX error, as the platform's WebSocket reports it), or the
// transport's error. Ping time-outs run on the runtime scheduler (virtual
// time in tests) and fire on the main loop. `cancel` closes with 1001.
//
// Threading: socket work runs on a thread of the connection's own; every
// operation may be called from any thread and completes on that thread
// (ping time-outs on the main loop).

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "providers/AlternateSpeechBatchTranscriber.h"

namespace rz::test {

class LoopbackAlternateSpeechConnection final : public AlternateSpeechStreamingConnection {
 public:
  // Starts opening `url` ("wss://127.0.0.1:<port>/path") at once.
  static std::shared_ptr<LoopbackAlternateSpeechConnection> open(const std::string& url);
  ~LoopbackAlternateSpeechConnection() override;

  // `completion` runs once the socket opened (no error) or failed to.
  void whenOpen(std::function<void(std::exception_ptr)> completion);

  void cancel() override;
  void sendPing(std::chrono::milliseconds timeout, std::function<void(PingResult)> completion) override;
  void sendBinary(std::vector<uint8_t> data, std::function<void(std::exception_ptr)> completion) override;
  void sendCommand(std::string text, std::function<void(std::exception_ptr)> completion) override;
  void receiveText(std::function<void(std::optional<std::string>, std::exception_ptr)> completion) override;

  // Commands still go out at once, but their completions wait until
  // `releaseCommandCompletions` (a send that has not returned yet).
  void holdCommandCompletions();
  void releaseCommandCompletions();

  struct Core;
  explicit LoopbackAlternateSpeechConnection(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace rz::test
