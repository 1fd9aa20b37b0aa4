// The speech bubble as constructed: its four panels and their flags, the
// glass surfaces on both system branches, the thresholds it takes from the
// configuration, the tint and tone rules, and a rendered picture of it over
// a simulated editor, checked by regions.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/captured_diagnostics.h"
#include "support/editor_desktop.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/render.h"
#include "platform/text_layout.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"

namespace rz {
namespace {

using platform::Appearance;
using platform::Color;
using platform::Rect;
using Tone = DevelopmentGlassBackdropTone;

// Builds a complete speech bubble on a simulated desktop for a chosen system version,
// configuration and outline, and inspects it as it stands after construction. BubbleWorld wires
// the parts in order: the main loop is bound, the version set, then the outline made and last the
// controller that takes it. That version decides which glass views are made, and the presence of
// the outline decides whether the content lies in the glass, where its tone can be observed. The
// tests read panels, views, indicators and glass back, and the last one lays out a row by hand and
// reads pixels.
struct BubbleWorld {
  explicit BubbleWorld(int osMajorVersion = 26,
                       DevelopmentStreamingBubbleLabConfiguration configuration =
                           DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
                       bool withOutline = true) {
    platform::MainLoop::shared().bindToCurrentThread();
    // Has to come before the controller is built, because the glass surfaces it creates depend on
    // this version.
    desktop.display().setOSMajorVersion(osMajorVersion);
    auto environment = DevelopmentStreamingBubbleEnvironment::of(desktop, platform::systemScheduler(), platform::MainLoop::shared());
    if (withOutline) {
      outline = SpeechBubbleOutlineView::make({}, {desktop.display(), environment.scheduler, environment.runner});
    }
    // The 1000, the timing and the flag are read back from the reveal's pacing in the first test,
    // so change them in both places.
    bubble = std::make_shared<DevelopmentStreamingBubbleController>(
        environment, configuration, 1000, DevelopmentSpeechIndicatorTiming{188, 88, 68, 34, 68, 100}, true, outline);
  }
  // Declared first so that it is already capturing when the bubble is built; one test expects the
  // tone line logged during construction.
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
  std::shared_ptr<SpeechBubbleOutlineView> outline;
  std::shared_ptr<DevelopmentStreamingBubbleController> bubble;
};

TEST(SpeechBubbleConstruction, FourPanelsWithTheirFlags) {
  BubbleWorld world;
  const auto& panels = world.desktop.panels().panels();
  ASSERT_EQ(panels.size(), 4u);
  const auto& v = world.bubble->views();
  EXPECT_EQ(panels[0], v.panel);
  EXPECT_EQ(panels[1], v.actionHoverPanel);
  EXPECT_EQ(panels[2], v.connectorPanelLarge);
  EXPECT_EQ(panels[3], v.connectorPanelSmall);
  platform::PanelSettings expected;
  expected.styleMask = 128;
  expected.backing = 2;
  expected.defer = false;
  expected.level = 101;
  expected.opaque = false;
  expected.clearBackground = true;
  expected.hasShadow = false;
  expected.ignoresMouseEvents = true;
  expected.hidesOnDeactivate = false;
  expected.collectionBehavior = 265;
  expected.contentRect = {};
  for (const auto& panel : panels) {
    EXPECT_EQ(panel->settings(), expected) << panel->identifier();
    EXPECT_FALSE(panel->isVisible()) << "nothing shows before the first render";
    EXPECT_TRUE(panel->ignoresMouseEvents);
  }

  // The view tree: glass, then the outline, then the content above both.
  EXPECT_EQ(v.panel->contentView(), v.outlineHost.get());
  // Later subviews are drawn over earlier ones, so this order is what keeps the words above the
  // glass and the outline.
  const auto& root = v.outlineHost->subviews();
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0], v.surface);
  EXPECT_EQ(root[1], world.outline);
  EXPECT_EQ(root[2], v.contentView);
  EXPECT_EQ(v.connectorPanelLarge->contentView(), v.connectorLarge.get());
  EXPECT_TRUE(v.recoveryRetryButton->hidden);
  EXPECT_FALSE(v.recoveryRetryButton->enabled);
  EXPECT_EQ(v.recoveryDiscardButton->accessibilityLabel, "Discard saved recording");
  EXPECT_TRUE(world.outline->isAttached());
  EXPECT_EQ(v.feedbackPromptLabel->text, "Did something go wrong? Please tell.");
  EXPECT_EQ(v.actionHoverLabel->text, "");
  EXPECT_EQ(v.liveStatusView->frame, (Rect{{0, 0}, {32, 32}}));
  EXPECT_EQ(world.bubble->punctuationFeedbackButton, v.punctuationFeedbackButton);

