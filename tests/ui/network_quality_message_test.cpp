// The connection message: what each verdict says, how long a presentation
// lives on the virtual clock (fade, expiry, recovery hide, history
// suppression), its one-line layout and where it is placed, with its lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/main_loop.h"
#include "platform/render.h"
#include "platform/text_layout.h"
#include "support/temp_home.h"
#include "support/test_world.h"
#include "ui/controls/NetworkQualityMessageController.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Content = NetworkQualityMessageContent;
using Kind = NetworkQualityMessagePlacement::ObstacleKind;
using R = NetworkQualityReason;
using platform::Point;
using platform::Rect;

// Drives a NetworkQualityMessageController on a simulated desktop and checks what it leaves
// behind: panel state, posted announcements, drawn texts and the diagnostic lines it logs. A test
// builds a MessageWorld, feeds it warnings made here from a reason, and moves a virtual clock, so
// a delay of seconds costs no real time. The attribution, confidence and path given here stay
// fixed, which leaves the reason as the one input that varies. The lifetime tests depend on call
// order, because the controller keeps its start time, expiry flag and pending hide between calls.
NetworkQualityAssessment verdict(R reason) {
  return NetworkQualityAssessment::warning(NetworkFailureAttribution::transportDegraded,
                                           NetworkEvidenceConfidence::medium, reason, NetworkPathSnapshot{});
}

TEST(NetworkQualityMessageContentTest, EachReasonSaysItsMessage) {
  struct Row {
    R reason;
    const char* title;
    const char* leading;
    const char* action;
    bool supporting, cues;
    const char* kind;
    Content::Tone tone;
    const char* announcement;
  };
  // The two live_repair rows differ in title, so the title does not tell the kind: recognizerLag
  // reads Poor connection like a warning, yet belongs with the repairs. The action text of a
  // warning is just Hit because the plus and Send cues are drawn as parts of their own, while the
  // announcement has to speak them in full.
  const Row rows[] = {
      {R::recognizerLag, "Poor connection", "Still listening", "", true, false, "live_repair", Content::Tone::warning,
       "Poor connection. Still listening"},
      {R::liveTranscriptionRepair, "Reconnecting", "Audio safe", "Keep speaking", true, false, "live_repair",
       Content::Tone::warning, "Reconnecting. Your audio is safe. Keep speaking."},
      {R::offlineTranscription, "Offline transcription", "", "", false, false, "offline_transcription",
       Content::Tone::information, "Offline transcription"},
      {R::slowConnection, "Poor connection", "Finish speaking", "Hit", true, true, "connection_warning",
       Content::Tone::warning, "Poor connection. Finish speaking. Hit plus or Send."},
      {R::streamingStalled, "Poor connection", "Finish speaking", "Hit", true, true, "connection_warning",
       Content::Tone::warning, "Poor connection. Finish speaking. Hit plus or Send."},
  };
  for (const auto& row : rows) {
    const auto c = Content::forReason(row.reason);
    const std::string name = rawText(row.reason);
    EXPECT_EQ(c.title, row.title) << name;
    EXPECT_EQ(c.leadingText, row.leading) << name;
    EXPECT_EQ(c.actionText, row.action) << name;
    EXPECT_EQ(c.showsSupportingText, row.supporting) << name;
    EXPECT_EQ(c.showsCompletionCues, row.cues) << name;
    EXPECT_STREQ(rawText(c.kind), row.kind) << name;
    EXPECT_EQ(c.tone, row.tone) << name;
    EXPECT_EQ(c.accessibilityAnnouncement(), row.announcement) << name;
    EXPECT_EQ(networkQualityMessageKindNamed(row.kind), c.kind) << name;
  }
  EXPECT_EQ(networkQualityMessageKindNamed("connectionWarning"), std::nullopt);
  EXPECT_EQ(Content::connectionWarning(), Content::forReason(R::dnsFailure));
}

