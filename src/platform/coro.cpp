#include "platform/coro.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "platform/executor_timers.h"
#include "platform/main_loop.h"
#include "platform/serial_queue_impl.h"

namespace rz::platform {

namespace asio = boost::asio;

namespace {

using QueueExecutor = QueueStrand;

// Lets the scheduler post to a coroutine's executor.
class ExecutorRunner final : public TaskRunner, public RunsOnExecutor {
 public:
  explicit ExecutorRunner(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void post(std::function<void()> task) override { asio::post(executor_, std::move(task)); }

  bool runsTasksOnCurrentThread() const override {
    if (auto* strand = executor_.target<QueueExecutor>()) return strand->running_in_this_thread();
    if (auto* io = executor_.target<asio::io_context::executor_type>()) {
      return io->running_in_this_thread();
    }
    return false;
  }

  asio::any_io_executor executor() const override { return executor_; }

 private:
  asio::any_io_executor executor_;
};

// One sleep. Touched only on the coroutine's executor, except `executor`,
// which the cancellation callback posts to from any thread.
struct Sleep {
  explicit Sleep(const asio::any_io_executor& executor)
      : wakeUp(executor, asio::steady_timer::time_point::max()) {}

  // Never expires by itself: the scheduler's task or the token cancels it.
  asio::steady_timer wakeUp;
  std::optional<SleepResult> outcome;

  void finish(SleepResult result) {
    if (outcome) return;
    outcome = result;
    wakeUp.cancel();
  }
};

// Calls off the timer and the token callback however the coroutine ends,
// including when its frame is destroyed unresumed with the loop.
struct SleepCleanup {
  TimerHandle timer;
  CancellationToken token;
  uint64_t callbackId = 0;
  ~SleepCleanup() {
    timer.cancel();
    token.removeCallback(callbackId);
  }
};

std::function<void(std::exception_ptr)> completion(std::function<void(std::exception_ptr)> onError) {
  return [onError = std::move(onError)](std::exception_ptr error) {
    if (!error) return;
    if (onError) {
      onError(error);
    } else {
      // Out of the loop's run and, unhandled there, to std::terminate.
      std::rethrow_exception(error);
    }
  };
}

}  // namespace

Task<SleepResult> sleepFor(Scheduler& scheduler, Duration delay, CancellationToken token, TimerClock timerClock) {
  if (token.isCancelled()) co_return SleepResult::cancelled;
  auto executor = co_await asio::this_coro::executor;
  auto sleep = std::make_shared<Sleep>(executor);
  // The scheduler keeps a reference to the runner; `cleanup` cancels the timer
  // before `runner` goes, so the reference never dangles.
  auto runner = std::make_shared<ExecutorRunner>(executor);
  SleepCleanup cleanup;
  cleanup.token = token;
  cleanup.timer = scheduler.schedule(
      delay, *runner, [sleep] { sleep->finish(SleepResult::elapsed); }, timerClock);
  cleanup.callbackId = token.onCancel([sleep, executor] {
    asio::post(executor, [sleep] { sleep->finish(SleepResult::cancelled); });
  });
  if (!sleep->outcome) {
    boost::system::error_code ignored;
    co_await sleep->wakeUp.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Woken by neither: the coroutine itself was cancelled.
  co_return sleep->outcome.value_or(SleepResult::cancelled);
}

Task<SleepResult> sleepFor(Duration delay, CancellationToken token, TimerClock timerClock) {
  // The process-wide scheduler: whichever one is installed when the timer
  // is armed.
  return sleepFor(Runtime::scheduler(), delay, std::move(token), timerClock);
}

Task<void> awaitCallback(std::function<void(std::function<void()>)> begin) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [](auto handler, std::function<void(std::function<void()>)> begin) {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        begin([shared, executor] {
          asio::post(executor, [shared]() mutable { std::move (*shared)(); });
        });
      },
      asio::use_awaitable, std::move(begin));
}

void spawnOnMain(Task<void> task, std::function<void(std::exception_ptr)> onError) {
  asio::co_spawn(MainLoop::shared().context(), std::move(task), completion(std::move(onError)));
}

void spawnOn(const asio::any_io_executor& executor, Task<void> task,
             std::function<void(std::exception_ptr)> onError) {
  auto done = completion(std::move(onError));
  if (executor.target<QueueExecutor>()) {
    // A coroutine on a queue is work under way (an upload, a delivery) until
    // it ends: the pool's end gives it the moment queued tasks get.
    auto counted = std::make_shared<QueuedWork>();
    asio::co_spawn(executor, std::move(task),
                   [counted, done = std::move(done)](std::exception_ptr error) { done(std::move(error)); });
    return;
  }
  asio::co_spawn(executor, std::move(task), std::move(done));
}

asio::any_io_executor executorOf(MainLoop& loop) { return loop.context().get_executor(); }

asio::any_io_executor executorOf(SerialQueue& queue) { return queue.impl().strand; }

}  // namespace rz::platform
