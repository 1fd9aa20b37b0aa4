#pragma once
// The hand-over point between the task that reads text frames off the
// dictation socket and the one task that consumes them: first in, first
// out, at most 1 MiB of UTF-8 text held, and a terminal error that the
// consumer meets only after it has taken every frame queued before it.
// Counters of frames enqueued and handled let a producer wait until the
// consumer has handled everything enqueued so far.
//
// `DictationChannelHealth` mirrors the terminal error as a session error so
// the queue's owner can read it synchronously from any thread.
//
// Threading: every operation may be called from any thread; the queue's
// state is guarded by one lock that is never held while a caller is resumed.
// `next()` and `waitUntilHandled()` are the only suspension points; their
// callers resume on their own executors, and only `push`, `finish` or
// `didHandleFrame` release them (owners that stop their loops finish the
// queue). The one exception is a consumer that passes a token to
// `nextMessage`: its token ends its wait without taking a frame. One
// consumer at a time: a second concurrent `next()` is refused with
// std::logic_error and the first waiter keeps waiting.
//
// A frame may carry the JSON value its producer already read from it
// (ReceivedMessage.h); the queue hands it on untouched.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancellation.h"
#include "platform/task.h"
#include "speechstream/ReceivedMessage.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

class DictationChannelHealth {
 public:
  // The queue's terminal error as a session error; none while it is open.
  std::optional<SpeechStreamSessionError> error() const;

 private:
  friend class DictationFrameQueue;
  void setError(SpeechStreamSessionError error);

  mutable std::mutex lock_;
  std::optional<SpeechStreamSessionError> error_;
};

class DictationFrameQueue {
 public:
  static constexpr int64_t kMaximumBufferedBytes = 1'048'576;

  DictationFrameQueue();
  ~DictationFrameQueue();
  DictationFrameQueue(const DictationFrameQueue&) = delete;
  DictationFrameQueue& operator=(const DictationFrameQueue&) = delete;

  // Hands the frame to a waiting consumer, or keeps it. Ignored once the
  // queue is finished. Throws SpeechStreamSessionError eventBackpressure,
  // keeping nothing of the frame, when the frames held would exceed the
  // byte bound (the frame still counts as enqueued).
  void push(std::string frame);
  // The same, for a frame with the value its producer read from it.
  void push(ReceivedMessage frame);

  // The oldest frame; waits while the queue is empty and open. Once it is
  // finished and empty, throws the terminal error on every call.
  platform::Task<std::string> next();
  // The oldest frame with its value, as `next()`. A cancelled `cancel` ends
  // the wait with platform::CancellationError and takes no frame: the frame
  // it would have got stays first for the next call.
  platform::Task<ReceivedMessage> nextMessage(platform::CancellationToken cancel = {});

  // Ends the queue with `error` (replacing an earlier terminal error): drain
  // waiters get it at once, the consumer after the frames still held.
  void finish(std::exception_ptr error);
  template <typename E>
  void finish(const E& error) {
    finish(std::make_exception_ptr(error));
  }

  // Ends the queue with `error` only if it is still open. A teardown uses
  // it so that its cancellation never hides a failure already delivered to
  // the queue from a consumer that has not read it yet.
  void finishIfOpen(std::exception_ptr error);

  // The consumer reports one frame handled.
  void didHandleFrame();

  // Returns once every frame enqueued before the call has been handled.
  // Throws the terminal error when the queue is finished, or becomes so.
  platform::Task<void> waitUntilHandled();

  const std::shared_ptr<DictationChannelHealth>& health() const { return health_; }

  // Observations for tests and diagnostics.
  int64_t bufferedBytes() const;
  uint64_t enqueuedCount() const;
  uint64_t handledCount() const;

 private:
  // How a suspended caller is resumed: the outcome is written, then the
  // caller's completion is called (it resumes the caller on its executor).
  struct Resumption {
    std::optional<ReceivedMessage> frame;
    std::exception_ptr error;
    std::function<void()> resume;
  };
  struct DrainWaiter {
    uint64_t target = 0;
    std::shared_ptr<Resumption> resumption;
  };

  void end(std::exception_ptr error, bool onlyIfOpen);

  mutable std::mutex lock_;
  std::deque<ReceivedMessage> frames_;
  int64_t bytes_ = 0;
  std::shared_ptr<Resumption> waiter_;
  std::exception_ptr terminal_;
  uint64_t enqueued_ = 0;
  uint64_t handled_ = 0;
  std::vector<DrainWaiter> drainWaiters_;
  const std::shared_ptr<DictationChannelHealth> health_;
};

}  // namespace rz
