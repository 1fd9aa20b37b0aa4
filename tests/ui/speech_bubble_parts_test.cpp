// The speech bubble's parts driven on their own, each through a fake of the
// bubble it serves: the drag by the rim, the processing outline, the prompts,
// the listening indicators, the reveal of the transcript's words and the
// rows that set them as lines. The
// views are those of an idle bubble on the simulated desktop (nothing of the
// bubble itself runs while it is hidden).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/announcements.h"
#include "platform/text.h"
#include "speech_bubble_world.h"
#include "ui/bubble/DevelopmentBubbleDrag.h"
#include "ui/bubble/DevelopmentBubbleGlass.h"
#include "ui/bubble/DevelopmentBubbleIndicators.h"
#include "ui/bubble/DevelopmentTranscriptReveal.h"
#include "ui/bubble/DevelopmentTranscriptRows.h"
#include "ui/bubble/SpeechBubbleOutlineProgress.h"
#include "ui/bubble/SpeechBubblePrompts.h"

namespace rz {
namespace {

using platform::Point;
using platform::Rect;

// NaN compares unequal even to itself, so a table row holding it has to be recognised with
// std::isnan, as the drag test does, and not with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One 1000 x 800 screen whose visible frame leaves 20 points at the top.
const platform::Screen kScreen{{{0, 0}, {1000, 800}}, {{0, 0}, {1000, 780}}};

// ---------------------------------------------------------------------------
// The drag by the rim

struct FakeDragHost final : DevelopmentBubbleDragHost {
  bool canBegin = true;
  // This is both the start and the result of a drag: the drag reads it through speechPanelFrame
  // and writes the moved frame back through setSpeechPanelFrame, so the tests read the outcome
  // straight from here.
  Rect frame{{100, 100}, {200, 80}};
  // Empty means that no control bar shows. When set, the bar and the bubble are held on the screen
  // as one group, so the bar can stop the bubble before its own edge reaches a margin.
  std::optional<Rect> control;
  // One entry for each reported translation, so the size tells a reported move from one that was
  // ignored.
  std::vector<Point> dragged;
  std::string trace = "t1";
  bool canBeginDrag() const override { return canBegin; }
  Rect speechPanelFrame() const override { return frame; }
  void setSpeechPanelFrame(Rect to) override { frame = to; }
  std::optional<Rect> actionFrameForDrag() const override { return control; }
  void bubbleDragged(Point translation) override { dragged.push_back(translation); }
  const std::string& traceID() const override { return trace; }
};

// A row is one begin followed by one move. The frame always starts as the fake's default, origin
// (100, 100) and size 200 x 80, so expectedFrame is that frame plus whatever part of the movement
// was allowed.
struct DragCase {
  const char* name;
  bool canBegin;
  Point begin;
  std::optional<Rect> control;
  Point to;
  Rect expectedFrame;
  // True when a screen margin cut the movement short. It stays false for a drag that was refused
  // outright, since nothing was held back there.
  bool clamped;
};

TEST(SpeechBubbleDrag, TheBubbleFollowsThePointerAndStaysOnTheScreenWithItsControls) {
  // The free move goes from (150, 150) to (170, 140), a translation of (20, -10), which takes the
  // origin from (100, 100) to (120, 90). At the left edge the pointer asks for -550, which would
  // put x at -450, and the 24-point margin holds it at 24.
  const DragCase cases[] = {
      {"moves with the pointer", true, {150, 150}, std::nullopt, {170, 140}, {{120, 90}, {200, 80}}, false},
      // The 24-point margin inside the visible frame holds the bubble back.
      {"held at the left edge", true, {150, 150}, std::nullopt, {-400, 150}, {{24, 100}, {200, 80}}, true},
      // The control bar 60 points above keeps the group below the top margin:
      // 780 - 24 - 140 (the group's height) = 616.
      {"held at the top with the control bar above", true, {150, 150}, Rect{{100, 200}, {200, 40}}, {150, 900},
       {{100, 616}, {200, 80}}, true},
      {"no session: nothing moves", false, {150, 150}, std::nullopt, {170, 140}, {{100, 100}, {200, 80}}, false},
      {"a point that is not a number: nothing moves", true, {kNaN, 150}, std::nullopt, {170, 140},
       {{100, 100}, {200, 80}}, false},
  };
  for (const auto& c : cases) {
    // A new world and host for each row, because a drag leaves its placement and the moved frame
    // behind and the next row must start from the default frame.
    test::RenderWorld world({kScreen});
    FakeDragHost host;
    host.canBegin = c.canBegin;
    host.control = c.control;
    const auto& views = world.bubble->views();
    DevelopmentBubbleDrag drag(host, *views.dragRimView, *views.panel, world.desktop.screens());
    drag.begin(c.begin);
    drag.move(c.to);
    EXPECT_EQ(host.frame, c.expectedFrame) << c.name;
    EXPECT_EQ(drag.dragWasClamped(), c.clamped) << c.name;
    // Whether a report is due follows from the expected frame, so the table needs no column for
    // it. The two refused rows expect the starting frame and hence an empty list.
    const bool moved = c.expectedFrame != Rect{{100, 100}, {200, 80}};
    EXPECT_EQ(host.dragged.size(), moved ? 1u : 0u) << c.name;
    if (moved) {
      EXPECT_EQ(drag.manuallyPlacedFrame(), std::optional(c.expectedFrame)) << c.name;
      // The visible frame is kept beside the placement, so the placement can be related to the
      // screen area it was made in.
      EXPECT_EQ(drag.manualVisibleFrame(), std::optional(kScreen.visibleFrame)) << c.name;
      // The reported translation is what the bubble really moved, not what the pointer did. At the
      // left edge that is 24 - 100 = -76 where the pointer went -550, and at the top 616 - 100 =
      // 516 where it went 750.
      EXPECT_EQ(host.dragged.front(), (Point{c.expectedFrame.origin.x - 100, c.expectedFrame.origin.y - 100}))
          << c.name;
    }
    // Both ways of refusing a begin, a host that says no and a point that is not a number, must
    // also leave no hand-placed frame, or a later layout could take the untouched frame for the
    // user's choice.
    if (!c.canBegin || std::isnan(c.begin.x)) {
      EXPECT_FALSE(drag.manuallyPlacedFrame()) << c.name;
    }
  }
}

// Two different ends are told apart here: end() finishes the gesture but keeps the placement,
// while endForSession() drops the placement and its visible frame as well.
TEST(SpeechBubbleDrag, ASessionsEndForgetsThePlacementAndTheLogSaysWhatHappened) {
  test::RenderWorld world({kScreen});
  FakeDragHost host;
  const auto& views = world.bubble->views();
  DevelopmentBubbleDrag drag(host, *views.dragRimView, *views.panel, world.desktop.screens());
  drag.begin({150, 150});
  drag.move({150, 150});  // no movement: nothing reported
  EXPECT_TRUE(host.dragged.empty());
  drag.move({160, 150});
  drag.end();
  drag.move({400, 400});  // after the end the pointer no longer drags
  // Only the 10 points from before the end count. Had the last move still been followed, the frame
  // would have gone on towards (400, 400).
  EXPECT_EQ(host.frame, (Rect{{110, 100}, {200, 80}}));

  // A control bar that moved the hand-placed bubble takes it along.
  drag.translate({5, -5});
  // The translation is added to the kept placement: (110 + 5, 100 - 5) = (115, 95). That it can be
  // moved at all shows that end() did not clear it.
  EXPECT_EQ(drag.manuallyPlacedFrame(), std::optional(Rect{{115, 95}, {200, 80}}));
  drag.endForSession();
  EXPECT_FALSE(drag.manuallyPlacedFrame());
  EXPECT_FALSE(drag.manualVisibleFrame());
  drag.translate({5, 5});  // nothing hand-placed: nothing to move
  EXPECT_FALSE(drag.manuallyPlacedFrame());

  const auto lines = world.lines("[SpeechBubbleDrag]");
  // One line for the start and one for the end of the gesture. The moves, the translations and the
  // session's end add none, so a long drag does not fill the log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[SpeechBubbleDrag] trace=t1 phase=began manualPlacement=true moved=false input=native_rim "
            "destination=unchanged");
  // The moved field is true because of the 10-point move. The line for the start says false, as
  // nothing had moved by then.
  EXPECT_EQ(lines[1],
            "[SpeechBubbleDrag] trace=t1 phase=ended manualPlacement=true moved=true input=native_rim "
            "destination=unchanged");
}

// ---------------------------------------------------------------------------
// The processing outline

struct FakeOutline final : SpeechBubbleOutlinePresentation {
  std::shared_ptr<platform::View> view = platform::View::make({}, "outline");
  // The states in the order they were pushed. The tests compare the last one with the progress
  // object's own state, so that what is drawn and what is remembered cannot drift apart.
  std::vector<SpeechBubbleOutlineState> states;
  std::shared_ptr<platform::View> outlineView() override { return view; }
  void setState(SpeechBubbleOutlineState state, bool) override { states.push_back(state); }
  void updateGeometry(Rect, double) override {}
};

struct FakeOutlineHost final : SpeechBubbleOutlineProgressHost {
  bool live = true;
  // The answer settleQueuedWords gives: true when there are words on show to finish with, false
  // when there are none, in which case the outline must not complete.
  bool words = true;
  // Counts the calls and not their success, so a refused completion still shows as 1.
  int settled = 0;
  std::string trace = "t1";
  bool showsLiveRecording() const override { return live; }
  const std::string& traceID() const override { return trace; }
  bool settleQueuedWords() override {
    ++settled;
    return words;
  }
};

// The outline holds on to one session and its newest revision. An event counts only if it belongs
// to that session and is not older than what was already taken in, and an ended session takes
// nothing more.
TEST(SpeechBubbleOutlineProgress, EventsMoveTheOutlineForwardForOneSessionOnly) {
  using Event = SpeechBubbleProcessingEvent;
  using State = SpeechBubbleOutlineState;
  // The words field is handed to the host as its answer to settleQueuedWords, and settled is how
  // often the host must have been asked by the end of the row.
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool words;
    State expected;
    int settled;
  };
  // In the older-revision row, working sets revision 5, so ready with revision 3 is dropped before
  // the host is asked and settled stays 0. In the ready-twice row the second event is newer, 4
  // after 3, but the outline is already completing, so the words are not settled again. Some rows
  // begin without a started event, so the first event of a recording is enough to fix the session.
  const Case cases[] = {
      {"listening", {Event::started(1), Event::working(1, 2)}, true, State::loading, 0},
      {"done with words shown", {Event::started(1), Event::ready(1, 3, false)}, true, State::completing, 1},
      {"failed with words shown", {Event::started(1), Event::failed(1, 3)}, true, State::completing, 1},
      {"done with no words: still loading", {Event::started(1), Event::ready(1, 3, false)}, false, State::loading, 1},
      {"another session's events", {Event::started(1), Event::ready(2, 5, false)}, true, State::loading, 0},
      {"an older revision", {Event::working(1, 5), Event::ready(1, 3, false)}, true, State::loading, 0},
      {"ended", {Event::started(1), Event::ended(1)}, true, State::off, 0},
      {"nothing after the end", {Event::ended(1), Event::working(1, 2), Event::ready(1, 3, true)}, true, State::off, 0},
      {"ready twice", {Event::ready(1, 3, false), Event::ready(1, 4, false)}, true, State::completing, 1},
  };
  for (const auto& c : cases) {
    test::RenderWorld world;
    FakeOutlineHost host;
    host.words = c.words;
    // Shared, so the test can still read the pushed states after handing the outline to the
    // progress object.
    auto outline = std::make_shared<FakeOutline>();
    SpeechBubbleOutlineProgress progress(host, outline, world.bubble->views(), world.desktop.display(),
                                         world.desktop.announcements(), world.time.clock());
    // Starting the recording comes first, because events are ignored until a recording has put the
    // outline into play.
    progress.startRecording();
    for (const auto& event : c.events) progress.consumeProcessingEvent(event);
    EXPECT_EQ(progress.outlineState(), c.expected) << c.name;
    EXPECT_EQ(outline->states.back(), c.expected) << c.name;
    EXPECT_EQ(host.settled, c.settled) << c.name;
    // The ready image belongs to the completing state in this table. Loading and off must both
    // keep it hidden, including the row where the work is done but there were no words to show.
    const bool ready = c.expected == State::completing;
    EXPECT_EQ(world.bubble->views().outlineReadyImage->hidden, !ready) << c.name;
  }
}

