/*
 * Draws the animated outline from three parts: a geometry that cuts stretches out of a rounded
 * rectangle, easing curves for the completion flash, and a view that picks what to paint.
 * `setState` records the state and its start time, and `paint` derives the whole picture from the
 * time elapsed since then, so ticks carry no animation progress of their own. Changes to the
 * state, window, motion setting or test time go through `updateDisplayTimer`, which decides
 * whether another tick is due.
 */
#include "ui/bubble/SpeechBubbleOutlineView.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace rz {

using platform::Color;
using platform::Path;
using platform::Point;
using platform::Rect;

const char* rawText(SpeechBubbleOutlineState state) {
  switch (state) {
    case SpeechBubbleOutlineState::off: return "off";
    case SpeechBubbleOutlineState::loading: return "loading";
    case SpeechBubbleOutlineState::completing: return "completing";
    case SpeechBubbleOutlineState::ready: return "ready";
  }
  return "off";
}

// ---------------------------------------------------------------------------
// Geometry

namespace {
constexpr double kPi = std::numbers::pi;
// Shortest length that counts. It drops empty pieces and ends the walk in `path` before rounding
// residue adds a stray sliver.
constexpr double kTiny = 0.00001;
}  // namespace

// Each piece starts where the one before it ends, which lets `path` join them without moving the
// pen. For a 100 by 40 rect with radius 10 the edges are 80 and 20 long and each corner 15.71,
// 262.83 in all. Radius 0 drops the four corners; a radius of half the height drops the two
// upright sides.
std::vector<SpeechBubbleOutlineGeometry::Piece> SpeechBubbleOutlineGeometry::makePieces(Rect rect, double r) {
  const double minX = rect.minX(), minY = rect.minY(), maxX = rect.maxX(), maxY = rect.maxY();
  const double w = rect.size.width, h = rect.size.height;
  const double quarter = kPi * r / 2;
  std::vector<Piece> all = {
      {{minX + r, minY}, {maxX - r, minY}, std::nullopt, 0, w - 2 * r},
      {{maxX - r, minY}, {maxX, minY + r}, Point{maxX - r, minY + r}, -kPi / 2, quarter},
      {{maxX, minY + r}, {maxX, maxY - r}, std::nullopt, 0, h - 2 * r},
      {{maxX, maxY - r}, {maxX - r, maxY}, Point{maxX - r, maxY - r}, 0, quarter},
      {{maxX - r, maxY}, {minX + r, maxY}, std::nullopt, 0, w - 2 * r},
      {{minX + r, maxY}, {minX, maxY - r}, Point{minX + r, maxY - r}, kPi / 2, quarter},
      {{minX, maxY - r}, {minX, minY + r}, std::nullopt, 0, h - 2 * r},
      {{minX, minY + r}, {minX + r, minY}, Point{minX + r, minY + r}, kPi, quarter},
  };
  std::vector<Piece> pieces;
  for (auto& piece : all) {
    if (piece.length > kTiny) pieces.push_back(piece);
  }
  return pieces;
}

// Equals the sum of the piece lengths as long as the radius is at most half the shorter side,
// which `updateGeometry` ensures. `path` relies on this when it turns fractions into distances.
double SpeechBubbleOutlineGeometry::perimeter() const {
  const double r = cornerRadius;
  return std::max(0.0, 2 * kPi * r + 2 * (rect.size.width + rect.size.height - 4 * r));
}

