#include "ui/bubble/DevelopmentBubbleViews.h"

#include <algorithm>
#include <cmath>

namespace rz {

using platform::Color;
using platform::Path;
using platform::Point;
using platform::Rect;

const char* DevelopmentAudioLevelResponse::rawText(Bucket bucket) {
  switch (bucket) {
    case Bucket::quiet: return "quiet";
    case Bucket::low: return "low";
    case Bucket::medium: return "medium";
    case Bucket::high: return "high";
  }
  return "quiet";
}

DevelopmentAudioLevelResponse::Bucket DevelopmentAudioLevelResponse::bucket(double level) {
  if (!std::isfinite(level) || !(level >= 0.12)) return Bucket::quiet;
  if (level < 0.35) return Bucket::low;
  if (level < 0.7) return Bucket::medium;
  return Bucket::high;
}

bool DevelopmentAudioLevelResponse::isSensitivityOption(int percent) {
  for (int option : {25, 50, 75, 100, 125, 150, 200, 300, 400, 600, 800}) {
    if (option == percent) return true;
  }
  return false;
}

double DevelopmentAudioLevelResponse::amplifiedLevel(double level, int sensitivityPercent) {
  const double clamped = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
  const int percent = isSensitivityOption(sensitivityPercent) ? sensitivityPercent : 400;
  return std::min(clamped * percent / 100.0, 1.0);
}

// ---------------------------------------------------------------------------

std::shared_ptr<DevelopmentLiveStatusView> DevelopmentLiveStatusView::make(Rect frame) {
  auto view = std::shared_ptr<DevelopmentLiveStatusView>(new DevelopmentLiveStatusView(frame));
  view->addSubview(view->dot_);
  view->applyAudioResponse(false);
  return view;
}

DevelopmentLiveStatusView::DevelopmentLiveStatusView(Rect frame)
    : View(frame, "liveStatus"), dot_(platform::View::make({}, "liveDot")) {}

Color DevelopmentLiveStatusView::dotColor() const {
  return transcriptionMode == DictationLiveTranscriptionMode::streaming ? Color::rgb255(255, 59, 48)
                                                                        : Color::rgb255(0, 122, 255);
}

void DevelopmentLiveStatusView::setAudioLevel(double level, bool animated) {
  audioLevel = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
  if (audioLevel > 0.01) {
    dot_->removeAnimation("heartbeat");
    dot_->removeAnimation("heartbeatShadow");
  }
  applyAudioResponse(animated);
}

void DevelopmentLiveStatusView::applyAudioResponse(bool animated) {
  const double amplified = DevelopmentAudioLevelResponse::amplifiedLevel(audioLevel, sensitivityPercent);
  const double diameter = 8 + 16 * std::pow(amplified, 0.62);
  const Point c = bounds().center();
  dot_->frame = {{c.x - diameter / 2, c.y - diameter / 2}, {diameter, diameter}};
  dot_->cornerRadius = diameter / 2;
  dot_->backgroundColor = dotColor();
  if (animated) {
    platform::Animation animation;
    animation.kind = platform::Animation::Kind::basic;
    animation.keyPath = "bounds";
    animation.values = {diameter};
    animation.duration = 0.09;
    animation.timingFunctions = {"easeOut"};
    dot_->addAnimation("audioResponse", animation);
  }
  setNeedsDisplay();
}

// ---------------------------------------------------------------------------

Path DevelopmentShowAllArrowAppearance::path(Rect rect) {
  const Point o{rect.center().x - 4.5, rect.center().y - 4};
  auto at = [&](double x, double y) { return Point{o.x + x, o.y + y}; };
  Path path;
  path.moveTo(at(1.4, 4.3));
  path.lineTo(at(4.5, 7.2));
  path.lineTo(at(7.6, 4.3));
  path.moveTo(at(4.5, 6.9));
  path.lineTo(at(4.5, 0.8));
  return path;
}

std::shared_ptr<DevelopmentShowAllArrowView> DevelopmentShowAllArrowView::make() {
  return std::shared_ptr<DevelopmentShowAllArrowView>(new DevelopmentShowAllArrowView);
}

bool DevelopmentShowAllArrowView::accessibilityPerformPress() {
  if (hidden) return false;
  if (onAccessibilityPress) onAccessibilityPress();
  return true;
}

void DevelopmentShowAllArrowView::paint(platform::GraphicsContext& context) const {
  context.setStrokeColor(Color::white());
  context.setLineWidth(DevelopmentShowAllArrowAppearance::kLineWidth);
  context.setLineCap(platform::LineCap::round);
  context.setLineJoin(platform::LineJoin::round);
  context.strokePath(DevelopmentShowAllArrowAppearance::path(bounds()));
}

// ---------------------------------------------------------------------------

std::shared_ptr<DevelopmentHistoryCollapseAccessibilityButton> DevelopmentHistoryCollapseAccessibilityButton::make() {
  return std::shared_ptr<DevelopmentHistoryCollapseAccessibilityButton>(
      new DevelopmentHistoryCollapseAccessibilityButton);
}

void DevelopmentHistoryCollapseAccessibilityButton::setAvailable(bool available) {
  std::lock_guard guard(lock_);
  available_ = available;
  isAccessibilityElement = available;
}

bool DevelopmentHistoryCollapseAccessibilityButton::isAvailable() const {
  std::lock_guard guard(lock_);
  return available_;
}

bool DevelopmentHistoryCollapseAccessibilityButton::accessibilityPerformPress() {
  if (!isAvailable()) return false;
  if (onAccessibilityPress) onAccessibilityPress();
  return true;
}

// ---------------------------------------------------------------------------

std::shared_ptr<SpeechBubbleRecoveryActionButton> SpeechBubbleRecoveryActionButton::make(std::string identifier) {
  return std::shared_ptr<SpeechBubbleRecoveryActionButton>(new SpeechBubbleRecoveryActionButton(std::move(identifier)));
}

SpeechBubbleRecoveryActionButton::SpeechBubbleRecoveryActionButton(std::string identifier)
    : Button({}, std::move(identifier)) {
  action = [this] {
    if (enabled && !isHiddenOrHasHiddenAncestor() && onPress) onPress();
  };
}

std::shared_ptr<SpeechBubbleDragRimView> SpeechBubbleDragRimView::make() {
  return std::shared_ptr<SpeechBubbleDragRimView>(new SpeechBubbleDragRimView);
}

}  // namespace rz
