// The hold ring: its panel's settings and placement on the recorded panels,
// its arcs on a recording graphics context, and the pixels its panel shows
// as the hold fills it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "gestures/MouseHoldRing.h"
#include "platform/desktop.h"
#include "platform/render.h"

namespace rz {
namespace {

using platform::DrawingOperation;
using platform::LineCap;
constexpr double kPi = std::numbers::pi;

TEST(MouseHoldRing, PanelSettingsAndPlacement) {
  platform::SimulatedDesktop desktop;  // one 1440x900 screen
  platform::PanelRecorder panels;
  MouseHoldRingPresenter presenter(desktop.screens(), panels);
  presenter.hide();  // nothing yet: harmless
  EXPECT_TRUE(panels.panels().empty());

  presenter.show(0.25, {100, 100});
  presenter.show(0.5, {200, 300});
  ASSERT_EQ(panels.panels().size(), 1u);  // made once, reused
  const auto& panel = *panels.panels()[0];
  platform::PanelSettings expected;
  expected.styleMask = 128;
  expected.backing = 2;
  expected.defer = false;
  expected.opaque = false;
  expected.clearBackground = true;
  expected.hasShadow = false;
  expected.ignoresMouseEvents = true;
  expected.hidesOnDeactivate = false;
  expected.level = 25;
  expected.collectionBehavior = 321;
  expected.contentRect = {{0, 0}, {40, 40}};
  EXPECT_EQ(panel.settings(), expected);
  // Quartz (200, 300) is AppKit (200, 600); the ring is centred there.
  EXPECT_EQ(panel.frameOrigin(), (platform::Point{180, 580}));
  EXPECT_EQ(presenter.ring().progress, 0.5);
  EXPECT_EQ(panel.contentView(), &presenter.ring()) << "the ring is what the panel shows";
  presenter.hide();
  EXPECT_FALSE(panel.isVisible());
  presenter.show(1, {0, 0});
  EXPECT_EQ(panel.journal(), (std::vector<std::string>{"origin 80.000000,780.000000", "orderFrontRegardless",
                                                        "origin 180.000000,580.000000", "orderFrontRegardless",
                                                        "orderOut", "origin -20.000000,880.000000",
                                                        "orderFrontRegardless"}));

  // Without a screen there is nowhere to put it.
  desktop.screens().setScreens({});
  platform::PanelRecorder otherPanels;
  MouseHoldRingPresenter screenless(desktop.screens(), otherPanels);
  screenless.show(0.5, {10, 10});
  EXPECT_TRUE(otherPanels.panels().empty());
}

struct DrawCase {
  const char* name;
  double progress;
  int segmentsPerHalf;  // 0: nothing but the clear
  double sweep;
};

TEST(MouseHoldRing, DrawingAtEachProgress) {
  const std::vector<DrawCase> cases = {
      {"zero", 0, 0, 0},
      {"negative", -0.5, 0, 0},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 0, 0},
      {"a sliver", 0.001, 1, 0.001 * kPi},
      {"half", 0.5, 48, kPi / 2},
      {"full", 1, 96, kPi},
      {"over-full draws as full", 1.7, 96, kPi},
  };
  for (const auto& c : cases) {
    auto ring = MouseHoldRingView::make();
    ring->progress = c.progress;
    platform::RecordingGraphicsContext context;
    ring->draw(&context);
    const auto& ops = context.operations();
    ASSERT_FALSE(ops.empty()) << c.name;
    EXPECT_EQ(ops[0].kind, DrawingOperation::Kind::clear) << c.name;
    EXPECT_EQ(ops[0].rect, (platform::Rect{{0, 0}, {40, 40}})) << c.name;
    const auto arcs = context.arcs();
    if (c.segmentsPerHalf == 0) {
      EXPECT_EQ(ops.size(), 1u) << c.name;
      continue;
    }
    EXPECT_EQ(ops[1].kind, DrawingOperation::Kind::saveState) << c.name;
    EXPECT_EQ(ops.back().kind, DrawingOperation::Kind::restoreState) << c.name;
    const int n = c.segmentsPerHalf;
    ASSERT_EQ(arcs.size(), static_cast<std::size_t>(2 * n)) << c.name;
    for (int half = 0; half < 2; ++half) {
      const double base = half * kPi;
      const auto& first = arcs[half * n];
      const auto& last = arcs[half * n + n - 1];
      EXPECT_NEAR(first.startAngle, base, 1e-12) << c.name;
      EXPECT_NEAR(last.endAngle, base + c.sweep, 1e-12) << c.name;
      EXPECT_EQ(first.cap, LineCap::round) << c.name;
      EXPECT_EQ(last.cap, LineCap::round) << c.name;
      if (n > 2) {
        EXPECT_EQ(arcs[half * n + 1].cap, LineCap::butt) << c.name;
        // Each segment overlaps the next by 0.01 radian.
        EXPECT_NEAR(arcs[half * n].endAngle, base + c.sweep / n + 0.01, 1e-12) << c.name;
      }
      EXPECT_NEAR(first.color.alpha, 0.42, 1e-12) << c.name;
      EXPECT_NEAR(last.color.alpha, 0.42 + 0.58 * std::pow(double(n - 1) / n, 1.35), 1e-12) << c.name;
      for (const auto& arc : std::vector<DrawingOperation>(arcs.begin() + half * n, arcs.begin() + half * n + n)) {
        EXPECT_EQ(arc.center, (platform::Point{20, 20}));
        EXPECT_EQ(arc.radius, 15);
        EXPECT_EQ(arc.lineWidth, 4);
        EXPECT_FALSE(arc.clockwise);
        EXPECT_LE(arc.endAngle, base + c.sweep + 1e-12);
      }
    }
    EXPECT_NEAR(arcs[0].color.green, 185.0 / 255, 1e-12) << c.name;
    EXPECT_NEAR(arcs[n].color.green, 233.0 / 255, 1e-12) << c.name;
  }
  auto ring = MouseHoldRingView::make();
  ring->progress = 0.5;
  ring->draw(nullptr);  // no context: nothing, and no crash
}

// The colour drawn on the ring's circle (radius 15 about the panel's
// centre) at `angle`, read from a panel image whose rows run top to bottom.
platform::Color ringPixel(const platform::Bitmap& image, double angle) {
  const double x = 20 + 15 * std::cos(angle), y = 20 + 15 * std::sin(angle);
  return image.pixel(static_cast<int>(std::floor(x)), image.height() - 1 - static_cast<int>(std::floor(y)));
}

TEST(MouseHoldRing, ThePanelShowsTheRingFillingAsTheHoldGoesOn) {
  platform::SimulatedDesktop desktop;
  platform::PanelRecorder panels;
  MouseHoldRingPresenter presenter(desktop.screens(), panels);
  struct Moment {
    double progress;
    // Angles on the circle, counter-clockwise from the right-hand point.
    std::vector<double> blue, teal, bare;
  };
  const std::vector<Moment> moments = {
      // Nothing yet: the panel is there, and transparent.
      {0, {}, {}, {0.1, kPi / 2, kPi + 0.1, 3 * kPi / 2}},
      // A quarter: each half has an eighth of the circle, from its start.
      {0.25, {kPi / 8}, {kPi + kPi / 8}, {kPi / 2, 3 * kPi / 2, 3 * kPi / 4}},
      // Three quarters: over the top and under the bottom.
      {0.75, {kPi / 8, kPi / 2}, {kPi + kPi / 8, 3 * kPi / 2}, {7 * kPi / 8, 15 * kPi / 8}},
      // Full: the two halves close the ring.
      {1, {kPi / 8, kPi / 2, 7 * kPi / 8}, {kPi + kPi / 8, 3 * kPi / 2, 15 * kPi / 8}, {}},
  };
  for (const auto& m : moments) {
    presenter.show(m.progress, {300, 300});
    const auto image = platform::renderPanel(*presenter.panel());
    ASSERT_EQ(image.width(), 40) << m.progress;
    ASSERT_EQ(image.height(), 40) << m.progress;
    for (const double angle : m.blue) {
      const auto c = ringPixel(image, angle);
      EXPECT_GT(c.alpha, 0.4) << m.progress << " at " << angle;
      EXPECT_NEAR(c.blue, 1.0, 0.02) << m.progress << " at " << angle;
      EXPECT_NEAR(c.green, 185.0 / 255, 0.02) << m.progress << " at " << angle;
    }
    for (const double angle : m.teal) {
      const auto c = ringPixel(image, angle);
      EXPECT_GT(c.alpha, 0.4) << m.progress << " at " << angle;
      EXPECT_NEAR(c.green, 233.0 / 255, 0.02) << m.progress << " at " << angle;
      EXPECT_NEAR(c.blue, 210.0 / 255, 0.02) << m.progress << " at " << angle;
    }
    for (const double angle : m.bare) EXPECT_EQ(ringPixel(image, angle).alpha, 0) << m.progress << " at " << angle;
    // The middle of the ring is always clear.
    EXPECT_EQ(image.pixel(20, 20).alpha, 0) << m.progress;
  }
}

}  // namespace
}  // namespace rz