// One progress object goes through a whole life here: completed, stopped, started again, left
// outside a live recording, and restored from history. The steps depend on each other, so their
// order matters.
TEST(SpeechBubbleOutlineProgress, ReadinessIsAnnouncedAndAStoppedOutlineWaitsForTheNextRecording) {
  using Event = SpeechBubbleProcessingEvent;
  test::RenderWorld world;
  FakeOutlineHost host;
  auto outline = std::make_shared<FakeOutline>();
  const auto& views = world.bubble->views();
  SpeechBubbleOutlineProgress progress(host, outline, views, world.desktop.display(), world.desktop.announcements(),
                                       world.time.clock());
  progress.startRecording();
  progress.consumeProcessingEvent(Event::ready(1, 1, true));
  // The same sentence must reach both the view's label and the posted announcement, so that a
  // screen reader hears it at once and can find it again on the bubble.
  EXPECT_EQ(views.contentView->accessibilityLabel, "Refined. Ready to send.");
  const auto posted = world.desktop.announcements().posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().text, "Refined. Ready to send.");

  // A history page stops it; events wait for the next recording.
  progress.stop();
  progress.consumeProcessingEvent(Event::started(1));
  EXPECT_EQ(progress.outlineState(), SpeechBubbleOutlineState::off);
  // Outside a live recording nothing moves it either.
  progress.startRecording();
  // The recording was started while live, so the outline is loading. An ended event would
  // otherwise switch it off, as the table above shows, and the unchanged state proves that the
  // event was dropped.
  host.live = false;
  progress.consumeProcessingEvent(Event::ended(1));
  EXPECT_EQ(progress.outlineState(), SpeechBubbleOutlineState::loading);

  // History navigation restores a finished entry straight to ready.
  host.live = true;
  // Restoring takes over the entry's own session and revision, 4 and 9, although the events before
  // it belonged to session 1. It goes directly to ready and skips completing, which belongs to
  // words being finished live.
  progress.restoreProcessingOutline(Event::failed(4, 9));
  EXPECT_EQ(progress.outlineState(), SpeechBubbleOutlineState::ready);
  EXPECT_FALSE(progress.stopped());
  // The single call comes from the ready event at the start of the test, so the restore itself
  // added none.
  EXPECT_EQ(host.settled, 1);  // restoring shows no queued words
  const auto lines = world.lines("[SpeechBubbleOutline]");
  ASSERT_FALSE(lines.empty());
  // Only the last line is looked at, since the earlier state changes of this test are logged under
  // the same prefix.
  EXPECT_NE(lines.back().find("state=ready trace=t1 session=4 revision=9"), std::string::npos) << lines.back();
}

