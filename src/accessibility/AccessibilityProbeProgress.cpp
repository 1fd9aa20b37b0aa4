#include "accessibility/AccessibilityProbeProgress.h"

namespace rz {

namespace {
thread_local AccessibilityProbeProgress* tBound = nullptr;
}  // namespace

int64_t probeStageMilliseconds(platform::Duration started, platform::Duration finished) {
  if (finished <= started) return 0;
  const auto nanoseconds = (finished - started).count();
  return static_cast<int64_t>((nanoseconds + 500'000) / 1'000'000);
}

platform::Duration AccessibilityProbeProgress::begin(const std::string& name) {
  const auto started = clock_.systemUptime();
  std::lock_guard guard(lock_);
  activeStages_.emplace_back(name, started);
  return started;
}

void AccessibilityProbeProgress::end(const std::string& name, platform::Duration started, int64_t threshold) {
  const int64_t elapsed = probeStageMilliseconds(started, clock_.systemUptime());
  std::lock_guard guard(lock_);
  if (elapsed >= threshold) completedStages_.push_back({name, elapsed});
  for (auto it = activeStages_.rbegin(); it != activeStages_.rend(); ++it) {
    if (it->first == name && it->second == started) {
      activeStages_.erase(std::next(it).base());
      break;
    }
  }
}

AccessibilityProbeProgressSnapshot AccessibilityProbeProgress::snapshot(platform::Duration now) const {
  std::lock_guard guard(lock_);
  AccessibilityProbeProgressSnapshot result{std::nullopt, completedStages_};
  if (activeStages_.empty()) return result;
  const auto& [name, started] = activeStages_.back();
  result.activeStage = name;
  result.stages.push_back({name, probeStageMilliseconds(started, now)});
  return result;
}

AccessibilityProbeProgress* AccessibilityProbeTimingContext::progress() { return tBound; }

AccessibilityProbeTimingContext::Binding::Binding(std::shared_ptr<AccessibilityProbeProgress> progress)
    : progress_(std::move(progress)), previous_(tBound) {
  tBound = progress_.get();
}

AccessibilityProbeTimingContext::Binding::~Binding() { tBound = previous_; }

std::string AccessibilityProbeDiagnostics::stageSummary(const std::vector<AccessibilityProbeStageDuration>& stages) {
  std::string summary;
  for (const auto& entry : stages) {
    if (!summary.empty()) summary += ',';
    summary += entry.stage + ":" + std::to_string(entry.milliseconds);
  }
  return summary;
}

}  // namespace rz
