#include "platform/executor_timers.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/main_loop.h"
#include "platform/network_thread.h"
#include "platform/timer_state.h"

namespace rz::platform {

namespace asio = boost::asio;

namespace {

using TimerState = TimerHandle::State;

Duration readClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Entry {
  Duration due;  // on its side's clock; once taken, how late it is
  uint64_t sequence;
  asio::any_io_executor target;
  std::shared_ptr<TimerState> state;
};

// For the heap functions: the earliest due (ties: the earliest scheduled) on top.
struct LaterFirst {
  bool operator()(const Entry& a, const Entry& b) const {
    return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
  }
};

// The timers of one execution context (the network thread), waited for by
// that context's own reactor. Lives as long as the process:
// its descriptors stay registered with a context that is never destroyed.
class ReactorTimers {
 public:
  ReactorTimers(const asio::any_io_executor& host, const std::atomic<bool>& ended)
      : ended_(ended), uptime_(host, CLOCK_MONOTONIC), continuous_(host, CLOCK_BOOTTIME) {
    waitFor(uptime_);
    waitFor(continuous_);
  }

  TimerHandle schedule(Duration delay, asio::any_io_executor target, std::function<void()> task,
                       TimerClock timerClock) {
    auto state = timers::makeState(std::move(task));
    Side& side = timerClock == TimerClock::continuous ? continuous_ : uptime_;
    const Duration due = readClock(side.clock) + std::max(delay, Duration::zero());
    std::lock_guard lock(mutex_);
    side.queue.push_back({due, nextSequence_++, std::move(target), state});
    std::push_heap(side.queue.begin(), side.queue.end(), LaterFirst());
    // A sooner timer moves the descriptor forward from here; the reactor
    // sleeps on until it is due rather than being woken to re-arm.
    if (!side.armed || due < *side.armed) arm(side, due);
    return TimerHandle(state);
  }

 private:
  struct Side {
    Side(const asio::any_io_executor& host, clockid_t id)
        : clock(id), fd(::timerfd_create(id, TFD_CLOEXEC | TFD_NONBLOCK)), descriptor(host, fd) {}
    const clockid_t clock;
    const int fd;  // set and emptied under mutex_
    asio::posix::stream_descriptor descriptor;  // waited on by its own handler only
    std::vector<Entry> queue;                   // a heap, under mutex_
    std::optional<Duration> armed;              // the expiry set on the descriptor, under mutex_
  };

  // Under mutex_.
  static void arm(Side& side, std::optional<Duration> due) {
    if (due == side.armed) return;
    timers::setExpiry(side.fd, due);
    side.armed = due;
  }

  static std::optional<Duration> earliestLive(std::vector<Entry>& queue) {
    // Cancelled timers at the head would only wake the reactor for nothing.
    while (!queue.empty() && !timers::isLive(*queue.front().state)) {
      std::pop_heap(queue.begin(), queue.end(), LaterFirst());
      queue.pop_back();
    }
    return queue.empty() ? std::nullopt : std::optional(queue.front().due);
  }

  static void takeDue(std::vector<Entry>& queue, Duration now, std::vector<Entry>& out) {
    while (!queue.empty() && queue.front().due <= now) {
      std::pop_heap(queue.begin(), queue.end(), LaterFirst());
      Entry entry = std::move(queue.back());
      queue.pop_back();
      entry.due = now - entry.due;
      out.push_back(std::move(entry));
    }
  }

  void waitFor(Side& side) {
    side.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, &side](const boost::system::error_code& error) { expired(side, error); });
  }

  // On a thread of the host context, when a side's descriptor fired.
  void expired(Side& side, const boost::system::error_code& error) {
    if (error) return;  // the context is going: nothing waits any more
    std::vector<Entry> due;
    {
      std::lock_guard lock(mutex_);
      // Emptied under the lock, where a timer scheduled meanwhile sets it
      // again; fired, it holds no expiry any more.
      uint64_t count = 0;
      while (::read(side.fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
      side.armed.reset();
      // Both clocks, so timers of either that fell due together go in due
      // order whichever descriptor woke first.
      if (!uptime_.queue.empty()) takeDue(uptime_.queue, readClock(CLOCK_MONOTONIC), due);
      if (!continuous_.queue.empty()) takeDue(continuous_.queue, readClock(CLOCK_BOOTTIME), due);
      arm(uptime_, earliestLive(uptime_.queue));
      arm(continuous_, earliestLive(continuous_.queue));
    }
    waitFor(side);
    if (due.size() > 1) {
      std::sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) {
        return a.due != b.due ? a.due > b.due : a.sequence < b.sequence;
      });
    }
    for (std::size_t i = 0; i < due.size(); ++i) {
      if (ended_.load(std::memory_order_acquire)) return;
      Entry& entry = due[i];
      if (!timers::markFired(*entry.state)) continue;
      auto run = [state = std::move(entry.state)] { timers::runFired(*state); };
      // The last runs here, inside its strand when that strand is free;
      // any before it are handed over, so one long task holds none of the
      // others up, and tasks for one strand keep their order in its queue.
      if (i + 1 == due.size()) {
        asio::dispatch(entry.target, std::move(run));
      } else {
        asio::post(entry.target, std::move(run));
      }
    }
  }

  const std::atomic<bool>& ended_;
  std::mutex mutex_;
  Side uptime_;
  Side continuous_;
  uint64_t nextSequence_ = 0;
};

ReactorTimers& networkTimers(const std::atomic<bool>& ended) {
  static ReactorTimers* const timers = new ReactorTimers(networkContext().get_executor(), ended);
  return *timers;
}

}  // namespace

namespace timers {

std::optional<TimerHandle> scheduleOnRunnersThreads(Duration delay, TaskRunner& runner,
                                                    std::function<void()>& task, TimerClock timerClock,
                                                    const std::atomic<bool>& ended) {
  auto* onExecutor = dynamic_cast<RunsOnExecutor*>(&runner);
  if (!onExecutor) return std::nullopt;
  asio::any_io_executor target = onExecutor->executor();
  const asio::execution_context& context = asio::query(target, asio::execution::context);
  // The pool is left to the timer thread: there a due timer woke a pool
  // thread from the reactor's wait, which then woke a second to take the
  // wait over (the pool's threads take turns at it), and the whole-process
  // run's target detection went wrong under that changed timing.
  if (isNetworkContext(context))
    return networkTimers(ended).schedule(delay, std::move(target), std::move(task), timerClock);
  // A coroutine on the process's main loop: the loop waits for its own
  // timers in its poll.
  if (&context == &MainLoop::shared().context()) return scheduleOnMainLoop(delay, std::move(task), timerClock);
  return std::nullopt;
}

}  // namespace timers

}  // namespace rz::platform
