#pragma once
// The speech bubble's glass: the five glass surfaces (bubble, feedback
// prompt, hover prompt, two connectors), their tint for the configured
// strength and the backdrop's tone, the feedback prompt's backdrop, and the
// foreground colour of the layers drawn on the glass. From system version 26
// one tone observation follows the bubble's backdrop and re-tints when it
// turns; before it the surfaces are HUD effect views filled by strength.
//
// Thread safety: main thread only.

#include <memory>
#include <vector>

#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/views.h"
#include "ui/bubble/DevelopmentGlassTone.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentStreamingBubbleViews.h"

namespace rz {

class DevelopmentBubbleGlass {
 public:
  // `views` and `configuration` belong to the bubble and outlive this.
  DevelopmentBubbleGlass(const DevelopmentStreamingBubbleViews& views,
                         const DevelopmentStreamingBubbleLabConfiguration& configuration,
                         platform::DisplaySettings& display);
  DevelopmentBubbleGlass(const DevelopmentBubbleGlass&) = delete;
  DevelopmentBubbleGlass& operator=(const DevelopmentBubbleGlass&) = delete;

  // The glass background for a rectangle: from system version 26 a regular
  // glass effect view, before it a HUD visual-effect view (behind-window
  // blending, active); either way a capsule (corner radius half the
  // shorter side).
  static std::shared_ptr<platform::View> makeSurface(platform::Rect frame, int osMajorVersion);

  // The five glass surfaces in their fixed order: surface, feedback prompt,
  // hover prompt, large and small connector.
  std::vector<std::shared_ptr<platform::View>> glassSurfaces() const;
  // From version 26: one observation of the bubble's glass ("transcript_family").
  void configureAdaptiveGlassToneObservations();
  // Tints the five surfaces for the observed tone (or the HUD fill before
  // version 26) and sets the feedback prompt's backdrop.
  void applyGlassAppearance();
  void applyFeedbackPromptBackdrop(DevelopmentGlassBackdropTone tone);
  // Black on a light backdrop, white on a dark one, for the voice dots.
  void applyAdaptiveLayerForeground(DevelopmentGlassBackdropTone tone);

  const std::vector<std::shared_ptr<DevelopmentGlassToneObservation>>& glassToneObservations() const {
    return observations_;
  }
  const platform::Color& adaptiveLayerForeground() const { return foreground_; }

 private:
  const DevelopmentStreamingBubbleViews& views_;
  const DevelopmentStreamingBubbleLabConfiguration& configuration_;
  platform::DisplaySettings& display_;
  std::vector<std::shared_ptr<DevelopmentGlassToneObservation>> observations_;
  platform::Color foreground_ = platform::Color::white();
};

}  // namespace rz
