// Where the network quality message goes beside the conversation stack.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/bubble/NetworkQualityMessagePlacement.h"

namespace rz {
namespace {

using Placement = NetworkQualityMessagePlacement;
using Kind = Placement::ObstacleKind;
using platform::Rect;

// Gives plain frames to the placement rule and compares the complete answer as one line of text,
// so a change of origin, side, reference or gap shows up together. y grows upward. The panel is
// centred on the conversation and goes 12 points above it by default, or below when the top lacks
// room or the controls lie above the transcript; the result is then held 8 points inside the
// screen. A second test covers how the current controls frame enters the obstacle list.
const Rect kScreen{{0, 0}, {1440, 875}};
const platform::Size kPanel{380, 36};
const Rect kSpeech{{500, 400}, {300, 80}};

// %g prints whole numbers bare yet keeps the half in 449.5, and an absent reference is written out
// as fallback_anchor.
std::string describe(const Placement::Result& r) {
  auto number = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return std::string(text);
  };
  return "(" + number(r.origin.x) + "," + number(r.origin.y) + ") " + Placement::rawText(r.direction) + " " +
         (r.relativeTo ? Placement::rawText(*r.relativeTo) : "fallback_anchor") + " gap=" + number(r.gap) +
         " intersections=" + std::to_string(r.intersections);
}

TEST(NetworkQualityMessagePlacementTest, ThePanelSitsBesideTheStackOnTheSideThatFits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Placement::Obstacle> obstacles;
    std::optional<platform::Point> anchor;
    platform::Size panel;
    const char* placed;
  };
  // The 56 points are 12 of gap, 36 of panel and 8 of margin: a top at 819 gives 831 and ends at
  // 867 = 875 - 8, which still fits, while a top at 840 goes to 760 - 48 = 712. When neither side
  // fits, 872 is pulled back to 831 and the gap becomes 831 - 860 = -29. For the anchor (100,850),
  // x = 100 - 190 = -90 is raised to 8, and at the right edge 1175 is lowered to 1440 - 8 - 380 =
  // 1052.
  for (const auto& c : std::vector<Case>{
           {"speech bubble alone", {{Kind::speechBubble, kSpeech}}, {}, kPanel,
            "(460,492) above_stack speech_bubble gap=12 intersections=0"},
           {"top within 56 pt of the frame's top: below",
            {{Kind::speechBubble, {{500, 760}, {300, 80}}}}, {}, kPanel,
            "(460,712) below_stack speech_bubble gap=12 intersections=0"},
           {"top exactly 56 pt from the frame's top still fits above",
            {{Kind::speechBubble, {{500, 739}, {300, 80}}}}, {}, kPanel,
            "(460,831) above_stack speech_bubble gap=12 intersections=0"},
           {"neither side fits: above, clamped, overlapping",
            {{Kind::speechBubble, {{500, 20}, {300, 840}}}}, {}, kPanel,
            "(460,831) above_stack speech_bubble gap=-29 intersections=1"},
           {"controls above the transcript: below it",
            {{Kind::speechBubble, kSpeech}, {Kind::actionControls, {{550, 500}, {200, 40}}}}, {}, kPanel,
            "(460,352) below_stack speech_bubble gap=12 intersections=0"},
           {"controls above the transcript near the bottom: above",
            {{Kind::actionControls, {{550, 110}, {200, 40}}}, {Kind::speechBubble, {{500, 30}, {300, 60}}}}, {},
            kPanel, "(460,162) above_stack action_controls gap=12 intersections=0"},
           {"controls level with the transcript: the default",
            {{Kind::speechBubble, kSpeech}, {Kind::actionControls, {{820, 420}, {200, 40.8}}}}, {}, kPanel,
            "(460,492) above_stack speech_bubble gap=12 intersections=0"},
           {"controls below the transcript: the default",
            {{Kind::speechBubble, kSpeech}, {Kind::actionControls, {{550, 340}, {200, 40}}}}, {}, kPanel,
            "(460,492) above_stack speech_bubble gap=12 intersections=0"},
           {"nothing: above the frame's centre", {}, {}, kPanel,
            "(530,449.5) above_fallback fallback_anchor gap=12 intersections=0"},
           {"empty and NaN frames are skipped",
            {{Kind::speechBubble, {{500, 400}, {0, 80}}}, {Kind::askAnswer, {{nan, 400}, {300, 80}}}},
            platform::Point{100, 850}, kPanel, "(8,802) below_fallback fallback_anchor gap=12 intersections=0"},
           {"near the right edge", {{Kind::speechBubble, {{1300, 400}, {130, 80}}}}, {}, kPanel,
            "(1052,492) above_stack speech_bubble gap=12 intersections=0"},
           {"a panel larger than the frame keeps the left and bottom margins",
            {{Kind::speechBubble, kSpeech}}, {}, platform::Size{2000, 1000},
            "(8,8) above_stack speech_bubble gap=-472 intersections=1"},
       }) {
    EXPECT_EQ(describe(Placement::result(c.panel, c.obstacles, c.anchor, kScreen)), c.placed) << c.name;
  }
}

TEST(NetworkQualityMessagePlacementTest, TheCurrentControlsFrameReplacesAnyPassedIn) {
  const Rect controls{{10, 10}, {200, 40}};
  const std::vector<Placement::Obstacle> conversation{{Kind::actionControls, {{0, 0}, {5, 5}}},
                                                      {Kind::speechBubble, kSpeech},
                                                      {Kind::askAnswer, {{1, 1}, {2, 2}}}};
  // The controls entry passed in is dropped, the others keep their order and the current frame
  // goes to the end.
  EXPECT_EQ(NetworkQualityConversationObstaclePolicy::merged(conversation, controls),
            (std::vector<Placement::Obstacle>{{Kind::speechBubble, kSpeech},
                                              {Kind::askAnswer, {{1, 1}, {2, 2}}},
                                              {Kind::actionControls, controls}}));
  // A frame with zero width, negative height or a NaN is not added, but the old controls entry is
  // dropped all the same, so two remain.
  for (const Rect& unusable : {Rect{{10, 10}, {0, 40}}, Rect{{10, 10}, {200, -1}},
                               Rect{{std::nan(""), 10}, {200, 40}}}) {
    EXPECT_EQ(NetworkQualityConversationObstaclePolicy::merged(conversation, unusable).size(), 2u);
  }
  EXPECT_EQ(NetworkQualityConversationObstaclePolicy::merged(conversation, std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace rz
