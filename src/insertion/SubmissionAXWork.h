#pragma once
// Runs an Accessibility operation off the main thread, at user-initiated
// priority (the user is waiting for the paste or the send), and reports how
// long it took ("[UIOperation] uiOperation=<name> execution=background
// elapsedMs=<ms>", posted to the main thread after the work returned). It is
// the only poster of that report.
//
// Thread safety: `run` and `inFlight` may be called from any thread;
// `completion` runs on the main thread with the work's result, without
// waiting for the report.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/MainActorWatchdog.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace rz {

struct SubmissionAXWork {
  // The work is timed on `clock`; its completion runs on `mainThread`. Both
  // outlive the run.
  template <typename T>
  static void run(const std::string& name, const platform::Clock& clock, platform::TaskRunner& mainThread,
                  std::function<T()> work, std::function<void(T)> completion) {
    counter().fetch_add(1);
    platform::BackgroundPool::detach([name, &clock, &mainThread, work = std::move(work),
                                      completion = std::move(completion)] {
      const auto started = clock.systemUptime();
      auto result = std::make_shared<T>(work());
      const auto ms = elapsedMillisecondsBetween(started, clock.systemUptime());
      reportBackgroundUIOperation(name, ms);
      mainThread.post([completion, result] {
        counter().fetch_sub(1);
        completion(std::move(*result));
      });
    }, platform::QualityOfService::userInitiated);
  }

  // Runs whose completion has not yet run on the main thread (tests settle
  // on this before they move virtual time on).
  static std::size_t inFlight() { return counter().load(); }

 private:
  static std::atomic<std::size_t>& counter() {
    static std::atomic<std::size_t> runs{0};
    return runs;
  }
};

}  // namespace rz