platform::Path SpeechBubbleOutlineGeometry::path(double startFraction, double lengthFraction) const {
  Path path;
  const double P = perimeter();
  // The negated comparisons also reject NaN, which would pass a plain `<= 0` test.
  if (!(P > 0) || !(lengthFraction > 0) || pieces.empty() || !std::isfinite(startFraction)) return path;
  const double r = cornerRadius;
  // Wraps any start into one lap, negative ones included: -0.25 becomes 0.75. On the 262.83
  // outline that is 197.12 along, which the loop below turns into 65.71 along the top edge.
  double offset = (startFraction - std::floor(startFraction)) * P;
  std::size_t index = 0;
  // The bound on the index keeps a rounding error at the very end of the lap from stepping past
  // the last piece.
  while (offset >= pieces[index].length && index + 1 < pieces.size()) {
    offset -= pieces[index].length;
    ++index;
  }
  auto pointOn = [&](const Piece& piece, double along) -> Point {
    if (piece.center) {
      const double a = piece.startAngle + along / r;
      return {piece.center->x + r * std::cos(a), piece.center->y + r * std::sin(a)};
    }
    const double t = piece.length > 0 ? along / piece.length : 0;
    return {piece.start.x + (piece.end.x - piece.start.x) * t, piece.start.y + (piece.end.y - piece.start.y) * t};
  };
  auto addPart = [&](const Piece& piece, double from, double part) {
    if (piece.center) {
      path.arc(*piece.center, r, piece.startAngle + from / r, piece.startAngle + (from + part) / r, false);
    } else {
      path.lineTo(pointOn(piece, from + part));
    }
  };
  path.moveTo(pointOn(pieces[index], offset));
  double remaining = std::min(lengthFraction, 1.0) * P;
  if (remaining <= kTiny) return path;
  const double first = std::min(pieces[index].length - offset, remaining);
  addPart(pieces[index], offset, first);
  remaining -= first;
  while (remaining > kTiny) {
    // Going round to piece 0 lets a stretch run across the outline's starting point.
    index = (index + 1) % pieces.size();
    const double part = std::min(pieces[index].length, remaining);
    addPart(pieces[index], 0, part);
    remaining -= part;
  }
  return path;
}

// ---------------------------------------------------------------------------
// Timing

namespace SpeechBubbleOutlineTiming {

// Finds the curve parameter t whose x matches by halving the interval 28 times, then returns the
// curve's y there. This works because x rises with t. For x = 0.3425, t comes out at 0.5 and the
// result is 0.5. NaN counts as 0.
double easeOut(double x) {
  if (std::isnan(x)) x = 0;
  x = std::clamp(x, 0.0, 1.0);
  if (x == 0 || x == 1) return x;
  double lo = 0, hi = 1;
  for (int i = 0; i < 28; ++i) {
    const double t = (lo + hi) / 2;
    const double xt = t * t * t + 0.58 * 3 * t * t * (1 - t);
    if (xt < x) lo = t; else hi = t;
  }
  const double t = (lo + hi) / 2;
  return t * t * t + 3 * t * t * (1 - t);
}

// Times outside the frames hold the first or last value, NaN gives the first, and an empty list
// gives 0.
double keyframes(const std::vector<std::pair<double, double>>& frames, double x) {
  if (frames.empty()) return 0;
  if (!(x > frames.front().first)) return frames.front().second;
  if (x > frames.back().first) return frames.back().second;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // The first frame at or after x is chosen, so the frame before it lies strictly earlier and
    // the division below cannot be by zero, even with duplicate times.
    if (frames[i].first >= x) {
      const auto& [t0, v0] = frames[i - 1];
      const auto& [t1, v1] = frames[i];
      return v0 + (v1 - v0) * easeOut((x - t0) / (t1 - t0));
    }
  }
  return frames.back().second;
}

// The wash runs on a shorter clock than the border: it peaks at 0.297 s and is gone at 1.65 s,
// while stroke and glow peak at 0.396 s, hold until 1.43 s and settle at 2.2 s. The final sample,
// 0, 0.5 and 0, is what the ready state paints, so the change to ready shows no jump.
CompletionSample completion(double elapsed) {
  const double e = std::isfinite(elapsed) ? std::max(elapsed, 0.0) : 0.0;
  return {keyframes({{0, 0}, {0.18, 1}, {0.35, 1}, {1.0, 0}}, e / 1.65),
          keyframes({{0, 0.25}, {0.18, 1}, {0.65, 1}, {1.0, 0.5}}, e / 2.2),
          keyframes({{0, 0}, {0.18, 1}, {0.65, 1}, {1.0, 0}}, e / 2.2)};
}

}  // namespace SpeechBubbleOutlineTiming

