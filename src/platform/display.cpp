/*
 * Holds the display settings and tells interested code when they change. A new Reduce Motion value
 * calls the observers registered under numeric tokens; a new system appearance goes through
 * appearanceMayHaveChanged, which compares each live watch's view with the value last reported.
 * Setting an equal value notifies nobody.
 */
#include "platform/display.h"

#include <vector>

namespace rz::platform {

void DisplaySettings::setReduceMotion(bool enabled) {
  if (reduceMotion_ == enabled) return;
  reduceMotion_ = enabled;
  // Observers may remove themselves while they run.
  std::vector<uint64_t> tokens;
  for (const auto& [token, _] : observers_) tokens.push_back(token);
  for (uint64_t token : tokens) {
    auto it = observers_.find(token);
    if (it == observers_.end()) continue;
    // Copied out of the map, so an observer that erases its own entry does not destroy the
    // function it is running in. The lookup by token above skips one removed by an earlier
    // observer.
    auto observer = it->second;
    observer();
  }
}

void DisplaySettings::setSystemAppearance(Appearance appearance) {
  if (systemAppearance_ == appearance) return;
  systemAppearance_ = std::move(appearance);
  appearanceMayHaveChanged();
}

uint64_t DisplaySettings::addDisplayOptionsObserver(std::function<void()> observer) {
  const uint64_t token = nextToken_++;
  observers_[token] = std::move(observer);
  return token;
}

void DisplaySettings::removeDisplayOptionsObserver(uint64_t token) { observers_.erase(token); }

namespace {

struct Watch {
  std::weak_ptr<View> view;
  std::function<void(const Appearance&)> onChange;
  Appearance last;
};

// Main thread only, like the views. Never destroyed: watches released at
// exit still take themselves off.
std::vector<std::weak_ptr<Watch>>& watches() {
  static auto* const list = new std::vector<std::weak_ptr<Watch>>;
  return *list;
}

}  // namespace

AppearanceWatch watchEffectiveAppearance(const std::shared_ptr<View>& view,
                                         std::function<void(const Appearance&)> onChange) {
  auto watch = std::make_shared<Watch>(Watch{view, std::move(onChange), view->effectiveAppearance()});
  // The list holds a weak reference, so the returned token keeps the watch alive and releasing it
  // ends the watch.
  watches().push_back(watch);
  auto callback = watch->onChange;
  const auto initial = watch->last;
  callback(initial);
  return watch;
}

void appearanceMayHaveChanged() {
  auto& list = watches();
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  // A callback may start or end watches: work on a copy.
  const auto snapshot = list;
  for (const auto& weak : snapshot) {
    auto watch = weak.lock();
    if (!watch) continue;
    auto view = watch->view.lock();
    if (!view) continue;
    auto now = view->effectiveAppearance();
    if (now == watch->last) continue;
    // Stored before the callback runs: if the callback leads back here, the same value compares
    // equal and is not reported twice.
    watch->last = now;
    auto callback = watch->onChange;
    callback(now);
  }
}

}  // namespace rz::platform
