// The hold ring: its panel's settings and placement on the recorded panels,
// and its arcs on a recording graphics context.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "gestures/MouseHoldRing.h"
#include "platform/desktop.h"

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
  EXPECT_TRUE(presenter.ring().needsDisplay);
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
    MouseHoldRingView ring;
    ring.progress = c.progress;
    platform::RecordingGraphicsContext context;
    ring.draw(&context);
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
  MouseHoldRingView ring;
  ring.progress = 0.5;
  ring.draw(nullptr);  // no context: nothing, and no crash
}

}  // namespace
}  // namespace rz