struct MessageWorld {
  // The defaults are milliseconds and shape the numbers below: a recovery hide waits until 1200,
  // the fade starts at 5000 - 250 = 4750, and the panel goes at 5000.
  explicit MessageWorld(int minimum = 1200, int maximum = 5000, int fade = 250) {
    world.mainThread().bindToCurrentThread();
    desktop.screens().setScreens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}},
                                  {{{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1055}}}});
    message = std::make_unique<NetworkQualityMessageController>(
        NetworkQualityMessageEnvironment{&desktop.panels(), &desktop.display(), &desktop.screens(),
                                         &desktop.announcements()},
        minimum,
        maximum, fade, world.scheduler(), world.mainThread());
  }
  // Draining inside the advance lets work that timers post to the main thread run as time moves.
  // Moving the scheduler alone leaves such work queued, which the overdue case further down relies
  // on.
  void advance(platform::Duration by) {
    world.scheduler().advance(by, [&] { world.drain(); });
  }
  bool show(R reason) { return message->show(verdict(reason), {{Kind::speechBubble, kSpeech}}, Point{650, 300}); }
  std::vector<std::string> lines(const std::string& prefix = "[NetworkQualityUI] action=") {
    return diagnostics.messages(prefix);
  }
  // Lines other than the placements, in order.
  std::vector<std::string> lifetimeLines() {
    std::vector<std::string> kept;
    for (auto& line : lines())
      if (line.find("action=placed") == std::string::npos) kept.push_back(line);
    return kept;
  }
  bool visible() const { return message->panel()->isVisible(); }

  // With the 380 point panel this puts the message at x = 500 + 150 - 190 = 460 and y = 480 + 12 =
  // 492.
  static constexpr Rect kSpeech{{500, 400}, {300, 80}};
  test::TempHome home;
  test::TestWorld world;
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop& desktop = world.desktop();
  // Last member, so it is destroyed first, while the panels, scheduler and main thread it was
  // given still exist.
  std::unique_ptr<NetworkQualityMessageController> message;
};

// The maximum runs from the first show and is not extended by a later verdict of the same kind.
// Expiry leaves the controller refusing further warnings, but a live repair is another kind and
// gets through.
TEST(NetworkQualityMessageTest, AWarningFadesAndExpiresFromItsFirstShowAndLaterOnesAreRefused) {
  MessageWorld w;
  EXPECT_FALSE(w.visible()) << "built hidden";
  EXPECT_TRUE(w.show(R::slowConnection));
  w.advance(3s);
  EXPECT_TRUE(w.show(R::streamingStalled)) << "the same kind keeps the lifetime";
  // 3000 + 1749 = 4749, one millisecond short of the fade; the next step reaches 4750. Had the
  // second show restarted the clock, the fade would not begin before 3000 + 4750 = 7750.
  w.advance(1749ms);
  EXPECT_FALSE(w.message->isFadingOut());
  w.advance(1ms);
  EXPECT_TRUE(w.message->isFadingOut());
  // The alpha takes its end value as soon as the fade begins, so visibility and not alpha tells
  // whether the panel is gone: it stays up through 4999 and leaves at 5000.
  EXPECT_EQ(w.message->panel()->alpha, 0);
  w.advance(249ms);
  EXPECT_TRUE(w.visible());
  w.advance(1ms);
  EXPECT_FALSE(w.visible());
  // The hide puts the alpha back to 1; a later show would otherwise bring up a transparent panel.
  EXPECT_EQ(w.message->panel()->alpha, 1);
  EXPECT_FALSE(w.show(R::slowConnection)) << "an expired warning is not shown again";
  EXPECT_FALSE(w.visible());
  EXPECT_TRUE(w.show(R::liveTranscriptionRepair)) << "a repair starts a lifetime of its own";
  w.advance(60s);
  EXPECT_TRUE(w.visible()) << "a repair lasts until a hide";

  // The second show leaves no line here as it joined the running lifetime, while the refused one
  // logs its suppression. The elapsed values 4750 and 5000 confirm that both steps are measured
  // from the first show.
  EXPECT_EQ(w.lifetimeLines(),
            (std::vector<std::string>{
                "[NetworkQualityUI] action=lifetime_started reason=initial presentation=connection_warning "
                "maximumMilliseconds=5000 fadeMilliseconds=250",
                "[NetworkQualityUI] action=fade_started reason=maximum_duration elapsedMilliseconds=4750 "
                "maximumMilliseconds=5000",
                "[NetworkQualityUI] action=hidden reason=maximum_duration elapsedMilliseconds=5000 "
                "maximumMilliseconds=5000",
                "[NetworkQualityUI] action=show_suppressed reason=maximum_duration elapsedMilliseconds=5000",
                "[NetworkQualityUI] action=lifetime_started reason=live_repair_started presentation=live_repair "
                "maximumMilliseconds=until_recovery fadeMilliseconds=250",
            }));
  // Posted for the application at medium priority, one per lifetime.
  using platform::AnnouncementPriority;
  const char* application = platform::Announcements::kApplicationElement;
  // Three shows succeeded but two texts are expected: streamingStalled fell into the first
  // lifetime and was not spoken again, and the refused warning posted nothing.
  EXPECT_EQ(w.desktop.announcements().posted(),
            (std::vector<platform::Announcement>{
                {"Poor connection. Finish speaking. Hit plus or Send.", AnnouncementPriority::medium, application},
                {"Reconnecting. Your audio is safe. Keep speaking.", AnnouncementPriority::medium, application}}));
  EXPECT_EQ(w.desktop.journal().entries(platform::Announcements::kJournalKind).size(), 2u);
}