  // The state it starts in.
  auto& b = *world.bubble;
  EXPECT_EQ(b.phase(), DevelopmentStreamingBubbleController::PresentationPhase::hidden);
  EXPECT_EQ(b.activeTraceID(), "unscoped");
  EXPECT_EQ(b.placement(), DevelopmentBubblePlacement::northeast);
  EXPECT_EQ(b.retainedTranscriptBubbleWidth(), 32);
  EXPECT_EQ(b.lastObservedLineCount(), -1);
  EXPECT_EQ(b.indicators().listeningHeartbeatStrengthForCurrentSession(), DevelopmentListeningHeartbeatStrength::pronounced);
  EXPECT_EQ(b.reveal().pacing().latestWordStabilizationDelayMilliseconds, 1000);
  EXPECT_EQ(b.reveal().pacing().speechIndicatorTiming, (DevelopmentSpeechIndicatorTiming{188, 88, 68, 34, 68, 100}));
  EXPECT_TRUE(b.reveal().pacing().enablesMinimumWordDisplayDelay);
  EXPECT_TRUE(b.visibleInteractionFrames().empty());
  EXPECT_TRUE(b.networkQualityAvoidanceObstacles().empty());
}

// The helper builds the bubble before it is ready: building it sets up no
// fonts, which its layouts measure when they first run.
TEST(SpeechBubbleConstruction, BuildingMeasuresNoText) {
  for (const int os : {15, 26}) {
    const std::size_t before = platform::measurementsAsked();
    BubbleWorld world(os);
    EXPECT_EQ(platform::measurementsAsked(), before) << "macOS " << os;
    EXPECT_EQ(world.bubble->views().feedbackPromptLabel->text, "Did something go wrong? Please tell.");
  }
}

TEST(SpeechBubbleConstruction, GlassSurfacesOnBothSystemBranches) {
  // Apart from the first surface, which has no size yet, the radius is half the height: 36 gives
  // 18, 19 gives 9.5 and 10 gives 5, so the ends are fully round.
  const std::vector<std::pair<Rect, double>> expected = {
      {{}, 0}, {{{0, 0}, {340, 36}}, 18}, {{{0, 0}, {152, 36}}, 18}, {{{0, 0}, {19, 19}}, 9.5}, {{{0, 0}, {10, 10}}, 5}};
  for (int os : {26, 15}) {
    BubbleWorld world(os);
    const auto surfaces = world.bubble->glass().glassSurfaces();
    ASSERT_EQ(surfaces.size(), 5u);
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
      EXPECT_EQ(surfaces[i]->frame, expected[i].first) << os << " " << i;
      EXPECT_EQ(surfaces[i]->cornerRadius, expected[i].second) << os << " " << i;
      // At 26 the surfaces are glass effect views that take the tint directly. At 15 they are
      // visual effect views, and the same black at 0.2 is their background colour instead.
      if (os >= 26) {
        auto glass = std::dynamic_pointer_cast<platform::GlassEffectView>(surfaces[i]);
        ASSERT_TRUE(glass) << i;
        EXPECT_EQ(glass->style, platform::GlassEffectView::Style::regular);
        EXPECT_EQ(glass->tintColor, Color::black(0.2)) << "a light backdrop: black at the strength";
      } else {
        auto effect = std::dynamic_pointer_cast<platform::VisualEffectView>(surfaces[i]);
        ASSERT_TRUE(effect) << i;
        EXPECT_EQ(effect->material, 13);
        EXPECT_EQ(effect->blendingMode, 0);
        EXPECT_EQ(effect->state, 1);
        EXPECT_EQ(effect->backgroundColor, Color::black(0.2));
      }
    }
    const auto& backdrop = *world.bubble->views().feedbackPromptBackdropView;
    EXPECT_EQ(backdrop.backgroundColor, Color::black(0.07));
    EXPECT_EQ(backdrop.borderColor, Color::black(0.12));
    EXPECT_EQ(backdrop.borderWidth, 0.75);
    // Before 26 no observation is made. With the outline the glass holds no
    // content of its own, so its observation has nothing to watch and the
    // foreground stays white.
    EXPECT_EQ(world.bubble->glass().glassToneObservations().size(), os >= 26 ? 1u : 0u);
    EXPECT_EQ(world.bubble->glass().adaptiveLayerForeground(), Color::white());
  }
}

