#pragma once
// The alternate provider's connection as tests use it against the loopback
// peer: the product's WebSocket connection, opened at once, whose opening
// can be awaited by several parties, and whose command completions a test
// can hold back (a send that has not returned yet).
//
// Threading: as AlternateSpeechWebSocketConnection; any thread.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationControllerConfiguration.h"
#include "providers/AlternateSpeechWebSocketConnection.h"

namespace rz::test {

class LoopbackAlternateSpeechConnection final : public AlternateSpeechStreamingConnection,
                                                 public std::enable_shared_from_this<LoopbackAlternateSpeechConnection> {
 public:
  // Starts opening `url` ("wss://127.0.0.1:<port>/path") at once, its
  // time-outs on `scheduler`.
  static std::shared_ptr<LoopbackAlternateSpeechConnection> open(const std::string& url,
                                                                 platform::Scheduler& scheduler);

  // `completion` runs once the socket opened (no error) or failed to.
  void whenOpen(std::function<void(std::exception_ptr)> completion);

  void cancel() override { connection_->cancel(); }
  void sendPing(std::chrono::milliseconds timeout, std::function<void(PingResult)> completion) override {
    connection_->sendPing(timeout, std::move(completion));
  }
  void sendBinary(std::vector<uint8_t> data, std::function<void(std::exception_ptr)> completion) override {
    connection_->sendBinary(std::move(data), std::move(completion));
  }
  void sendCommand(std::string text, std::function<void(std::exception_ptr)> completion) override;
  void receiveText(std::function<void(std::optional<std::string>, std::exception_ptr)> completion) override {
    connection_->receiveText(std::move(completion));
  }

  // Commands still go out at once, but their completions wait until
  // `releaseCommandCompletions`.
  void holdCommandCompletions();
  void releaseCommandCompletions();

  explicit LoopbackAlternateSpeechConnection(std::shared_ptr<AlternateSpeechWebSocketConnection> connection)
      : connection_(std::move(connection)) {}

 private:
  std::shared_ptr<AlternateSpeechWebSocketConnection> connection_;
  std::mutex lock_;
  std::optional<std::exception_ptr> opened_;
  std::vector<std::function<void(std::exception_ptr)>> openWaiters_;
  bool holdCommands_ = false;
  std::vector<std::function<void()>> heldCommands_;
};

// `connection` as a recording's prewarmed connection under `mode`, prewarmed
// at `startedAt` (reference-date seconds) by "prewarmed_connection"; its
// handshake ends as the socket opens.
DictationPreparedConnection prewarmed(const std::shared_ptr<LoopbackAlternateSpeechConnection>& connection,
                                      const std::string& id, AlternateSpeechStreamingConfiguration::Mode mode,
                                      double startedAt);

}  // namespace rz::test
