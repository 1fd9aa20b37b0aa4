#pragma once
// Awaiting a stream's next element from a coroutine.
//
// Include this only where coroutines are written; it pulls in Asio.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "platform/async_stream.h"
#include "platform/cancellation.h"
#include "platform/coro.h"

namespace rz::platform {

// The next element, or none once the stream has ended. Resumes on the calling
// coroutine's executor. A cancelled token ends the wait with
// CancellationError and terminates the stream, as a reader that has gone.
// `stream` must outlive the wait.
template <typename T>
Task<std::optional<T>> nextElement(const AsyncStream<T>& stream, CancellationToken token = {}) {
  for (;;) {
    if (token.isCancelled()) {
      stream.terminate();
      throw CancellationError();
    }
    if (auto element = stream.tryNext()) co_return element;
    if (stream.isEnded()) co_return std::nullopt;

    // Either the stream or the token resumes the wait, exactly once.
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    uint64_t cancelCallback = 0;
    std::function<void(std::function<void()>)> begin = [&](std::function<void()> resume) {
      auto once = [resumed, resume = std::move(resume)] {
        if (!resumed->exchange(true)) resume();
      };
      stream.whenReady(once);
      cancelCallback = token.onCancel(once);
    };
    co_await awaitCallback(begin);
    token.removeCallback(cancelCallback);
  }
}

}  // namespace rz::platform