TEST(SpeechBubbleConstruction, ThresholdsAndSensitivityFromTheConfiguration) {
  struct Case {
    double threshold;
    double attack;
  };
  // An unusable threshold is replaced by 0.18 and not clamped to the nearest accepted value: 1.5
  // gives 0.18, not 1.0, and 0.1 is too low to keep. NaN and infinity go the same way, while 0.25
  // and 1.0 pass unchanged.
  const std::vector<Case> thresholds = {{0.1, 0.18},
                                        {1.5, 0.18},
                                        {std::numeric_limits<double>::quiet_NaN(), 0.18},
                                        {std::numeric_limits<double>::infinity(), 0.18},
                                        {0.25, 0.25},
                                        {1.0, 1.0}};
  for (const auto& c : thresholds) {
    auto configuration = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
    configuration.voiceActivityThreshold = c.threshold;
    BubbleWorld world(26, configuration);
    EXPECT_EQ(world.bubble->indicators().voiceActivityDetector().attackThreshold(), c.attack) << c.threshold;
    EXPECT_FALSE(world.bubble->indicators().voiceActivityDetector().isVoiceActive());
  }
  // 400 stands in for percentages that are not accepted, here 350 and -1; 25 and 800 are kept.
  // That -1 gives 400 and not 25 points to a fixed replacement rather than the nearest value.
  for (const auto& [percent, used] : std::vector<std::pair<int, int>>{{350, 400}, {800, 800}, {25, 25}, {-1, 400}}) {
    auto configuration = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
    configuration.waveformSensitivityPercent = percent;
    // Gentle differs from the pronounced that the start configuration gives, so the check below
    // proves that the configured value reaches the indicators.
    configuration.listeningHeartbeatStrength = DevelopmentListeningHeartbeatStrength::gentle;
    BubbleWorld world(26, configuration);
    EXPECT_EQ(world.bubble->views().liveStatusView->sensitivityPercent, used) << percent;
    EXPECT_EQ(world.bubble->indicators().listeningHeartbeatStrengthForCurrentSession(),
              DevelopmentListeningHeartbeatStrength::gentle);
  }
}

// The tint opposes the backdrop: black on light, white on dark, with the percentage divided by 100
// as its alpha, so 60 on dark is white at 0.6 and 0 is fully transparent.
TEST(GlassTint, ToneAndTintRules) {
  EXPECT_EQ(DevelopmentGlassTintPolicy::backdropTone(Appearance::aqua()), Tone::light);
  EXPECT_EQ(DevelopmentGlassTintPolicy::backdropTone(Appearance::darkAqua()), Tone::dark);
  EXPECT_EQ(DevelopmentGlassTintPolicy::backdropTone(Appearance{"NSAppearanceNameVibrantLight"}), Tone::light);
  EXPECT_EQ(DevelopmentGlassTintPolicy::backdropTone(Appearance{"Sepia"}), Tone::dark) << "no match counts as dark";
  EXPECT_EQ(DevelopmentGlassTintPolicy::tint(20, Tone::light), Color::black(0.2));
  EXPECT_EQ(DevelopmentGlassTintPolicy::tint(60, Tone::dark), Color::white(0.6));
  EXPECT_EQ(DevelopmentGlassTintPolicy::tint(0, Tone::dark), Color::white(0));
  EXPECT_EQ(DevelopmentGlassTintPolicy::tint(100, Tone::light), Color::black(1));
}