// Entering or leaving the live_repair kind starts a new lifetime. Moving between verdicts of one
// kind, or from offline transcription to a warning, keeps the running one and just changes the
// content.
TEST(NetworkQualityMessageTest, TheKindOfTheNextVerdictDecidesWhetherALifetimeRestarts) {
  struct Row {
    std::vector<R> verdicts;
    const char* lastLifetime;  // the reason of the last lifetime started
    int lifetimes;
    const char* title;
  };
  // Rows with one lifetime still expect the title of the second verdict, so the text follows the
  // newest verdict even when the clock does not restart. In the last row recognizerLag and
  // liveTranscriptionRepair are both live_repair, hence one start although the title changes to
  // Reconnecting.
  const Row rows[] = {
      {{R::liveTranscriptionRepair, R::slowConnection}, "live_repair_replaced", 2, "Poor connection"},
      {{R::liveTranscriptionRepair, R::offlineTranscription}, "offline_fallback", 2, "Offline transcription"},
      {{R::offlineTranscription, R::slowConnection}, "initial", 1, "Poor connection"},
      {{R::slowConnection, R::recognizerLag}, "live_repair_started", 2, "Poor connection"},
      {{R::recognizerLag, R::liveTranscriptionRepair}, "initial", 1, "Reconnecting"},
  };
  for (const auto& row : rows) {
    MessageWorld w;
    for (auto reason : row.verdicts) w.show(reason);
    const auto started = w.lines("[NetworkQualityUI] action=lifetime_started");
    ASSERT_EQ(static_cast<int>(started.size()), row.lifetimes) << row.lastLifetime;
    EXPECT_NE(started.back().find(std::string("reason=") + row.lastLifetime + " "), std::string::npos)
        << started.back();
    EXPECT_EQ(w.message->views().titleLabel->text, row.title);
  }
}

TEST(NetworkQualityMessageTest, RecoveryHidesAfterTheMinimumUnlessANewVerdictComes) {
  {
    MessageWorld w;
    w.show(R::slowConnection);
    w.advance(300ms);
    w.message->hideAfterMinimumVisibleDuration();
    // Recovery came at 300, so 900 of the 1200 milliseconds remain: at 1199 the panel is still up,
    // at 1200 it is hidden.
    w.advance(899ms);
    EXPECT_TRUE(w.visible());
    w.advance(1ms);
    EXPECT_FALSE(w.visible());
    EXPECT_FALSE(w.message->presentationStartedAt);
  }
  {
    MessageWorld w;
    w.show(R::slowConnection);
    w.advance(300ms);
    w.message->hideAfterMinimumVisibleDuration();
    w.advance(500ms);
    // This falls at 800, before the hide due at 1200. The check at 2800 is past that moment and
    // still well before the fade at 4750, so a hidden panel there would point to the old timer.
    w.show(R::slowConnection);
    w.advance(2s);
    EXPECT_TRUE(w.visible()) << "a new verdict calls the pending hide off";
  }
  {
    MessageWorld w;
    w.show(R::slowConnection);
    w.advance(5s);
    // Expiry keeps this flag set after the panel has gone, and further warnings are refused until
    // a recovery clears it.
    ASSERT_TRUE(w.message->maximumDurationReached);
    w.message->hideAfterMinimumVisibleDuration();
    EXPECT_FALSE(w.message->maximumDurationReached) << "recovery after expiry clears it at once";
    EXPECT_TRUE(w.show(R::slowConnection)) << "the next verdict opens a new presentation";
    EXPECT_EQ(w.lines("[NetworkQualityUI] action=lifetime_started").size(), 2u);
  }
  {
    MessageWorld w;
    w.show(R::slowConnection);
    w.advance(1500ms);
    w.message->hideAfterMinimumVisibleDuration();
    EXPECT_FALSE(w.visible()) << "past the minimum: at once";
  }
}

