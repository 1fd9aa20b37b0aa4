/*
 * Implements the bubble's small views and the level arithmetic behind the live dot. A microphone
 * level is clamped and stored, amplified by the sensitivity, turned into a diameter and written to
 * the dot's frame, with an optional easing animation on top. A live period, opened and closed by
 * setLive, carries two flags that decide whether the introductory heartbeat may still play. The
 * remaining views turn a press into a closure call once their own visibility or availability test
 * passes.
 */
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

std::optional<DevelopmentAudioLevelResponse::Bucket> DevelopmentAudioLevelResponse::bucketFromRawValue(
    std::string_view raw) {
  // Compares against rawText so that both directions share one spelling; the match is exact and
  // case-sensitive.
  for (Bucket bucket : {Bucket::quiet, Bucket::low, Bucket::medium, Bucket::high}) {
    if (raw == rawText(bucket)) return bucket;
  }
  return std::nullopt;
}

DevelopmentAudioLevelResponse::Bucket DevelopmentAudioLevelResponse::bucket(double level) {
  // The finite test comes first because positive infinity would otherwise pass every threshold and
  // count as high.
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
  // At 400 percent a level of 0.1 becomes 0.4, and anything from 0.25 up saturates at 1.
  return std::min(clamped * percent / 100.0, 1.0);
}

const char* rawText(DictationLiveTranscriptionMode mode) {
  return mode == DictationLiveTranscriptionMode::streaming ? "streaming" : "apple_speech_analyzer_offline";
}

// ---------------------------------------------------------------------------

std::shared_ptr<DevelopmentLiveStatusView> DevelopmentLiveStatusView::make(Rect frame) {
  // The constructor is private, which std::make_shared cannot reach, hence the explicit new.
  auto view = std::shared_ptr<DevelopmentLiveStatusView>(new DevelopmentLiveStatusView(frame));
  view->addSubview(view->dot_);
  // Sets the glow's opacity, radius and offset once; later mode changes replace just its colour.
  // The closing applyAudioResponse gives the dot its first real frame, 8 points wide at level 0.
  view->dot_->shadow = {view->dotColor(), 0.62, 3, {0, 0}};
  view->applyTranscriptionModeColor();
  view->applyAudioResponse(false);
  return view;
}

DevelopmentLiveStatusView::DevelopmentLiveStatusView(Rect frame)
    : View(frame, "liveStatus"), dot_(platform::View::make({}, "liveDot")) {}

Color DevelopmentLiveStatusView::dotColor() const {
  return transcriptionMode == DictationLiveTranscriptionMode::streaming ? Color::rgb255(255, 59, 48)
                                                                        : Color::rgb255(0, 122, 255);
}

// Has to be called after transcriptionMode is changed, since that is a plain field and assigning
// it repaints nothing. In the same way a new sensitivityPercent shows at the next
// applyAudioResponse.
void DevelopmentLiveStatusView::applyTranscriptionModeColor() {
  dot_->backgroundColor = dotColor();
  dot_->shadow.color = dotColor();
  dot_->setNeedsDisplay();
}

void DevelopmentLiveStatusView::removeHeartbeat() {
  dot_->removeAnimation(DevelopmentListeningHeartbeatPolicy::kAnimationKey);
  dot_->removeAnimation(DevelopmentListeningHeartbeatPolicy::kShadowAnimationKey);
}

void DevelopmentLiveStatusView::setLive(bool live) {
  // Repeating the current state must not end or restart a live period, so the flags stay as they
  // are.
  if (live == isLive_) return;
  isLive_ = live;
  hidden = !live;
  if (!live) {
    removeHeartbeat();
    didAttemptHeartbeat_ = false;
    didHearAudio_ = false;
    // Zero lies below the hearing threshold, so this resizes the dot without setting didHearAudio_
    // again.
    setAudioLevel(0, false);
  }
  setNeedsDisplay();
}

