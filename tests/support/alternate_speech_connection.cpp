/*
 * Wraps one WebSocket connection so that a single opening result reaches every party waiting for
 * it, and so that finished command sends can be parked before they are reported. The opening
 * result, its waiters and the held completions share one lock, and callbacks run after it is
 * released, so they may call back into the object. `prewarmed` uses the same waiting path to
 * settle a recording's handshake.
 */
#include "support/alternate_speech_connection.h"

#include "dictation/DictationPendingOutcome.h"
#include "platform/main_loop.h"

namespace rz::test {

std::shared_ptr<LoopbackAlternateSpeechConnection> LoopbackAlternateSpeechConnection::open(const std::string& url,
                                                                                   platform::Scheduler& scheduler) {
  auto loopback = std::make_shared<LoopbackAlternateSpeechConnection>(
      AlternateSpeechWebSocketConnection::make({url, {}}, scheduler, platform::MainLoop::shared()));
  std::weak_ptr<LoopbackAlternateSpeechConnection> weak = loopback;
  // The callback holds a weak pointer because the wrapper owns `connection_`; a strong one would
  // form a cycle for as long as the connection kept the callback.
  loopback->connection_->open([weak](std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::function<void(std::exception_ptr)>> waiters;
    {
      // Storing the result and taking the waiters in one locked step means a concurrent `whenOpen`
      // either queues in time to be swapped out here or sees the result, so no completion is lost
      // or run twice.
      std::lock_guard guard(self->lock_);
      self->opened_ = error;
      waiters.swap(self->openWaiters_);
    }
    for (auto& waiter : waiters) waiter(error);
  });
  return loopback;
}

void LoopbackAlternateSpeechConnection::whenOpen(std::function<void(std::exception_ptr)> completion) {
  std::optional<std::exception_ptr> opened;
  {
    std::lock_guard guard(lock_);
    if (!opened_) {
      openWaiters_.push_back(std::move(completion));
      return;
    }
    opened = opened_;
  }
  // The outer optional says whether opening has ended, the inner pointer is null on success. A
  // late caller gets its completion on its own thread, before `whenOpen` returns.
  completion(*opened);
}

void LoopbackAlternateSpeechConnection::sendCommand(std::string text,
                                                    std::function<void(std::exception_ptr)> completion) {
  std::weak_ptr<LoopbackAlternateSpeechConnection> weak = weak_from_this();
  connection_->sendCommand(std::move(text), [weak, completion = std::move(completion)](std::exception_ptr error) {
    auto self = weak.lock();
    if (self) {
      std::lock_guard guard(self->lock_);
      // The hold is checked when the send finishes, not when it starts, so a command sent before
      // `holdCommandCompletions` can still be held.
      if (self->holdCommands_) {
        self->heldCommands_.push_back([completion, error] { completion(error); });
        return;
      }
    }
    completion(error);
  });
}

void LoopbackAlternateSpeechConnection::holdCommandCompletions() {
  std::lock_guard guard(lock_);
  holdCommands_ = true;
}

void LoopbackAlternateSpeechConnection::releaseCommandCompletions() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard guard(lock_);
    // Clearing the flag together with the swap leaves no completion stranded in the list. One that
    // arrives during the loop below runs at once and may overtake held ones.
    holdCommands_ = false;
    held.swap(heldCommands_);
  }
  for (auto& completion : held) completion();
}

DictationPreparedConnection prewarmed(const std::shared_ptr<LoopbackAlternateSpeechConnection>& connection,
                                      const std::string& id, AlternateSpeechStreamingConfiguration::Mode mode,
                                      double startedAt) {
  DictationPreparedConnection prepared;
  prepared.id = id;
  prepared.connection = connection;
  prepared.handshake = std::make_shared<DictationPendingOutcome>();
  // If the socket has already opened or failed, the handshake is settled before this function
  // returns.
  connection->whenOpen([handshake = prepared.handshake](std::exception_ptr error) {
    if (error) {
      handshake->fail(error);
    } else {
      handshake->succeed();
    }
  });
  prepared.startedAt = startedAt;
  prepared.source = "prewarmed_connection";
  prepared.streamingConfiguration.mode = mode;
  return prepared;
}

}  // namespace rz::test
