// What the user does with the speech bubble: its rim (geometry, hit tests
// from any thread, hover and the hand cursors of the simulated desktop),
// dragging it with the simulated pointer (clamping to the screen, a pointer
// that leaves every screen), the feedback categories, the hover prompt and
// the history controls, each with its log lines.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/cursor.h"
#include "ui/speech_bubble_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using platform::Cursor;
using platform::Point;
using platform::Rect;
using test::RenderWorld;
using Phase = DevelopmentStreamingBubbleController::PresentationPhase;
using MouseEvent = SpeechBubbleDragRimView::MouseEvent;

// Height of the simulated screen in points. Event points measured from the top are flipped with
// it, while the usable area used for clamping below is 875 high, so the top 25 points belong to
// the screen but not to that area.
constexpr double kScreenHeight = 900;

// A mouse event at a screen point, as the bubble's panel would receive it.
MouseEvent eventAt(RenderWorld& w, Point screen) {
  // The panel's frame is read on each call because a drag moves the panel: the same screen point
  // gives a different local point once the bubble has moved.
  const Rect panel = w.bubble->panel()->frame;
  // The fields are the point inside the panel, the same point with y counted down from the top of
  // the screen (y 300 becomes 600), and a time stamp. The stamp comes from the scheduler's clock,
  // which is why the drag summary can expect an event age of 0.
  return {{screen.x - panel.origin.x, screen.y - panel.origin.y},
          Point{screen.x, kScreenHeight - screen.y},
          platform::Runtime::scheduler().clock().systemUptimeSeconds()};
}

TEST(DragRim, TheBandIsEightPointsAlongTheRoundedOutline) {
  RenderWorld w;
  // This rim is built on its own from the desktop's services, not taken from the bubble, so the
  // test can give it whatever frame it needs.
  auto rim = SpeechBubbleDragRimView::make({w.desktop.pointer(), w.desktop.screens(), w.desktop.workspace(),
                                            platform::Runtime::scheduler(), platform::MainLoop::shared()});
  struct Case {
    double height;
    Point point;
    bool onRim;
  };
  // A point is on the rim when it lies inside the outer rounded outline and outside one inset by 8
  // points. At height 24 the corner centre is (9, 9): (1, 1) is 11.3 away, beyond radius 9, while
  // (5.5, 5.5) is 4.9 away, within 9 but beyond the inner radius 1. At height 60 the centre is
  // (23, 23): (12, 12) is 15.6 away, between the inner 15 and the outer 23.
  const std::vector<Case> cases = {
      {24, {100, 4}, true},   {24, {100, 9}, false},  {24, {4, 12}, true},    {24, {100, 20}, true},
      {24, {1, 1}, false},    // outside the 9-point corner
      {24, {5.5, 5.5}, true},  // inside the corner, outside the 1-point inner one
      {60, {4, 30}, true},    {60, {9, 30}, false},   {60, {3, 3}, false},    // the 23-point corner
      {60, {100, 56}, true},  {60, {100, 51}, false}, {60, {12, 12}, true},   // inner corner radius 15
      {60, {-1, 30}, false},  {60, {201, 30}, false},
  };
  for (const auto& c : cases) {
    rim->frame = {{0, 0}, {200, c.height}};
    EXPECT_EQ(rim->containsRimPoint(c.point), c.onRim) << c.height << " high at " << c.point.x << "," << c.point.y;
  }
  // With no area there is no band either, so even the origin, which is the corner of the empty
  // frame, must not count as a hit.
  rim->frame = {};
  EXPECT_FALSE(rim->containsRimPoint({0, 0})) << "empty bounds";
  // A missing cursor and a cursor outside the three known kinds get different names in the log:
  // "unavailable" for the first, "unknown" for the second.
  EXPECT_STREQ(SpeechBubbleDragRimView::cursorKind(std::nullopt), "unavailable");
  EXPECT_STREQ(SpeechBubbleDragRimView::cursorKind(Cursor::openHand()), "open_hand");
  EXPECT_STREQ(SpeechBubbleDragRimView::cursorKind(Cursor::closedHand()), "closed_hand");
  EXPECT_STREQ(SpeechBubbleDragRimView::cursorKind(Cursor::arrow()), "arrow");
  EXPECT_STREQ(SpeechBubbleDragRimView::cursorKind(Cursor::iBeam()), "unknown");
}

