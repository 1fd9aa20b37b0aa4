// The floating UI's rules: which outside clicks and taps are held back and
// what they log, the failure sentences, the visible frame around a point,
// the connection message's obstacles, the send control a destination or an
// opaque target calls for, and when two detections are the same target.
#include "coordination/FloatingInterfaceRules.h"

#include <gtest/gtest.h>

#include "coordination/TargetTracking.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "foundation/captured_diagnostics.h"
#include "insertion/OpaqueIBeam.h"
#include "platform/desktop.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/NetworkQualityMessageController.h"

namespace rz {
namespace {

using State = DictationController::State;
using platform::Point;
using platform::Rect;
using Obstacle = NetworkQualityMessagePlacement::Obstacle;
using Kind = NetworkQualityMessagePlacement::ObstacleKind;

// Stands in for the rules' host and holds the real controllers they work on. State, screens and
// anchor are plain fields a test sets, and correlations are collected instead of acted on. The
// rules are built with a reference to this object, so it has to outlive them. Members are
// initialized in the order they are declared, which puts the log capture ahead of the controllers.
struct FloatingWorld : FloatingInterfaceRulesHost {
  State dictationState() override { return state; }
  // Keeps an empty pid as an entry of its own, so a call without a process can be told from no
  // call at all.
  void correlateRecordingOutsideInteraction(std::optional<int32_t> pid) override { correlations.push_back(pid); }
  std::vector<platform::Screen> screens() override { return screenList; }
  Point transcriptAnchor() override { return anchor; }

  test::CapturedDiagnostics diagnostics;
  std::shared_ptr<BubbleController> bubble = std::make_shared<BubbleController>(true, std::chrono::seconds(10), platform::systemScheduler(),
                                                                                platform::MainLoop::shared());
  // Has to stay above the speech bubble, whose environment is built from it in the next
  // initializer.
  platform::SimulatedDesktop desktop;
  std::shared_ptr<DevelopmentStreamingBubbleController> speech = std::make_shared<DevelopmentStreamingBubbleController>(
      DevelopmentStreamingBubbleEnvironment::of(desktop, platform::systemScheduler(), platform::MainLoop::shared()),
      DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
      1000, DevelopmentSpeechIndicatorTiming{}, true, nullptr);
  std::shared_ptr<NetworkQualityMessageController> message =
      std::make_shared<NetworkQualityMessageController>(1200, 5000, 250, platform::systemScheduler(),
                                                        platform::MainLoop::shared());
  State state = State::idle;
  std::vector<std::optional<int32_t>> correlations;
  std::vector<platform::Screen> screenList;
  Point anchor;

