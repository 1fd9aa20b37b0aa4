#pragma once
// The inside of a SerialQueue, shared by the platform layer's own sources
// (serial_queue.cpp, coro.cpp). Not for use outside src/platform.

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/background_threads.h"
#include "platform/serial_queue.h"

namespace rz::platform {

// The pool behind BackgroundPool and every serial queue.
boost::asio::thread_pool& backgroundThreadPool();

// Work under way on the pool, from its post (or a coroutine's start) until
// it has run or been dropped: the pool's end lets such work finish for a
// moment, but does not wait for a pending wait that no work stands behind.
class QueuedWork {
 public:
  QueuedWork();
  QueuedWork(QueuedWork&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  QueuedWork(const QueuedWork&) = delete;
  QueuedWork& operator=(const QueuedWork&) = delete;
  QueuedWork& operator=(QueuedWork&&) = delete;
  ~QueuedWork();

 private:
  bool counted_ = true;
};

// A queue's turn on the pool (the strand's run of its ready tasks) marks its
// thread while it runs, so the turn's own re-scheduling at its end can be
// told apart from a post made by a task.
class QueueTurnScope {
 public:
  QueueTurnScope() noexcept;
  ~QueueTurnScope();
  QueueTurnScope(const QueueTurnScope&) = delete;
  QueueTurnScope& operator=(const QueueTurnScope&) = delete;
  // True on a pool thread at the very end of a queue's turn: inside the
  // turn, outside every task. Whoever schedules work then is done with the
  // thread, so the work can wait for it instead of waking another thread.
  static bool endingHere() noexcept;

  // Clears the mark while a turn runs inline inside another handler.
  class Outside {
   public:
    Outside() noexcept;
    ~Outside();
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;

   private:
    bool outer_;
  };

 private:
  bool outer_;
};

// The pool's executor as a serial queue's strand uses it. Asio's strand
// takes the tasks posted while its turn waits for a thread as a second turn,
// scheduled when the first ends: as an ordinary post that woke a sleeping
// pool thread (one more wake-up per burst of posts to a queue), although the
// thread ending the turn is free at once. That rescheduling is queued behind
// this thread's current handler instead (a continuation), so this thread or
// one already awake takes it. Every other scheduling (a queue's first task,
// a post made from inside a task, which may block after posting) wakes a
// thread as before.
template <typename Inner>
class QueueScheduling {
 public:
  explicit QueueScheduling(const Inner& inner) noexcept : inner_(inner) {}

  template <typename Property>
  auto query(const Property& property) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value)
          -> std::enable_if_t<boost::asio::can_query<const Inner&, Property>::value,
                              typename boost::asio::query_result<const Inner&, Property>::type> {
    return boost::asio::query(inner_, property);
  }

  template <typename Property>
  auto require(const Property& property) const -> std::enable_if_t<
      boost::asio::can_require<const Inner&, Property>::value,
      QueueScheduling<std::decay_t<typename boost::asio::require_result<const Inner&, Property>::type>>> {
    using Required = std::decay_t<typename boost::asio::require_result<const Inner&, Property>::type>;
    return QueueScheduling<Required>(boost::asio::require(inner_, property));
  }

  template <typename Property>
  auto prefer(const Property& property) const -> std::enable_if_t<
      boost::asio::can_prefer<const Inner&, Property>::value,
      QueueScheduling<std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>>> {
    using Preferred = std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>;
    return QueueScheduling<Preferred>(boost::asio::prefer(inner_, property));
  }

  template <typename Function>
  void execute(Function&& function) const {
    // A turn that may run inline (a dispatch from a pool thread) runs inside
    // whatever handler made it, which may go on for long after: work queued
    // behind that handler would wait for it, so such a turn is not marked.
    const bool posted = boost::asio::query(inner_, boost::asio::execution::blocking) ==
                        boost::asio::execution::blocking.never;
    Turn<std::decay_t<Function>> turn{std::forward<Function>(function), posted};
    if (posted && QueueTurnScope::endingHere()) {
      boost::asio::prefer(inner_, boost::asio::execution::relationship.continuation).execute(std::move(turn));
    } else {
      inner_.execute(std::move(turn));
    }
  }

  const Inner& inner() const noexcept { return inner_; }

  friend bool operator==(const QueueScheduling& a, const QueueScheduling& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const QueueScheduling& a, const QueueScheduling& b) noexcept {
    return a.inner_ != b.inner_;
  }

 private:
  template <typename Function>
  struct Turn {
    Function function;
    bool posted;
    void operator()() {
      if (!posted) {
        QueueTurnScope::Outside outside;
        function();
        return;
      }
      QueueTurnScope scope;
      function();
      // The turn is over and the thread free: a timer that may run now
      // runs here next rather than waking a thread of its own.
      runPassingTimers();
    }
  };

  Inner inner_;
};

using QueueStrand = boost::asio::strand<QueueScheduling<boost::asio::thread_pool::executor_type>>;

struct SerialQueue::Impl {
  Impl(std::string label, QualityOfService qos)
      : label(std::move(label)),
        qos(qos),
        strand(QueueScheduling<boost::asio::thread_pool::executor_type>(backgroundThreadPool().get_executor())) {}

  std::string label;
  QualityOfService qos;  // recorded only: the pool has a single priority
  QueueStrand strand;
};

}  // namespace rz::platform