TEST(DragRim, HitTestsTakeOnlyTheRimAndOtherThreadsAreCountedOnce) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  // The bubble fades in for 520 ms, so 600 ms brings every test that starts this way past the
  // fade.
  w.advance(600ms);
  auto& rim = *w.bubble->views().dragRimView;
  const Rect f = rim.frame;
  // Hit tests take points in the coordinates of the rim's frame. Four points in from the left edge
  // at mid height is the middle of the 8-point band, away from the corners.
  EXPECT_EQ(rim.hitTest({f.minX() + 4, f.center().y}), &rim);
  EXPECT_EQ(rim.hitTest(f.center()), nullptr) << "the inside passes clicks through";
  // The same point that hit on the main thread must give nothing here. The join comes before the
  // counter is read, so both queries have finished by then.
  std::thread([&] {
    EXPECT_EQ(rim.hitTest({f.minX() + 4, f.center().y}), nullptr);
    EXPECT_EQ(rim.hitTest({f.minX() + 4, f.center().y}), nullptr);
  }).join();
  // The counter holds both queries, but the log gets a single line for them. The main loop is
  // drained before the log is read, so that work queued for it has been done.
  EXPECT_EQ(rim.backgroundHitTestQueries(), 2);
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(w.lines("[SpeechBubbleDragHitTest]"),
            (std::vector<std::string>{"[SpeechBubbleDragHitTest] trace=t caller=background result=ignored "
                                      "uiMutation=false"}));
}

TEST(DragRim, APressOffTheRimStartsNoDrag) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.advance(600ms);
  auto& rim = *w.bubble->views().dragRimView;
  rim.mouseDown(eventAt(w, w.bubble->speechPanelFrame().center()));
  EXPECT_FALSE(rim.isDragging());
  EXPECT_TRUE(w.lines("[SpeechBubbleDrag]").empty());
  // Neither does a drag begun while the bubble is hidden.
  w.bubble->hide();
  // Calling the drag directly goes round the rim's own hit test, so here the drag itself has to
  // refuse a hidden bubble, leaving neither a log line nor a placed frame.
  w.bubble->drag().begin({400, 300});
  EXPECT_TRUE(w.lines("[SpeechBubbleDrag]").empty());
  EXPECT_FALSE(w.bubble->drag().manuallyPlacedFrame());
}