// ---------------------------------------------------------------------------
// The view

std::shared_ptr<SpeechBubbleOutlineView> SpeechBubbleOutlineView::make(Rect frame, Environment environment) {
  auto view = std::shared_ptr<SpeechBubbleOutlineView>(new SpeechBubbleOutlineView(frame, environment));
  // The observer holds the view weakly, so being registered does not keep the view alive; the
  // destructor removes the registration.
  std::weak_ptr<SpeechBubbleOutlineView> weak = view;
  view->displayObserver_ = environment.display.addDisplayOptionsObserver([weak] {
    if (auto v = weak.lock()) v->accessibilityDisplayOptionsChanged();
  });
  return view;
}

SpeechBubbleOutlineView::SpeechBubbleOutlineView(Rect frame, Environment environment)
    : View(frame, "speechBubbleOutline"), environment_(environment) {
  hidden = true;
  isAccessibilityElement = false;
  masksToBounds = false;
}

SpeechBubbleOutlineView::~SpeechBubbleOutlineView() {
  timer_.cancel();
  environment_.display.removeDisplayOptionsObserver(displayObserver_);
}

double SpeechBubbleOutlineView::uptime() const { return environment_.scheduler.clock().systemUptimeSeconds(); }

double SpeechBubbleOutlineView::elapsed() const {
  if (testElapsed_) return *testElapsed_;
  return uptime() - transitionUptime_;
}

// Only a change of the requested state restarts the clock, so repeating loading leaves the comets
// where they are. Repeating completing after the flash has settled does not replay it, because the
// comparison uses the requested state, not the presented one.
void SpeechBubbleOutlineView::setState(SpeechBubbleOutlineState state, bool reduceMotion) {
  const bool changed = state != requestedState_;
  requestedState_ = state;
  reduceMotion_ = reduceMotion;
  testElapsed_.reset();
  if (changed) {
    presentationState_ = state;
    transitionUptime_ = uptime();
  }
  hidden = state == SpeechBubbleOutlineState::off;
  updateDisplayTimer();
  setNeedsDisplay();
}

void SpeechBubbleOutlineView::updateGeometry(Rect bubbleRect, double cornerRadius) {
  // The inset is half the 3-point loading stroke, so the stroke's outer edge falls on the bubble's
  // edge.
  const Rect rect{{bubbleRect.origin.x + 1.5, bubbleRect.origin.y + 1.5},
                  {bubbleRect.size.width - 3, bubbleRect.size.height - 3}};
  // The radius shrinks by the same 1.5 to stay concentric, then is capped at half the shorter
  // side. A 200 by 60 bubble with radius 20 gives 197 by 57 with 18.5; radius 40 would give 38.5
  // and is capped at 28.5.
  const double radius =
      std::min(std::max(cornerRadius - 1.5, 0.0), std::max(std::min(rect.size.width, rect.size.height) / 2, 0.0));
  geometry_ = {rect, radius, SpeechBubbleOutlineGeometry::makePieces(rect, radius)};
  setNeedsDisplay();
}

void SpeechBubbleOutlineView::setTestElapsed(std::optional<double> value) {
  testElapsed_ = value;
  updateDisplayTimer();
  setNeedsDisplay();
}

void SpeechBubbleOutlineView::viewDidMoveToWindow() { updateDisplayTimer(); }

void SpeechBubbleOutlineView::accessibilityDisplayOptionsChanged() {
  // While a test time is set, the motion setting given to `setState` stands.
  if (testElapsed_) return;
  reduceMotion_ = environment_.display.reduceMotion();
  updateDisplayTimer();
  setNeedsDisplay();
}

