/*
 * Runs two time-limited waits as races in which the first outcome is stored under a lock and later
 * ones are dropped. Socket reports, the timer, a received message and the caller's cancellation
 * all end in a resolve method, which takes the waiter's continuation and calls it after unlocking.
 * The waiting coroutine then reads the stored outcome and returns or throws it. Spawned tasks and
 * cancellation callbacks hold the observer weakly, so they do not prolong its life. The open
 * observer also retains the close code, which can be polled for after the opening is settled.
 */
#include "speechstream/SpeechStreamHandshake.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/coro.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::exception_ptr timedOut() {
  return std::make_exception_ptr(SpeechStreamSessionError::handshakeTimedOut());
}

std::exception_ptr cancelled() {
  return std::make_exception_ptr(platform::CancellationError());
}

// The time-out of both waits: runs `elapsed` once `timeout` has passed on
// the continuous clock, unless `cancel` fired first.
platform::Task<void> afterTimeout(platform::Duration timeout,
                                  platform::CancellationToken cancel,
                                  std::function<void()> elapsed) {
  auto slept = co_await platform::sleepFor(timeout, cancel,
                                           platform::TimerClock::continuous);
  // A sleep that was called off ends quietly, so stopping the timer does not produce a time-out.
  if (slept == platform::SleepResult::elapsed)
    elapsed();
}

// Removes a cancellation callback however the waiting coroutine ends.
struct CancelCallback {
  platform::CancellationToken token;
  uint64_t id = 0;
  ~CancelCallback() { token.removeCallback(id); }
};

// The suspension of both waits: a wait already resolved (read under `lock`)
// resumes at once; otherwise its resumption is left in `continuation`, which
// the resolver takes under the same lock and calls after releasing it, so the
// waiter is resumed exactly once and never under the lock. `keepAlive` holds
// the observer that owns the three until then.
std::function<void(std::function<void()>)>
suspendUntilResolved(std::shared_ptr<const void> keepAlive, std::mutex &lock,
                     std::function<bool()> resolved,
                     std::function<void()> &continuation) {
  return [keepAlive = std::move(keepAlive), &lock,
          resolved = std::move(resolved),
          &continuation](std::function<void()> resume) {
    // Testing and storing happen in one hold of the lock. If it were released in between, a
    // resolver could run in the gap, find no continuation to call, and leave the waiter suspended
    // for good.
    std::unique_lock guard(lock);
    if (resolved()) {
      // Resuming may run the waiter, which locks the same mutex to read its outcome, so the lock
      // has to be free first.
      guard.unlock();
      resume();
      return;
    }
    continuation = std::move(resume);
  };
}

} // namespace

// ---------------------------------------------------------------------------
// SpeechStreamWebSocketOpenObserver

std::shared_ptr<SpeechStreamWebSocketOpenObserver>
SpeechStreamWebSocketOpenObserver::make(const platform::Clock &clock) {
  // The constructor is private, which rules out std::make_shared. Ownership by a shared_ptr is
  // required, because waitForOpen calls shared_from_this.
  return std::shared_ptr<SpeechStreamWebSocketOpenObserver>(
      new SpeechStreamWebSocketOpenObserver(clock));
}