TEST(BubbleDrag, TheRimDragsTheBubbleWithTheHandCursorsAndStopsAtTheScreenEdges) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.advance(600ms);
  auto& rim = *w.bubble->views().dragRimView;
  auto& pointer = w.desktop.pointer();
  std::vector<Point> translations;
  // Collects each translation reported during the drag. The steps below compare its size before
  // and after a move to tell whether the callback ran.
  w.bubble->onDragTranslation = [&](Point by) { translations.push_back(by); };

  const Rect start = w.bubble->speechPanelFrame();
  const Point grab{start.minX() + 4, start.center().y};
  pointer.setLocation(grab);
  // Hover follows from this call. The simulated pointer was moved to the same point first, so the
  // rim and the desktop agree on where the pointer is when the cursor is chosen.
  w.bubble->updatePointerLocation(grab);
  EXPECT_TRUE(rim.isHovering());
  EXPECT_EQ(pointer.currentCursor(), Cursor::openHand());
  EXPECT_FALSE(w.bubble->panel()->ignoresMouseEvents) << "the hovered rim takes the click";
  w.advance(100ms);  // the cursor observation reports what shows
  const auto observed = w.lines("[SpeechBubbleDragObservation] trace=t kind=cursor");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_NE(observed[0].find("kind=cursor expected=open_hand requested=open_hand system=open_hand pointerOnRim=true "),
            std::string::npos);
  EXPECT_NE(observed[0].find(" windowKey=false backgroundLease=false status=-1"), std::string::npos)
      << "no window-server lease here: the cursor is set all the same";

  rim.mouseDown(eventAt(w, grab));
  // The remaining steps mean nothing without a running drag, so a refused press ends the test
  // here.
  ASSERT_TRUE(rim.isDragging());
  EXPECT_EQ(pointer.currentCursor(), Cursor::closedHand());
  // The closed hand shows although no lease is held. A status of -1 goes with having no lease, and
  // the cursor must not depend on getting one.
  EXPECT_FALSE(rim.hasBackgroundCursorLease());
  EXPECT_EQ(SpeechBubbleBackgroundCursorLease::lastStatus(), -1);

  // Pointer and event move together here, so both name the same screen point when the rim handles
  // the drag.
  auto dragTo = [&](Point p) {
    pointer.setLocation(p);
    rim.mouseDragged(eventAt(w, p));
  };
  // (the screen point, the bubble's expected origin, clamped)
  const Rect visible{{0, 0}, {1440, 875}};
  struct Step {
    const char* name;
    Point pointer;
    Point origin;
    bool clamped;
  };
  // Pointer positions are offsets from the grab point and expected origins are worked out from the
  // starting frame, so no step adds to the one before. A pointer outside every screen still gives
  // a position: the bubble goes to the lower left limit.
  const std::vector<Step> steps = {
      {"by 50, 20", {grab.x + 50, grab.y + 20}, {start.minX() + 50, start.minY() + 20}, false},
      {"the same point again", {grab.x + 50, grab.y + 20}, {start.minX() + 50, start.minY() + 20}, false},
      {"far to the top right", {grab.x + 5000, grab.y + 5000},
       {visible.maxX() - 24 - start.size.width, visible.maxY() - 24 - start.size.height}, true},
      {"further out", {grab.x + 6000, grab.y + 6000},
       {visible.maxX() - 24 - start.size.width, visible.maxY() - 24 - start.size.height}, true},
      {"off every screen", {-3000, -3000}, {24, 24}, true},
  };
  std::size_t calls = 0;
  for (const auto& step : steps) {
    dragTo(step.pointer);
    const Rect frame = w.bubble->speechPanelFrame();
    EXPECT_NEAR(frame.minX(), step.origin.x, 1e-9) << step.name;
    EXPECT_NEAR(frame.minY(), step.origin.y, 1e-9) << step.name;
    EXPECT_EQ(w.bubble->drag().dragWasClamped(), step.clamped) << step.name;
    // The panel is checked against the full 900-point screen, not the 875-point area, because that
    // smaller area binds the speech bubble's frame and not the panel around it.
    EXPECT_TRUE(Rect({{0, 0}, {1440, 900}}).contains(w.bubble->panel()->frame)) << step.name;
    // In these two steps the bubble has nowhere new to go: once because the pointer repeats its
    // point, once because the bubble already stands at the upper right limit. The clamped
    // translation is unchanged, so the callback stays silent.
    if (std::string(step.name) == "the same point again" || std::string(step.name) == "further out") {
      EXPECT_EQ(translations.size(), calls) << step.name << ": an unchanged translation calls nothing";
    }
    calls = translations.size();
  }
  // Five moves give three calls: (50, 20), the upper right limit and the lower left limit.
  ASSERT_EQ(translations.size(), 3u);
  EXPECT_EQ(translations[0], (Point{50, 20}));

  // Release away from the rim: the drag ends, the cursor comes back.
  const Point away{700, 700};
  pointer.setLocation(away);
  // The release event repeats the last drag point, so the bubble stays at (24, 24), while the
  // simulated pointer is already at (700, 700). This separates where the drag ends from where the
  // pointer is when the cursor is restored.
  rim.mouseUp(eventAt(w, {-3000, -3000}));
  EXPECT_FALSE(rim.isDragging());
  w.bubble->updatePointerLocation(away);
  EXPECT_FALSE(rim.isHovering());
  EXPECT_EQ(pointer.currentCursor(), Cursor::arrow());
  EXPECT_TRUE(w.bubble->panel()->ignoresMouseEvents);
  const auto drags = w.lines("[SpeechBubbleDrag] ");
  // A whole drag writes two lines, one at each end; the moves between them are covered by the
  // summary line.
  ASSERT_EQ(drags.size(), 2u);
  EXPECT_EQ(drags[0], "[SpeechBubbleDrag] trace=t phase=began manualPlacement=true moved=false input=native_rim "
                      "destination=unchanged");
  EXPECT_EQ(drags[1], "[SpeechBubbleDrag] trace=t phase=ended manualPlacement=true moved=true input=native_rim "
                      "destination=unchanged");
  const auto summary = w.lines("[SpeechBubbleDragObservation] trace=t kind=drag");
  ASSERT_EQ(summary.size(), 1u);
  // Six samples are the five moves plus the release. Age and handler time are 0 because virtual
  // time stands still while an event is handled. The pointer gap is left open, since the release
  // event and the simulated pointer are at different points.
  EXPECT_NE(summary[0].find("kind=drag samples=6 eventAgeMaxMs=0 handlerMaxUs=0 windowConversionMaxPt=0 "
                            "pointerGapMaxPt="),
            std::string::npos)
      << summary[0];
  // Three moves were clamped, and the release at (-3000, -3000) makes the fourth. The bubble kept
  // its size throughout.
  EXPECT_NE(summary[0].find(" clampedSamples=4 resizedSamples=0"), std::string::npos) << summary[0];

  // The render keeps the hand-placed bubble where it was left.
  const Rect placed = w.bubble->speechPanelFrame();
  w.bubble->updateTranscript("words after the drag", true, false);
  // The lower edge is what a render must hold for a hand-placed bubble. Its height may change with
  // the words, so the whole frame is checked against the usable area separately.
  EXPECT_EQ(w.bubble->speechPanelFrame().minY(), placed.minY());
  EXPECT_TRUE(Rect({{0, 0}, {1440, 875}}).contains(w.bubble->speechPanelFrame()));
  // A new dictation forgets it.
  w.bubble->begin({400, 300}, "u", std::nullopt);
  EXPECT_FALSE(w.bubble->drag().manuallyPlacedFrame());
}

