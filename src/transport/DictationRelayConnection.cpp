#include "transport/DictationRelayConnection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "foundation/Diagnostics.h"
#include "platform/coro.h"
#include "platform/network_thread.h"
#include "speechstream/ParsedMessage.h"

namespace rz {

namespace asio = boost::asio;

std::shared_ptr<DictationRelayConnection> DictationRelayConnection::make(
    std::shared_ptr<SpeechStreamWebSocketConnecting> underlying, std::string ackType,
    std::string terminalMessage, std::string diagnosticLabel) {
  return std::shared_ptr<DictationRelayConnection>(new DictationRelayConnection(
      std::move(underlying), std::move(ackType), std::move(terminalMessage),
      std::move(diagnosticLabel)));
}

DictationRelayConnection::DictationRelayConnection(
    std::shared_ptr<SpeechStreamWebSocketConnecting> underlying, std::string ackType,
    std::string terminalMessage, std::string diagnosticLabel)
    : underlying_(std::move(underlying)),
      ackType_(std::move(ackType)),
      terminalMessage_(std::move(terminalMessage)),
      diagnosticLabel_(std::move(diagnosticLabel)) {}

DictationRelayConnection::~DictationRelayConnection() = default;

std::string DictationRelayConnection::acknowledgement(const std::string& ackType, int64_t bytes) {
  // The type word goes in as it stands: the service matches the text.
  return "{\"type\":\"" + ackType + "\",\"bytes\":" + std::to_string(bytes) + "}";
}

platform::Task<void> DictationRelayConnection::connect(uint64_t sessionID,
                                                       platform::CancellationToken cancel) {
  co_await underlying_->connect(sessionID, std::move(cancel));
}

platform::Task<void> DictationRelayConnection::sendText(std::string text) {
  co_await underlying_->sendText(std::move(text));
}

platform::Task<void> DictationRelayConnection::sendBinary(std::vector<uint8_t> bytes) {
  co_await underlying_->sendBinary(std::move(bytes));
}

platform::Task<std::string> DictationRelayConnection::receiveText(
    platform::CancellationToken cancel) {
  ReceivedMessage message = co_await receiveMessage(std::move(cancel));
  co_return std::move(message.text);
}

platform::Task<ReceivedMessage> DictationRelayConnection::receiveMessage(
    platform::CancellationToken cancel) {
  // The reader may let go of the connection while it waits.
  const auto self = shared_from_this();
  ReceivedMessage message = co_await underlying_->receiveMessage(std::move(cancel));
  if (message.text == terminalMessage_) {
    Diagnostics::shared().record("[" + diagnosticLabel_ + "] phase=terminal_receipt closeCode=1000");
    throw SpeechStreamSessionError::connectionClosed(1000);
  }
  if (ackType_ == kSessionAckType && isAudioReceipt(message)) co_return message;
  enqueueAcknowledgement(static_cast<int64_t>(message.text.size()));
  co_return message;
}

void DictationRelayConnection::cancel() {
  {
    std::lock_guard guard(ackLock_);
    cancelled_ = true;
    pendingAckBytes_ = 0;
  }
  underlying_->cancel();
}

bool DictationRelayConnection::isAudioReceipt(ReceivedMessage& message) const {
  // Anything that is not a JSON object naming itself an audio receipt counts
  // as received text, including text that does not parse. A value read here
  // goes on with the text, so the reader above does not parse it again.
  if (!message.parsed) message.parsed = ParsedMessage::parse(message.text);
  if (!message.parsed) return false;
  const auto& parsed = message.parsed->value;
  if (!parsed.is_object()) return false;
  const auto type = parsed.find("type");
  return type != parsed.end() && type->is_string() &&
         type->get_ref<const std::string&>() == kAudioReceiptType;
}

void DictationRelayConnection::enqueueAcknowledgement(int64_t bytes) {
  {
    std::lock_guard guard(ackLock_);
    if (cancelled_) return;
    pendingAckBytes_ += bytes;
    if (ackRunning_) return;  // the running task takes these bytes too
    ackRunning_ = true;
  }
  // Where the acknowledgement's write goes anyway: started on the reader's
  // thread, every acknowledgement would cross to the network thread and its
  // completion back again.
  // The task catches its own failures: nothing comes back to hand on.
  asio::co_spawn(platform::networkExecutor(), acknowledge(shared_from_this()), asio::detached);
}

platform::Task<void> DictationRelayConnection::acknowledge(
    std::shared_ptr<DictationRelayConnection> self) {
  for (;;) {
    int64_t bytes = 0;
    {
      std::lock_guard guard(self->ackLock_);
      if (self->cancelled_) {
        self->pendingAckBytes_ = 0;
        self->ackRunning_ = false;
        co_return;
      }
      bytes = std::exchange(self->pendingAckBytes_, 0);
      if (bytes == 0) {
        self->ackRunning_ = false;
        co_return;
      }
    }
    bool sent = true;
    try {
      co_await self->underlying_->sendText(acknowledgement(self->ackType_, bytes));
    } catch (...) {
      sent = false;
    }
    if (!sent) {
      // The failed message's bytes are not sent again; the next received
      // text starts afresh with its own.
      std::lock_guard guard(self->ackLock_);
      self->ackRunning_ = false;
      self->pendingAckBytes_ = 0;
      co_return;
    }
  }
}

}  // namespace rz
