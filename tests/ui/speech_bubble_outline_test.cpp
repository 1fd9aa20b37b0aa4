// The processing outline: its geometry and paths, the easing and keyframe
// values of its completion flash, its state machine and display timer on
// virtual time, Reduce Motion, and what each state draws.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/render.h"
#include "ui/bubble/SpeechBubbleOutlineView.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using platform::DrawingOperation;
using platform::Point;
using platform::Rect;
using State = SpeechBubbleOutlineState;
namespace Timing = SpeechBubbleOutlineTiming;
constexpr double kPi = std::numbers::pi;

// The point a path reaches last.
Point endOf(const platform::Path& path) {
  // The path must have at least one element, since back() on an empty list is undefined. Callers
  // here pass only paths with a length above zero.
  const auto& e = path.elements().back();
  // An arc is described by its centre, radius and angles, so its end has to be worked out: the
  // centre plus the radius along endAngle.
  if (e.kind == platform::Path::Element::Kind::arc) {
    return {e.center.x + e.radius * std::cos(e.endAngle), e.center.y + e.radius * std::sin(e.endAngle)};
  }
  return e.point;
}

// Straight edges sit at even indices and corner arcs at odd ones, starting with the bottom edge
// and running towards the right edge. The bottom edge spans x 30 to 190, the 200 width less a
// radius of 20 at each end. A quarter arc of radius 20 is 20 · π/2 = 10π long.
TEST(OutlineGeometry, PiecesFollowTheRoundedRectangle) {
  SpeechBubbleOutlineGeometry g;
  g.rect = {{10, 20}, {200, 60}};
  g.cornerRadius = 20;
  g.pieces = SpeechBubbleOutlineGeometry::makePieces(g.rect, 20);
  ASSERT_EQ(g.pieces.size(), 8u);
  EXPECT_EQ(g.pieces[0].start, (Point{30, 20}));
  EXPECT_EQ(g.pieces[0].end, (Point{190, 20}));
  EXPECT_DOUBLE_EQ(g.pieces[0].length, 160);
  EXPECT_EQ(g.pieces[1].center, (Point{190, 40}));
  EXPECT_DOUBLE_EQ(g.pieces[1].startAngle, -kPi / 2);
  EXPECT_DOUBLE_EQ(g.pieces[1].length, kPi * 10);
  EXPECT_DOUBLE_EQ(g.pieces[2].length, 20);  // right edge: 60 − 40
  EXPECT_DOUBLE_EQ(g.pieces[7].startAngle, kPi);
  EXPECT_NEAR(g.perimeter(), 2 * kPi * 20 + 2 * (200 + 60 - 80), 1e-9);

  // A radius of half the height drops the two short edges; a square with a
  // full radius is a circle of four arcs.
  EXPECT_EQ(SpeechBubbleOutlineGeometry::makePieces({{0, 0}, {200, 60}}, 30).size(), 6u);
  // With sides of 40 and a radius of 20, each straight edge has length 40 − 2 · 20 = 0 and is left
  // out, so only pieces with a centre remain.
  const auto circle = SpeechBubbleOutlineGeometry::makePieces({{0, 0}, {40, 40}}, 20);
  ASSERT_EQ(circle.size(), 4u);
  for (const auto& piece : circle) EXPECT_TRUE(piece.center);
}

TEST(OutlineGeometry, TheViewInsetsTheBubbleAndCutsTheRadius) {
  platform::SimulatedDesktop desktop;
  auto view = SpeechBubbleOutlineView::make({}, {desktop.display(), platform::Runtime::scheduler(),
                                                 platform::MainLoop::shared()});
  // Both the rectangle and the radius are inset by 1.5: the origin moves from 12 to 13.5, the
  // width shrinks by 3 to 297, and the radius goes from 23 to 21.5.
  view->updateGeometry({{12, 12}, {300, 60}}, 23);
  EXPECT_EQ(view->geometry().rect, (Rect{{13.5, 13.5}, {297, 57}}));
  EXPECT_DOUBLE_EQ(view->geometry().cornerRadius, 21.5);
  // The inset leaves 97 by 37, so the radius 90 − 1.5 = 88.5 is limited to 37 / 2 = 18.5.
  view->updateGeometry({{0, 0}, {100, 40}}, 90);
  EXPECT_DOUBLE_EQ(view->geometry().cornerRadius, 18.5) << "cut to half the shorter side";
  // An inset of 1.5 per side uses up more than the 2 by 2 rectangle has. The radius, 1 − 1.5,
  // stops at 0 instead of turning negative.
  view->updateGeometry({{0, 0}, {2, 2}}, 1);
  EXPECT_DOUBLE_EQ(view->geometry().cornerRadius, 0);
  EXPECT_TRUE(view->geometry().pieces.empty()) << "an empty rectangle has no outline";
  EXPECT_TRUE(view->geometry().path(0, 1).empty());
}