TEST(BubbleDrag, HidingWhileDraggingCancelsTheDrag) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.advance(600ms);
  auto& rim = *w.bubble->views().dragRimView;
  const Rect frame = w.bubble->speechPanelFrame();
  rim.mouseDown(eventAt(w, {frame.minX() + 4, frame.center().y}));
  ASSERT_TRUE(rim.isDragging());
  w.bubble->hide();
  EXPECT_FALSE(rim.isDragging());
  EXPECT_EQ(w.desktop.pointer().currentCursor(), Cursor::arrow());
  EXPECT_EQ(w.lines("[SpeechBubbleDrag] trace=t phase=cancelled").size(), 1u);
  // A late move after the cancel does nothing.
  w.bubble->drag().move({900, 500});
  EXPECT_FALSE(w.bubble->panel()->isVisible());
}

TEST(FeedbackCategories, OpenSelectAndClose) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.advance(600ms);
  std::vector<bool> changes;
  // Receives true for a selection and false when there is none. The sequence is compared as a
  // whole at the end, so an extra call anywhere in the test would show.
  w.bubble->onFeedbackCategoryChange = [&](bool selected) { changes.push_back(selected); };

  w.bubble->prompts().selectFeedbackCategory(DictationFeedbackCategory::badPunctuation);
  EXPECT_FALSE(w.bubble->prompts().selectedFeedbackCategory()) << "not presented yet";
  w.bubble->prompts().setFeedbackPromptVisible(false);
  EXPECT_TRUE(w.lines("[FeedbackPrompt]").empty()) << "closing when closed logs nothing";

  w.bubble->prompts().setFeedbackPromptVisible(true);
  // Showing the prompt twice must count as once: one line for the categories, one for the prompt
  // and one call of the callback.
  w.bubble->prompts().setFeedbackPromptVisible(true);
  EXPECT_EQ(w.lines("[FeedbackCategories]"), (std::vector<std::string>{"[FeedbackCategories] phase=shown delayMs=0"}));
  const auto prompt = w.lines("[FeedbackPrompt]");
  ASSERT_EQ(prompt.size(), 1u);
  // The 62 characters end inside the word "true", so the check covers the fixed start of the line
  // and leaves the rest open. A change to an earlier field needs a new count.
  EXPECT_EQ(prompt[0].substr(0, 62), "[FeedbackPrompt] owner=speech_bubble visible=true contained=tr");
  EXPECT_NE(prompt[0].find(" reservedHeight=56"), std::string::npos);
  EXPECT_FALSE(w.bubble->views().feedbackCategories->hidden);
  // While the categories are open the whole panel has to take clicks, even with no pointer on the
  // rim; otherwise the buttons could not be pressed.
  EXPECT_FALSE(w.bubble->panel()->ignoresMouseEvents);

  w.bubble->feedbackSubmissionPending = true;
  // The handler is called directly, so the pending submission has to be checked in the handler.
  // The same call succeeds as soon as the flag is cleared.
  w.bubble->views().punctuationFeedbackButton->action();
  EXPECT_FALSE(w.bubble->prompts().selectedFeedbackCategory()) << "a submission is pending";
  w.bubble->feedbackSubmissionPending = false;
  w.bubble->views().punctuationFeedbackButton->action();
  EXPECT_EQ(w.bubble->prompts().selectedFeedbackCategory(), DictationFeedbackCategory::badPunctuation);
  EXPECT_TRUE(w.bubble->views().punctuationFeedbackButton->isOn);
  EXPECT_EQ(w.bubble->views().punctuationFeedbackButton->backgroundColor->alpha, 0.2);
  EXPECT_EQ(w.bubble->views().correctionFeedbackButton->borderColor.alpha, 0.18);
  w.bubble->views().correctionFeedbackButton->action();
  // The categories exclude each other: choosing the second one replaces the first and switches its
  // button off without a deselection in between.
  EXPECT_EQ(w.bubble->prompts().selectedFeedbackCategory(), DictationFeedbackCategory::badCorrection);
  EXPECT_FALSE(w.bubble->views().punctuationFeedbackButton->isOn);

  w.bubble->prompts().setFeedbackPromptVisible(false);
  EXPECT_FALSE(w.bubble->prompts().selectedFeedbackCategory());
  EXPECT_TRUE(w.bubble->views().feedbackCategories->hidden);
  // Opening reports false, the two selections report true, and closing reports false. The early
  // selection, the repeated opening and the press during the pending submission add nothing.
  EXPECT_EQ(changes, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(w.lines("[FeedbackCategories] phase=selected"),
            (std::vector<std::string>{"[FeedbackCategories] phase=selected category=bad_punctuation",
                                      "[FeedbackCategories] phase=selected category=bad_correction"}));
}

