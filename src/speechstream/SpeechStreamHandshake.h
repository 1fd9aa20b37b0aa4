#pragma once
// The two waits of a message connection that have time limits:
//
// - `SpeechStreamWebSocketOpenObserver` collects what the socket reports
//   while it opens (opened, closed with a code, failed) and lets one caller
//   wait for the first of them, or for the time limit. It also keeps the
//   last close code the peer sent, which a failing receive reports.
// - `SpeechStreamHandshakeObserver::wait` waits for the first message after
//   a handshake: it races a receive against the time limit and cancels the
//   loser.
//
// Time limits run on the runtime scheduler's continuous clock, so tests
// drive them with virtual time. Each observer guards its fields with its own
// lock, held only to read or write them; waiters are resumed and tasks
// cancelled after the lock is released, and every waiter is resumed exactly
// once, on its own executor. Reports and `resolve` may come from any thread.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "platform/native_error.h"

namespace rz {

class SpeechStreamWebSocketOpenObserver
    : public std::enable_shared_from_this<SpeechStreamWebSocketOpenObserver> {
public:
  // The close-code wait reads `clock`, which outlives the observer.
  static std::shared_ptr<SpeechStreamWebSocketOpenObserver>
  make(const platform::Clock &clock);

  // Waits until the opening is resolved: returns when it opened, throws its
  // error, `handshakeTimedOut` once `timeout` passed, or
  // `platform::CancellationError` when `cancel` fires first.
  platform::Task<void> waitForOpen(platform::Duration timeout,
                                   platform::CancellationToken cancel = {});
  // Records the outcome once (null: opened) and wakes the waiter; later
  // outcomes are ignored.
  void resolve(std::exception_ptr outcome);

  // Socket reports. Those arriving after the opening resolved only update
  // the retained close code.
  void reportOpened();
  void reportClosed(int code);
  // The socket failed with a system error: `handshakeFailed` of its domain and
  // code.
  void reportFailed(const platform::NativeError &error);
  // No further report can arrive (the socket is gone), so a close-code
  // wait need not run to its limit.
  void reportEnded();

  // The retained close code, waiting up to `timeout` (polling every 10 ms)
  // for one to arrive; returns at once once the socket has ended.
  platform::Task<std::optional<int>>
  waitForCloseCode(platform::Duration timeout);
  std::optional<int> retainedCloseCode() const;

private:
  explicit SpeechStreamWebSocketOpenObserver(const platform::Clock &clock)
      : clock_(clock) {}

  const platform::Clock &clock_;
  mutable std::mutex lock_;
  std::optional<std::exception_ptr> result_;
  std::function<void()> continuation_;
  std::optional<int> retainedCloseCode_;
  bool ended_ = false;
};

class SpeechStreamHandshakeObserver
    : public std::enable_shared_from_this<SpeechStreamHandshakeObserver> {
public:
  // The operation that receives the message; it must end when its token is
  // cancelled (in practice a connection's `receiveText`).
  using Receive =
      std::function<platform::Task<std::string>(platform::CancellationToken)>;

  // Returns the string `receive` delivers first, rethrows what it throws,
  // throws `handshakeTimedOut` when `timeout` passes first, or
  // `platform::CancellationError` when `cancel` fires first. The loser is
  // cancelled; a message delivered after the wait resolved is dropped.
  static platform::Task<std::string>
  wait(platform::Duration timeout, Receive receive,
       platform::CancellationToken cancel = {});

private:
  SpeechStreamHandshakeObserver() = default;
  void resolve(std::exception_ptr error, std::string message = {});
  static platform::Task<void>
  runReceive(std::weak_ptr<SpeechStreamHandshakeObserver> observer,
             Receive receive, platform::CancellationToken cancel);
  static platform::Task<void>
  runTimeout(std::weak_ptr<SpeechStreamHandshakeObserver> observer,
             platform::Duration timeout, platform::CancellationToken cancel);

  std::mutex lock_;
  bool resolved_ = false;
  std::exception_ptr error_;
  std::string message_;
  std::function<void()> continuation_;
  // Cancel the receive and the timeout tasks.
  std::optional<platform::CancellationSource> receiveTask_;
  std::optional<platform::CancellationSource> timeoutTask_;
};

} // namespace rz
