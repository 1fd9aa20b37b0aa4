/*
 * Builds the bubble's glass surfaces and colours them to suit the backdrop. applyGlassAppearance
 * pushes the configured strength and the current tone to the surfaces at once, while the
 * observation calls back on a tone change to recolour the voice dots and the feedback prompt's
 * backdrop. Views and configuration are held by reference and read at each call, so a changed
 * setting is picked up when applyGlassAppearance next runs.
 */
#include "ui/bubble/DevelopmentBubbleGlass.h"

#include <algorithm>

namespace rz {

using platform::Color;
using platform::Rect;

namespace {

constexpr int kHUDWindowMaterial = 13;

}  // namespace

DevelopmentBubbleGlass::DevelopmentBubbleGlass(const DevelopmentStreamingBubbleViews& views,
                                               const DevelopmentStreamingBubbleLabConfiguration& configuration,
                                               platform::DisplaySettings& display)
    : views_(views), configuration_(configuration), display_(display) {}

std::shared_ptr<platform::View> DevelopmentBubbleGlass::makeSurface(Rect frame, int osMajorVersion) {
  // A 200 by 40 frame gets radius 20. The value is worked out once from this frame, so resizing
  // the view later does not bring a new radius from here.
  const double radius = std::min(frame.size.width, frame.size.height) / 2;
  if (osMajorVersion >= 26) {
    auto glass = platform::GlassEffectView::make(frame, "glass");
    glass->style = platform::GlassEffectView::Style::regular;
    glass->cornerRadius = radius;
    return glass;
  }
  auto effect = platform::VisualEffectView::make(frame, "visualEffect");
  effect->material = kHUDWindowMaterial;
  effect->blendingMode = 0;
  effect->state = 1;
  effect->cornerRadius = radius;
  return effect;
}

std::vector<std::shared_ptr<platform::View>> DevelopmentBubbleGlass::glassSurfaces() const {
  return {views_.surface, views_.feedbackPromptSurface, views_.actionHoverSurface, views_.connectorLarge,
          views_.connectorSmall};
}

void DevelopmentBubbleGlass::configureAdaptiveGlassToneObservations() {
  if (display_.osMajorVersion() < 26) return;
  // The observation lives and dies with this object, so its closures may
  // reach it directly.
  DevelopmentBubbleGlass* self = this;
  // Reads the configuration when called, so the observation can see a changed strength without
  // being rebuilt.
  auto strength = [self] { return self->configuration_.glassStrengthPercent; };
  auto onToneChanged = [self](DevelopmentGlassBackdropTone tone) {
    self->applyAdaptiveLayerForeground(tone);
    self->applyFeedbackPromptBackdrop(tone);
  };
  // Assigning the whole list replaces an earlier observation, so a second call does not stack two
  // of them.
  observations_ = {DevelopmentGlassToneObservation::make("transcript_family", views_.surface, glassSurfaces(), strength,
                                                         onToneChanged, display_)};
}

void DevelopmentBubbleGlass::applyGlassAppearance() {
  const auto surfaces = glassSurfaces();
  auto glass = std::dynamic_pointer_cast<platform::GlassEffectView>(views_.surface);
  // makeSurface is given its version separately from display_, so the surface's own type is
  // checked as well; if either test fails, the effect-view path below runs.
  if (display_.osMajorVersion() >= 26 && glass) {
    // Without a content view there is no appearance to ask, so the tone falls back to light. The
    // bubble's tone decides the tint for the other surfaces too, which keeps them matching.
    const auto tone = glass->contentView() ? DevelopmentGlassTintPolicy::backdropTone(
                                                 glass->contentView()->effectiveAppearance())
                                           : DevelopmentGlassBackdropTone::light;
    const auto tint = DevelopmentGlassTintPolicy::tint(configuration_.glassStrengthPercent, tone);
    for (const auto& surface : surfaces) {
      if (auto g = std::dynamic_pointer_cast<platform::GlassEffectView>(surface)) {
        g->style = platform::GlassEffectView::Style::regular;
        g->tintColor = tint;
        g->setNeedsDisplay();
      }
    }
    applyFeedbackPromptBackdrop(tone);
    for (const auto& observation : observations_) observation->refresh();
    return;
  }
  // A strength of 35 gives black at alpha 0.35. On this path the tone affects the prompt's
  // backdrop but not the fill.
  const Color fill = Color::black(configuration_.glassStrengthPercent / 100.0);
  for (const auto& surface : surfaces) {
    if (auto effect = std::dynamic_pointer_cast<platform::VisualEffectView>(surface)) {
      effect->material = kHUDWindowMaterial;
      effect->backgroundColor = fill;
      effect->setNeedsDisplay();
    }
  }
  applyFeedbackPromptBackdrop(DevelopmentGlassTintPolicy::backdropTone(views_.contentView->effectiveAppearance()));
}

// The overlay takes the colour opposite to the backdrop so that it stands out on both, with a
// border stronger than its fill: 0.12 over 0.07 on light, 0.16 over 0.10 on dark.
void DevelopmentBubbleGlass::applyFeedbackPromptBackdrop(DevelopmentGlassBackdropTone tone) {
  const bool light = tone == DevelopmentGlassBackdropTone::light;
  const Color base = light ? Color::black() : Color::white();
  auto& backdrop = *views_.feedbackPromptBackdropView;
  backdrop.backgroundColor = base.withAlpha(light ? 0.07 : 0.10);
  backdrop.borderColor = base.withAlpha(light ? 0.12 : 0.16);
  backdrop.borderWidth = 0.75;
  backdrop.setNeedsDisplay();
}

void DevelopmentBubbleGlass::applyAdaptiveLayerForeground(DevelopmentGlassBackdropTone tone) {
  foreground_ = tone == DevelopmentGlassBackdropTone::light ? Color::black() : Color::white();
  for (const auto& dot : views_.voiceActivityDots) {
    dot->backgroundColor = foreground_;
    dot->shadow.color = foreground_;
    dot->setNeedsDisplay();
  }
}

}  // namespace rz