TEST(GlassTint, TheObservationFollowsTheBackdropAndLogsOnlyChanges) {
  // Without an outline the content lies in the glass, whose appearance the
  // observation watches.
  BubbleWorld world(26, DevelopmentStreamingBubbleLabConfiguration::startConfiguration(), false);
  // The tone was already observed during construction: light, so the foreground is black, unlike
  // the white it keeps when an outline is present.
  EXPECT_EQ(world.bubble->glass().adaptiveLayerForeground(), Color::black());
  const std::string light =
      "[AdaptiveGlass] surface=transcript_family source=liquid_glass_content_appearance backdropTone=light "
      "foreground=black tint=black strength=20";
  const std::string dark =
      "[AdaptiveGlass] surface=transcript_family source=liquid_glass_content_appearance backdropTone=dark "
      "foreground=white tint=white strength=20";
  EXPECT_EQ(world.diagnostics.messages("[AdaptiveGlass]"), (std::vector<std::string>{light}));

  // Nothing changed: a refresh does nothing.
  world.bubble->glass().glassToneObservations()[0]->refresh();
  EXPECT_EQ(world.diagnostics.messages("[AdaptiveGlass]").size(), 1u);

  // No refresh is called here; the change of system appearance has to reach the observation by
  // itself and log one more line.
  world.desktop.display().setSystemAppearance(Appearance::darkAqua());
  EXPECT_EQ(world.diagnostics.messages("[AdaptiveGlass]"), (std::vector<std::string>{light, dark}));
  for (const auto& surface : world.bubble->glass().glassSurfaces()) {
    EXPECT_EQ(std::dynamic_pointer_cast<platform::GlassEffectView>(surface)->tintColor, Color::white(0.2));
  }
  EXPECT_EQ(world.bubble->glass().adaptiveLayerForeground(), Color::white());
  const auto& backdrop = *world.bubble->views().feedbackPromptBackdropView;
  // Dark has alphas of its own, 0.10 and 0.16 against 0.07 and 0.12 on light, so switching tone is
  // more than swapping black for white.
  EXPECT_EQ(backdrop.backgroundColor, Color::white(0.10));
  EXPECT_EQ(backdrop.borderColor, Color::white(0.16));

  // A tint changed behind the observation's back is put right and logged.
  auto connector = std::dynamic_pointer_cast<platform::GlassEffectView>(world.bubble->views().connectorSmall);
  // The tone stays dark, so a refresh that compared tones alone would miss this; the third line
  // shows that the tints are compared as well.
  connector->tintColor = Color{1, 0, 0, 1};
  world.bubble->glass().glassToneObservations()[0]->refresh();
  EXPECT_EQ(connector->tintColor, Color::white(0.2));
  EXPECT_EQ(world.diagnostics.messages("[AdaptiveGlass]").size(), 3u);
  EXPECT_EQ(world.bubble->glass().glassToneObservations()[0]->currentTone(), Tone::dark);
}