// Expanding the history takes the panel off the screen without pausing its lifetime. Collapsing
// brings it back only if the fade has not begun.
TEST(NetworkQualityMessageTest, AnExpandedHistoryHoldsTheMessageBack) {
  {
    MessageWorld w;
    w.show(R::slowConnection);
    w.advance(1s);
    // Hidden at 1000 with 4000 left and restored at 2000 with 3000 left: the second spent hidden
    // counts against the maximum.
    w.message->setSuppressedForTranscriptHistoryExpansion(true);
    EXPECT_FALSE(w.visible());
    w.advance(1s);
    w.message->setSuppressedForTranscriptHistoryExpansion(false);
    EXPECT_TRUE(w.visible());
    EXPECT_EQ(w.lifetimeLines().back(),
              "[NetworkQualityUI] action=restored reason=transcript_history_collapsed remainingMilliseconds=3000");
    EXPECT_EQ(w.lines("[NetworkQualityUI] action=hidden")[0],
              "[NetworkQualityUI] action=hidden reason=transcript_history_expanded remainingMilliseconds=4000");
    EXPECT_EQ(w.desktop.announcements().posted().size(), 1u);
  }
  {
    // A verdict while expanded opens a presentation whose timers run; its
    // announcement waits for the collapse; past the maximum it expires.
    MessageWorld w;
    w.message->setSuppressedForTranscriptHistoryExpansion(true);
    EXPECT_FALSE(w.show(R::slowConnection));
    EXPECT_TRUE(w.message->presentationStartedAt);
    EXPECT_TRUE(w.desktop.announcements().posted().empty());
    // 4800 lies between the start of the fade at 4750 and the end at 5000, so the collapse meets a
    // presentation that is fading but not yet expired.
    w.advance(4800ms);
    w.message->setSuppressedForTranscriptHistoryExpansion(false);
    EXPECT_FALSE(w.visible()) << "a fading presentation stays hidden";
    EXPECT_EQ(w.lifetimeLines().back(), "[NetworkQualityUI] action=restore_suppressed reason=maximum_fade");
  }
  {
    MessageWorld w(1200, 5000, 0);
    w.message->setSuppressedForTranscriptHistoryExpansion(true);
    w.show(R::offlineTranscription);
    w.world.scheduler().advance(6s);  // the timers are due but have not run
    // The collapse itself has to notice that 6000 elapsed milliseconds exceed the maximum of 5000,
    // without relying on the timer to have run.
    w.message->setSuppressedForTranscriptHistoryExpansion(false);
    EXPECT_TRUE(w.message->maximumDurationReached) << "an overdue message expires at once";
    EXPECT_FALSE(w.visible());
    w.world.drain();
    EXPECT_EQ(w.lines("[NetworkQualityUI] action=hidden reason=maximum_duration").size(), 1u);
  }
}

// The minimum is raised from -5 to 0 and the maximum from 0 to 1. The fade of 400 is cut to the
// clamped maximum, so the maximum has to be settled first.
TEST(NetworkQualityMessageTest, DurationsAreClamped) {
  MessageWorld w(-5, 0, 400);
  EXPECT_EQ(w.message->minimumVisibleMilliseconds(), 0);
  EXPECT_EQ(w.message->maximumVisibleMilliseconds(), 1);
  EXPECT_EQ(w.message->fadeOutMilliseconds(), 1);
  w.show(R::slowConnection);
  w.advance(2ms);
  EXPECT_TRUE(w.message->maximumDurationReached);
  EXPECT_FALSE(w.visible());
}