// The outline is optional. With a null one, startRecording must not even move to loading, so the
// state stays off, the host is not asked to settle words and nothing is logged.
TEST(SpeechBubbleOutlineProgress, WithoutAnOutlineNothingHappens) {
  test::RenderWorld world;
  FakeOutlineHost host;
  SpeechBubbleOutlineProgress progress(host, nullptr, world.bubble->views(), world.desktop.display(),
                                       world.desktop.announcements(), world.time.clock());
  progress.startRecording();
  progress.consumeProcessingEvent(SpeechBubbleProcessingEvent::ready(1, 1, false));
  EXPECT_EQ(progress.outlineState(), SpeechBubbleOutlineState::off);
  EXPECT_EQ(host.settled, 0);
  EXPECT_TRUE(world.lines("[SpeechBubbleOutline]").empty());
}

// ---------------------------------------------------------------------------
// The prompts

struct FakePromptsHost final : SpeechBubblePromptsHost {
  bool hidden = false;
  bool transcript = true;
  bool pending = false;
  // Every change reported to the host, in order: true when a category was chosen and false when
  // there is none. The whole sequence is compared at the end of the first prompts test.
  std::vector<bool> categoryChanges;
  // Counts feedbackPromptChanged, the call by which the host learns that the bubble needs a new
  // layout.
  int layouts = 0;
  // The bubble spans 300 to 380 in height and is centred on x = 500. The positions expected of the
  // hover prompt are worked out from these edges.
  Rect bubble{{400, 300}, {200, 80}};
  std::optional<Rect> bounds = kScreen.visibleFrame;
  std::optional<Rect> primary;
  bool showsTranscript() const override { return transcript; }
  bool isHidden() const override { return hidden; }
  bool feedbackSubmissionPending() const override { return pending; }
  void feedbackCategoryChanged(bool selected) override { categoryChanges.push_back(selected); }
  void refreshMouseInteractivity() override {}
  void feedbackPromptChanged() override { ++layouts; }
  Rect speechPanelFrame() const override { return bubble; }
  std::optional<Rect> hoverPromptBounds() const override { return bounds; }
  std::optional<Rect> primaryFrame() const override { return primary; }
};

