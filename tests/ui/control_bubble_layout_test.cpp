// The control bubble's arrangements: which surfaces show, their widths and
// x positions, the panel width, and where the panel stands around its anchor
// on one and two screens.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "platform/text_layout.h"
#include "ui/controls/ControlBubbleLayout.h"

namespace rz {
namespace {

using S = BubbleActivityState;
using P = DestinationSendPresentation;
using Rail = DevelopmentTranscriptReadingRail;
using X = std::optional<double>;

// The baseline that the tests below alter one field at a time: a recording with words and a plain
// message Send. The rail is not set, and the practice cases show that its default is right.
ControlBubbleLayoutInput recordingWithWords() {
  ControlBubbleLayoutInput in;
  in.state = S::recording;
  in.draftHasVisibleWords = true;
  in.send = P::message;
  return in;
}

// Expected x positions inside the panel. An empty optional means that the arrangement gives the
// surface no position, which is different from standing at 0. The order of the members matters,
// since the tables fill them by position.
struct Positions {
  double width;
  double primary;
  X send, undo, redo, discard, history, feedback;
};

// Compares exactly, which works because the widths and positions in the tables are whole numbers.
void expectPositions(const ControlBubbleLayout& l, const Positions& p) {
  EXPECT_EQ(l.panelWidth, p.width);
  EXPECT_EQ(l.primaryX, p.primary);
  EXPECT_EQ(l.sendX, p.send);
  EXPECT_EQ(l.undoX, p.undo);
  EXPECT_EQ(l.redoX, p.redo);
  EXPECT_EQ(l.discardX, p.discard);
  EXPECT_EQ(l.historyX, p.history);
  EXPECT_EQ(l.feedbackX, p.feedback);
}

TEST(ControlBubbleLayout, EveryArrangementPlacesItsSurfaces) {
  struct Case {
    const char* name;
    std::function<void(ControlBubbleLayoutInput&)> set;
    ControlBubbleArrangementKind kind;
    Positions expected;
  };
  using K = ControlBubbleArrangementKind;
  // Most rows follow one grid: a margin of 4, controls 44 wide and gaps of 16, so slots start at
  // 4, 64, 124, 184, 244 and 304, and the panel ends at 304 + 44 + 4 = 352. Another 44-point
  // control adds 60. A Send of 112 adds 112 - 44 = 68, giving 420, and a selected history page
  // adds 84, giving 436.
  const Case cases[] = {
      {"field draft, words, no offers", [](auto&) {}, K::fieldDraft, {352, 244, 304, 184, {}, 4, 124, 64}},
      {"field draft, redo after undo",
       [](auto& in) {
         // Redo takes both flags, an undone draft and a held offer. It goes in before undo at 184
         // and moves undo, primary and Send 60 to the right.
         in.hasUndoneCurrentDraft = true;
         in.redoOfferHeld = true;
       },
       K::fieldDraft,
       {412, 304, 364, 244, 184, 4, 124, 64}},
      {"field draft, terminal Send 112 wide", [](auto& in) { in.send = P::terminal; }, K::fieldDraft,
       {420, 244, 304, 184, {}, 4, 124, 64}},
      {"field draft, Send suppressed", [](auto& in) { in.sendActionSuppressed = true; }, K::fieldDraft,
       {172, 124, {}, {}, {}, 4, 64, {}}},
      {"field draft, history page selected", [](auto& in) { in.historyPosition = 2; }, K::fieldDraft,
       {436, 328, 388, 268, {}, 4, 124, 64}},
      {"starting with words", [](auto& in) { in.state = S::starting; }, K::fieldDraft,
       {112, 64, {}, {}, {}, 4, {}, {}}},
      {"empty draft", [](auto& in) { in.draftHasVisibleWords = false; }, K::fieldDraft,
       {52, 4, {}, {}, {}, 4, {}, {}}},
      {"empty draft with redo",
       [](auto& in) {
         // Primary and discard share x = 4 here. They do not collide, because an empty draft hides
         // the primary control and shows discard.
         in.draftHasVisibleWords = false;
         in.hasUndoneCurrentDraft = true;
         in.redoOfferHeld = true;
       },
       K::fieldDraft,
       {112, 4, {}, {}, 64, 4, {}, {}}},
      {"practice, rail left",
       [](auto& in) {
         // The left rail lists the controls from the primary outwards. The right rail in the next
         // row mirrors each position: x becomes 352 - 44 - x, so 4 turns into 304 and 64 into 244.
         in.practice = true;
         in.rail = Rail::left;
       },
       K::sequential,
       {352, 4, 64, 124, {}, 184, 244, 304}},
      {"practice, rail right mirrored", [](auto& in) { in.practice = true; }, K::sequential,
       {352, 304, 244, 184, {}, 124, 64, 4}},
      {"practice, rail right, undo beside Send and redo beyond",
       [](auto& in) {
         // Mirrored in a panel of 412: redo is inserted after undo as counted from the primary,
         // which here means to its left.
         in.practice = true;
         in.hasUndoneCurrentDraft = true;
         in.redoOfferHeld = true;
       },
       K::sequential,
       {412, 364, 304, 244, 184, 124, 64, 4}},
      {"practice, Send suppressed keeps an empty slot",
       [](auto& in) {
         // Send keeps its x of 64 although it is suppressed, so discard follows at 124. Undo and
         // feedback drop out and leave no slot.
         in.practice = true;
         in.rail = Rail::left;
         in.sendActionSuppressed = true;
       },
       K::sequential,
       {232, 4, 64, {}, {}, 124, 184, {}}},
      {"practice, hidden presentation leaves the slot out",
       [](auto& in) {
         // Unlike the suppressed Send above, a hidden one gives up its slot, and undo moves to 64.
         in.practice = true;
         in.rail = Rail::left;
         in.send = P::hidden;
       },
       K::sequential,
       {292, 4, {}, 64, {}, 124, 184, 244}},
      {"destination return, Send, undo and redo",
       [](auto& in) {
         // This form has gaps of its own: 12 between primary, Send, redo and undo (4, 60, 116,
         // 172), then 20 before discard at 236 and 16 between the last three. The panel ends at
         // 356 + 44 + 4 = 404.
         in.destinationReturnNamed = true;
         in.hasUndoneCurrentDraft = true;
         in.redoOfferHeld = true;
       },
       K::destinationReturn,
       {404, 4, 60, 172, 116, 236, 296, 356}},
      {"destination return, empty draft falls back to the field form",
       [](auto& in) {
         in.destinationReturnNamed = true;
         in.draftHasVisibleWords = false;
       },
       K::fieldDraft,
       {52, 4, {}, {}, {}, 4, {}, {}}},
      {"feedback mode, rail right", [](auto& in) { in.feedbackMode = true; }, K::feedbackMode,
       {304, 4, {}, {}, {}, 4, {}, 64}},
      {"feedback mode while finishing",
       [](auto& in) {
         // While finishing, discard leaves the shared slot at 4 for the right end: 304 - 4 - 44 =
         // 256.
         in.feedbackMode = true;
         in.state = S::finishing;
       },
       K::feedbackMode,
       {304, 4, {}, {}, {}, 256, {}, 64}},
      {"idle", [](auto& in) { in.state = S::idle; }, K::compact, {52, 4, {}, {}, {}, {}, {}, {}}},
      {"finishing with progress",
       [](auto& in) {
         // The progress widens the primary control from 44 to 68, so the panel is 4 + 68 + 4 = 76.
         in.state = S::finishing;
         in.completionProgress = true;
       },
       K::compact,
       {76, 4, {}, {}, {}, {}, {}, {}}},
      {"recovering", [](auto& in) { in.state = S::recovering; }, K::compact, {52, 4, {}, {}, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes a new baseline, so no setting carries over from the row before.
    auto in = recordingWithWords();
    c.set(in);
    const auto l = ControlBubbleLayout::compute(in);
    EXPECT_EQ(l.kind, c.kind) << rawText(l.kind);
    expectPositions(l, c.expected);
  }
}

TEST(ControlBubbleLayout, WidthsAndVisibilityFollowTheState) {
  auto in = recordingWithWords();
  in.state = S::finishing;
  in.completionProgress = true;
  auto l = ControlBubbleLayout::compute(in);
  EXPECT_EQ(l.primaryWidth, 68);
  EXPECT_TRUE(l.progressShown);
  EXPECT_EQ(l.key.width, 232);  // compact forms carry the bar's width in the key
  EXPECT_FALSE(l.discardVisible);

  in = recordingWithWords();
  in.feedbackMode = true;
  in.usesCategoryFeedbackMenu = true;
  l = ControlBubbleLayout::compute(in);
  EXPECT_EQ(l.feedbackWidth, 176);
  EXPECT_FALSE(l.feedbackVisible);  // the speech bubble shows the categories
  EXPECT_FALSE(l.primaryVisible);
  EXPECT_TRUE(l.discardVisible);

  in = recordingWithWords();
  in.draftHasVisibleWords = false;
  l = ControlBubbleLayout::compute(in);
  // Of the two controls at x = 4 exactly one may be visible; with an empty draft it is discard.
  EXPECT_FALSE(l.primaryVisible);
  EXPECT_TRUE(l.discardVisible);
  EXPECT_EQ(l.key.width, 52);

  // Titled Sends: 63 points and the label's width, rounded up.
  const platform::Font font = platform::Font::system(19, platform::FontWeight::medium);
  struct Titled {
    P presentation;
    const char* label;
  };
  for (const auto& t : {Titled{P::search, "Search"}, Titled{P::post, "Post"}, Titled{P::reply, "Reply"},
                        Titled{P::comment, "Comment"}, Titled{P::addAndReturn, "Go"}}) {
    in = recordingWithWords();
    in.send = t.presentation;
    l = ControlBubbleLayout::compute(in);
    // The width is worked out from the measured label instead of written down, because it depends
    // on the font's metrics.
    EXPECT_EQ(l.sendWidth, 63 + std::ceil(platform::textWidth(t.label, font))) << t.label;
    EXPECT_EQ(*l.sendX, l.panelWidth - 4 - l.sendWidth);
    // Send's slot alone grows, so the panel exceeds 352 by whatever Send has beyond 44, and Send
    // still ends 4 points before the right edge.
    EXPECT_EQ(l.panelWidth, 352 + l.sendWidth - 44);
  }
  in = recordingWithWords();
  in.send = P::hidden;
  l = ControlBubbleLayout::compute(in);
  EXPECT_FALSE(l.sendShown);
  // One slot of 60 less than 352.
  EXPECT_EQ(l.panelWidth, 292);
}

TEST(ControlBubbleLayout, KeyChangesWithEveryFieldThatShapesTheBar) {
  // Equal inputs must give equal keys and a change in the bar a different one; otherwise a change
  // would pass unnoticed by whoever compares keys.
  const auto base = ControlBubbleLayout::compute(recordingWithWords()).key;
  auto in = recordingWithWords();
  EXPECT_EQ(ControlBubbleLayout::compute(in).key, base);
  in.historyCount = 3;
  EXPECT_NE(ControlBubbleLayout::compute(in).key, base);
  in = recordingWithWords();
  in.rail = Rail::left;
  EXPECT_NE(ControlBubbleLayout::compute(in).key, base);
  in = recordingWithWords();
  in.hasUndoneCurrentDraft = true;  // no redo shown without an offer: same bar
  EXPECT_EQ(ControlBubbleLayout::compute(in).key, base);
  in.redoOfferHeld = true;
  EXPECT_NE(ControlBubbleLayout::compute(in).key, base);
}

// Full frame first, then the visible area. The origin is the same and y grows upwards, so the 25
// points are missing at the top.
platform::Screen screen(double x, double y, double w, double h) {
  return {{{x, y}, {w, h}}, {{x, y}, {w, h - 25}}};
}

TEST(ControlBubbleLayout, PanelStandsOnItsAnchorInsideTheScreen) {
  const auto one = std::vector{screen(0, 0, 1440, 900)};
  const auto two = std::vector{screen(0, 0, 1440, 900), screen(1440, 0, 1000, 800)};
  struct Case {
    const char* name;
    std::function<void(ControlBubbleLayoutInput&)> set;
    platform::Point anchor;
    std::vector<platform::Screen> screens;
    platform::Rect expected;
  };
  // In the usual case x is the anchor less (352 - 26) and y the anchor less 26, so (700, 400)
  // gives (374, 374). The clamp then keeps 24 points from the edges of the visible area: an anchor
  // y of 10 would give -16 and is raised to 24, and one of 899 is lowered from 873 to 875 - 24 -
  // 52 = 799.
  const Case cases[] = {
      // The trailing slot's centre (panel width - 26) lies on the anchor.
      {"field draft in the middle", [](auto&) {}, {700, 400}, one, {{700 - 326, 374}, {352, 52}}},
      // 84 points stay free on the left for the history surface to grow.
      {"field draft near the left edge", [](auto&) {}, {30, 400}, one, {{24 + 84, 374}, {352, 52}}},
      {"field draft near the right edge", [](auto&) {}, {1439, 400}, one, {{1440 - 24 - 352, 374}, {352, 52}}},
      {"field draft, bottom and top", [](auto&) {}, {700, 10}, one, {{374, 24}, {352, 52}}},
      {"under the menu bar", [](auto&) {}, {700, 899}, one, {{374, 875 - 24 - 52}, {352, 52}}},
      {"second screen keeps it on that screen", [](auto&) {}, {2430, 400}, two,
       {{1440 + 1000 - 24 - 352, 374}, {352, 52}}},
      {"anchor on no screen uses the main screen", [](auto&) {}, {5000, 400}, two,
       {{1440 - 24 - 352, 374}, {352, 52}}},
      {"no screen, no clamping", [](auto&) {}, {10, 10}, {}, {{10 - 326, -16}, {352, 52}}},
      {"idle centres the primary", [](auto& in) { in.state = S::idle; }, {700, 400}, one,
       {{700 - 26, 374}, {52, 52}}},
      {"feedback mode 66 left of the anchor with rail right", [](auto& in) { in.feedbackMode = true; },
       {700, 400}, one, {{700 - 66 - 152, 374}, {304, 52}}},
      {"destination return is not clamped",
       [](auto& in) { in.destinationReturnNamed = true; },
       {5, 5},
       one,
       {{5 - 26, 5 - 26}, {344, 52}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = recordingWithWords();
    c.set(in);
    const auto l = ControlBubbleLayout::compute(in);
    const auto placed = placePanel(l, in, {c.anchor, std::nullopt, std::nullopt, c.screens});
    EXPECT_EQ(placed.frame, c.expected);
  }

  // A grown history surface fits where the clamp kept room for it.
  auto in = recordingWithWords();
  // The left clamp puts the bar at 24 + 84 = 108, so its right edge is at 460.
  const auto before = placePanel(ControlBubbleLayout::compute(in), in, {{30, 400}, {}, {}, one}).frame;
  in.historyPosition = 1;
  const auto l = ControlBubbleLayout::compute(in);
  // The anchor that matches the clamped bar: 460 - 26 = 434. Paging widens the bar to 436, and
  // from this anchor it grows leftwards to exactly 24 while its right edge stays put.
  const double anchorX = before.minX() + before.size.width - 26;
  const auto after = placePanel(l, in, {{anchorX, 400}, {}, {}, one}).frame;
  EXPECT_EQ(after.maxX(), before.maxX());
  EXPECT_EQ(after.minX(), 24);

  // The facing-edge pair keeps the named edge; the clamp's shift is reported.
  in = recordingWithWords();
  // The flag picks the edge that the number fixes: true sets the top edge at 500, false below sets
  // the bottom edge.
  const auto north = placePanel(ControlBubbleLayout::compute(in), in, {{700, 400}, {}, std::pair{true, 500.0}, one});
  EXPECT_EQ(north.frame.maxY(), 500);
  const auto south = placePanel(ControlBubbleLayout::compute(in), in, {{700, 400}, {}, std::pair{false, 10.0}, one});
  // The value before clamping stays readable, so a caller can work out the shift of 14 between 10
  // and the final 24.
  EXPECT_EQ(south.unclampedY, 10);
  EXPECT_EQ(south.frame.minY(), 24);
}

}  // namespace
}  // namespace rz