TEST(NetworkQualityMessageTest, ContentIsOneCentredLineThatFitsItsPanel) {
  MessageWorld w;
  const auto& v = w.message->views();
  struct Row {
    R reason;
    double width;  // the standalone width
    double labelHeight;
    bool cuesShown;
  };
  // A width of -1 skips the width check for that row. The 36 point label spans the full panel
  // height and centres its text within, which goes with centersTextRectangle being true for that
  // row alone; the other titles are 16 points high.
  for (const auto& row : {Row{R::slowConnection, 380, 16, true}, Row{R::liveTranscriptionRepair, 380, 16, false},
                          Row{R::recognizerLag, -1, 36, false}, Row{R::offlineTranscription, -1, 16, false}}) {
    w.show(row.reason);
    const std::string name = rawText(row.reason);
    if (row.width > 0) {
      EXPECT_EQ(w.message->panel()->frame.size.width, row.width) << name;
    }
    EXPECT_EQ(w.message->panel()->frame.size.height, 36) << name;
    EXPECT_EQ(v.titleLabel->frame.size.height, row.labelHeight) << name;
    EXPECT_EQ(v.titleLabel->centersTextRectangle, row.reason == R::recognizerLag) << name;
    EXPECT_EQ(!v.sendCue->hidden, row.cuesShown) << name;
    EXPECT_TRUE(w.message->layoutFits()) << name << " " << w.message->layoutDiagnosticDescription();
    // The line is centred: the margins either side differ by under a point.
    const double right = w.message->panel()->frame.size.width -
                         (row.cuesShown ? v.sendCue->frame.maxX()
                          : row.reason == R::liveTranscriptionRepair ? v.hitLabel->frame.maxX()
                          : row.reason == R::recognizerLag           ? v.finishSpeakingLabel->frame.maxX()
                                                                     : v.titleLabel->frame.maxX());
    // The last visible part depends on the message: the Send cue, the action label, the leading
    // label or the title. Its right margin is compared with the left margin before the status dot,
    // so measuring from the wrong part would make a centred line look off centre.
    EXPECT_LE(std::abs(right - v.statusDot->frame.minX()), 1.0) << name;
    w.message->hideImmediately();
  }
  // The recognizer-lag message has no first divider and no cues; the
  // offline message only a dot and a title, each part beyond a zero frame.
  w.show(R::recognizerLag);
  EXPECT_TRUE(v.firstDividerDot->hidden);
  EXPECT_EQ(v.secondDividerDot->frame, Rect{});
  w.show(R::offlineTranscription);
  EXPECT_EQ(v.finishSpeakingLabel->frame, Rect{});
  // The title width is rounded up before the fixed 46 points are added, so a fraction of a point
  // cannot clip the last letter: 100.2 would give 101 + 46 = 147.
  EXPECT_EQ(w.message->preferredStandaloneWidth(), std::ceil(v.titleLabel->intrinsicContentSize().width) + 46);
}

TEST(NetworkQualityMessageTest, TheLayoutFitsExactlyDownToItsOwnWidth) {
  MessageWorld w;
  w.show(R::slowConnection);
  const auto& v = w.message->views();
  // The span from the status dot to the Send cue is the least width that holds the line; one point
  // less must be reported as clipped.
  const double needed = v.sendCue->frame.maxX() - v.statusDot->frame.minX();
  w.message->resizePanel(needed);
  EXPECT_TRUE(w.message->layoutFits()) << w.message->layoutDiagnosticDescription();
  w.message->resizePanel(needed - 1);
  EXPECT_FALSE(w.message->layoutFits());
  EXPECT_NE(w.message->layoutDiagnosticDescription().find(" result=clipped"), std::string::npos);
  w.message->resizePanel(-20);
  EXPECT_EQ(w.message->panel()->frame.size.width, 1) << "a width below 1 pt is raised";
  w.message->resizePanel(380);
  const auto description = w.message->layoutDiagnosticDescription();
  EXPECT_EQ(description.substr(0, description.find(" titleFrame")), "size=380x36 windowFrame=460,492,380,36");
  EXPECT_EQ(description.substr(description.rfind(' ')), " result=fits");
}