// The categories behave like radio buttons that exist only while the prompt shows: a pick before
// it shows is ignored, a later pick replaces the earlier one, and closing the prompt forgets the
// choice.
TEST(SpeechBubblePrompts, FeedbackCategoriesShowForASessionAndKeepOneChoice) {
  test::RenderWorld world;
  FakePromptsHost host;
  const auto& views = world.bubble->views();
  SpeechBubblePrompts prompts(host, views);

  // Nothing to choose before the prompt shows.
  prompts.selectFeedbackCategory(DictationFeedbackCategory::badPunctuation);
  EXPECT_FALSE(prompts.selectedFeedbackCategory());

  prompts.setFeedbackPromptVisible(true);
  EXPECT_TRUE(prompts.feedbackPromptPresented());
  EXPECT_FALSE(views.feedbackCategories->hidden);
  EXPECT_EQ(host.layouts, 1);
  prompts.setFeedbackPromptVisible(true);  // already shown: no second layout
  EXPECT_EQ(host.layouts, 1);

  prompts.selectFeedbackCategory(DictationFeedbackCategory::badPunctuation);
  prompts.selectFeedbackCategory(DictationFeedbackCategory::badCorrection);
  EXPECT_EQ(prompts.selectedFeedbackCategory(), std::optional(DictationFeedbackCategory::badCorrection));
  // The buttons must follow the choice, so picking the second category also has to switch the
  // first one off.
  EXPECT_TRUE(views.correctionFeedbackButton->isOn);
  EXPECT_FALSE(views.punctuationFeedbackButton->isOn);

  // A pending submission freezes the choice.
  host.pending = true;
  prompts.selectFeedbackCategory(DictationFeedbackCategory::badPunctuation);
  EXPECT_EQ(prompts.selectedFeedbackCategory(), std::optional(DictationFeedbackCategory::badCorrection));

  // Closing works although a submission is still pending. The pending state freezes only the
  // choice between categories, not the prompt itself.
  prompts.setFeedbackPromptVisible(false);
  EXPECT_FALSE(prompts.feedbackPromptPresented());
  EXPECT_FALSE(prompts.selectedFeedbackCategory());
  EXPECT_TRUE(views.feedbackCategories->hidden);
  // Opening reports false, the two accepted picks report true and closing reports false. The early
  // pick, the repeated opening and the frozen pick are missing, because none of them changed
  // anything.
  EXPECT_EQ(host.categoryChanges, (std::vector<bool>{false, true, true, false}));

  // A hidden bubble shows no prompt.
  host.hidden = true;
  prompts.setFeedbackPromptVisible(true);
  EXPECT_FALSE(prompts.feedbackPromptPresented());
}

