#pragma once
// A coroutine of the controller's finish waits here for the running
// speech-stream start-up to end (the waiters are resumed, on a later
// main-loop turn, however the start-up ends); at once when none runs.
//
// Main thread. Pulls in the coroutine helpers: include it from source files
// only.

#include <functional>
#include <memory>
#include <vector>

#include "platform/coro.h"

namespace rz {

inline platform::Task<void> awaitSpeechStreamStartupEnd(std::shared_ptr<std::vector<std::function<void()>>> waiters) {
  if (!waiters) co_return;
  std::function<void(std::function<void()>)> begin = [waiters](std::function<void()> resume) {
    waiters->push_back(std::move(resume));
  };
  co_await platform::awaitCallback(begin);
}

}  // namespace rz
