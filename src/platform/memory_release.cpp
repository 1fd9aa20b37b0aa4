#include "platform/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <utility>

namespace rz::platform {

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::shared_ptr<QuietMemoryRelease> QuietMemoryRelease::make(TaskRunner& runner, Duration quiet,
                                                             std::function<bool()> stillBusy,
                                                             std::function<void()> release) {
  return std::shared_ptr<QuietMemoryRelease>(
      new QuietMemoryRelease(runner, quiet, std::move(stillBusy), std::move(release)));
}

QuietMemoryRelease::QuietMemoryRelease(TaskRunner& runner, Duration quiet, std::function<bool()> stillBusy,
                                       std::function<void()> release)
    : runner_(runner), quiet_(quiet), stillBusy_(std::move(stillBusy)), release_(std::move(release)) {}

QuietMemoryRelease::~QuietMemoryRelease() {
  std::lock_guard lock(timerMutex_);
  timer_.cancel();
}

void QuietMemoryRelease::noteQuiet() {
  if (armed_.exchange(true)) return;
  arm(activity_.load(std::memory_order_relaxed));
}

void QuietMemoryRelease::arm(uint64_t seenActivity) {
  std::weak_ptr<QuietMemoryRelease> weak = weak_from_this();
  std::lock_guard lock(timerMutex_);
  timer_ = Runtime::scheduler().schedule(quiet_, runner_, [weak, seenActivity] {
    if (auto self = weak.lock()) self->check(seenActivity);
  });
}

// Work seen since the check was armed, or work still in flight, looks again
// one interval later; the chain ends with a release, so an idle process has
// no timer at all.
void QuietMemoryRelease::check(uint64_t seenActivity) {
  const uint64_t now = activity_.load(std::memory_order_relaxed);
  if (now != seenActivity || (stillBusy_ && stillBusy_())) {
    arm(now);
    return;
  }
  armed_.store(false);
  if (release_) release_();
}

}  // namespace rz::platform
