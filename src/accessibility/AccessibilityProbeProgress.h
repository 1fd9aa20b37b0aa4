#pragma once
// Stage timing of one Accessibility probe. A probe makes a chain of blocking
// calls into another application; its recorder names the step it is stuck in
// while it is stuck, and which steps made it slow once it is done.
//
// The worker binds the probe's recorder to its thread for the whole run
// (`AccessibilityProbeTimingContext::Binding`); element-access calls made
// while it is bound are measured as "ax.*" stages. Code on any other thread
// sees no recorder and calls straight through.
//
// Thread safety: `measure` runs on the probe's worker; `snapshot` may be
// called from any thread (the main thread reads it while the worker is
// blocked): the lock guards the two lists only and is never held while an
// operation runs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace rz {

struct AccessibilityProbeStageDuration {
  std::string stage;
  int64_t milliseconds = 0;
  bool operator==(const AccessibilityProbeStageDuration&) const = default;
};

struct AccessibilityProbeProgressSnapshot {
  std::optional<std::string> activeStage;  // the innermost running stage
  std::vector<AccessibilityProbeStageDuration> stages;
  bool operator==(const AccessibilityProbeProgressSnapshot&) const = default;
};

// Whole milliseconds from `started` to `finished`, halves away from zero, never
// negative.
int64_t probeStageMilliseconds(platform::Duration started, platform::Duration finished);

// A stage's name as two parts read in place, the second usually an attribute
// name ("ax.copy_" and "AXRole"): a probe makes a few dozen calls and keeps
// almost none of them, so the name is joined only for a stage that is kept
// or that a snapshot names. Both parts must outlive the stage's run.
class AccessibilityProbeStageName {
 public:
  AccessibilityProbeStageName(const char* name) : prefix_(name) {}
  AccessibilityProbeStageName(std::string_view name) : prefix_(name) {}
  AccessibilityProbeStageName(const std::string& name) : prefix_(name) {}
  AccessibilityProbeStageName(std::string_view prefix, std::string_view suffix) : prefix_(prefix), suffix_(suffix) {}

  std::string text() const;
  // The same text written into `text`, in the room it already has.
  void assignTo(std::string& text) const;
  // The same parts at the same places: this very name, not an equal text.
  bool sameParts(const AccessibilityProbeStageName& other) const;

 private:
  std::string_view prefix_;
  std::string_view suffix_;
};

class AccessibilityProbeProgress {
 public:
  // Stages are timed on `clock` (system uptime), which outlives the recorder.
  explicit AccessibilityProbeProgress(const platform::Clock& clock);
  AccessibilityProbeProgress(const AccessibilityProbeProgress&) = delete;
  AccessibilityProbeProgress& operator=(const AccessibilityProbeProgress&) = delete;

  // Runs `operation` as the stage `name` and returns its value unchanged; the
  // stage is kept when it lasted `threshold` milliseconds or more.
  template <typename Operation>
  auto measure(AccessibilityProbeStageName name, int64_t threshold, Operation&& operation) -> decltype(operation()) {
    const platform::Duration started = begin(name);
    struct Finish {
      AccessibilityProbeProgress& progress;
      const AccessibilityProbeStageName& name;
      platform::Duration started;
      int64_t threshold;
      ~Finish() { progress.end(name, started, threshold); }
    } finish{*this, name, started, threshold};
    return operation();
  }

  AccessibilityProbeProgressSnapshot snapshot(platform::Duration now) const;
  // Forgets every stage and keeps the lists' room and the kept names': the
  // detector hands the recorder of an answered probe, once nobody else holds
  // it, to its next.
  void clear();

 private:
  platform::Duration begin(const AccessibilityProbeStageName& name);
  void end(const AccessibilityProbeStageName& name, platform::Duration started, int64_t threshold);

  const platform::Clock& clock_;
  mutable std::mutex lock_;
  // The names' parts live in the running stages' frames: an entry leaves
  // (under the lock) before its stage returns.
  std::vector<std::pair<AccessibilityProbeStageName, platform::Duration>> activeStages_;
  // The first `completedCount_` are this probe's; those after them are an
  // earlier probe's, kept for their names' room.
  std::vector<AccessibilityProbeStageDuration> completedStages_;
  std::size_t completedCount_ = 0;
};

class AccessibilityProbeTimingContext {
 public:
  // Accessibility calls shorter than this leave no entry.
  static constexpr int64_t kAccessibilityCallThresholdMilliseconds = 5;

  // The recorder bound to the calling thread; none outside a probe worker.
  static AccessibilityProbeProgress* progress();

  // Binds `progress` to the calling thread while it lives (bindings nest).
  class Binding {
   public:
    explicit Binding(std::shared_ptr<AccessibilityProbeProgress> progress);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    std::shared_ptr<AccessibilityProbeProgress> progress_;
    AccessibilityProbeProgress* previous_;
  };

  // An Accessibility call: measured as `stage` under a bound recorder, made
  // directly otherwise (without joining the name); the outcome is the same.
  template <typename Operation>
  static auto accessibilityCall(AccessibilityProbeStageName stage, Operation&& operation) -> decltype(operation()) {
    if (auto* bound = progress()) {
      return bound->measure(stage, kAccessibilityCallThresholdMilliseconds, std::forward<Operation>(operation));
    }
    return operation();
  }
};

struct AccessibilityProbeDiagnostics {
  // "stage:ms,stage:ms" in list order; empty for no stages.
  static std::string stageSummary(const std::vector<AccessibilityProbeStageDuration>& stages);
};

}  // namespace rz
