#pragma once
// A message connection to the dictation service with two duties added to
// the one it wraps:
// - it tells the service how many UTF-8 bytes of text it has received, with
//   {"type":"<ackType>","bytes":n}. Acknowledgements are coalesced: at most
//   one is on the wire at a time, and the bytes that arrive meanwhile go out
//   together in the next one, as soon as the previous send has finished. The
//   service's audio receipts are not acknowledged (with the "session.ack"
//   type only).
// - the service's terminal message ends the stream for the reader as a close
//   with code 1000, the clean end a reader recognises.
// Connecting, sending and cancelling pass straight through.
//
// Threading: one reader at a time calls `receiveText`; senders and `cancel`
// may come from any thread. The acknowledgement task runs on the network
// thread (no actor of its own), where the wrapped connection's writes go,
// and holds the connection until it ends; the wrapped connection's sends
// must therefore never block.
// One lock guards the acknowledgement state and is never held across a
// send. The terminal log line is recorded on the main thread.
//
// Lifetime: shared (`make`); the acknowledgement task keeps it alive.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speechstream/SpeechStreamConnection.h"

namespace rz {

class DictationRelayConnection final
    : public SpeechStreamWebSocketConnecting,
      public std::enable_shared_from_this<DictationRelayConnection> {
 public:
  static constexpr const char* kSessionAckType = "session.ack";
  static constexpr const char* kAudioReceiptType = "audio.receipt";

  static std::shared_ptr<DictationRelayConnection> make(
      std::shared_ptr<SpeechStreamWebSocketConnecting> underlying, std::string ackType,
      std::string terminalMessage, std::string diagnosticLabel);
  ~DictationRelayConnection() override;
  DictationRelayConnection(const DictationRelayConnection&) = delete;
  DictationRelayConnection& operator=(const DictationRelayConnection&) = delete;

  // The acknowledgement text for `bytes`, exactly as it goes on the wire.
  static std::string acknowledgement(const std::string& ackType, int64_t bytes);

  // Never an error of its own, and never audio receipts: those are the
  // wrapped connection's business, read through it by whoever needs them.
  std::optional<SpeechStreamSessionError> preparationError() const override { return std::nullopt; }
  bool audioReceiptsSupported() const override { return false; }

  platform::Task<void> connect(uint64_t sessionID, platform::CancellationToken cancel = {}) override;
  platform::Task<void> sendText(std::string text) override;
  platform::Task<void> sendBinary(std::vector<uint8_t> bytes) override;
  // The next text of the wrapped connection, acknowledged (receipts aside).
  // Its errors pass unchanged; the terminal message is thrown as
  // connectionClosed(1000) after the "phase=terminal_receipt" line, and is
  // neither acknowledged nor returned.
  platform::Task<std::string> receiveText(platform::CancellationToken cancel = {}) override;
  // The same, with the value read from the text: the wrapped connection's,
  // or the one the receipt test read.
  platform::Task<ReceivedMessage> receiveMessage(platform::CancellationToken cancel = {}) override;
  // Drops every pending and later acknowledgement, then cancels the wrapped
  // connection. Texts still arrive through `receiveText` afterwards.
  void cancel() override;

 private:
  DictationRelayConnection(std::shared_ptr<SpeechStreamWebSocketConnecting> underlying,
                           std::string ackType, std::string terminalMessage,
                           std::string diagnosticLabel);

  bool isAudioReceipt(ReceivedMessage& message) const;
  void enqueueAcknowledgement(int64_t bytes);
  static platform::Task<void> acknowledge(std::shared_ptr<DictationRelayConnection> self);

  const std::shared_ptr<SpeechStreamWebSocketConnecting> underlying_;

  std::mutex ackLock_;
  int64_t pendingAckBytes_ = 0;
  bool ackRunning_ = false;
  bool cancelled_ = false;

  const std::string ackType_;
  const std::string terminalMessage_;
  const std::string diagnosticLabel_;
};

}  // namespace rz
