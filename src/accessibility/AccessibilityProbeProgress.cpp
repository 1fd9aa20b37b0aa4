/*
 * Records how long the steps of a probe take, so that a stuck step can be named while it runs.
 * Each measured step enters the active list in `begin` and leaves it in `end`, which also keeps it
 * when it lasted long enough. `snapshot` reads both lists under the same lock from another thread.
 * A binding puts the recorder in a thread-local pointer, which is how calls deep in the probe find
 * it.
 */
#include "accessibility/AccessibilityProbeProgress.h"

namespace rz {

namespace {
// Does not own the recorder; the live `Binding` holds the shared pointer that keeps it valid.
thread_local AccessibilityProbeProgress* tBound = nullptr;
}  // namespace

// Adding half a millisecond before the division rounds: 4,500,000 ns becomes 5 and so meets a
// threshold of 5, while 4,499,999 ns becomes 4.
int64_t probeStageMilliseconds(platform::Duration started, platform::Duration finished) {
  if (finished <= started) return 0;
  const auto nanoseconds = (finished - started).count();
  return static_cast<int64_t>((nanoseconds + 500'000) / 1'000'000);
}

std::string AccessibilityProbeStageName::text() const {
  std::string joined;
  joined.reserve(prefix_.size() + suffix_.size());
  joined.append(prefix_).append(suffix_);
  return joined;
}

void AccessibilityProbeStageName::assignTo(std::string& text) const {
  text.assign(prefix_).append(suffix_);
}

bool AccessibilityProbeStageName::sameParts(const AccessibilityProbeStageName& other) const {
  return prefix_.data() == other.prefix_.data() && prefix_.size() == other.prefix_.size() &&
         suffix_.data() == other.suffix_.data() && suffix_.size() == other.suffix_.size();
}

AccessibilityProbeProgress::AccessibilityProbeProgress(const platform::Clock& clock) : clock_(clock) {
  // A probe's stages nest two deep (a worker stage, a call inside it) and
  // keep its handful of worker stages: no growth while it runs.
  activeStages_.reserve(4);
  completedStages_.reserve(8);
}

platform::Duration AccessibilityProbeProgress::begin(const AccessibilityProbeStageName& name) {
  const auto started = clock_.systemUptime();
  // The clock is read before the lock is taken, so a wait for the lock counts towards the stage.
  std::lock_guard guard(lock_);
  activeStages_.emplace_back(name, started);
  return started;
}

void AccessibilityProbeProgress::end(const AccessibilityProbeStageName& name, platform::Duration started,
                                     int64_t threshold) {
  const int64_t elapsed = probeStageMilliseconds(started, clock_.systemUptime());
  // Keeping the stage and dropping its active entry happen under one lock, so a snapshot cannot
  // show it as both finished and running.
  std::lock_guard guard(lock_);
  if (elapsed >= threshold) {
    // A recorder serves probe after probe and keeps the same few worker
    // stages: their names are written over the last probe's, in its room.
    if (completedCount_ < completedStages_.size()) {
      auto& kept = completedStages_[completedCount_];
      name.assignTo(kept.stage);
      kept.milliseconds = elapsed;
    } else {
      completedStages_.push_back({name.text(), elapsed});
    }
    ++completedCount_;
  }
  // This stage's own entry: the same parts, begun at the same instant.
  for (auto it = activeStages_.rbegin(); it != activeStages_.rend(); ++it) {
    if (it->first.sameParts(name) && it->second == started) {
      // `base()` of a reverse iterator points one element further on, so it is taken from the next
      // one to erase the entry `it` names.
      activeStages_.erase(std::next(it).base());
      break;
    }
  }
}

AccessibilityProbeProgressSnapshot AccessibilityProbeProgress::snapshot(platform::Duration now) const {
  std::lock_guard guard(lock_);
  AccessibilityProbeProgressSnapshot result{
      std::nullopt, {completedStages_.begin(), completedStages_.begin() + static_cast<std::ptrdiff_t>(completedCount_)}};
  if (activeStages_.empty()) return result;
  const auto& [name, started] = activeStages_.back();
  result.activeStage = name.text();
  // The running stage goes last with its time so far, whatever its threshold.
  result.stages.push_back({*result.activeStage, probeStageMilliseconds(started, now)});
  return result;
}

void AccessibilityProbeProgress::clear() {
  std::lock_guard guard(lock_);
  activeStages_.clear();
  completedCount_ = 0;
}

AccessibilityProbeProgress* AccessibilityProbeTimingContext::progress() { return tBound; }

AccessibilityProbeTimingContext::Binding::Binding(std::shared_ptr<AccessibilityProbeProgress> progress)
    : progress_(std::move(progress)), previous_(tBound) {
  // `previous_` was saved in the initializer list, before this overwrites the pointer; nested
  // bindings must therefore end in reverse order, on the same thread.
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