TEST(OutlineGeometry, PathsWrapAndStopAtOneLap) {
  SpeechBubbleOutlineGeometry g;
  g.rect = {{0, 0}, {100, 50}};
  g.cornerRadius = 10;
  g.pieces = SpeechBubbleOutlineGeometry::makePieces(g.rect, 10);
  // Both arguments are fractions of the perimeter: where to start and how far to go. The start
  // wraps into one lap, so 1.25 and −0.75 both mean 0.25. These values are exact in binary, which
  // is why whole paths can be compared for equality.
  EXPECT_EQ(g.path(1.25, 0.1), g.path(0.25, 0.1));
  EXPECT_EQ(g.path(-0.75, 0.1), g.path(0.25, 0.1));
  EXPECT_EQ(g.path(0.3, 3), g.path(0.3, 1)) << "at most once round";
  EXPECT_TRUE(g.path(0.3, 0).empty());
  // A start that is not a number yields an empty path, so no NaN coordinates reach the drawing
  // code.
  EXPECT_TRUE(g.path(std::nan(""), 0.2).empty());

  // From the left end of the bottom edge, a quarter of the way is on the
  // right edge (perimeter 2π·10 + 2·(150 − 40)).
  const double P = g.perimeter();
  const auto start = g.path(0, 0.5);
  EXPECT_EQ(start.elements().front().point, (Point{10, 0}));
  // The length adds up the bottom edge (100 − 2 · 10 = 80), one corner arc (10 · π/2 = 5π) and 10
  // more up the right edge. That edge begins at (100, 10), so the path ends at (100, 20).
  const auto toRightEdge = g.path(0, (80 + 5 * kPi + 10) / P);
  const Point end = endOf(toRightEdge);
  EXPECT_NEAR(end.x, 100, 1e-9);
  EXPECT_NEAR(end.y, 20, 1e-9);
  // A whole lap comes back to its start.
  const Point lap = endOf(g.path(0.1, 1));
  const Point lapStart = g.path(0.1, 1).elements().front().point;
  EXPECT_NEAR(lap.x, lapStart.x, 1e-6);
  EXPECT_NEAR(lap.y, lapStart.y, 1e-6);
}

