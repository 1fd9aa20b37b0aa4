/*
 * Passes frames from producers to a single consumer through one lock-guarded state. A push either
 * fills the parked consumer's Resumption or buffers the frame; a consumer that finds neither frame
 * nor terminal error parks its own Resumption for a push, a finish or a cancellation to complete.
 * Whoever completes a waiter first detaches it from the shared state under the lock, then resumes
 * it after unlocking, so each is resumed once and may call straight back into the queue. Drain
 * waiters follow the same pattern, driven by the enqueued and handled counters.
 */
#include "transport/DictationFrameQueue.h"

#include <stdexcept>
#include <utility>

#include "platform/caught_error.h"
#include "platform/coro.h"

namespace rz {

namespace {

SpeechStreamSessionError asSessionError(const std::exception_ptr& error) {
  // Any error of another type is reported as connectionClosed here, while the queue's own terminal
  // error keeps the original exception for its consumers.
  const platform::CaughtError caught(error);
  const auto* sessionError = caught.as<SpeechStreamSessionError>();
  return sessionError ? *sessionError : SpeechStreamSessionError::connectionClosed();
}

}  // namespace

std::optional<SpeechStreamSessionError> DictationChannelHealth::error() const {
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

void DictationChannelHealth::setError(SpeechStreamSessionError error) {
  std::lock_guard<std::mutex> guard(lock_);
  error_ = std::move(error);
}

DictationFrameQueue::DictationFrameQueue() : health_(std::make_shared<DictationChannelHealth>()) {}

DictationFrameQueue::~DictationFrameQueue() = default;

void DictationFrameQueue::push(std::string frame) { push(ReceivedMessage{std::move(frame), nullptr}); }

void DictationFrameQueue::push(ReceivedMessage frame) {
  std::shared_ptr<Resumption> consumer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (terminal_) return;
    enqueued_ += 1;
    if (waiter_) {
      // A direct hand-over skips the byte bound and never enters bytes_, so a frame of any size
      // passes when the consumer is already waiting.
      consumer = std::move(waiter_);
      consumer->frame = std::move(frame);
    } else {
      const auto length = static_cast<int64_t>(frame.text.size());
      // The bound is inclusive: with 1,048,000 bytes held, a frame of 576 bytes fits exactly and
      // one of 577 throws.
      if (bytes_ + length > kMaximumBufferedBytes) throw SpeechStreamSessionError::eventBackpressure();
      bytes_ += length;
      frames_.push_back(std::move(frame));
    }
  }
  if (consumer) consumer->resume();
}

platform::Task<std::string> DictationFrameQueue::next() {
  ReceivedMessage frame = co_await nextMessage();
  co_return std::move(frame.text);
}

platform::Task<ReceivedMessage> DictationFrameQueue::nextMessage(platform::CancellationToken cancel) {
  auto resumption = std::make_shared<Resumption>();
  // Decided under the lock inside the suspension, so a frame or a finish
  // arriving between a check and the wait cannot be missed.
  std::function<void(std::function<void()>)> begin = [this, resumption,
                                                      cancel](std::function<void()> resume) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The order of these checks is the contract: cancellation wins over a buffered frame, and
      // buffered frames win over the terminal error.
      if (cancel.isCancelled()) {
        resumption->error = std::make_exception_ptr(platform::CancellationError());
      } else if (!frames_.empty()) {
        resumption->frame = std::move(frames_.front());
        frames_.pop_front();
        bytes_ -= static_cast<int64_t>(resumption->frame->text.size());
      } else if (terminal_) {
        resumption->error = terminal_;
      } else if (waiter_) {
        // One consumer per queue: a second one is refused, and the first
        // keeps its place.
        resumption->error = std::make_exception_ptr(
            std::logic_error("DictationFrameQueue already has a waiting consumer"));
      } else {
        resumption->resume = std::move(resume);
        waiter_ = resumption;
        return;
      }
    }
    // The outcome is already settled, so the caller continues at once; this runs after the lock's
    // scope because the continuation may use the queue again.
    resume();
  };
  // The token is checked again under the lock once the wait is set, so a
  // cancellation between here and there is not missed either.
  const uint64_t onCancel = cancel.onCancel([this, resumption] {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (waiter_ != resumption) return;  // resumed already, or not waiting yet
      waiter_.reset();
      resumption->error = std::make_exception_ptr(platform::CancellationError());
    }
    resumption->resume();
  });
  co_await platform::awaitCallback(begin);
  // The callback holds a raw pointer to the queue, so it is removed before this call returns or
  // throws.
  cancel.removeCallback(onCancel);
  if (resumption->error) std::rethrow_exception(resumption->error);
  co_return std::move(*resumption->frame);
}

void DictationFrameQueue::finish(std::exception_ptr error) { end(std::move(error), /*onlyIfOpen=*/false); }

void DictationFrameQueue::finishIfOpen(std::exception_ptr error) { end(std::move(error), /*onlyIfOpen=*/true); }

void DictationFrameQueue::end(std::exception_ptr error, bool onlyIfOpen) {
  // A null terminal_ means the queue is open, so a null argument must become a real error or the
  // queue would never end.
  if (!error) error = std::make_exception_ptr(SpeechStreamSessionError::connectionClosed());
  std::vector<DrainWaiter> drained;
  std::shared_ptr<Resumption> consumer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (onlyIfOpen && terminal_) return;
    terminal_ = error;
    drained = std::exchange(drainWaiters_, {});
    health_->setError(asSessionError(error));
    // A consumer parks only when no frame is buffered, and later pushes go straight to it, so a
    // waiter here has nothing left to read before the error.
    if (frames_.empty() && waiter_) {
      consumer = std::move(waiter_);
      consumer->error = error;
    }
  }
  for (auto& waiter : drained) {
    waiter.resumption->error = error;
    waiter.resumption->resume();
  }
  if (consumer) consumer->resume();
}

void DictationFrameQueue::didHandleFrame() {
  std::vector<DrainWaiter> released;
  {
    std::lock_guard<std::mutex> guard(lock_);
    handled_ += 1;
    auto keep = drainWaiters_.begin();
    for (auto& waiter : drainWaiters_) {
      // Waiters not yet due are moved to the front in their original order, and the leftover tail
      // is erased below.
      if (waiter.target <= handled_) {
        released.push_back(std::move(waiter));
      } else {
        *keep++ = std::move(waiter);
      }
    }
    drainWaiters_.erase(keep, drainWaiters_.end());
  }
  for (auto& waiter : released) waiter.resumption->resume();
}

platform::Task<void> DictationFrameQueue::waitUntilHandled() {
  auto resumption = std::make_shared<Resumption>();
  std::function<void(std::function<void()>)> begin = [this, resumption](std::function<void()> resume) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Checked before the counters, so a finished queue throws even when every frame was handled.
      if (terminal_) {
        resumption->error = terminal_;
      } else if (handled_ < enqueued_) {
        resumption->resume = std::move(resume);
        // The target is fixed now: with 5 enqueued and 3 handled, two more didHandleFrame calls
        // release this waiter, whatever is pushed meanwhile.
        drainWaiters_.push_back(DrainWaiter{enqueued_, resumption});
        return;
      }
    }
    resume();
  };
  co_await platform::awaitCallback(begin);
  if (resumption->error) std::rethrow_exception(resumption->error);
}

int64_t DictationFrameQueue::bufferedBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

uint64_t DictationFrameQueue::enqueuedCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return enqueued_;
}

uint64_t DictationFrameQueue::handledCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return handled_;
}

}  // namespace rz