// The time limit counts from this call, not from the observer's creation. There is room for one
// continuation, so one caller may wait at a time. The outcome is kept: after a time-out or a
// cancellation, a later call throws the same error even if the socket has opened meanwhile.
platform::Task<void> SpeechStreamWebSocketOpenObserver::waitForOpen(
    platform::Duration timeout, platform::CancellationToken cancel) {
  auto self = shared_from_this();
  std::weak_ptr<SpeechStreamWebSocketOpenObserver> weak = self;
  CancelCallback onCancel{cancel, 0};
  onCancel.id = cancel.onCancel([weak] {
    if (auto strong = weak.lock())
      strong->resolve(cancelled());
  });

  // The timer is called off once the wait ends; a late resolve would have no
  // effect anyway, but a pending timer would keep virtual time busy.
  platform::CancellationSource timer;
  struct StopTimer {
    platform::CancellationSource &timer;
    ~StopTimer() { timer.cancel(); }
  } stopTimer{timer};

  // A report or the cancellation may have settled the opening already, in which case no timer is
  // started. An outcome arriving after this check is caught by the second check in
  // suspendUntilResolved.
  bool waiting = false;
  {
    std::lock_guard lock(lock_);
    waiting = !result_.has_value();
  }
  if (waiting) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   afterTimeout(timeout, timer.token(),
                                [weak] {
                                  if (auto strong = weak.lock())
                                    strong->resolve(timedOut());
                                }),
                   asio::detached);
    auto suspend = suspendUntilResolved(
        self, lock_, [this] { return result_.has_value(); }, continuation_);
    co_await platform::awaitCallback(std::move(suspend));
  }
  std::exception_ptr outcome;
  {
    std::lock_guard lock(lock_);
    outcome = *result_;
  }
  if (outcome)
    std::rethrow_exception(outcome);
}