TEST(OutlineTiming, EasingKeyframesAndTheCompletionSamples) {
  // Input outside 0 to 1 is clamped to the nearer end, and NaN counts as 0. The ends must be
  // exact, because clamped values are compared with EXPECT_EQ.
  EXPECT_EQ(Timing::easeOut(0), 0);
  EXPECT_EQ(Timing::easeOut(1), 1);
  EXPECT_EQ(Timing::easeOut(-3), 0);
  EXPECT_EQ(Timing::easeOut(7), 1);
  EXPECT_EQ(Timing::easeOut(std::nan("")), 0);
  // The ease-out curve runs ahead of linear and rises throughout.
  double previous = 0;
  for (double x = 0.05; x < 1; x += 0.05) {
    const double y = Timing::easeOut(x);
    EXPECT_GT(y, x);
    EXPECT_GT(y, previous);
    previous = y;
  }
  EXPECT_NEAR(Timing::easeOut(0.5), 0.6846, 1e-3);

  const std::vector<std::pair<double, double>> frames = {{0, 0.25}, {0.18, 1}, {0.65, 1}, {1.0, 0.5}};
  // Times before the first frame hold its value, and times after the last frame hold the last one.
  // Between two equal frames, as at 0.4, the value stays put.
  EXPECT_EQ(Timing::keyframes(frames, -1), 0.25);
  EXPECT_EQ(Timing::keyframes(frames, 0), 0.25);
  EXPECT_EQ(Timing::keyframes(frames, 0.4), 1);
  EXPECT_EQ(Timing::keyframes(frames, 2), 0.5);
  // Easing applies within each pair of frames, not over the whole list. 0.09 is halfway from 0 to
  // 0.18, so the value is 0.25 + 0.75 · 0.6846, about 0.763.
  EXPECT_NEAR(Timing::keyframes(frames, 0.09), 0.25 + 0.75 * Timing::easeOut(0.5), 1e-12);

  using Sample = Timing::CompletionSample;
  EXPECT_EQ(Timing::completion(0), (Sample{0, 0.25, 0}));
  EXPECT_EQ(Timing::completion(-4), (Sample{0, 0.25, 0}));
  // The flash lasts 2.2 s, and 0.18 · 2.2 = 0.396.
  EXPECT_EQ(Timing::completion(0.396), (Sample{1, 1, 1})) << "0.18 of the flash: everything at full";
  // 1.65 s is three quarters of the 2.2 s flash. The stroke is then on its way from 1 down to its
  // resting 0.5, while the glow is still fading.
  const auto late = Timing::completion(1.65);
  EXPECT_EQ(late.washOpacity, 0) << "the wash is over first";
  EXPECT_GT(late.strokeOpacity, 0.5);
  EXPECT_LT(late.strokeOpacity, 1);
  EXPECT_GT(late.glowOpacity, 0);
  EXPECT_EQ(Timing::completion(2.2), (Sample{0, 0.5, 0}));
  EXPECT_EQ(Timing::completion(60), (Sample{0, 0.5, 0}));
}

struct OutlineWorld {
  // The constructor body runs after the member initializers, so the view and the panel already
  // exist when the main thread is bound.
  OutlineWorld() { world.mainThread().bindToCurrentThread(); }
  // This must stay the first member. The desktop reference, the view and the panel are all
  // initialized from it in declaration order, and it is destroyed after them.
  test::TestWorld world;
  platform::SimulatedDesktop& desktop = world.desktop();
  std::shared_ptr<SpeechBubbleOutlineView> view = SpeechBubbleOutlineView::make(
      {{0, 0}, {324, 84}}, {desktop.display(), world.scheduler(), world.mainThread()});
  std::shared_ptr<platform::Window> panel = desktop.panels().makePanel({}, "bubble");

  // Puts the view into the panel's window and then gives it its geometry. The inset turns this
  // into a 297 by 57 rectangle with radius 28.5, exactly half the height, so the short edges
  // vanish.
  void attach() {
    panel->contentView()->addSubview(view);
    view->updateGeometry({{12, 12}, {300, 60}}, 30);
  }
  void advance(platform::Duration by) {
    // The drain callback lets queued main-thread work run as part of the step, so the view has
    // caught up when a test looks at it.
    world.scheduler().advance(by, [&] { world.drain(); });
  }
  std::vector<DrawingOperation> draw() {
    // A fresh context for each call means the result holds the operations of one paint only.
    // Painting directly also leaves the display timer out of it.
    platform::RecordingGraphicsContext context;
    view->paint(context);
    return context.operations();
  }
};

