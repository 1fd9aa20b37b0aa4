#pragma once
// The desktop's display settings: the Reduce Motion accessibility setting
// (with its change notification), the system's version, which decides the
// glass material panels use (the newer glass from version 26 on, the HUD
// visual-effect material before), and the system appearance (light or
// dark) that views without an appearance of their own take.
//
// Implemented by the simulated desktop (desktop.h); scripted from tests and
// from the scenario file's "display" key.
//
// Thread safety: main thread only; observers are called on the thread that
// made the change, after it is made.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/clock.h"

#include "platform/views.h"

namespace rz::platform {

// Whole-process runs may write the screen as PNG frames (screen_frames.h).
struct ScreenFrameOptions {
  std::string folder;
  // At most one frame per interval; changes in between are drawn together.
  Duration minimumInterval = std::chrono::milliseconds(100);
  std::size_t screenIndex = 0;
};

class DisplaySettings {
 public:
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool enabled);
  // The system's major version (26 by default).
  int osMajorVersion() const { return osMajorVersion_; }
  void setOSMajorVersion(int version) { osMajorVersion_ = version; }
  // The appearance of views that set none.
  const Appearance& systemAppearance() const { return systemAppearance_; }
  void setSystemAppearance(Appearance appearance);

  // The accessibility display options changed (Reduce Motion).
  uint64_t addDisplayOptionsObserver(std::function<void()> observer);
  void removeDisplayOptionsObserver(uint64_t token);

 private:
  bool reduceMotion_ = false;
  int osMajorVersion_ = 26;
  Appearance systemAppearance_ = Appearance::aqua();
  std::map<uint64_t, std::function<void()>> observers_;
  uint64_t nextToken_ = 1;
};

// Watches a view's effective appearance: `onChange` runs once with the
// current value when the watch starts, then after every change (an
// appearance set on the view or an ancestor, the view moved in the tree, the
// system appearance changed). The watch ends when the returned token is
// released.
using AppearanceWatch = std::shared_ptr<void>;
[[nodiscard]] AppearanceWatch watchEffectiveAppearance(const std::shared_ptr<View>& view,
                                                       std::function<void(const Appearance&)> onChange);
// Re-reads every watched view (the view layer calls it after a change).
void appearanceMayHaveChanged();

}  // namespace rz::platform