  // Without a speech bubble the rules get a null pointer in its place, while the control bubble
  // and the message are still handed over. The world keeps its own speech bubble either way, so a
  // test can show one the rules do not know.
  FloatingInterfaceRules make(bool withSpeechBubble = true) {
    return FloatingInterfaceRules({bubble, withSpeechBubble ? speech : nullptr, message}, *this);
  }
  // Sets the panel's frame directly rather than having the controller place it, so the test knows
  // the exact edges.
  void showControlBubble(Rect frame) {
    bubble->panel()->frame = frame;
    bubble->panel()->orderFront();
  }
  void showSpeechBubble(Rect frame) {
    speech->panel()->frame = frame;
    speech->panel()->orderFront();
  }
};

// Being over a visible bubble is settled first; after that the dictation's state and what is shown
// decide. Each case checks the return value, the exact log line and whether the process was passed
// on for correlation.
TEST(FloatingOutsideInteraction, ByStateAndPlace) {
  // Covers x from 100 up to 320 and y from 100 up to 156, so (150, 120) lies inside. The far edges
  // do not belong to it: (320, 120) counts as outside.
  const Rect control{{100, 100}, {220, 56}};
  // Covers x from 100 to 440 and y from 200 to 320, which takes in (300, 250).
  const Rect speech{{100, 200}, {340, 120}};
  enum class Shown { nothing, control, speech };
  struct Case {
    const char* name;
    Shown shown;
    State state;
    Point point;
    // The expected return value: true when the click or tap is held back, false when it may pass.
    bool held;
    const char* line;  // nullptr: no line
    // Expected just for an outside interaction during recording. Inside the bubble the hovering
    // reason wins even while recording, and nothing is correlated.
    bool correlated;
  };
  // While idle, an outside click is held back if a bubble is on screen and let through, without a
  // line, if nothing is. The other states listed hold it back even with nothing shown.
  const std::vector<Case> cases = {
      {"inside the control bubble while idle", Shown::control, State::idle, {150, 120}, true,
       "[TranscriptOutsideInteraction] action=preserve reason=hovering_ui source=trackpad", false},
      {"inside the control bubble while recording", Shown::control, State::recording, {150, 120}, true,
       "[TranscriptOutsideInteraction] action=preserve reason=hovering_ui source=trackpad", false},
      {"inside the speech bubble", Shown::speech, State::finishing, {300, 250}, true,
       "[TranscriptOutsideInteraction] action=preserve reason=hovering_ui source=trackpad", false},
      {"just outside the control bubble's right edge", Shown::control, State::idle, {320, 120}, true,
       "[TranscriptOutsideInteraction] action=preserve reason=explicit_close_required source=trackpad state=idle",
       false},
      {"idle with nothing shown", Shown::nothing, State::idle, {5, 5}, false, nullptr, false},
      {"requesting permission", Shown::nothing, State::requestingPermission, {5, 5}, true,
       "[TranscriptOutsideInteraction] action=preserve reason=explicit_close_required source=trackpad "
       "state=requesting_permission",
       false},
      {"recording", Shown::control, State::recording, {5, 5}, true,
       "[TranscriptOutsideInteraction] action=preserve reason=explicit_close_required source=trackpad state=recording",
       true},
      {"finishing", Shown::nothing, State::finishing, {5, 5}, true,
       "[TranscriptOutsideInteraction] action=preserve reason=explicit_close_required source=trackpad state=finishing",
       false},
      {"recovering", Shown::speech, State::recovering, {5, 5}, true,
       "[TranscriptOutsideInteraction] action=preserve reason=explicit_close_required source=trackpad state=recovering",
       false},
      {"recovery available", Shown::nothing, State::recoveryAvailable, {5, 5}, true,
       "[TranscriptOutsideInteraction] action=preserve reason=explicit_close_required source=trackpad "
       "state=recoveryAvailable",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case starts with an empty log and no correlations, so the exact
    // comparisons below cannot pick up an earlier case.
    FloatingWorld world;
    if (c.shown == Shown::control) world.showControlBubble(control);
    if (c.shown == Shown::speech) world.showSpeechBubble(speech);
    world.state = c.state;
    auto rules = world.make();
    // The last argument is the process id that has to turn up again in the correlations.
    EXPECT_EQ(rules.handleOutsideInteraction("trackpad", c.point, 120, 777), c.held);
    const auto lines = world.diagnostics.messages("[TranscriptOutsideInteraction]");
    if (c.line) {
      // Comparing the whole vector also rules out a second line for the same click.
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(world.correlations, c.correlated ? std::vector<std::optional<int32_t>>{777}
                                               : std::vector<std::optional<int32_t>>{});
    // Reads as an implication: if the case showed the control bubble, it must still be visible.
    // The other cases pass by the second half.
    EXPECT_TRUE(world.bubble->panel()->isVisible() || c.shown != Shown::control) << "never closed by it";
  }
}

TEST(FloatingOutsideInteraction, WithoutASpeechBubbleOnlyTheControlBubbleCounts) {
  FloatingWorld world;
  // The click at (10, 10) falls inside this visible bubble. The rules hold a null pointer for it,
  // so in the idle state it counts neither as hovering nor as something to be closed, and the
  // click passes.
  world.showSpeechBubble({{0, 0}, {50, 50}});
  auto rules = world.make(/*withSpeechBubble=*/false);
  EXPECT_FALSE(rules.handleOutsideInteraction("mouse_down", {10, 10}, 0, std::nullopt));
}

TEST(FailureMessages, ReasonToText) {
  // Reasons are matched whole: a different case or a trailing blank gives the general sentence,
  // just as an empty reason does. Two reasons may share one sentence, as the two about a target
  // that changed do.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"startup_missing_accessibility_target",
       "The text field could not be accessed. Check Accessibility permission in Settings."},
      {"startup_unsafe_accessibility_target",
       "That field cannot safely accept dictation. Try a normal editable text field."},
      {"gesture_focus_failed_after_trackpad_double_tap",
       "The original text field could not be focused, so recording did not start."},
      {"gesture_target_changed_before_activation",
       "The text field changed before recording started. Move back over it and try again."},
      {"gesture_target_changed_after_focus",
       "The text field changed before recording started. Move back over it and try again."},
      {"insertion_target_unavailable",
       "The original text field is no longer available. Your transcript is ready for recovery."},
      {"paste_target_lost_focus_after_dispatch",
       "The text field changed while Paste was finishing. Your transcript is available for recovery."},
      {"automatic_submit_failed_after_retry",
       "The words were inserted, but the app did not accept the automatic Send action."},
      {"empty_transcript_recovery_available", "No words were recognized. Use Retry or Discard in the speech bubble."},
      {"dictation_failure", "Something went wrong with dictation. Please try again."},
      // Unknown reasons, close misses included, never reach the screen.
      {"", "The last dictation action could not be completed."},
      {"no_such_reason", "The last dictation action could not be completed."},
      {"Dictation_Failure", "The last dictation action could not be completed."},
      {"dictation_failure ", "The last dictation action could not be completed."},
  };
  for (const auto& [reason, text] : table) {
    EXPECT_EQ(userFacingFailureMessage(reason), text) << "reason '" << reason << "'";
  }
}

TEST(FloatingVisibleFrame, ScreenContainingThePoint) {
  // A screen is its full frame followed by its visible frame; here the visible one is 25 shorter
  // in height.
  const platform::Screen main{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}};
  const platform::Screen right{{{1440, 0}, {1920, 1080}}, {{1440, 70}, {1920, 985}}};
  struct Case {
    const char* name;
    std::vector<platform::Screen> screens;
    Point point;
    Rect expected;
  };
  // The point is looked up in the full frames and the answer is the visible one: (1440, 10)
  // belongs to the second screen although its visible frame starts at y 70. The shared edge is x
  // 1440, the excluded far edge of the main screen and the first column of the second. With no
  // screen, the result is a 1000 by 700 area centred on the point: 600 - 500 = 100 and 400 - 350 =
  // 50.
  const std::vector<Case> cases = {
      {"on the main screen", {main, right}, {100, 100}, main.visibleFrame},
      {"on the second screen", {main, right}, {2000, 500}, right.visibleFrame},
      {"on the shared edge belongs to the second", {main, right}, {1440, 10}, right.visibleFrame},
      {"outside every screen", {main, right}, {-50, -50}, main.visibleFrame},
      {"no screen at all", {}, {600, 400}, {{100, 50}, {1000, 700}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatingWorld world;
    world.screenList = c.screens;
    EXPECT_EQ(world.make().productVisibleFrame(c.point), c.expected);
  }
}

// The close of a dictation that ended only in the history is the analytics
// reporter's (tests/services/product_analytics_test.cpp).
TEST(FloatingLogLines, TokenPrefetch) {
  // The function under test is static and needs no host; the world is here for its log capture.
  FloatingWorld world;
  FloatingInterfaceRules::prefetchBetaAccessToken("mouse_hold");
  EXPECT_EQ(world.diagnostics.messages("[BetaService]"),
            std::vector<std::string>{"[BetaService] token=not_required route=first_party reason=mouse_hold"});
}

TEST(FloatingObstacles, GivenSpeechBubbleAndPanel) {
  // The control bubble's panel. Its kind depends on its company: alone it stands as the speech
  // bubble, and beside other obstacles it becomes the action controls.
  const Rect panel{{100, 100}, {220, 56}};
  const Rect speech{{100, 200}, {340, 120}};
  const Obstacle ask{Kind::askAnswer, {{0, 0}, {10, 10}}};
  // Action controls in a given list are dropped, whether or not the panel is shown. A shown panel
  // adds its present frame instead, so an outdated position is not kept.
  const Obstacle staleControls{Kind::actionControls, {{5, 5}, {1, 1}}};
  struct Case {
    const char* name;
    bool panelShown;
    bool speechShown;
    // No value and an empty list differ: without a value the visible speech bubble supplies its
    // own obstacles, while an empty list says there are none and the bubble is left out even
    // though it is shown.
    std::optional<std::vector<Obstacle>> given;
    std::vector<Obstacle> expected;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", false, false, std::nullopt, {}},
      {"only the panel", true, false, std::nullopt, {{Kind::speechBubble, panel}}},
      {"an empty list given, panel shown", true, true, std::vector<Obstacle>{}, {{Kind::speechBubble, panel}}},
      {"the speech bubble's own, with the panel", true, true, std::nullopt,
       {{Kind::speechBubble, speech}, {Kind::actionControls, panel}}},
      {"given ones replace the bubble's", false, true, std::vector<Obstacle>{ask, staleControls}, {ask}},
      {"given ones merged with the panel", true, false, std::vector<Obstacle>{ask, staleControls},
       {ask, {Kind::actionControls, panel}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatingWorld world;
    if (c.panelShown) world.showControlBubble(panel);
    if (c.speechShown) world.showSpeechBubble(speech);
    EXPECT_EQ(world.make().activeConversationObstacles(c.given), c.expected);
  }
}

TEST(FloatingObstacles, ConnectionMessageFollowsTheHistoryExpansion) {
  FloatingWorld world;
  auto rules = world.make();
  world.speech->transcriptHistoryExpanded = true;
  // The call passes the expansion on to the message. Setting the field alone is not relied on, so
  // the test calls it after each change, and checks that the suppression is lifted as well as set.
  rules.conversationGeometryChanged(std::nullopt);
  EXPECT_TRUE(world.message->suppressedForTranscriptHistoryExpansion());
  world.speech->transcriptHistoryExpanded = false;
  rules.conversationGeometryChanged(std::nullopt);
  EXPECT_FALSE(world.message->suppressedForTranscriptHistoryExpansion());
}

// A degraded verdict is tried against each state with and without the recovery capsule being kept;
// a second part then follows one message from its showing through recovery to its removal.
TEST(FloatingNetworkQuality, VerdictsShowHoldBackOrTakeDownTheMessage) {
  // The logged window frame follows from this panel: its centre is at x 500 + 110 = 610, and half
  // of the message's 380 width to the left gives 420. Its far edge in y is 400 + 56 = 456, and the
  // message starts 12 beyond it, at 468.
  const Rect panel{{500, 400}, {220, 56}};
  const auto slow = DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
      NetworkFailureAttribution::transportDegraded, NetworkEvidenceConfidence::medium,
      NetworkQualityReason::slowConnection, NetworkPathSnapshot::unknown()));
  struct Case {
    const char* name;
    State state;
    // Lets the message appear in the finishing and recovery-available states. It does not help
    // while idle, where the message is held back even with the flag set.
    bool keepsRecoveryCapsuleVisible;
    bool shown;
    const char* line;  // the start of the reaction's line
  };
  const std::vector<Case> cases = {
      {"recording", State::recording, false, true,
       "[NetworkQualityUI] action=shown visible=true captureContinues=true position=outside_conversation_stack "
       "obstacleCount=1 size=380x36 windowFrame=420,468,380,36 "},
      {"finishing", State::finishing, false, false, "[NetworkQualityUI] action=show_suppressed dictationState=finishing"},
      {"finishing while the recovery capsule is kept", State::finishing, true, true,
       "[NetworkQualityUI] action=shown visible=true"},
      {"recovery available while kept", State::recoveryAvailable, true, true,
       "[NetworkQualityUI] action=shown visible=true"},
      {"idle even when kept", State::idle, true, false, "[NetworkQualityUI] action=show_suppressed dictationState=idle"},
      {"asking for the microphone", State::requestingPermission, false, false,
       "[NetworkQualityUI] action=show_suppressed dictationState=requestingPermission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatingWorld world;
    world.showControlBubble(panel);
    world.state = c.state;
    // Without the speech bubble the control panel is the single obstacle, which the recording case
    // expects as obstacleCount=1.
    auto rules = world.make(false);
    rules.networkQualityChanged(slow, c.keepsRecoveryCapsuleVisible);
    EXPECT_EQ(world.message->panel()->isVisible(), c.shown);
    // The prefix is cut after the letter s on purpose: it matches both action=shown and
    // action=show_suppressed, so one query serves both outcomes.
    const auto lines = world.diagnostics.messages("[NetworkQualityUI] action=s");
    // Has to stop the case when it fails, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. The rest of the line stays open.
    EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << lines.back();
    if (c.shown) {
      EXPECT_NE(lines.back().find(" reason=slow_connection"), std::string::npos) << "the verdict closes the line";
    }
  }

  // Recovery asks for the hide after the minimum; a state that is not
  // recording takes the message down at once unless it keeps it.
  FloatingWorld world;
  world.showControlBubble(panel);
  world.state = State::recording;
  auto rules = world.make(false);
  rules.networkQualityChanged(slow, false);
  // Recovery logs a request and leaves the message standing for the time being, so the visibility
  // check below still expects it.
  rules.networkQualityChanged(DictationNetworkQualityState::recovered(), false);
  EXPECT_EQ(world.diagnostics.messages("[NetworkQualityUI] action=recovery_hide_requested"),
            std::vector<std::string>{"[NetworkQualityUI] action=recovery_hide_requested wasVisible=true"});
  EXPECT_TRUE(world.message->panel()->isVisible()) << "the minimum has not passed";
  // Neither of these two calls may take the message down: the first because recording goes on, the
  // second because the flag keeps it while finishing.
  rules.dictationStateChangedForNetworkQuality(State::recording, false);
  rules.dictationStateChangedForNetworkQuality(State::finishing, true);
  EXPECT_TRUE(world.message->panel()->isVisible());
  // The same state without the flag removes the message at once, and the log names this state as
  // the reason.
  rules.dictationStateChangedForNetworkQuality(State::finishing, false);
  EXPECT_FALSE(world.message->panel()->isVisible());
  // The message is already gone, so this call adds no line: the log still holds the one entry,
  // with finishing and not idle as its reason.
  rules.dictationStateChangedForNetworkQuality(State::idle, false);
  EXPECT_EQ(world.diagnostics.messages("[NetworkQualityUI] action=hidden"),
            std::vector<std::string>{"[NetworkQualityUI] action=hidden reason=dictation_state_finishing"})
      << "a message already down is not reported again";
}

TEST(SameTarget, Detections) {
  // The two elements differ in their first number alone, which must be enough to make them
  // different targets.
  const platform::ax::Element field{7, 501}, other{8, 501};
  // Fills in just the three fields a case varies; the others keep their defaults.
  auto detection = [](std::optional<AXElement> element, std::optional<std::string> app,
                      std::optional<std::string> role) {
    Detection d;
    d.element = element;
    d.appName = app;
    d.role = role;
    return d;
  };
  struct Case {
    const char* name;
    Detection a, b;
    bool same;
  };
  // An element on either side decides by itself: equal elements are the same target whatever the
  // names say, and an element on one side alone is a mismatch even when application and role
  // agree. With no element on either side, application and role must both be equal, and two absent
  // values count as equal.
  const std::vector<Case> cases = {
      {"same element, other names", detection(field, "Editor", "AXTextArea"), detection(field, "Other", "AXButton"),
       true},
      {"other element", detection(field, "Editor", "AXTextArea"), detection(other, "Editor", "AXTextArea"), false},
      {"only one has an element", detection(field, "Editor", "AXTextArea"), detection(std::nullopt, "Editor", "AXTextArea"),
       false},
      {"nothing at all on either side", detection(std::nullopt, std::nullopt, std::nullopt),
       detection(std::nullopt, std::nullopt, std::nullopt), true},
      {"same application and role", detection(std::nullopt, "Editor", "AXTextArea"),
       detection(std::nullopt, "Editor", "AXTextArea"), true},
      {"same application, other role", detection(std::nullopt, "Editor", "AXTextArea"),
       detection(std::nullopt, "Editor", "AXTextField"), false},
      {"one application absent", detection(std::nullopt, "Editor", std::nullopt),
       detection(std::nullopt, std::nullopt, std::nullopt), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSameTarget(c.a, c.b), c.same) << c.name;
    // The comparison must not depend on which detection came first, so each pair is also tried the
    // other way round.
    EXPECT_EQ(isSameTarget(c.b, c.a), c.same) << c.name << " (swapped)";
  }
}

// Classifies every field as a search field and remembers the send controls shown.
struct TrackingHost final : TargetTrackingHost {
  DestinationPresentation classifyDestination(const AXElement&) override {
    ++classified;
    return DestinationPresentation{TranscriptDestination::search, DestinationSendPresentation::search};
  }
  void sendPresentationChanged(DestinationSendPresentation p) override { shown.push_back(p); }
  // Gives the same answer for whichever element is asked about; an empty value plays a field whose
  // process cannot be read.
  std::optional<std::string> bundleIdentifier(const AXElement&) override { return fieldBundle; }

  int classified = 0;
  std::vector<DestinationSendPresentation> shown;
  std::optional<std::string> fieldBundle;
};

TEST(DestinationPresentationFollowsTargets, DestinationAndOpaqueTarget) {
  // The host comes first because the tracker is built on it and has to be gone before it is.
  TrackingHost host;
  TargetTracking targets(host);
  // References rather than copies, so the checks below see what the host records after this point.
  int& classified = host.classified;
  std::vector<DestinationSendPresentation>& shown = host.shown;

  EditableDestination field;
  field.target = platform::ax::Element{7, 501};
  targets.setDestination(field);
  EXPECT_EQ(targets.verifiedTranscriptDestination(), TranscriptDestination::search);
  targets.setDestination(field);
  EXPECT_EQ(classified, 1) << "the same element again is not classified again";

  OpaqueIBeamTarget opaque;
  opaque.bundleIdentifier = "com.example.terminal";
  targets.setOpaqueIBeamTarget(opaque);
  EXPECT_EQ(targets.verifiedTranscriptDestination(), TranscriptDestination::search)
      << "an editable destination decides while it is there";
  // Comparing the whole list shows that the repeated field and the opaque target announced
  // nothing: three calls have led to one entry.
  EXPECT_EQ(shown, std::vector<DestinationSendPresentation>{DestinationSendPresentation::search});

  // The opaque target is still set at this point. The search classification must not outlive the
  // field it came from.
  targets.setDestination(std::nullopt);
  EXPECT_EQ(targets.verifiedTranscriptDestination(), TranscriptDestination::prose);
  EXPECT_EQ(shown.back(), DestinationSendPresentation::hidden);

  // The same element as before, but the tracker was without a field in between, so it is
  // classified afresh. That is the second classification the last check counts.
  targets.setDestination(field);
  // Takes the opaque target away under the field, then the field itself, so that the opaque target
  // set next arrives with nothing else in place. Above it arrived while a field was there.
  targets.setOpaqueIBeamTarget(std::nullopt);
  targets.setDestination(std::nullopt);
  targets.setOpaqueIBeamTarget(opaque);
  EXPECT_EQ(targets.verifiedTranscriptDestination(), TranscriptDestination::prose);
  // The expected control is asked of the resolver and not written out, so this checks that the
  // tracker passes on the resolver's answer for that bundle.
  EXPECT_EQ(shown.back(), DestinationSendPresentationResolver::resolve("com.example.terminal", std::nullopt));
  EXPECT_EQ(classified, 2);
}

// The application a dictation's text goes to, which its workflow is begun with, and the
// one the dictation controller is told: that one never falls back from a
// field whose process cannot be read.
TEST(DestinationPresentationFollowsTargets, TheDestinationsApplicationIsTheFieldsElseTheOpaqueTargets) {
  OpaqueIBeamTarget opaque;
  opaque.bundleIdentifier = "com.example.terminal";
  // The two expected columns differ in one row. For a field whose process cannot be read, the
  // first falls back to the opaque target's bundle while the controller is told nothing. With no
  // field at all, both take the opaque target's.
  const struct {
    const char* name;
    bool field;
    // What the host would answer for a field. The last row sets it without a field, to show that
    // it has no effect then.
    std::optional<std::string> fieldBundle;
    std::optional<OpaqueIBeamTarget> opaque;
    std::optional<std::string> expected;
    std::optional<std::string> toldController;  // what the dictation controller is told
  } rows[] = {
      {"the field's application", true, "com.example.editor", opaque, "com.example.editor", "com.example.editor"},
      {"a field whose process cannot be read: the opaque target's", true, std::nullopt, opaque,
       "com.example.terminal", std::nullopt},
      {"only an opaque target", false, std::nullopt, opaque, "com.example.terminal", "com.example.terminal"},
      {"an opaque target without a bundle", false, std::nullopt, OpaqueIBeamTarget{}, std::nullopt, std::nullopt},
      {"nothing", false, "com.example.editor", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    TrackingHost host;
    host.fieldBundle = row.fieldBundle;
    TargetTracking targets(host);
    if (row.field) {
      EditableDestination field;
      field.target = platform::ax::Element{7, 501};
      targets.setDestination(field);
    }
    // Set after the field, and also when the row has none, so an empty value goes through the same
    // call.
    targets.setOpaqueIBeamTarget(row.opaque);
    EXPECT_EQ(targets.destinationApplicationBundleIdentifier(), row.expected) << row.name;
    // Checked on the same tracker as the line above, so a difference between the two answers comes
    // from the question and not from the state.
    EXPECT_EQ(targets.dictationDestinationApplicationID(), row.toldController) << row.name;
  }
}

}  // namespace
}  // namespace rz
