#pragma once
// A single-reader asynchronous stream: producers yield elements through a
// continuation, the one reader takes them in order. The buffer is unbounded
// or keeps the oldest N elements (an element offered while N wait is dropped
// and the producer is told so). The reader can give up (`terminate`), after
// which every yield answers `terminated`; the producer ends the stream with
// `finish`, after which the reader still drains what was buffered.
//
// Awaiting the next element from a coroutine is in async_stream_task.h, which
// pulls in Asio; this header does not, so it can sit in widely included
// headers.
//
// Lifetime: copies of a stream share one reader end, copies of a continuation
// one producer end. When the last copy of the reader end goes, the stream
// terminates (the reader has gone); when the last copy of the producer end
// goes, the stream finishes, so a reader never waits for a producer that no
// longer exists.
//
// Thread safety: every member may be called from any thread. Only one reader
// may wait at a time. Wake-ups run on the thread that yields, finishes or
// terminates, outside the stream's lock.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rz::platform {

enum class StreamYieldResult { enqueued, dropped, terminated };

struct StreamBuffering {
  std::optional<std::size_t> limit;  // none: unbounded

  static StreamBuffering unbounded() { return {}; }
  static StreamBuffering bufferingOldest(std::size_t count) { return {count}; }
};

namespace detail {

template <typename T>
class StreamState {
 public:
  explicit StreamState(StreamBuffering buffering) : buffering_(buffering) {}

  StreamYieldResult yield(T value) {
    std::function<void()> wakeUp;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || terminated_) return StreamYieldResult::terminated;
      if (buffering_.limit && elements_.size() >= *buffering_.limit) return StreamYieldResult::dropped;
      elements_.push_back(std::move(value));
      wakeUp = std::exchange(wakeUp_, nullptr);
    }
    if (wakeUp) wakeUp();
    return StreamYieldResult::enqueued;
  }

  void finish() {
    std::function<void()> wakeUp;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || terminated_) return;
      finished_ = true;
      wakeUp = std::exchange(wakeUp_, nullptr);
    }
    if (wakeUp) wakeUp();
  }

  void terminate() {
    std::function<void()> wakeUp;
    std::deque<T> discarded;
    {
      std::lock_guard lock(mutex_);
      if (terminated_) return;
      terminated_ = true;
      discarded.swap(elements_);
      wakeUp = std::exchange(wakeUp_, nullptr);
    }
    if (wakeUp) wakeUp();
  }

  std::optional<T> tryNext() {
    std::lock_guard lock(mutex_);
    if (elements_.empty()) return std::nullopt;
    T value = std::move(elements_.front());
    elements_.pop_front();
    return value;
  }

  bool isEnded() const {
    std::lock_guard lock(mutex_);
    return terminated_ || (finished_ && elements_.empty());
  }

  bool isTerminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
  }

  void whenReady(std::function<void()> wakeUp) {
    {
      std::lock_guard lock(mutex_);
      if (elements_.empty() && !finished_ && !terminated_) {
        wakeUp_ = std::move(wakeUp);
        return;
      }
    }
    wakeUp();
  }

  std::size_t bufferedCount() const {
    std::lock_guard lock(mutex_);
    return elements_.size();
  }

 private:
  const StreamBuffering buffering_;
  mutable std::mutex mutex_;
  std::deque<T> elements_;
  bool finished_ = false;
  bool terminated_ = false;
  std::function<void()> wakeUp_;
};

// Runs `onLastCopyGone` on the state when the last handle copy is destroyed.
template <typename T, void (StreamState<T>::*onLastCopyGone)()>
struct StreamEnd {
  explicit StreamEnd(std::shared_ptr<StreamState<T>> state) : state(std::move(state)) {}
  ~StreamEnd() { ((*state).*onLastCopyGone)(); }
  StreamEnd(const StreamEnd&) = delete;
  StreamEnd& operator=(const StreamEnd&) = delete;
  std::shared_ptr<StreamState<T>> state;
};

}  // namespace detail

template <typename T>
class AsyncStream {
  using State = detail::StreamState<T>;
  using ReaderEnd = detail::StreamEnd<T, &State::terminate>;
  using ProducerEnd = detail::StreamEnd<T, &State::finish>;

 public:
  // The producing end.
  class Continuation {
   public:
    Continuation() = default;  // yields nothing: every yield answers terminated
    // Delivers `value` to the reader's buffer.
    StreamYieldResult yield(T value) const {
      return end_ ? end_->state->yield(std::move(value)) : StreamYieldResult::terminated;
    }
    // The reader takes what is buffered, then sees the end. Idempotent.
    void finish() const {
      if (end_) end_->state->finish();
    }
    // The reader has gone, or the stream was finished or terminated.
    bool isTerminated() const { return !end_ || end_->state->isTerminated(); }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<ProducerEnd> end) : end_(std::move(end)) {}
    std::shared_ptr<ProducerEnd> end_;
  };

  // A stream with its continuation.
  static std::pair<AsyncStream, Continuation> make(StreamBuffering buffering = StreamBuffering::unbounded()) {
    auto state = std::make_shared<State>(buffering);
    return {AsyncStream(std::make_shared<ReaderEnd>(state)), Continuation(std::make_shared<ProducerEnd>(state))};
  }

  AsyncStream() = default;  // a stream that has already ended

  // The next buffered element, if one is waiting; never waits.
  std::optional<T> tryNext() const { return end_ ? end_->state->tryNext() : std::nullopt; }
  // Finished with nothing left to take, or terminated.
  bool isEnded() const { return !end_ || end_->state->isEnded(); }
  // Calls `wakeUp` once when an element or the end is available: at once on
  // this thread if it already is. Replaces an earlier wake-up that has not run.
  void whenReady(std::function<void()> wakeUp) const {
    if (end_) {
      end_->state->whenReady(std::move(wakeUp));
    } else {
      wakeUp();
    }
  }
  // The reader gives up: buffered elements are discarded and every later
  // yield answers terminated.
  void terminate() const {
    if (end_) end_->state->terminate();
  }
  std::size_t bufferedCount() const { return end_ ? end_->state->bufferedCount() : 0; }

 private:
  explicit AsyncStream(std::shared_ptr<ReaderEnd> end) : end_(std::move(end)) {}
  std::shared_ptr<ReaderEnd> end_;
};

}  // namespace rz::platform
