#include "transport/PersistentDictationChannel.h"

#include <functional>
#include <stdexcept>
#include <utility>

#include "platform/coro.h"
#include "platform/random.h"
#include "transport/DictationFrameQueue.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {

// The queue's reads are not cancellable, yet a reader's token must end its
// wait without losing the text it was waiting for. So the queue is read by a
// task of its own; a text that arrives after its reader gave up is kept for
// the next receive.
struct PersistentDictationChannel::Receiver {
  struct Waiter {
    bool done = false;
    std::optional<std::string> frame;
    std::exception_ptr error;
    std::function<void()> resume;
  };

  std::mutex lock;
  bool reading = false;
  std::shared_ptr<Waiter> waiter;
  // A read's outcome that found nobody waiting.
  bool kept = false;
  std::optional<std::string> keptFrame;
  std::exception_ptr keptError;

  static platform::Task<void> read(std::shared_ptr<DictationFrameQueue> queue,
                                   std::shared_ptr<Receiver> self) {
    std::optional<std::string> frame;
    std::exception_ptr error;
    try {
      frame = co_await queue->next();
    } catch (...) {
      error = std::current_exception();
    }
    std::function<void()> resume;
    {
      std::lock_guard guard(self->lock);
      self->reading = false;
      if (auto waiter = std::exchange(self->waiter, nullptr)) {
        waiter->done = true;
        waiter->frame = std::move(frame);
        waiter->error = error;
        resume = std::move(waiter->resume);
      } else {
        self->kept = true;
        self->keptFrame = std::move(frame);
        self->keptError = error;
      }
    }
    if (resume) resume();
  }
};

std::shared_ptr<PersistentDictationChannel> PersistentDictationChannel::make(
    std::shared_ptr<PersistentDictationTransport> owner) {
  return std::shared_ptr<PersistentDictationChannel>(
      new PersistentDictationChannel(std::move(owner)));
}

PersistentDictationChannel::PersistentDictationChannel(
    std::shared_ptr<PersistentDictationTransport> owner)
    : id_(platform::makeUUID()),
      owner_(std::move(owner)),
      queue_(std::make_shared<DictationFrameQueue>()),
      receiver_(std::make_shared<Receiver>()) {}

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
  // A request preempted while it drains its diagnostics has normally been
  // marked already; the service hears that verdict rather than none.
  PersistentDictationTransport::PreemptedOutcome preemptedOutcome =
      [weak]() -> std::optional<DictationWorkOutcome> {
    auto channel = weak.lock();
    if (!channel) return std::nullopt;
    return channel->workOutcome();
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
  if (token.isCancelled()) throw platform::CancellationError();
  const auto receiver = receiver_;
  auto waiter = std::make_shared<Receiver::Waiter>();
  bool startRead = false;
  {
    std::lock_guard guard(receiver->lock);
    if (receiver->kept) {
      receiver->kept = false;
      auto error = std::exchange(receiver->keptError, nullptr);
      auto frame = std::exchange(receiver->keptFrame, std::nullopt);
      if (error) std::rethrow_exception(error);
      co_return std::move(*frame);
    }
    if (receiver->waiter) {
      throw std::logic_error("PersistentDictationChannel: a second concurrent receive");
    }
    receiver->waiter = waiter;
    if (!receiver->reading) {
      receiver->reading = true;
      startRead = true;
    }
  }
  if (startRead) {
    platform::spawnOn(platform::executorOf(lane_), Receiver::read(queue_, receiver),
                      [](std::exception_ptr) {});
  }

  const uint64_t onCancel = token.onCancel([receiver, waiter] {
    std::function<void()> resume;
    {
      std::lock_guard guard(receiver->lock);
      if (waiter->done) return;
      if (receiver->waiter == waiter) receiver->waiter = nullptr;
      waiter->done = true;
      waiter->error = std::make_exception_ptr(platform::CancellationError());
      resume = std::move(waiter->resume);
    }
    if (resume) resume();
  });
  std::function<void(std::function<void()>)> suspend = [receiver, waiter](std::function<void()> resume) {
    std::unique_lock guard(receiver->lock);
    if (waiter->done) {
      guard.unlock();
      resume();
      return;
    }
    waiter->resume = std::move(resume);
  };
  co_await platform::awaitCallback(suspend);
  token.removeCallback(onCancel);

  std::lock_guard guard(receiver->lock);
  if (waiter->error) std::rethrow_exception(waiter->error);
  co_return std::move(*waiter->frame);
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