TEST(OutlineView, LoadingAnimatesOnlyInAWindowWithoutReduceMotion) {
  OutlineWorld w;
  EXPECT_TRUE(w.view->hidden);
  EXPECT_FALSE(w.view->acceptsHits()) << "clicks pass through";
  w.view->setState(State::loading, false);
  EXPECT_FALSE(w.view->hidden);
  EXPECT_FALSE(w.view->displayTimerRunning()) << "not in a window";
  w.attach();
  EXPECT_TRUE(w.view->displayTimerRunning()) << "moving into a window starts the timer";

  // The view follows the display setting by itself: with no further setState, the timer stops when
  // Reduce Motion turns on and starts again when it turns off.
  w.desktop.display().setReduceMotion(true);
  EXPECT_TRUE(w.view->reduceMotion());
  EXPECT_FALSE(w.view->displayTimerRunning());
  w.desktop.display().setReduceMotion(false);
  EXPECT_TRUE(w.view->displayTimerRunning());

  // The comets go round once every 3.6 s: after 0.9 s the first head is a
  // quarter further than at the start.
  auto headStart = [&] {
    for (const auto& op : w.draw()) {
      // Width 7 singles out the heads, as the tail segments are 3 wide. The first match belongs to
      // the first comet.
      if (op.kind == DrawingOperation::Kind::strokePath && op.lineWidth == 7) return op.path.elements().front().point;
    }
    return Point{};
  };
  const Point at0 = headStart();
  w.advance(900ms);
  const Point at900 = headStart();
  SpeechBubbleOutlineGeometry g = w.view->geometry();
  // The head starts 0.012 of a lap behind the comet's position, and no virtual time has passed
  // yet, so that position is 0. Only the start point is compared, so the length 0.1 has no effect
  // on the result.
  const Point expected0 = g.path(-0.012, 0.1).elements().front().point;
  const Point expected900 = g.path(0.25 - 0.012, 0.1).elements().front().point;
  EXPECT_NEAR(at0.x, expected0.x, 1e-6);
  EXPECT_NEAR(at0.y, expected0.y, 1e-6);
  EXPECT_NEAR(at900.x, expected900.x, 1e-6);
  EXPECT_NEAR(at900.y, expected900.y, 1e-6);
  EXPECT_NE(at0, at900);

  w.view->setState(State::off, false);
  EXPECT_TRUE(w.view->hidden);
  EXPECT_FALSE(w.view->displayTimerRunning());
}

TEST(OutlineView, CompletingSettlesIntoReadyAfterTheFlash) {
  OutlineWorld w;
  w.attach();
  w.view->setState(State::loading, false);
  w.advance(500ms);
  w.view->setState(State::completing, false);
  const double began = w.view->transitionUptime();
  w.advance(1s);
  // Repeating the request mid-flash proves the start time is kept. If it restarted the flash, only
  // 1.25 s would have passed at the next check and the view would still be completing, instead of
  // 2.25 s, just past the 2.2 s end.
  w.view->setState(State::completing, false);
  EXPECT_EQ(w.view->transitionUptime(), began) << "a repeated state does not restart the flash";
  EXPECT_EQ(w.view->presentationState(), State::completing);
  w.advance(1250ms);
  EXPECT_EQ(w.view->presentationState(), State::ready);
  // The request stays as it was made; only the presented state moves on to ready when the flash
  // runs out.
  EXPECT_EQ(w.view->requestedState(), State::completing);
  EXPECT_FALSE(w.view->displayTimerRunning()) << "the timer stops with the final frame";

  // Ready draws the calm outline: one stroke at alpha 0.5, no wash, no glow.
  const auto ops = w.draw();
  std::vector<DrawingOperation> strokes;
  for (const auto& op : ops) {
    EXPECT_NE(op.kind, DrawingOperation::Kind::fillGradient);
    if (op.kind == DrawingOperation::Kind::strokePath) strokes.push_back(op);
  }
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_NEAR(strokes[0].color.alpha, 0.5, 1e-12);
  EXPECT_EQ(strokes[0].lineWidth, 2.5);
  EXPECT_EQ(strokes[0].path, platform::Path::roundedRect({{13.5, 13.5}, {297, 57}}, 28.5));

  // Requesting ready directly draws the same at once, with no timer.
  OutlineWorld direct;
  direct.attach();
  direct.view->setState(State::ready, false);
  EXPECT_FALSE(direct.view->displayTimerRunning());
  EXPECT_EQ(direct.draw().size(), ops.size());
}

