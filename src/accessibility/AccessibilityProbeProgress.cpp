#include "accessibility/AccessibilityProbeProgress.h"

#include "foundation/MainActorWatchdog.h"

namespace rz {

namespace {
thread_local AccessibilityProbeTimingContext* tCurrent = nullptr;
}  // namespace

AccessibilityProbeTimingContext::AccessibilityProbeTimingContext() : previous_(tCurrent) { tCurrent = this; }

AccessibilityProbeTimingContext::~AccessibilityProbeTimingContext() { tCurrent = previous_; }

AccessibilityProbeTimingContext* AccessibilityProbeTimingContext::current() { return tCurrent; }

void AccessibilityProbeProgress::finish(const std::string& stage, int64_t threshold, platform::Duration started) {
  const int64_t elapsed = elapsedMillisecondsBetween(started, platform::Runtime::clock().systemUptime());
  if (elapsed < threshold) return;
  if (auto* context = AccessibilityProbeTimingContext::current()) context->record(stage, elapsed);
}

}  // namespace rz
