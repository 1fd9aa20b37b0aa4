#include "transport/PersistentDictationChannel.h"

#include <utility>

#include "platform/coro.h"
#include "platform/random.h"
#include "transport/DictationFrameQueue.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {

std::shared_ptr<PersistentDictationChannel> PersistentDictationChannel::make(
    std::shared_ptr<PersistentDictationTransport> owner) {
  return std::shared_ptr<PersistentDictationChannel>(
      new PersistentDictationChannel(std::move(owner)));
}

PersistentDictationChannel::PersistentDictationChannel(
    std::shared_ptr<PersistentDictationTransport> owner)
    : id_(platform::makeUUID()),
      owner_(std::move(owner)),
      queue_(std::make_shared<DictationFrameQueue>()) {}

PersistentDictationChannel::~PersistentDictationChannel() = default;

std::optional<SpeechStreamSessionError> PersistentDictationChannel::preparationError() const {
  return queue_->health()->error();
}

bool PersistentDictationChannel::audioReceiptsSupported() const {
  std::lock_guard guard(lock_);
  return receiptSupport_;
}

platform::Task<void> PersistentDictationChannel::connect(uint64_t, platform::CancellationToken token) {
  if (token.isCancelled()) throw platform::CancellationError();
  // The caller may let go of the channel while the prepare runs.
  const auto self = shared_from_this();
  // Held weakly: the transport keeps the question for as long as the request
  // stays registered, which must not keep the channel alive.
  std::weak_ptr<PersistentDictationChannel> weak = weak_from_this();
  // A cancelled channel makes room too: its ending runs on the lane and may
  // reach the transport after the next request of the same dictation (a
  // reconnect) asks to be admitted, which must not be refused as busy.
  PersistentDictationTransport::Preemption canPreempt = [weak] {
    auto channel = weak.lock();
    if (!channel) return true;
    std::lock_guard guard(channel->lock_);
    return channel->diagnosticOnly_ || channel->cancelled_;
  };
  // A request preempted while it only drains its diagnostics is cancelled
  // with no outcome. One preempted because it was cancelled is ending
  // anyway: its cancel envelope is the one its own cancel would have sent,
  // with the outcome it was marked with.
  PersistentDictationTransport::PreemptedOutcome preemptedOutcome =
      [weak]() -> std::optional<DictationWorkOutcome> {
    auto channel = weak.lock();
    if (!channel) return std::nullopt;
    std::lock_guard guard(channel->lock_);
    return channel->cancelled_ ? channel->workOutcome_ : std::nullopt;
  };
  const bool receipts =
      co_await owner_->prepare(id_, queue_, std::move(canPreempt), token, std::move(preemptedOutcome));
  bool cancelled = false;
  {
    std::lock_guard guard(lock_);
    receiptSupport_ = receipts;
    cancelled = cancelled_;
  }
  if (cancelled || token.isCancelled()) {
    // Whichever of this and `cancel`'s own task reaches the transport second
    // finds nothing registered, so one cancel envelope goes out.
    co_await owner_->cancel(id_, std::nullopt);
    throw platform::CancellationError();
  }
}

platform::Task<void> PersistentDictationChannel::sendText(std::string text) {
  co_await owner_->text(std::move(text), id_);
}

platform::Task<void> PersistentDictationChannel::sendBinary(std::vector<uint8_t> bytes) {
  co_await owner_->audio(std::move(bytes), id_);
}

platform::Task<std::string> PersistentDictationChannel::receiveText(platform::CancellationToken token) {
  ReceivedMessage message = co_await receiveMessage(std::move(token));
  co_return std::move(message.text);
}

platform::Task<ReceivedMessage> PersistentDictationChannel::receiveMessage(platform::CancellationToken token) {
  if (token.isCancelled()) throw platform::CancellationError();
  // The queue's own cancellable wait: a text that arrives after the token
  // fired stays in the queue for the next receive. The caller may let go of
  // the channel while it waits.
  const auto queue = queue_;
  co_return co_await queue->nextMessage(std::move(token));
}

void PersistentDictationChannel::cancel() {
  std::optional<DictationWorkOutcome> outcome;
  {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    outcome = workOutcome_;
  }
  platform::spawnOn(platform::executorOf(lane_), endRequest(shared_from_this(), outcome),
                    [](std::exception_ptr) {});
}

platform::Task<void> PersistentDictationChannel::endRequest(
    std::shared_ptr<PersistentDictationChannel> self, std::optional<DictationWorkOutcome> outcome) {
  co_await self->owner_->cancel(self->id_, outcome);
  self->queue_->finish(platform::CancellationError());
}

void PersistentDictationChannel::mark(DictationWorkOutcome outcome) {
  std::lock_guard guard(lock_);
  if (!workOutcome_) workOutcome_ = outcome;
}

void PersistentDictationChannel::markWorkCompleted() { mark(DictationWorkOutcome::completed); }
void PersistentDictationChannel::markWorkDiscarded() { mark(DictationWorkOutcome::discarded); }

std::optional<DictationWorkOutcome> PersistentDictationChannel::workOutcome() const {
  std::lock_guard guard(lock_);
  return workOutcome_;
}

void PersistentDictationChannel::markDiagnosticOnly() {
  std::lock_guard guard(lock_);
  diagnosticOnly_ = true;
}

bool PersistentDictationChannel::isDiagnosticOnly() const {
  std::lock_guard guard(lock_);
  return diagnosticOnly_;
}

}  // namespace rz
