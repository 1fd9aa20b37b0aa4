// Where the speech bubble opens after a gesture: beside the control's
// microphone, which faces the middle of the screen from the pointer, so
// near the middle of the screen the bubble opens towards the side the
// microphone lies on, not the side the pointer was on.
#include <gtest/gtest.h>

#include "coordination/TranscriptPresentation.h"
#include "ui/speech_bubble_world.h"

namespace rz {
namespace {

using platform::Point;
using platform::Rect;
using Placement = DevelopmentBubblePlacement;

TEST(TranscriptSurface, TheSpeechBubbleOpensBesideTheMicrophoneFacingTheMiddle) {
  // The desktop's one screen: 1440 by 900 with a 25-point menu bar, so the
  // visible frame's middle is at y 437.5. The microphone is 35 points from
  // the pointer, 22.5 degrees off the vertical: 13.39 across, 32.34 up or
  // down.
  const Rect visible{{0, 0}, {1440, 875}};
  const double across = 35 * 0.3826834323650898, upright = 35 * 0.9238795325112867;
  struct Case {
    const char* name;
    Point pointer;
    Point microphone;
    Placement placement;
  };
  const Case cases[] = {
      // Above the middle, but the microphone below it: the words open
      // upward, over the microphone.
      {"just above the middle", {600, 450}, {600 + across, 450 - upright}, Placement::northwest},
      // Below the middle, the microphone above it: they open downward.
      {"just below the middle", {600, 420}, {600 + across, 420 + upright}, Placement::southwest},
      {"top right", {1300, 800}, {1300 - across, 800 - upright}, Placement::southwest},
      {"bottom left", {100, 100}, {100 + across, 100 + upright}, Placement::northwest},
  };
  for (const auto& c : cases) {
    test::RenderWorld w;
    TranscriptPresentation presentation(DictationController::make(w.time.scheduler(), w.time.mainThread(), {}),
                                        DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
                                        w.time.clock(), nullptr, w.bubble);
    presentation.prepareTranscriptSurface(c.pointer, visible);
    EXPECT_EQ(presentation.activationCursor(), c.pointer) << c.name;
    // The surface is claimed for the recording: the bubble comes in.
    ASSERT_TRUE(presentation.claimTranscriptSurface()) << c.name;
    EXPECT_FALSE(presentation.claimTranscriptSurface()) << c.name << ": claimed once per recording";
    presentation.beginSpeechBubble(std::nullopt);
    ASSERT_TRUE(w.bubble->panel()->isVisible()) << c.name;
    EXPECT_NEAR(w.bubble->anchor().x, c.microphone.x, 1e-9) << c.name;
    EXPECT_NEAR(w.bubble->anchor().y, c.microphone.y, 1e-9) << c.name;
    EXPECT_EQ(w.bubble->placement(), c.placement) << c.name;
    // 31 points clear of the microphone, above or below it.
    const Rect frame = w.bubble->speechPanelFrame();
    if (c.placement == Placement::northwest) {
      EXPECT_NEAR(frame.minY(), c.microphone.y + 31, 1e-9) << c.name;
    } else {
      EXPECT_NEAR(frame.maxY(), c.microphone.y - 31, 1e-9) << c.name;
    }
    EXPECT_EQ(w.lines("[DevelopmentBubblePlacement]").size(), 1u) << c.name;
    EXPECT_NE(w.lines("[DevelopmentBubblePlacement]").front().find(std::string("placement=") + rawText(c.placement)),
              std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace rz