TEST(SpeechBubblePrompts, TheHoverPromptShowsAboveTheBubbleUnlessThereIsNoRoomOrTheControlsAreAbove) {
  // The above field has a meaning only where shown is true; the loop leaves a row that shows
  // nothing before reading it.
  struct Case {
    const char* name;
    bool transcript;
    std::optional<Rect> bounds;
    std::optional<Rect> primary;
    bool shown;
    bool above;
  };
  // Above the bubble the prompt would take 388 to 424. That fits under 780 but not under a visible
  // frame 400 high, so it goes below. A control bar at 500 also sends it below, while one at 100
  // leaves the space above free.
  const Case cases[] = {
      {"room above", true, kScreen.visibleFrame, std::nullopt, true, true},
      {"no room above", true, Rect{{0, 0}, {1000, 400}}, std::nullopt, true, false},
      {"the control bar is above", true, kScreen.visibleFrame, Rect{{400, 500}, {200, 40}}, true, false},
      {"the control bar is below", true, kScreen.visibleFrame, Rect{{400, 100}, {200, 40}}, true, true},
      {"no transcript shows", false, kScreen.visibleFrame, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    test::RenderWorld world;
    FakePromptsHost host;
    host.transcript = c.transcript;
    host.bounds = c.bounds;
    host.primary = c.primary;
    const auto& views = world.bubble->views();
    // The bubble is idle, so its panel has to be brought onto the screen by hand. The host fake's
    // hidden flag is a separate answer and does not do this.
    views.panel->orderFrontRegardless();
    SpeechBubblePrompts prompts(host, views);
    prompts.setActionHoverPrompt(BubbleActionHoverPrompt::send);
    EXPECT_EQ(prompts.actionHoverPrompt().has_value(), c.shown) << c.name;
    EXPECT_EQ(views.actionHoverPanel->isVisible(), c.shown) << c.name;
    if (!c.shown) continue;
    const Rect hover = views.actionHoverPanel->frame;
    EXPECT_EQ(hover.center().x, host.bubble.center().x) << c.name;
    // The gap is 8 points and the prompt 36 high. Above, its lower edge is 380 + 8 = 388; below,
    // it is 300 - 8 - 36 = 256, which puts its upper edge 8 points under the bubble.
    EXPECT_EQ(hover.minY(), c.above ? host.bubble.maxY() + 8 : host.bubble.minY() - 8 - 36) << c.name;

    // Opening the feedback categories closes it.
    prompts.setFeedbackPromptVisible(true);
    EXPECT_FALSE(prompts.actionHoverPrompt()) << c.name;
    EXPECT_FALSE(views.actionHoverPanel->isVisible()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The listening indicators

struct FakeIndicatorsHost final : DevelopmentBubbleIndicatorsHost {
  bool transcript = true;
  bool live = true;
  // Stands for words already on show. It also drives shownWordCount, so the two answers cannot
  // contradict each other.
  bool firstWords = false;
  // Counts the reports of a changed voice state, not the audio samples.
  int changes = 0;
  std::string trace = "t1";
  bool showsTranscript() const override { return transcript; }
  bool showsLiveRecording() const override { return live; }
  bool hasFirstTranscript() const override { return firstWords; }
  std::size_t shownWordCount() const override { return firstWords ? 1 : 0; }
  int renderRevision() const override { return 7; }
  const std::string& traceID() const override { return trace; }
  platform::TextAlignment transcriptAlignment() const override { return platform::TextAlignment::right; }
  void voiceFeedbackChanged() override { ++changes; }
};

// The order of the members matters. They are built from top to bottom, the glass and the
// indicators take references into the world and the host, and the indicators take the glass, so
// each must be declared after what it uses. They are destroyed in reverse.
struct IndicatorsWorld {
  test::RenderWorld world;
  FakeIndicatorsHost host;
  DevelopmentBubbleGlass glass{world.bubble->views(), world.bubble->configuration(), world.desktop.display()};
  DevelopmentBubbleIndicators indicators{host,
                                         {world.desktop.display(), world.time.scheduler(), platform::MainLoop::shared()},
                                         world.bubble->views(),
                                         world.bubble->configuration(),
                                         glass,
                                         true};
  void levels(std::initializer_list<double> values) {
    for (const double level : values) indicators.consumeAudioLevel(level);
  }
};

// A level outside 0 to 1 is pulled to the nearer end, but one that is not finite counts as
// silence: 2 becomes 1, while infinity becomes 0 and not 1.
TEST(SpeechBubbleIndicators, LevelsAreClampedAndCountOnlyWhileATranscriptShows) {
  const struct {
    double level;
    double kept;
  } cases[] = {{0.4, 0.4}, {2, 1}, {-1, 0}, {kNaN, 0}, {std::numeric_limits<double>::infinity(), 0}};
  IndicatorsWorld w;
  for (const auto& c : cases) {
    w.indicators.consumeAudioLevel(c.level);
    EXPECT_EQ(w.indicators.lastAudioLevel(), c.kept) << c.level;
  }
  w.indicators.consumeAudioLevel(0.5);
  w.host.transcript = false;
  w.indicators.consumeAudioLevel(0.9);
  // The 0.9 sample came while no transcript showed, so the 0.5 from before it is still the last
  // level.
  EXPECT_EQ(w.indicators.lastAudioLevel(), 0.5);
  w.indicators.resetSession();
  EXPECT_EQ(w.indicators.lastAudioLevel(), 0);
}

// The same samples are played into three situations. Voice activity is detected and logged in a
// live session whether or not words show, but it changes the indicator's state only before the
// first words.
TEST(SpeechBubbleIndicators, VoiceBeforeTheFirstWordsIsHeardAndAfterThemStaysQuiet) {
  using State = DevelopmentBubbleIndicators::VoiceFeedbackState;
  // Two loud samples start voice activity; seven quiet ones end it.
  const auto loud = {0.6, 0.6};
  const auto quiet = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  {
    IndicatorsWorld w;
    w.indicators.beginSession();
    w.levels(loud);
    EXPECT_EQ(w.indicators.voiceFeedbackState(), State::hearing);
    w.levels(quiet);
    EXPECT_EQ(w.indicators.voiceFeedbackState(), State::heard);
    // One report for quiet to hearing and one for hearing to heard. The other samples, nine in
    // all, change no state and must not cause a report.
    EXPECT_EQ(w.host.changes, 2);
    const auto lines = w.world.lines("[LocalVoiceActivity]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("phase=started trace=t1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("indicatorState=hearing"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("indicatorState=heard"), std::string::npos) << lines[1];
    w.indicators.resetVoiceFeedback();
    EXPECT_EQ(w.indicators.voiceFeedbackState(), State::quiet);
  }
  {
    IndicatorsWorld w;
    w.host.firstWords = true;
    w.levels(loud);
    w.levels(quiet);
    // With words on show the state stays quiet and the host hears nothing, yet the log still has
    // the start and the end of the activity.
    EXPECT_EQ(w.indicators.voiceFeedbackState(), State::quiet);
    EXPECT_EQ(w.host.changes, 0);
    EXPECT_EQ(w.world.lines("[LocalVoiceActivity]").size(), 2u);
  }
  {
    // History pages move the dot but report no voice activity.
    IndicatorsWorld w;
    w.host.live = false;
    w.levels(loud);
    EXPECT_EQ(w.indicators.voiceFeedbackState(), State::quiet);
    EXPECT_TRUE(w.world.lines("[LocalVoiceActivity]").empty());
  }
}

// ---------------------------------------------------------------------------
// The reveal of the transcript's words

struct FakeRevealHost final : DevelopmentTranscriptRevealHost {
  std::string trace = "t1";
  std::vector<std::string> renders;  // each pass's trigger
  int widthResets = 0;
  const std::string& traceID() const override { return trace; }
  void renderTranscript(bool, const std::string& trigger) override { renders.push_back(trigger); }
  void stopIndicatorsForTranscript() override {}
  void showTranscriptRows() override {}
  void endIndicatorHandoff() override {}
  void resetRetainedTranscriptWidth() override { ++widthResets; }
};

// Copies the pieces into strings of their own, in the form the reveal takes its words and returns
// them, so expected and shown words can be compared directly.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  for (const auto piece : platform::whiteSpaceSeparatedPieces(text)) out.emplace_back(piece);
  return out;
}

// Whatever replaces a paced reveal part-way, no timer of the reveal draws
// over it later: not the next paced word, nor the end of the hand-off.
TEST(SpeechBubbleReveal, WhatReplacesAPacedRevealIsNotDrawnOverByItsTimers) {
  struct Case {
    const char* name;
    // The step that cuts in, kept as a function so that each row interrupts the reveal at the same
    // point, with two of four words shown.
    std::function<void(DevelopmentTranscriptReveal&)> replace;
    std::vector<std::string> shown;
    bool firstTranscript;
    // Passes drawn from the replacement on, with a second of waiting.
    std::vector<std::string> renders;
  };
  // Only the final transcript draws: once for the update, and once more when its newest word
  // settles within the second of waiting. Showing a text whole and resetting trigger no pass from
  // the reveal itself.
  const Case cases[] = {
      {"a text shown whole", [](auto& r) { r.showWhole(words("an older page"), true); }, words("an older page"), true,
       {}},
      {"a new session", [](auto& r) { r.reset(); }, {}, false, {}},
      {"the final transcript",
       [](auto& r) { EXPECT_TRUE(r.update(words("one two three four"), true, false, true)); },
       words("one two three four"), true, {"update_transcript", "latest_word_stabilized"}},
  };
  for (const auto& c : cases) {
    test::RenderWorld world({kScreen});
    FakeRevealHost host;
    const auto configuration = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
    // The last flag of the settings turns the dwell on. The run at the end of this test passes
    // false there with the same numbers, so the flag alone makes the difference.
    DevelopmentTranscriptReveal reveal(host, {1000, DevelopmentSpeechIndicatorTiming{188, 88, 68, 34, 68, 100}, true},
                                       configuration, world.time.scheduler(), world.time.mainThread());
    // False means that the update was taken in but not shown in full: one of the four words is on
    // show and the rest are queued.
    EXPECT_FALSE(reveal.update(words("one two three four"), false, false, false)) << c.name << ": paced";
    EXPECT_EQ(reveal.words(), words("one")) << c.name;
    // Long enough for one dwell but not for two, so exactly one more word is due.
    world.advance(std::chrono::milliseconds(60));
    ASSERT_EQ(reveal.words(), words("one two")) << c.name << ": one more word after the dwell";
    ASSERT_TRUE(reveal.hasTranscriptHandoff()) << c.name;

    // Forgets the passes drawn so far, so the comparison below holds only what the replacement and
    // any timer after it drew.
    host.renders.clear();
    c.replace(reveal);
    // A timer left over from the paced reveal would fire within this second and show up as another
    // word or another pass.
    world.advance(std::chrono::seconds(1));
    EXPECT_EQ(reveal.words(), c.shown) << c.name;
    EXPECT_EQ(host.renders, c.renders) << c.name;
    EXPECT_EQ(reveal.hasFirstTranscript(), c.firstTranscript) << c.name;
    EXPECT_FALSE(reveal.hasTranscriptHandoff()) << c.name;
    EXPECT_FALSE(reveal.queuedWords()) << c.name;
    EXPECT_FALSE(reveal.pendingLatestWordIndex()) << c.name << ": nothing left underlined";
  }

  // Without the dwell the words show at once, and no timer paces them.
  test::RenderWorld world({kScreen});
  FakeRevealHost host;
  const auto configuration = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
  DevelopmentTranscriptReveal reveal(host, {1000, DevelopmentSpeechIndicatorTiming{188, 88, 68, 34, 68, 100}, false},
                                     configuration, world.time.scheduler(), world.time.mainThread());
  EXPECT_TRUE(reveal.update(words("one two three"), false, false, false));
  EXPECT_TRUE(reveal.update(words("one two three four"), false, false, false));
  EXPECT_EQ(reveal.words(), words("one two three four"));
  EXPECT_FALSE(reveal.hasTranscriptHandoff());
  // One pass for each update. Virtual time is not advanced here, so the pass for the settled word
  // has not happened.
  EXPECT_EQ(host.renders, (std::vector<std::string>{"update_transcript", "update_transcript"}));
}

// ---------------------------------------------------------------------------
// The transcript rows

// Rows over their own views, drawing what a reveal without the dwell shows.
struct RowsWorld {
  RowsWorld()
      : reveal(host, {1000, DevelopmentSpeechIndicatorTiming{188, 88, 68, 34, 68, 100}, false}, configuration,
               world.time.scheduler(), world.time.mainThread()),
        rows(*rowsView, *content, reveal) {
    // The rows view must sit inside the content view, because the glyph frames and the padding are
    // measured in the content view's coordinates.
    content->addSubview(rowsView);
  }

  test::RenderWorld world{{kScreen}};
  FakeRevealHost host;
  const DevelopmentStreamingBubbleLabConfiguration configuration =
      DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
  DevelopmentTranscriptReveal reveal;
  std::shared_ptr<platform::View> content = platform::View::make({{0, 0}, {300, 120}}, "content");
  // Inset 4 points at the left and 14 at the bottom of the 300 x 120 content. With a width of 292
  // it leaves 4 points at the right too.
  std::shared_ptr<platform::View> rowsView = platform::View::make({{4, 14}, {292, 90}}, "rows");
  DevelopmentTranscriptRows rows;
};

// Builds a line as the layout would: the index of its first word in the whole transcript, its
// words, and their width at font size 20, the size the draws below use. The last value, 1, means
// drawn at full size.
DevelopmentTranscriptLine line(int start, const std::string& text) {
  const auto w = words(text);
  return {start, w, DevelopmentTranscriptAppearance::measuredWidth(text, 20), 1};
}

// The newest word is underlined only in a live session, a word the provider
// changed sits on a wash instead, and what the rows report follows the runs
// they drew.
TEST(SpeechBubbleRows, TheRevealsMarksBecomeRunsOnlyWhereTheSessionAsks) {
  RowsWorld w;
  ASSERT_TRUE(w.reveal.update(words("one two three"), false, false, false));
  ASSERT_EQ(w.reveal.pendingLatestWordIndex(), 2);
  // The index of the first word is what links a mark to a row. The newest word has index 2 and the
  // second line starts at 2, so the mark falls on that row's first word, at character 0.
  const std::vector<DevelopmentTranscriptLine> lines = {line(0, "one two"), line(2, "three")};

  struct Case {
    const char* name;
    bool decoratesLatestWord;
    std::vector<std::size_t> lastRowRuns;  // starts of the last row's runs
    bool underlined;
  };
  const Case cases[] = {
      {"a live session underlines the newest word", true, {0}, true},
      {"a history page or a recovery message does not", false, {}, false},
  };
  for (const auto& c : cases) {
    // The lines and the reveal are the same in both cases and only the last flag differs. The
    // second draw must also remove the run the first one left on the reused label.
    w.rows.draw(lines, {20, 100, platform::TextAlignment::right, 2, false, c.decoratesLatestWord});
    const auto& last = *w.rows.labels().at(1);
    std::vector<std::size_t> starts;
    for (const auto& run : last.runs) starts.push_back(run.start);
    EXPECT_EQ(starts, c.lastRowRuns) << c.name;
    if (!last.runs.empty()) {
      EXPECT_TRUE(last.runs.back().underline) << c.name;
      // The run covers the word "three" and nothing more, five characters.
      EXPECT_EQ(last.runs.back().length, 5u) << c.name;
    }
    EXPECT_TRUE(w.rows.labels().at(0)->runs.empty()) << c.name << ": nothing marked in the older row";
    EXPECT_EQ(w.rows.latestWordDecorated(), c.underlined) << c.name;
  }

  // A word the provider changed is washed, never underlined, even as the
  // newest.
  ASSERT_TRUE(w.reveal.update(words("one too"), false, false, false));
  // The second word went from "two" to "too", so index 1 is marked as changed. It is also the
  // newest word, which puts the two marks in competition.
  ASSERT_TRUE(w.reveal.correctedIndices().contains(1));
  w.rows.draw({line(0, "one too")}, {20, 100, platform::TextAlignment::right, 2, false, true});
  const auto& row = *w.rows.labels().at(0);
  ASSERT_EQ(row.runs.size(), 1u);
  // The run starts after "one " and so at character 4, and there is only one: the wash replaces
  // the underline and is not added to it.
  EXPECT_EQ(row.runs[0].start, 4u);
  EXPECT_TRUE(row.runs[0].background.has_value());
  EXPECT_FALSE(row.runs[0].underline);
  EXPECT_FALSE(w.rows.latestWordDecorated());
}

// Labels are made as lines need them and kept; fewer lines hide and empty
// the rest, and what was drawn is measured from the rows that show.
TEST(SpeechBubbleRows, FewerLinesHideTheRestAndTheMeasuresFollowWhatShows) {
  RowsWorld w;
  const std::vector<DevelopmentTranscriptLine> two = {line(0, "one two"), line(2, "three four five")};
  auto drawn = w.rows.draw(two, {20, 100, platform::TextAlignment::left, 2, false, false});
  ASSERT_EQ(w.rows.labels().size(), 2u);
  // Two words in the first line and three in the second; the separate count for the last line is
  // 3.
  EXPECT_EQ(drawn.wordCount, 5);
  EXPECT_EQ(drawn.lastLineWordCount, 3);
  EXPECT_EQ(drawn.lastRowFrame, w.rows.labels()[1]->frame);
  EXPECT_EQ(drawn.rowsBounds, w.rowsView->bounds());
  EXPECT_GT(drawn.minimumRightClearance, 0) << "short lines leave room on the right";
  EXPECT_EQ(w.rows.visibleText(), "one two three four five");
  // The y axis points up, so the lower row has the smaller minY.
  EXPECT_LT(w.rows.labels()[1]->frame.minY(), w.rows.labels()[0]->frame.minY()) << "the newest line at the foot";
  EXPECT_EQ(w.rows.glyphFrames().size(), 2u);

  // The padding and the text's extent make up the content view.
  const auto padding = w.rows.glyphPadding();
  // Start values far outside the view, so that the first glyph frame replaces both.
  double textMinX = 1e9, textMaxX = -1e9;
  for (const auto& g : w.rows.glyphFrames()) {
    // The width is rounded up before it is added. The padding at the right is worked out against
    // the rounded extent, and the sum below would miss 300 by a fraction without it.
    textMinX = std::min(textMinX, g.minX());
    textMaxX = std::max(textMaxX, g.minX() + std::ceil(g.size.width));
  }
  EXPECT_DOUBLE_EQ(padding.left, textMinX);
  EXPECT_DOUBLE_EQ(padding.left + (textMaxX - textMinX) + padding.right, w.content->bounds().size.width);
  // The labels live in the rows view, which is itself offset in the content view, so their bounds
  // are converted before they are compared with the padding.
  const Rect first = w.rows.labels()[0]->convertRect(w.rows.labels()[0]->bounds(), w.content.get());
  const Rect newest = w.rows.labels()[1]->convertRect(w.rows.labels()[1]->bounds(), w.content.get());
  EXPECT_DOUBLE_EQ(padding.top, w.content->bounds().maxY() - first.maxY());
  EXPECT_DOUBLE_EQ(padding.bottom, newest.minY());

  drawn = w.rows.draw({line(0, "one")}, {20, 100, platform::TextAlignment::left, 2, false, false});
  ASSERT_EQ(w.rows.labels().size(), 2u) << "labels are kept";
  EXPECT_TRUE(w.rows.labels()[1]->hidden);
  // Hiding alone is not enough: the text is emptied too, so an old line cannot come back when the
  // label is shown again.
  EXPECT_TRUE(w.rows.labels()[1]->text.empty());
  EXPECT_EQ(w.rows.visibleText(), "one");
  EXPECT_EQ(drawn.wordCount, 1);

  drawn = w.rows.draw({}, {20, 100, platform::TextAlignment::left, 2, false, false});
  EXPECT_EQ(drawn.wordCount, 0);
  // With no rows there is no clearance to measure. The result is plain zeros, not the extreme
  // start value of a search for the minimum and not the numbers of the draw before.
  EXPECT_EQ(drawn.minimumRightClearance, 0);
  EXPECT_EQ(drawn.rowsBounds, Rect{});
  EXPECT_EQ(drawn.lastRowFrame, Rect{});
  EXPECT_EQ(w.rows.visibleText(), "");
  EXPECT_TRUE(w.rows.glyphFrames().empty());
  EXPECT_EQ(w.rows.glyphPadding().left, 0);
  EXPECT_EQ(w.rows.glyphPadding().bottom, 0);
}

}  // namespace
}  // namespace rz