TEST(OutlineView, ReduceMotionDrawsStillFrames) {
  OutlineWorld w;
  w.attach();
  // The second argument of setState turns on Reduce Motion for the view, here without touching the
  // display setting.
  w.view->setState(State::loading, true);
  EXPECT_FALSE(w.view->displayTimerRunning());
  const auto ops = w.draw();
  int strokes = 0;
  for (const auto& op : ops) {
    if (op.kind != DrawingOperation::Kind::strokePath) continue;
    ++strokes;
    EXPECT_EQ(op.lineWidth, 3) << "no head glow";
    EXPECT_FALSE(op.shadow);
  }
  EXPECT_EQ(strokes, 192) << "two tails of 96 segments";
  // The nearest tail segment is the most opaque, the farthest about 0.42.
  std::vector<double> alphas;
  for (const auto& op : ops) {
    if (op.kind == DrawingOperation::Kind::strokePath) alphas.push_back(op.color.alpha);
  }
  // Segments are drawn from the far end towards the head, so the nearest one lies on top. The
  // first has (1/96)^1.35, about 0.002, which gives an alpha near 0.421; index 95 ends the first
  // tail at 0.42 + 0.58 = 1.
  EXPECT_NEAR(alphas.front(), 0.42 + 0.58 * std::pow(1 - 95.0 / 96, 1.35), 1e-12);
  EXPECT_NEAR(alphas[95], 1.0, 1e-12);

  // Completing under Reduce Motion shows the final frame from the start.
  w.view->setState(State::completing, true);
  EXPECT_EQ(w.view->presentationState(), State::completing);
  EXPECT_FALSE(w.view->displayTimerRunning());
  int finalStrokes = 0;
  for (const auto& op : w.draw()) {
    if (op.kind == DrawingOperation::Kind::strokePath) {
      ++finalStrokes;
      EXPECT_NEAR(op.color.alpha, 0.5, 1e-12);
    }
  }
  EXPECT_EQ(finalStrokes, 1);
}

TEST(OutlineView, TheFlashDrawsWashAndGlowAndTheLoadingFrameItsHeads) {
  OutlineWorld w;
  w.attach();
  w.view->setState(State::loading, false);
  int heads = 0, shadowed = 0;
  for (const auto& op : w.draw()) {
    if (op.kind != DrawingOperation::Kind::strokePath) continue;
    if (op.lineWidth == 7) ++heads;
    if (op.shadow) {
      ++shadowed;
      EXPECT_EQ(op.shadow->blur, 3);
    }
  }
  EXPECT_EQ(heads, 2);
  EXPECT_EQ(shadowed, 2);

  w.view->setState(State::completing, false);
  // 0.4 s is about 0.182 of the flash, just past the peak at 0.18, so the wash is at full opacity.
  w.view->setTestElapsed(0.4);
  EXPECT_FALSE(w.view->displayTimerRunning()) << "a fixed elapsed time keeps the timer off";
  const auto ops = w.draw();
  std::vector<DrawingOperation> gradients, strokes;
  for (const auto& op : ops) {
    if (op.kind == DrawingOperation::Kind::fillGradient) gradients.push_back(op);
    if (op.kind == DrawingOperation::Kind::strokePath) strokes.push_back(op);
  }
  ASSERT_EQ(gradients.size(), 1u);
  EXPECT_EQ(gradients[0].stops.size(), 3u);
  EXPECT_NEAR(gradients[0].globalAlpha, 1, 1e-12);
  // The gradient runs at 30° through the centre.
  const auto& gr = gradients[0];
  // Here y grows upwards, so start.y − end.y over end.x − start.x is positive for a line that
  // falls from left to right.
  EXPECT_NEAR((gr.start.y - gr.end.y) / (gr.end.x - gr.start.x), std::tan(kPi / 6), 1e-9);
  // Two shadowed strokes make up the glow, the wider blur first, and the plain outline goes over
  // them last.
  ASSERT_EQ(strokes.size(), 3u);
  EXPECT_EQ(strokes[0].shadow->blur, 10);
  EXPECT_EQ(strokes[1].shadow->blur, 7);
  EXPECT_FALSE(strokes[2].shadow);
}

TEST(OutlineView, RenderedOutlineLiesOnTheBubblesEdge) {
  OutlineWorld w;
  w.attach();
  w.view->setState(State::ready, false);
  const auto image = platform::renderView(*w.view);
  ASSERT_EQ(image.width(), 324);
  // Ink on the bottom edge of the outline (y 13.5 → row 84 − 13.5), none in
  // the middle or outside it.
  auto ink = [&](int x, int y) { return image.pixel(x, y).alpha > 0.2; };
  EXPECT_TRUE(ink(160, 70));
  EXPECT_TRUE(ink(160, 14));
  EXPECT_FALSE(ink(160, 42));
  EXPECT_FALSE(ink(160, 4));
}

}  // namespace
}  // namespace rz