void DevelopmentLiveStatusView::setAudioLevel(double level, bool animated) {
  audioLevel_ = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
  if (audioLevel_ > 0.01) {
    // Later silence does not clear this flag; it lasts until the live period ends. The heartbeat
    // is removed so that its scaling does not compete with the size that follows the voice.
    didHearAudio_ = true;
    removeHeartbeat();
  }
  applyAudioResponse(animated);
}

void DevelopmentLiveStatusView::applyAudioResponse(bool animated) {
  const double amplified = DevelopmentAudioLevelResponse::amplifiedLevel(audioLevel_, sensitivityPercent);
  // The diameter runs from 8 at silence to 24 at full level. The exponent below 1 gives quiet
  // sounds more visible movement: an amplified 0.4 already yields about 17.1 points, where a
  // linear rule would give 14.4.
  const double diameter = 8 + 16 * std::pow(amplified, 0.62);
  const Point c = bounds().center();
  // Read before the frame is replaced, because the animation needs the old diameter as its
  // starting value.
  const double previous = dot_->frame.size.width;
  dot_->frame = {{c.x - diameter / 2, c.y - diameter / 2}, {diameter, diameter}};
  dot_->cornerRadius = diameter / 2;
  if (animated && previous != diameter) {
    platform::Animation animation;
    animation.kind = platform::Animation::Kind::basic;
    animation.keyPath = "bounds";
    animation.values = {previous, diameter};
    animation.duration = 0.09;
    animation.timingFunctions = {"easeOut"};
    dot_->addAnimation("audioResponse", animation);
  }
  setNeedsDisplay();
}

DevelopmentListeningHeartbeatStartResult DevelopmentLiveStatusView::playInitialHeartbeatIfNeeded(
    DevelopmentListeningHeartbeatStrength strength, bool reduceMotionEnabled) {
  using Outcome = DevelopmentListeningHeartbeatStartResult::Outcome;
  if (!isLive_ || didAttemptHeartbeat_) return {Outcome::notApplicable, strength, {}};
  // Marked before the remaining tests, so an attempt refused because of sound or Reduce Motion
  // also uses up this live period's one chance.
  didAttemptHeartbeat_ = true;
  if (didHearAudio_ || audioLevel_ > 0.01) return {Outcome::notApplicable, strength, {}};
  // The scales are computed from the dot's current size, taken as at least 8, so that the peak can
  // be capped.
  const double base = std::max(dot_->frame.size.width, 8.0);
  const auto beat = DevelopmentListeningHeartbeatPolicy::animation(strength, base, reduceMotionEnabled);
  if (!beat) return {Outcome::skipped, strength, {}};
  const auto scales = DevelopmentListeningHeartbeatPolicy::scales(strength, base);
  dot_->addAnimation(DevelopmentListeningHeartbeatPolicy::kAnimationKey, *beat);
  dot_->addAnimation(DevelopmentListeningHeartbeatPolicy::kShadowAnimationKey,
                     DevelopmentListeningHeartbeatPolicy::shadowRadiusAnimation(scales));
  ++heartbeatStartCount_;
  setNeedsDisplay();
  return {Outcome::started, strength, scales};
}

// ---------------------------------------------------------------------------

Path DevelopmentShowAllArrowAppearance::path(Rect rect) {
  // Offsets half of the 9 × 8 box from the centre. In a 20 × 20 rect at the origin, o is (5.5, 6)
  // and the chevron's tip lands at (10, 13.2).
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
  // The press counts as handled even when no closure is set.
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
  // Goes through isAvailable so that the lock is released before the closure runs. The mutex is
  // not recursive, and a closure that calls setAvailable would otherwise block on it.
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
  // Captures a plain this because the button itself stores the closure; a shared pointer here
  // would form a cycle and keep the button alive. A press is also ignored while an ancestor is
  // hidden, even if the button itself is not.
  action = [this] {
    if (enabled && !isHiddenOrHasHiddenAncestor() && onPress) onPress();
  };
}

}  // namespace rz