TEST(HoverPrompt, ShownAboveTheBubbleBelowWithoutRoomAndHiddenWithItsReason) {
  RenderWorld w;
  w.bubble->prompts().setActionHoverPrompt(BubbleActionHoverPrompt::send);
  EXPECT_FALSE(w.bubble->views().actionHoverPanel->isVisible());
  EXPECT_TRUE(w.lines("[ActionHoverPrompt]").empty()) << "nothing was shown: ordered out silently";

  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.advance(600ms);
  w.bubble->prompts().setActionHoverPrompt(BubbleActionHoverPrompt::history);
  w.bubble->prompts().setActionHoverPrompt(BubbleActionHoverPrompt::history);
  const Rect bubble = w.bubble->speechPanelFrame();
  const Rect hover = w.bubble->views().actionHoverPanel->frame;
  EXPECT_TRUE(w.bubble->views().actionHoverPanel->isVisible());
  EXPECT_EQ(w.bubble->views().actionHoverLabel->text, "See history");
  // The prompt is centred on the bubble: its width of 116 puts the left edge 58 points left of the
  // bubble's centre, and its lower edge sits 8 points above the bubble.
  EXPECT_NEAR(hover.minX(), bubble.center().x - 58, 1e-9);
  EXPECT_NEAR(hover.minY(), bubble.maxY() + 8, 1e-9);
  EXPECT_EQ(hover.size, (platform::Size{116, 36}));
  EXPECT_EQ(w.lines("[ActionHoverPrompt]"),
            (std::vector<std::string>{"[ActionHoverPrompt] prompt=see_history owner=speech_bubble visible=true "
                                      "reason=pointer_enter aboveSpeech=true gap=8 centerDelta=0 belowSpeech=false"}))
      << "the same prompt again records nothing";

  // Opening the feedback categories hides the prompt.
  w.bubble->prompts().setActionHoverPrompt(BubbleActionHoverPrompt::feedback);
  w.bubble->prompts().setFeedbackPromptVisible(true);
  EXPECT_FALSE(w.bubble->views().actionHoverPanel->isVisible());
  EXPECT_EQ(w.lines("[ActionHoverPrompt] prompt=submit_feedback owner=speech_bubble visible=false").size(), 1u);
  // The reason in the log depends on what hid the prompt: opening the categories here, the pointer
  // leaving or the bubble hiding further down.
  EXPECT_NE(w.lines("[ActionHoverPrompt] prompt=submit_feedback owner=speech_bubble visible=false")[0].find(
                "reason=feedback_menu_opened"),
            std::string::npos);
  w.bubble->prompts().setFeedbackPromptVisible(false);

  // Dragged to the top of the screen there is no room above: it goes below.
  auto& rim = *w.bubble->views().dragRimView;
  const Rect before = w.bubble->speechPanelFrame();
  const Point grab{before.minX() + 4, before.center().y};
  rim.mouseDown(eventAt(w, grab));
  ASSERT_TRUE(rim.isDragging());
  // The simulated pointer is not moved here; the event's screen point alone carries the drag, and
  // the clamp stops it at the top.
  rim.mouseDragged(eventAt(w, {grab.x, grab.y + 2000}));
  rim.mouseUp(eventAt(w, {grab.x, grab.y + 2000}));
  w.bubble->prompts().setActionHoverPrompt(BubbleActionHoverPrompt::search);
  const Rect top = w.bubble->speechPanelFrame();
  // The upper edge stops at 851. A prompt above would need 851 + 8 + 36 = 895 points, more than
  // the 875 available, so the next checks expect it underneath.
  EXPECT_NEAR(top.maxY(), 875 - 24, 1e-9);
  const Rect below = w.bubble->views().actionHoverPanel->frame;
  EXPECT_NEAR(below.minX(), top.center().x - 48, 1e-9);
  // Below the bubble the prompt's own height counts as well: 36 points plus the gap of 8 put its
  // lower edge 44 points under the bubble's.
  EXPECT_NEAR(below.minY(), top.minY() - 44, 1e-9);
  EXPECT_EQ(below.size, (platform::Size{96, 36}));
  EXPECT_EQ(w.lines("[ActionHoverPrompt] prompt=search").back(),
            "[ActionHoverPrompt] prompt=search owner=speech_bubble visible=true reason=pointer_enter aboveSpeech=false "
            "gap=8 centerDelta=0 belowSpeech=true");
  w.bubble->prompts().setActionHoverPrompt(std::nullopt);
  EXPECT_NE(w.lines("[ActionHoverPrompt] prompt=search").back().find("visible=false reason=pointer_exit"),
            std::string::npos);
  w.bubble->prompts().setActionHoverPrompt(BubbleActionHoverPrompt::send);
  w.bubble->hide();
  EXPECT_NE(w.lines("[ActionHoverPrompt] prompt=send").back().find("visible=false reason=speech_bubble_hide"),
            std::string::npos);
  w.bubble->prompts().setActionHoverPrompt(BubbleActionHoverPrompt::undo);
  EXPECT_FALSE(w.bubble->views().actionHoverPanel->isVisible()) << "hidden: unavailable";
}