// Safe to call repeatedly: a pending tick is kept, not replaced, so frequent state updates do not
// push the next frame back.
void SpeechBubbleOutlineView::updateDisplayTimer() {
  const bool animating = presentationState_ == SpeechBubbleOutlineState::loading ||
                         presentationState_ == SpeechBubbleOutlineState::completing;
  const bool shouldRun = !reduceMotion_ && !testElapsed_ && window() != nullptr && animating;
  if (shouldRun) {
    if (!displayTimerRunning()) scheduleTick();
  } else {
    timer_.cancel();
    timer_ = {};
  }
}

// Schedules a single tick; the chain continues only because `tick` calls `updateDisplayTimer`
// again.
void SpeechBubbleOutlineView::scheduleTick() {
  std::weak_ptr<View> weak = weak_from_this();
  timer_ = environment_.scheduler.schedule(
      std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(1.0 / 60)), environment_.runner,
      [weak] {
        // A view that is gone ends its timer.
        if (auto view = std::static_pointer_cast<SpeechBubbleOutlineView>(weak.lock())) view->tick();
      });
}

void SpeechBubbleOutlineView::tick() {
  // Cleared first, so that `updateDisplayTimer` does not take the tick now running for a pending
  // one and end the animation.
  timer_ = {};
  if (presentationState_ == SpeechBubbleOutlineState::completing) {
    const double e = elapsed();
    // Only the presented state moves on; the requested one stays completing. Ready does not
    // animate, so the update below then lets the timer rest.
    if (e >= SpeechBubbleOutlineTiming::kCompletionSeconds) presentationState_ = SpeechBubbleOutlineState::ready;
  }
  updateDisplayTimer();
  setNeedsDisplay();
}

void SpeechBubbleOutlineView::paint(platform::GraphicsContext& context) const {
  context.clear(bounds());
  // Nothing is drawn before the first `updateGeometry`, or when the bubble is too small to survive
  // the inset.
  if (!(geometry_.rect.size.width > 0) || !(geometry_.rect.size.height > 0)) return;
  switch (presentationState_) {
    case SpeechBubbleOutlineState::off: return;
    case SpeechBubbleOutlineState::loading: {
      double phase = 0;
      if (!reduceMotion_) {
        const double e = std::max(elapsed(), 0.0);
        // The fraction of the current lap: 4.5 s is 1.25 laps, so the phase is 0.25.
        phase = e / 3.6 - std::floor(e / 3.6);
      }
      drawLoading(context, phase);
      return;
    }
    case SpeechBubbleOutlineState::completing: {
      // Under Reduce Motion no tick moves completing on to ready, so the settled end of the flash
      // is painted at once.
      const double e = reduceMotion_ ? SpeechBubbleOutlineTiming::kCompletionSeconds : std::max(elapsed(), 0.0);
      drawCompletion(context, SpeechBubbleOutlineTiming::completion(e));
      return;
    }
    case SpeechBubbleOutlineState::ready:
      drawCompletion(context, {0, 0.5, 0});
      return;
  }
}

