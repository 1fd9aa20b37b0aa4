#pragma once
// The inside of a SerialQueue, shared by the platform layer's own sources
// (serial_queue.cpp, coro.cpp). Not for use outside src/platform.

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/background_threads.h"
#include "platform/serial_queue.h"

namespace rz::platform {

// The pool behind BackgroundPool and every serial queue.
boost::asio::thread_pool& backgroundThreadPool();

// Work handed to the pool waits here, in a lane per quality of service, and
// the pool itself only carries one stateless token per piece of work: the
// thread that runs a token runs the best work waiting then, not the work
// whose post made the token. So a thread that frees up takes a user's work
// ahead of upkeep queued before it, with no extra thread and no extra
// wake-up (a token wakes a thread exactly as the post it stands for did).
// Lower lanes are passed over a bounded number of times, so upkeep is
// delayed by a steady stream of user work, never starved by it.
struct WaitingWork {
  virtual ~WaitingWork() = default;
  virtual void run() = 0;
  WaitingWork* next = nullptr;  // the lane's list
};

template <typename Function>
struct WaitingFunction final : WaitingWork {
  explicit WaitingFunction(Function&& function) : function(std::move(function)) {}
  void run() override { function(); }
  Function function;
};

void queueWaitingWork(QualityOfService qos, std::unique_ptr<WaitingWork> work);
// A token's body: takes the best waiting work and runs it.
void runBestWaitingWork();

// `executor` must not run the token inline (it is never-blocking, or the
// caller is not on a pool thread).
template <typename Executor, typename Function>
void postByQuality(const Executor& executor, QualityOfService qos, Function&& function) {
  using Stored = std::decay_t<Function>;
  queueWaitingWork(qos, std::make_unique<WaitingFunction<Stored>>(Stored(std::forward<Function>(function))));
  executor.execute([] { runBestWaitingWork(); });
}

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
  QueueScheduling(const Inner& inner, QualityOfService qos) noexcept : inner_(inner), qos_(qos) {}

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
    return QueueScheduling<Required>(boost::asio::require(inner_, property), qos_);
  }

  template <typename Property>
  auto prefer(const Property& property) const -> std::enable_if_t<
      boost::asio::can_prefer<const Inner&, Property>::value,
      QueueScheduling<std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>>> {
    using Preferred = std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>;
    return QueueScheduling<Preferred>(boost::asio::prefer(inner_, property), qos_);
  }

  template <typename Function>
  void execute(Function&& function) const {
    // A turn that may run inline (a dispatch from a pool thread) runs inside
    // whatever handler made it, which may go on for long after: work queued
    // behind that handler would wait for it, so such a turn is not marked.
    const bool posted = boost::asio::query(inner_, boost::asio::execution::blocking) ==
                        boost::asio::execution::blocking.never;
    if (!posted && inner_.running_in_this_thread()) {
      inner_.execute(Turn<std::decay_t<Function>>{std::forward<Function>(function), false});
      return;
    }
    // Otherwise the turn waits for a thread like any posted work, in the
    // queue's lane.
    Turn<std::decay_t<Function>> turn{std::forward<Function>(function), true};
    const auto never = boost::asio::require(inner_, boost::asio::execution::blocking.never);
    if (posted && QueueTurnScope::endingHere()) {
      postByQuality(boost::asio::prefer(never, boost::asio::execution::relationship.continuation), qos_,
                    std::move(turn));
    } else {
      postByQuality(never, qos_, std::move(turn));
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
  QualityOfService qos_;
};

using QueueStrand = boost::asio::strand<QueueScheduling<boost::asio::thread_pool::executor_type>>;

struct SerialQueue::Impl {
  Impl(std::string label, QualityOfService qos)
      : label(std::move(label)),
        qos(qos),
        strand(QueueScheduling<boost::asio::thread_pool::executor_type>(backgroundThreadPool().get_executor(), qos)) {}

  std::string label;
  QualityOfService qos;  // the lane its turns wait in
  QueueStrand strand;
};

}  // namespace rz::platform
