/*
 * Keeps a group of glass surfaces tinted to suit the appearance seen by one source surface's
 * content. A change of that appearance calls refresh, which derives the tone, combines it with the
 * current strength into a tint and writes it to the synchronized surfaces. The callback and the
 * log entry follow only when something differed. The source itself is tinted only if it is also in
 * the synchronized list.
 */
#include "ui/bubble/DevelopmentGlassTone.h"

#include "foundation/Diagnostics.h"

namespace rz {

const char* rawText(DevelopmentGlassBackdropTone tone) {
  return tone == DevelopmentGlassBackdropTone::light ? "light" : "dark";
}

DevelopmentGlassBackdropTone DevelopmentGlassTintPolicy::backdropTone(const platform::Appearance& appearance) {
  const auto match = appearance.bestMatch({platform::Appearance::aqua().name, platform::Appearance::darkAqua().name});
  return match == platform::Appearance::aqua().name ? DevelopmentGlassBackdropTone::light
                                                    : DevelopmentGlassBackdropTone::dark;
}

platform::Color DevelopmentGlassTintPolicy::tint(int strengthPercent, DevelopmentGlassBackdropTone tone) {
  // A strength of 20 gives an alpha of 0.2.
  const double alpha = static_cast<double>(strengthPercent) / 100.0;
  return tone == DevelopmentGlassBackdropTone::light ? platform::Color::black(alpha) : platform::Color::white(alpha);
}

std::shared_ptr<DevelopmentGlassToneObservation> DevelopmentGlassToneObservation::make(
    std::string surfaceName, const std::shared_ptr<platform::View>& sourceSurface,
    std::vector<std::shared_ptr<platform::View>> synchronizedSurfaces, std::function<int()> strengthPercent,
    std::function<void(DevelopmentGlassBackdropTone)> onToneChanged, const platform::DisplaySettings& display) {
  auto observation = std::shared_ptr<DevelopmentGlassToneObservation>(new DevelopmentGlassToneObservation);
  observation->surfaceName_ = std::move(surfaceName);
  // The source is held weakly, so observing it does not prolong its life, while the synchronized
  // surfaces are held strongly.
  observation->sourceSurface_ = sourceSurface;
  observation->synchronizedSurfaces_ = std::move(synchronizedSurfaces);
  observation->strengthPercent_ = std::move(strengthPercent);
  observation->onToneChanged_ = std::move(onToneChanged);
  observation->display_ = &display;
  auto glass = std::dynamic_pointer_cast<platform::GlassEffectView>(sourceSurface);
  if (glass && glass->contentView()) {
    // The observation owns the watch, so a strong capture could keep it alive through its own
    // callback. The watch is set up last because its first report runs refresh, which needs the
    // fields above.
    std::weak_ptr<DevelopmentGlassToneObservation> weak = observation;
    observation->observation_ =
        platform::watchEffectiveAppearance(glass->contentView(), [weak](const platform::Appearance&) {
          if (auto self = weak.lock()) self->refresh();
        });
  }
  return observation;
}

void DevelopmentGlassToneObservation::refresh() {
  if (display_->osMajorVersion() < 26) return;
  auto source = std::dynamic_pointer_cast<platform::GlassEffectView>(sourceSurface_.lock());
  if (!source || !source->contentView()) return;
  const auto tone = DevelopmentGlassTintPolicy::backdropTone(source->contentView()->effectiveAppearance());
  // The strength is asked for on each refresh, so a changed setting takes effect at the next call;
  // without a provider it is 20.
  const int strength = strengthPercent_ ? strengthPercent_() : 20;
  const auto tint = DevelopmentGlassTintPolicy::tint(strength, tone);
  // Both stored values start empty and an empty optional equals no value, so the first completed
  // refresh always counts as a change.
  bool changed = currentTone_ != tone || currentStrength_ != strength;
  for (const auto& surface : synchronizedSurfaces_) {
    auto glass = std::dynamic_pointer_cast<platform::GlassEffectView>(surface);
    if (!glass) continue;
    glass->style = platform::GlassEffectView::Style::regular;
    if (!glass->tintColor || *glass->tintColor != tint) {
      glass->tintColor = tint;
      glass->setNeedsDisplay();
      // A surface whose tint was altered elsewhere, or was never set, also counts, so the callback
      // can report the same tone twice.
      changed = true;
    }
  }
  if (!changed) return;
  // Stored before the callback, so that code called from it already reads the new tone and
  // strength.
  currentTone_ = tone;
  currentStrength_ = strength;
  if (onToneChanged_) onToneChanged_(tone);
  const char* word = tone == DevelopmentGlassBackdropTone::light ? "black" : "white";
  Diagnostics::shared().recordWithRemoteReceipt(
      "[AdaptiveGlass] surface=" + surfaceName_ + " source=liquid_glass_content_appearance backdropTone=" +
          rawText(tone) + " foreground=" + word + " tint=" + word + " strength=" + std::to_string(strength),
      DiagnosticLevel::notice);
}

}  // namespace rz