void SpeechStreamWebSocketOpenObserver::resolve(std::exception_ptr outcome) {
  std::function<void()> continuation;
  {
    std::lock_guard lock(lock_);
    // Tests whether an outcome is stored, not whether it is an error: a stored null pointer means
    // opened and blocks later outcomes just the same.
    if (result_)
      return;
    result_ = std::move(outcome);
    continuation = std::move(continuation_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    continuation_ = nullptr;
  }
  if (continuation)
    continuation();
}

void SpeechStreamWebSocketOpenObserver::reportOpened() { resolve(nullptr); }

void SpeechStreamWebSocketOpenObserver::reportClosed(int code) {
  {
    std::lock_guard lock(lock_);
    // Stored before resolving, so a waiter woken by this report can already read the code. It is
    // also stored when the opening was settled earlier: after reportOpened, a reportClosed(1006)
    // leaves the outcome alone but retains 1006.
    retainedCloseCode_ = code;
  }
  resolve(std::make_exception_ptr(
      SpeechStreamSessionError::connectionClosed(code)));
}

void SpeechStreamWebSocketOpenObserver::reportFailed(
    const platform::NativeError &error) {
  resolve(std::make_exception_ptr(
      SpeechStreamSessionError::handshakeFailed(error.domain, error.code)));
}

void SpeechStreamWebSocketOpenObserver::reportEnded() {
  std::lock_guard lock(lock_);
  // Sets the flag without resolving, so a waitForOpen in progress is not woken by it.
  ended_ = true;
}

std::optional<int>
SpeechStreamWebSocketOpenObserver::retainedCloseCode() const {
  std::lock_guard lock(lock_);
  return retainedCloseCode_;
}

platform::Task<std::optional<int>>
SpeechStreamWebSocketOpenObserver::waitForCloseCode(
    platform::Duration timeout) {
  // Keeps the observer alive across the sleeps, even if its owner lets go meanwhile.
  auto self = shared_from_this();
  const platform::Clock &clock = clock_;
  // The deadline is read from clock_ while the sleeps run on the scheduler, so the two must
  // advance together. With a 25 ms limit the code is checked at about 0, 10 and 20 ms, and once
  // more after the last sleep.
  const platform::Duration deadline = clock.continuous() + timeout;
  while (clock.continuous() < deadline) {
    std::optional<int> code;
    bool ended = false;
    {
      // Both fields are read in one hold of the lock, so a code reported before the end is not
      // missed when the end is seen.
      std::lock_guard lock(lock_);
      code = retainedCloseCode_;
      ended = ended_;
    }
    if (code || ended)
      co_return code;
    // Not interruptible: the wait is short and bounded.
    co_await platform::sleepFor(10ms, {}, platform::TimerClock::continuous);
  }
  // Picks up a code that arrived during the last sleep, and serves a zero or negative timeout, for
  // which the loop does not run.
  co_return retainedCloseCode();
}

// ---------------------------------------------------------------------------
// SpeechStreamHandshakeObserver

platform::Task<std::string>
SpeechStreamHandshakeObserver::wait(platform::Duration timeout, Receive receive,
                                    platform::CancellationToken cancel) {
  auto self = std::shared_ptr<SpeechStreamHandshakeObserver>(
      new SpeechStreamHandshakeObserver());
  std::weak_ptr<SpeechStreamHandshakeObserver> weak = self;
  CancelCallback onCancel{cancel, 0};
  onCancel.id = cancel.onCancel([weak] {
    if (auto strong = weak.lock())
      strong->resolve(cancelled());
  });

  // If the cancellation has already resolved the wait, neither task is started and no message is
  // consumed.
  bool resolvedAlready = false;
  {
    std::lock_guard lock(self->lock_);
    resolvedAlready = self->resolved_;
  }
  if (!resolvedAlready) {
    auto executor = co_await asio::this_coro::executor;
    platform::CancellationSource receiveTask;
    platform::CancellationSource timeoutTask;
    asio::co_spawn(executor,
                   runReceive(weak, std::move(receive), receiveTask.token()),
                   asio::detached);
    asio::co_spawn(executor, runTimeout(weak, timeout, timeoutTask.token()),
                   asio::detached);
    bool late = false;
    {
      // The tasks are already spawned, so one may have resolved the wait before its sources were
      // stored. That resolve found nothing to cancel, so the late branch has to cancel both here.
      std::lock_guard lock(self->lock_);
      if (self->resolved_) {
        late = true;
      } else {
        self->receiveTask_ = receiveTask;
        self->timeoutTask_ = timeoutTask;
      }
    }
    if (late) {
      receiveTask.cancel();
      timeoutTask.cancel();
    }
    auto suspend = suspendUntilResolved(
        self, self->lock_, [observer = self.get()] { return observer->resolved_; },
        self->continuation_);
    co_await platform::awaitCallback(std::move(suspend));
  }
  // Declared after `self`, so the lock is released before the last reference to the observer can
  // go.
  std::lock_guard lock(self->lock_);
  if (self->error_)
    std::rethrow_exception(self->error_);
  co_return self->message_;
}

void SpeechStreamHandshakeObserver::resolve(std::exception_ptr error,
                                            std::string message) {
  std::function<void()> continuation;
  std::optional<platform::CancellationSource> receiveTask;
  std::optional<platform::CancellationSource> timeoutTask;
  {
    std::lock_guard lock(lock_);
    if (resolved_)
      return;
    resolved_ = true;
    error_ = std::move(error);
    message_ = std::move(message);
    continuation = std::move(continuation_);
    continuation_ = nullptr;
    // Taken out under the lock but cancelled after it is released, because cancelling may lead
    // straight back into resolve, which locks again.
    receiveTask.swap(receiveTask_);
    timeoutTask.swap(timeoutTask_);
  }
  // The receive is told to stop before the waiter resumes and can start another one. The winner's
  // own source is cancelled too, which no longer matters to it.
  if (receiveTask)
    receiveTask->cancel();
  if (timeoutTask)
    timeoutTask->cancel();
  if (continuation)
    continuation();
}

platform::Task<void> SpeechStreamHandshakeObserver::runReceive(
    std::weak_ptr<SpeechStreamHandshakeObserver> observer, Receive receive,
    platform::CancellationToken cancel) {
  if (observer.expired())
    co_return;
  std::exception_ptr error;
  std::string message;
  try {
    // `receive` lives in this coroutine's frame, so the captures of a lambda coroutine stay valid
    // until its task ends.
    message = co_await receive(cancel);
  } catch (...) {
    // This also catches the cancellation error of a receive that lost the race; resolve then
    // ignores it because an outcome is already stored.
    error = std::current_exception();
  }
  if (auto strong = observer.lock())
    strong->resolve(error, std::move(message));
}

platform::Task<void> SpeechStreamHandshakeObserver::runTimeout(
    std::weak_ptr<SpeechStreamHandshakeObserver> observer,
    platform::Duration timeout, platform::CancellationToken cancel) {
  return afterTimeout(timeout, std::move(cancel), [observer] {
    if (auto strong = observer.lock())
      strong->resolve(timedOut());
  });
}

} // namespace rz