// Building the panel sets up no fonts (the helper builds it before it is
// ready, and most runs never show it); whatever reads the layout first gets
// the one the panel would have had from the start.
TEST(NetworkQualityMessageTest, BuildingMeasuresNoTextAndTheFirstReadLaysOut) {
  MessageWorld w;
  auto build = [&w] {
    return std::make_unique<NetworkQualityMessageController>(
        NetworkQualityMessageEnvironment{&w.desktop.panels(), &w.desktop.display(), &w.desktop.screens()}, 1200, 5000,
        250, w.world.scheduler(), w.world.mainThread());
  };
  auto reference = build();
  reference->layoutInlineContent(reference->panel()->frame.size.width);
  const std::string expected = reference->layoutDiagnosticDescription();
  ASSERT_NE(expected.find(" result=fits"), std::string::npos) << expected;

  using Reader = std::function<void(NetworkQualityMessageController&)>;
  const std::vector<std::pair<const char*, Reader>> firstReads = {
      {"views", [](NetworkQualityMessageController& m) { (void)m.views(); }},
      {"fits", [](NetworkQualityMessageController& m) { (void)m.layoutFits(); }},
      {"description", [](NetworkQualityMessageController& m) { (void)m.layoutDiagnosticDescription(); }},
  };
  for (const auto& [name, read] : firstReads) {
    // The counter runs on from test to test, so the checks compare with the value before the build
    // and not with zero.
    const std::size_t before = platform::measurementsAsked();
    auto message = build();
    EXPECT_EQ(platform::measurementsAsked(), before) << name;
    read(*message);
    EXPECT_GT(platform::measurementsAsked(), before) << name;
    EXPECT_EQ(message->layoutDiagnosticDescription(), expected) << name;
    EXPECT_GT(message->views().titleLabel->frame.size.width, 0) << name;
  }

  // Shown before anything read its layout, it draws its texts as ever.
  const std::size_t before = platform::measurementsAsked();
  w.message = build();
  EXPECT_EQ(platform::measurementsAsked(), before);
  ASSERT_TRUE(w.show(R::slowConnection));
  platform::RecordingGraphicsContext recorded;
  platform::drawView(recorded, *w.message->panel()->contentView());
  EXPECT_EQ(recorded.of(platform::DrawingOperation::Kind::text).size(), 6u);
  EXPECT_TRUE(w.message->layoutFits()) << w.message->layoutDiagnosticDescription();
}