// Each comet's tail is 96 segments of 1/192 lap, half the outline, and the comets sit half a lap
// apart, so together they cover all of it.
void SpeechBubbleOutlineView::drawLoading(platform::GraphicsContext& context, double phase) const {
  const Color colors[2] = {Color::rgb255(101, 185, 255), Color::rgb255(101, 233, 210)};
  const double P = geometry_.perimeter();
  if (!(P > 0)) return;
  context.setLineWidth(3);
  context.setLineCap(platform::LineCap::butt);
  for (int i = 0; i < 2; ++i) {
    const double base = phase + i * 0.5;
    // Runs from the tail's end to the head, so brighter segments overlap dimmer ones. Opacity
    // climbs from about 0.42 at c = 96 to 1 at c = 1.
    for (int c = 96; c >= 1; --c) {
      const double alpha = 0.42 + 0.58 * std::pow(1 - std::min((c - 1) / 96.0, 1.0), 1.35);
      context.setStrokeColor(colors[i].withAlpha(alpha));
      // The extra 0.15 points make neighbouring segments overlap, closing the hairline gaps that
      // butt caps could leave.
      context.strokePath(geometry_.path(base - c / 192.0, 0.15 / P + 1.0 / 192));
    }
    // Reduce Motion keeps the still, shaded ring but leaves out the glowing heads.
    if (reduceMotion_) continue;
    context.saveState();
    context.setLineCap(platform::LineCap::round);
    context.setLineWidth(7);
    context.setShadow(platform::ShadowStyle{{0, 0}, 3, colors[i].withAlpha(0.5)});
    // Starts 0.012 of a lap behind the comet's front and ends 0.006 ahead of it, so the rounded
    // head covers the blunt end of the tail.
    const Path head = geometry_.path(base - 0.012, 0.018);
    context.setStrokeColor(colors[i].withAlpha(0.16));
    context.strokePath(head);
    // The shadow belongs to the wide, faint stroke; left on, the bright core would cast it a
    // second time.
    context.setShadow(std::nullopt);
    context.setLineWidth(3);
    context.setStrokeColor(colors[i].withAlpha(0.85));
    context.strokePath(head);
    context.restoreState();
  }
}

// Layers the flash from back to front: wash, glow, then the crisp border. At zero wash and glow
// only the border remains.
void SpeechBubbleOutlineView::drawCompletion(platform::GraphicsContext& context,
                                             const SpeechBubbleOutlineTiming::CompletionSample& s) const {
  const Rect& r = geometry_.rect;
  const Path outline = Path::roundedRect(r, geometry_.cornerRadius);
  context.setLineWidth(2.5);
  if (s.washOpacity > 0) {
    context.saveState();
    context.clipToPath(outline);
    context.setGlobalAlpha(s.washOpacity);
    const double cos30 = std::cos(kPi / 6), sin30 = std::sin(kPi / 6);
    // Half the gradient's length, measured along its 30-degree slope so that the end colours land
    // exactly at the top left and bottom right corners of the rect. For 200 by 60 it is (173.2 +
    // 30) / 2 = 101.6.
    const double d = (r.size.width * cos30 + r.size.height * sin30) / 2;
    const Point mid = r.center();
    context.fillLinearGradient({{0, Color::rgb255(112, 169, 242, 77 / 255.0)},
                                {0.5, Color::rgb255(188, 216, 238, 107 / 255.0)},
                                {1, Color::rgb255(143, 226, 224, 77 / 255.0)}},
                               {mid.x - d * cos30, mid.y + d * sin30}, {mid.x + d * cos30, mid.y - d * sin30});
    context.restoreState();
  }
  const Color stroke = Color::rgb255(192, 217, 255, s.strokeOpacity);
  const Color glow = Color::rgb255(180, 222, 255);
  if (s.glowOpacity > 0) {
    context.saveState();
    context.setShadow(platform::ShadowStyle{{0, 0}, 10, glow.withAlpha(s.glowOpacity * 0.8666666666666667)});
    context.setStrokeColor(stroke);
    context.strokePath(outline);
    context.restoreState();
    context.saveState();
    // The first pass glows on both sides of the border; this one is clipped to the interior and
    // adds a tighter glow there only.
    context.clipToPath(outline);
    context.setShadow(platform::ShadowStyle{{0, 0}, 7, glow.withAlpha(s.glowOpacity * 0.4)});
    context.setStrokeColor(glow.withAlpha(s.glowOpacity * 0.4));
    context.strokePath(outline);
    context.restoreState();
  }
  // Drawn last and without shadow or clip, so the border stays sharp above the glow.
  context.setStrokeColor(stroke);
  context.strokePath(outline);
}

}  // namespace rz
