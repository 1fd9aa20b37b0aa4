/*
 * Shows a hold's progress as two arcs that start on opposite sides of a circle and grow until they
 * meet at progress 1. The presenter moves one click-through panel to the pointer, stores the
 * progress in the view and asks for a redraw; the drawing reads that stored value. The panel is
 * made on the first show that finds a screen point and is kept when hidden, so later holds reuse
 * it.
 */
#include "gestures/MouseHoldRing.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "accessibility/AccessibilitySupport.h"

namespace rz {

namespace {

constexpr uint64_t kNonActivatingPanel = 128;
constexpr int kRingLevel = 25;
// Joins all Spaces, ignores window cycling, auxiliary in full-screen Spaces.
constexpr uint64_t kRingCollectionBehavior = 321;
constexpr int kSegmentsPerHalf = 96;
constexpr double kRadius = 15;
constexpr double kLineWidth = 4;
constexpr double kOverlap = 0.01;

}  // namespace

std::shared_ptr<MouseHoldRingView> MouseHoldRingView::make() {
  return std::shared_ptr<MouseHoldRingView>(new MouseHoldRingView());
}

void MouseHoldRingView::draw(platform::GraphicsContext* context) const {
  if (!context) return;
  context->clear(bounds());
  // The area is already cleared, so zero progress leaves it empty; written as a negation, the test
  // stops NaN too.
  if (!(progress > 0)) return;
  const double p = std::min(progress, 1.0);
  const double sweep = p * std::numbers::pi;
  const int n = std::max(1, static_cast<int>(std::ceil(p * kSegmentsPerHalf)));
  const platform::Color colors[2] = {{101.0 / 255, 185.0 / 255, 255.0 / 255, 1},
                                     {101.0 / 255, 233.0 / 255, 210.0 / 255, 1}};
  const platform::Point center = bounds().center();
  context->saveState();
  context->setLineWidth(kLineWidth);
  for (int c = 0; c < 2; ++c) {
    const double base = c * std::numbers::pi;
    for (int i = 0; i < n; ++i) {
      const double start = base + sweep * i / n;
      // Each piece runs 0.01 radians into the next to cover the seam, and the cap at the sweep
      // keeps the last one from passing the true progress.
      const double end = base + std::min(sweep * (i + 1) / n + kOverlap, sweep);
      // Opacity rises from 0.42 at the tail towards 1 at the head: with 96 pieces the last gets
      // 0.42 + 0.58 * (95/96)^1.35, about 0.99.
      const double alpha = 0.42 + 0.58 * std::pow(static_cast<double>(i) / n, 1.35);
      auto color = colors[c];
      color.alpha = alpha;
      context->setStrokeColor(color);
      // Round caps inside the arc would overlap translucent neighbours and show as darker dots, so
      // only its two ends have them.
      context->setLineCap(i == 0 || i == n - 1 ? platform::LineCap::round : platform::LineCap::butt);
      context->strokeArc(center, kRadius, start, end, false);
    }
  }
  context->restoreState();
}

void MouseHoldRingPresenter::show(double progress, platform::Point quartzPoint) {
  const auto point = AccessibilitySupport::appKitPoint(screens_, quartzPoint);
  if (!point) return;
  if (!panel_) {
    platform::PanelSettings settings;
    settings.styleMask = kNonActivatingPanel;
    settings.contentRect = ring_->bounds();
    settings.backing = 2;
    settings.defer = false;
    settings.opaque = false;
    settings.clearBackground = true;
    settings.hasShadow = false;
    settings.ignoresMouseEvents = true;
    settings.hidesOnDeactivate = false;
    settings.level = kRingLevel;
    settings.collectionBehavior = kRingCollectionBehavior;
    panel_ = panels_.makePanel(settings, "mouseHoldRing");
    panel_->setContentView(ring_);
  }
  ring_->progress = progress;
  ring_->setNeedsDisplay();
  panel_->setFrameOrigin({point->x - MouseHoldRingView::kSize / 2, point->y - MouseHoldRingView::kSize / 2});
  panel_->orderFrontRegardless();
}

void MouseHoldRingPresenter::hide() {
  if (panel_) panel_->orderOut();
}

}  // namespace rz