TEST(NetworkQualityMessageTest, PlacementLinesNameTheStackTheSideAndTheScreen) {
  struct Row {
    const char* name;
    std::vector<NetworkQualityMessagePlacement::Obstacle> obstacles;
    std::optional<Point> anchor;
    const char* line;
  };
  // With a usable obstacle the anchor (1,1) has no effect. Without obstacles the panel is centred
  // on the screen: 720 - 190 = 530 and 437.5 + 12 = 449.5, printed as 449. On the second screen
  // the bubble's centre 2150 gives 1960 and its top 580 gives 592. The ask-answer row takes that
  // surface's width of 320, so 660 - 160 = 500. The kinds in a line need not follow the order
  // passed, as the second-screen row shows.
  const Row rows[] = {
      {"speech bubble alone", {{Kind::speechBubble, {{500, 400}, {300, 80}}}}, Point{1, 1},
       "[NetworkQualityUI] action=placed reason=network_event obstacles=speech_bubble obstacleCount=1 "
       "direction=above_stack relativeTo=speech_bubble stackWidth=380 widthMatch=true gap=12 intersections=0 "
       "panelFrame=460,492,380,36 visibleFrame=0,0,1440,875"},
      {"no obstacles and no anchor: the main screen's centre", {}, std::nullopt,
       "[NetworkQualityUI] action=placed reason=network_event obstacles=none obstacleCount=0 "
       "direction=above_fallback relativeTo=fallback_anchor stackWidth=380 widthMatch=true gap=12 intersections=0 "
       "panelFrame=530,449,380,36 visibleFrame=0,0,1440,875"},
      {"an empty frame is listed and counted, not avoided",
       {{Kind::actionControls, {{900, 600}, {0, 0}}}, {Kind::speechBubble, {{500, 400}, {300, 80}}}}, std::nullopt,
       "[NetworkQualityUI] action=placed reason=network_event obstacles=action_controls,speech_bubble "
       "obstacleCount=2 direction=above_stack relativeTo=speech_bubble stackWidth=380 widthMatch=true gap=12 "
       "intersections=0 panelFrame=460,492,380,36 visibleFrame=0,0,1440,875"},
      {"a stack on the second screen",
       {{Kind::speechBubble, {{2000, 500}, {300, 80}}}, {Kind::actionControls, {{2100, 420}, {100, 52}}}},
       std::nullopt,
       "[NetworkQualityUI] action=placed reason=network_event obstacles=action_controls,speech_bubble "
       "obstacleCount=2 direction=above_stack relativeTo=speech_bubble stackWidth=380 widthMatch=true gap=12 "
       "intersections=0 panelFrame=1960,592,380,36 visibleFrame=1440,0,1920,1055"},
      {"an ask-answer surface sets the width",
       {{Kind::askAnswer, {{500, 300}, {320, 90}}}, {Kind::speechBubble, {{510, 400}, {300, 80}}}}, std::nullopt,
       "[NetworkQualityUI] action=placed reason=network_event obstacles=ask_answer,speech_bubble obstacleCount=2 "
       "direction=above_stack relativeTo=speech_bubble stackWidth=320 widthMatch=false gap=12 intersections=0 "
       "panelFrame=500,492,320,36 visibleFrame=0,0,1440,875"},
  };
  for (const auto& row : rows) {
    MessageWorld w;
    w.message->show(verdict(R::slowConnection), row.obstacles, row.anchor);
    EXPECT_EQ(w.lines("[NetworkQualityUI] action=placed").back(), row.line) << row.name;
    // The expected x is read back out of the line: 11 characters skip panelFrame= and the
    // conversion stops at the comma. This ties the logged frame to the real panel.
    EXPECT_EQ(w.message->panel()->frame.origin.x,
              std::stod(std::string(row.line).substr(std::string(row.line).find("panelFrame=") + 11)))
        << row.name;
  }
  MessageWorld w;
  w.message->reposition({{Kind::speechBubble, {{500, 400}, {300, 80}}}}, std::nullopt);
  EXPECT_TRUE(w.lines("[NetworkQualityUI] action=repositioned").empty()) << "nothing open: nothing to place";
  w.show(R::slowConnection);
  w.message->reposition({{Kind::speechBubble, {{500, 100}, {300, 80}}}}, std::nullopt);
  EXPECT_EQ(w.message->panel()->frame.origin, (Point{460, 192}));
  EXPECT_EQ(w.lines("[NetworkQualityUI] action=repositioned reason=conversation_geometry_changed").size(), 1u);
}

TEST(NetworkQualityMessageTest, TheShownMessageIsDrawnOnTheScreen) {
  MessageWorld w;
  const auto before = platform::renderScreen(w.desktop);
  ASSERT_TRUE(w.show(R::slowConnection));
  const auto after = platform::renderScreen(w.desktop);
  const Rect frame = w.message->panel()->frame;
  // Screen points count up from the bottom and image rows down from the top, hence height - 1 - y.
  auto pixelAt = [](const platform::Bitmap& image, Point p) {
    return image.pixel(static_cast<int>(p.x), image.height() - 1 - static_cast<int>(p.y));
  };
  // Samples one line through the panel's middle, 20 points in from each end: x from 480 to 816 in
  // steps of 4 gives 85 samples, of which more than 40 must differ.
  int differing = 0;
  for (double x = frame.minX() + 20; x < frame.maxX() - 20; x += 4)
    if (pixelAt(before, {x, frame.center().y}) != pixelAt(after, {x, frame.center().y})) ++differing;
  EXPECT_GT(differing, 40) << "the panel covers its frame";

  platform::RecordingGraphicsContext recorded;
  platform::drawView(recorded, *w.message->panel()->contentView());
  std::vector<std::string> texts;
  for (const auto& text : recorded.of(platform::DrawingOperation::Kind::text)) texts.push_back(text.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Poor connection", "Finish speaking", "Hit", "+", "or", "Send"}));
}

}  // namespace
}  // namespace rz