TEST(HoverPrompt, FollowsTheBubbleAsTheWordsGrowIt) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.advance(600ms);
  w.bubble->prompts().setActionHoverPrompt(BubbleActionHoverPrompt::send);
  const Rect small = w.bubble->speechPanelFrame();
  // Confirms the starting position, without which the comparison after the growth would prove
  // nothing.
  ASSERT_NEAR(w.bubble->views().actionHoverPanel->frame.minY(), small.maxY() + 8, 1e-9);

  // Forty words grow the bubble upward, past where the prompt stood.
  std::string words;
  for (int i = 0; i < 40; ++i) words += (i ? " word" : "word") + std::to_string(i);
  w.bubble->updateTranscript(words, true, false);
  w.advance(600ms);
  const Rect grown = w.bubble->speechPanelFrame();
  // Guards the test itself: with less than 8 points of growth the bubble would not have reached
  // the prompt's old place.
  ASSERT_GT(grown.maxY(), small.maxY() + 8) << "the words must reach where the prompt was";
  const Rect hover = w.bubble->views().actionHoverPanel->frame;
  EXPECT_TRUE(w.bubble->views().actionHoverPanel->isVisible());
  EXPECT_NEAR(hover.minY(), grown.maxY() + 8, 1e-9) << "still 8 points above the bubble";
  EXPECT_NEAR(hover.center().x, grown.center().x, 1e-9);
}