TEST(SpeechBubbleConstruction, PictureOverASimulatedEditor) {
  BubbleWorld world;
  auto& desktop = world.desktop;
  test::addEditor(desktop);

  // The constructed bubble shown at a frame with one row of words, as its
  // layout would place them.
  const auto& v = world.bubble->views();
  const Rect bubbleFrame{{200, 600}, {260, 60}};
  const Rect panelFrame{{188, 588}, {284, 84}};  // 12 points of outline margin
  v.panel->setFrame(panelFrame, true);
  // The panel is 12 points larger on each side, 200 - 12 = 188 and 260 + 24 = 284, so inside it
  // the surface starts at (12,12).
  v.surface->frame = {{12, 12}, bubbleFrame.size};
  v.surface->cornerRadius = 23;
  v.contentView->frame = v.surface->frame;
  // The outline's view covers the whole host, margin included, while its geometry follows the
  // surface, which leaves the stroke room outside the glass.
  world.outline->frame = v.outlineHost->bounds();
  world.outline->updateGeometry(v.surface->frame, 23);
  world.outline->setState(SpeechBubbleOutlineState::ready, false);
  auto row = platform::TextField::labelWithString("hello team");
  row->font = platform::Font::system(20, platform::FontWeight::semibold);
  row->alignment = platform::TextAlignment::right;
  row->frame = {{16, 15}, {228, 30}};
  v.rowsContainer->frame = v.contentView->bounds();
  v.rowsContainer->addSubview(row);
  v.panel->orderFrontRegardless();

  const auto image = platform::renderScreen(desktop);
  ASSERT_EQ(image.width(), 1440);
  ASSERT_EQ(image.height(), 900);
  // Rows from the top of the screen: AppKit y → 900 − y.
  auto rowOf = [](double y) { return int(900 - y); };
  // Glass over the white text area: lighter than the desktop, darker than
  // the field's white (tinted black at 20 %).
  const Color glass = image.pixel(220, rowOf(650));
  // The sampled point is 20 in from the bubble's left edge and 10 below its top, clear of the
  // right-aligned words. White under black at 20 % is about 0.8, between the two bounds.
  EXPECT_GT(glass.red, 0.55);
  EXPECT_LT(glass.red, 0.97);
  // Outside the bubble the field stays white; outside the window the desktop blue.
  EXPECT_GT(image.pixel(600, rowOf(620)).red, 0.98);
  const Color desktopBlue = image.pixel(50, 450);
  EXPECT_GT(desktopBlue.blue, desktopBlue.red + 0.15);
  // The text lies where the layout measured it: right-aligned in the row.
  const Rect text = row->textRect();
  // The text box is relative to the row, so the bubble's origin and the row's offset are added:
  // the right edge is 200 + 16 + 228 = 444.
  const double left = 200 + 16 + text.minX(), right = 200 + 16 + text.maxX();
  const double bottom = 600 + 15 + text.minY(), top = 600 + 15 + text.maxY();
  EXPECT_NEAR(right, 200 + 16 + 228, 1e-9);
  EXPECT_NEAR(text.size.width, platform::textWidth("hello team", row->font), 1e-9);
  int ink = 0, inkOutside = 0;
  for (int y = rowOf(top); y < rowOf(bottom); ++y) {
    for (int x = 205; x < 455; ++x) {
      const Color c = image.pixel(x, y);
      // Tinted glass over white sums to far more than 1.0 across its three channels, so what falls
      // below is taken as a glyph. One pixel either side of the box allows for smoothed edges.
      const bool dark = c.red + c.green + c.blue < 1.0;
      if (!dark) continue;
      if (x >= left - 1 && x <= right + 1) ++ink; else ++inkOutside;
    }
  }
  EXPECT_GT(ink, 150) << "glyphs in the measured box";
  EXPECT_EQ(inkOutside, 0) << "no glyphs beside it";
  // The ready outline traces the bubble's bottom edge.
  const Color edge = image.pixel(330, rowOf(601.5 + 1.5));
  // The sample at y = 603 is three points above the bubble's bottom edge at 600; more blue than
  // red there means the outline and not neutral glass.
  EXPECT_GT(edge.blue, edge.red);

  std::string error;
  const auto path = std::filesystem::path(test::currentTmp()) / "speech-bubble.png";
  ASSERT_TRUE(image.writePNG(path.string(), error)) << error;
}

}  // namespace
}  // namespace rz
