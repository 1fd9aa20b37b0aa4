#pragma once
// Glass tinting for a light or dark backdrop, shared by the speech bubble,
// the control bubble and the cursor message capsule: which tone an
// appearance has, which tint a tone and strength give, and the observation
// that keeps a family of glass surfaces tinted for the tone its source
// surface's content sees.
//
// The glass surfaces are the drawing layer's (platform/controls.h): a
// `GlassEffectView` from system version 26 on, a HUD `VisualEffectView`
// before.
//
// Thread safety: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/controls.h"
#include "platform/display.h"

namespace rz {

enum class DevelopmentGlassBackdropTone { light, dark };
const char* rawText(DevelopmentGlassBackdropTone tone);

struct DevelopmentGlassTintPolicy {
  // Light when the appearance's best match between aqua and dark aqua is
  // aqua; dark otherwise (also with no match).
  static DevelopmentGlassBackdropTone backdropTone(const platform::Appearance& contentAppearance);
  // Black for a light backdrop, white for a dark one, alpha strength / 100
  // (not clamped).
  static platform::Color tint(int strengthPercent, DevelopmentGlassBackdropTone tone);
};

class DevelopmentGlassToneObservation {
 public:
  // Starts watching the source's content view when the source is a glass
  // effect view with one (its first report refreshes at once); `display`
  // gives the system version and outlives the observation.
  static std::shared_ptr<DevelopmentGlassToneObservation> make(
      std::string surfaceName, const std::shared_ptr<platform::View>& sourceSurface,
      std::vector<std::shared_ptr<platform::View>> synchronizedSurfaces, std::function<int()> strengthPercent,
      std::function<void(DevelopmentGlassBackdropTone)> onToneChanged, const platform::DisplaySettings& display);

  // Re-judges the tone and re-applies the tint; logs "[AdaptiveGlass]" when
  // something changed.
  void refresh();
  const std::optional<DevelopmentGlassBackdropTone>& currentTone() const { return currentTone_; }
  const std::optional<int>& currentStrengthPercent() const { return currentStrength_; }
  const std::string& surfaceName() const { return surfaceName_; }

 private:
  DevelopmentGlassToneObservation() = default;
  std::string surfaceName_;
  std::weak_ptr<platform::View> sourceSurface_;
  std::vector<std::shared_ptr<platform::View>> synchronizedSurfaces_;
  std::function<int()> strengthPercent_;
  std::function<void(DevelopmentGlassBackdropTone)> onToneChanged_;
  const platform::DisplaySettings* display_ = nullptr;
  platform::AppearanceWatch observation_;
  std::optional<DevelopmentGlassBackdropTone> currentTone_;
  std::optional<int> currentStrength_;
};

}  // namespace rz
