#pragma once
// A stage timer for Accessibility probes: `measure` runs an operation as a
// named stage and records its duration in the current probe's timing context
// when it reaches the threshold. The context is per thread (a probe runs on
// one thread from start to end), standing in for a task-local value.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace rz {

class AccessibilityProbeTimingContext {
 public:
  struct Stage {
    std::string name;
    int64_t milliseconds = 0;
  };
  // Installs this context for the current thread while it lives.
  AccessibilityProbeTimingContext();
  ~AccessibilityProbeTimingContext();
  AccessibilityProbeTimingContext(const AccessibilityProbeTimingContext&) = delete;
  AccessibilityProbeTimingContext& operator=(const AccessibilityProbeTimingContext&) = delete;

  const std::vector<Stage>& stages() const { return stages_; }
  static AccessibilityProbeTimingContext* current();
  void record(std::string name, int64_t milliseconds) { stages_.push_back({std::move(name), milliseconds}); }

 private:
  AccessibilityProbeTimingContext* previous_;
  std::vector<Stage> stages_;
};

struct AccessibilityProbeProgress {
  // Returns the operation's result unchanged.
  template <typename Operation>
  static auto measure(const std::string& stage, int64_t recordCompletionAtOrAboveMilliseconds,
                      Operation&& operation) -> decltype(operation()) {
    const auto started = platform::Runtime::clock().systemUptime();
    struct Finish {
      const std::string& stage;
      int64_t threshold;
      platform::Duration started;
      ~Finish() { AccessibilityProbeProgress::finish(stage, threshold, started); }
    } finish{stage, recordCompletionAtOrAboveMilliseconds, started};
    return operation();
  }
  static void finish(const std::string& stage, int64_t threshold, platform::Duration started);
};

}  // namespace rz