TEST(HistoryControls, ExpandCollapseAndTheHistoryPresentation) {
  RenderWorld w;
  w.bubble->setTranscriptHistoryExpanded(true, "pointer");
  EXPECT_TRUE(w.bubble->transcriptHistoryExpanded) << "stored while hidden";
  // Setting the flag on a hidden bubble causes no render, so the revision is still 0 and no line
  // is written.
  EXPECT_EQ(w.bubble->lastRender().renderRevision, 0);
  EXPECT_TRUE(w.lines("[DevelopmentLegibility]").empty());
  // Put back to compact so that the expansion below is a real change.
  w.bubble->setTranscriptHistoryExpanded(false, "pointer");

  w.bubble->begin({400, 300}, "t", std::nullopt);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
  w.bubble->showHistory(text, {400, 300});
  EXPECT_EQ(w.bubble->phase(), Phase::history);
  // No time has passed since the history was shown, so the words cannot have been revealed one
  // after another.
  EXPECT_EQ(w.bubble->reveal().words().size(), 40u) << "shown whole at once";
  // Expanding can be tested only if the compact form hides some lines; forty words are enough for
  // that here.
  ASSERT_GT(w.bubble->lastRender().hiddenTranscriptLineCount, 0);
  EXPECT_FALSE(w.bubble->views().showAllArrowView->hidden);

  // The pointer over the bubble expands it; the arrow's press toggles; the
  // collapse control collapses.
  w.bubble->updatePointerLocation(w.bubble->speechPanelFrame().center());
  EXPECT_TRUE(w.bubble->transcriptHistoryExpanded);
  EXPECT_EQ(w.bubble->lastRender().hiddenTranscriptLineCount, 0);
  EXPECT_TRUE(w.bubble->views().historyCollapseAccessibilityButton->isAvailable());
  EXPECT_TRUE(w.bubble->views().historyCollapseAccessibilityButton->accessibilityPerformPress());
  // The pointer still rests over the bubble, yet the collapse holds: it takes a new pointer update
  // or a press to expand again.
  EXPECT_FALSE(w.bubble->transcriptHistoryExpanded);
  // A second press finds nothing to collapse. It reports false and writes no line, which the count
  // of three below depends on.
  EXPECT_FALSE(w.bubble->views().historyCollapseAccessibilityButton->accessibilityPerformPress());
  EXPECT_TRUE(w.bubble->views().showAllArrowView->accessibilityPerformPress());
  EXPECT_TRUE(w.bubble->transcriptHistoryExpanded);
  const auto lines = w.lines("[DevelopmentLegibility]");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 73), "[DevelopmentLegibility] trace=t history=expanded reason=pointer visibleLi");
  EXPECT_NE(lines[0].find(" hiddenLines=0 showAllArrowClearance=0"), std::string::npos);
  EXPECT_NE(lines[1].find("history=compact reason=accessibility_collapse"), std::string::npos);
  EXPECT_NE(lines[2].find("history=expanded reason=accessibility_press"), std::string::npos);

  // An empty history shows no words.
  w.bubble->showHistory("", {400, 300});
  EXPECT_TRUE(w.bubble->reveal().words().empty());
  EXPECT_FALSE(w.bubble->transcriptHistoryExpanded);
}

}  // namespace
}  // namespace rz
