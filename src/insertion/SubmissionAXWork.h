#pragma once
// Runs an Accessibility operation off the main thread and reports how long
// it took ("[UIOperation] uiOperation=<name> execution=background
// elapsedMs=<ms>", posted to the main thread after the work returned). It is
// the only poster of that report.
//
// Thread safety: `run` may be called from any thread; `completion` runs on
// the main thread with the work's result, without waiting for the report.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/MainActorWatchdog.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz {

struct SubmissionAXWork {
  template <typename T>
  static void run(const std::string& name, std::function<T()> work, std::function<void(T)> completion) {
    platform::BackgroundPool::detach([name, work = std::move(work), completion = std::move(completion)] {
      const auto started = platform::Runtime::clock().systemUptime();
      auto result = std::make_shared<T>(work());
      const auto ms = elapsedMillisecondsBetween(started, platform::Runtime::clock().systemUptime());
      platform::MainLoop::shared().post([completion, result] { completion(std::move(*result)); });
      reportBackgroundUIOperation(name, ms);
    }, platform::QualityOfService::utility);
  }
};

}  // namespace rz
