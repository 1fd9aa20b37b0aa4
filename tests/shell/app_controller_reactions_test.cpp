// The assembled coordinator's reactions to the product dictation: what each
// state change does to the control bubble, the output volume and the log;
// the listening cue that sounds before the volume drops and capture begins,
// on the virtual clock; and the control bubble's buttons pressed with the
// simulated pointer, each with its guard, its line and its effect (Send
// pastes and sends, into a terminal too when it never confirms the paste;
// close keeps the words in the history, Retry and Discard
// act only on a recording that failed, and a recovery offer puts them in the
// speech bubble where a click reaches them), each press traced even when it
// is refused; words heard while the user looks at an older entry, which
// stays as the field would take it; and the close of the original recording
// restarted after spoken feedback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/GestureActivation.h"
#include "coordination/FeedbackReporting.h"
#include "coordination/SavedFieldInsertion.h"
#include "dictation/DictationController.h"
#include "dictation/SystemOutputDucker.h"
#include "foundation/MainActorWatchdog.h"
#include "foundation/captured_diagnostics.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/user_input.h"
#include "services/AppUpdateAdmission.h"
#include "services/ProductUsageAnalytics.h"
#include "coordination/DestinationControl.h"
#include "shell/OutputVolumeRecovery.h"
#include "shell/AppController.h"
#include "shell/assembled_editor.h"
#include "support/browser_page.h"
#include "support/build_paths.h"
#include "support/engine_capture_starter.h"
#include "support/quiet_dictation.h"
#include "support/speaking_dictation.h"
#include "support/handed_time.h"
#include "support/test_world.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/HoverTrackingButton.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;

constexpr float kUserVolume = 0.8f;

class AppControllerReactionsTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::MainLoop::shared().bindToCurrentThread();
    // A chat composer: Return sends what it holds.
    field = test::addComposer(desktop, "Dear ", {.onReturn = platform::ax::ElementBehaviour::OnReturn::clear});
    AppUpdateAdmission::shared().requiresUpdate = false;
    device = desktop.outputVolume().defaultOutputDevice().value;
    desktop.outputVolume().setVolumeAsUser(device, kUserVolume);
    // The product dictation's capture begins after the built bundle's cue.
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle()));
  }
  void TearDown() override {
    UserDefaultsOutputDuckingStore::makeDefault()->clear();
    platform::Bundle::overrideMainForTesting(std::nullopt);
  }

  // `product`: the product dictation (none: a quiet one).
  std::shared_ptr<AppController> make(std::shared_ptr<DictationController> product = nullptr) {
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    // A product dictation that records without a network.
    arguments.dictationController =
        product ? std::move(product) : test::makeQuietDictation(desktop, platform::Runtime::scheduler());
    auto controller = AppController::make(arguments);
    controller->configureCallbacks();
    return controller;
  }
  // The user starts the product dictation and it records.
  void startRecording(AppController& controller, test::TestWorld* world = nullptr) {
    ASSERT_TRUE(test::startProductRecording(controller, world));
  }
  // A recording that heard speech, whose provider never answered its
  // finish: past the finish's watchdog its kept recording is retried.
  // `whileFinishing` runs once the user has stopped.
  void recoverAfterTheWatchdog(AppController& controller, test::TestWorld& world,
                               const std::function<void()>& whileFinishing = {}) {
    platform::audio::MicrophoneSource tone;
    tone.kind = platform::audio::MicrophoneSource::Kind::tone;
    tone.toneFrequency = 440;
    tone.toneAmplitude = 0.5;
    desktop.audioHardware().setMicrophoneSource(tone);
    startRecording(controller, &world);
    ASSERT_EQ(test::ControllerEngine(controller.dictation()).render(50), 50u);
    controller.dictation()->finish();  // the user stops with the start gesture
    if (whileFinishing) whileFinishing();
    world.scheduler().advance(std::chrono::milliseconds(12'500), [&] { world.drain(); });
    desktop.audioHardware().setMicrophoneSource(platform::audio::MicrophoneSource{});
    ASSERT_EQ(controller.dictation()->state(), State::recovering);
  }

  void dictateInto(AppController& controller) { test::dictateInto(desktop, controller, field, 5); }
  // The user double-taps the field on the trackpad; whether the coordinator
  // took the gesture.
  bool doubleTapTheField(AppController& controller) {
    desktop.setFocusedElement(field);
    const platform::Point quartz{400, 180};
    const auto appKit = AccessibilitySupport::appKitPoint(desktop.screens(), quartz);
    if (!appKit) return false;
    desktop.pointer().setLocation(*appKit);
    const TrackpadGestureContext context{.quartzPoint = quartz,
                                         .capturedAtUptime = platform::Runtime::clock().systemUptimeSeconds(),
                                         .windowOwnerPID = test::kComposerEditor,
                                         .windowNumber = 7};
    const bool taken = controller.gestures().activateProductionTrackpadDoubleTap(
        *appKit, quartz, context, GestureActivationTrigger::trackpadDoubleTap);
    platform::MainLoop::shared().runUntilIdle();
    return taken;
  }
  // Another application's `element`, with the caret at `caret`, as the
  // gesture would remember it.
  void dictateInto(AppController& controller, const AXElement& element, int64_t caret) {
    EditableDestination destination;
    destination.target = element;
    destination.capturedProcessIdentifier = desktop.accessibility().describe(element)->pid;
    destination.windowIdentity =
        static_cast<uint32_t>(*AccessibilitySupport::owningWindowIdentity(desktop.accessibility(), element));
    destination.activationSelection = std::make_pair(caret, int64_t{0});
    controller.targets().setDestination(destination);
  }

  // The recording ends and the user starts again, and the start asks for
  // the microphone, which the user has not answered yet (until the desktop's
  // gate is reset). No start shows the control bubble before it records:
  // the bubble the recording showed is brought forward while the start
  // asks.
  void askForTheMicrophoneAgain(AppController& controller) {
    controller.dictation()->discard("test");
    desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::notDetermined);
    desktop.microphoneAuthorization().setRequestAnswer(platform::MicrophoneAuthorization::RequestAnswer::pending);
    test::presentAcceptedGesture(controller);
    controller.dictation()->start(DictationAttempt::startedWithoutGesture());
    platform::MainLoop::shared().runUntilIdle();
    ASSERT_EQ(controller.dictation()->state(), State::requestingPermission);
    ASSERT_EQ(desktop.microphoneAuthorization().pendingRequestCount(), 1u);
    controller.bubble()->panel()->orderFront();
  }

  float volume() { return desktop.outputVolume().currentVolume(device).value_or(-1); }
  std::size_t count(const std::string& prefix) { return diagnostics->messages(prefix).size(); }

  bool press(AppController& controller, const std::shared_ptr<HoverTrackingButton>& button) {
    return test::pressWhereDrawn(desktop, *controller.bubble(), button);
  }

  // Runs the loop in real time (the service answers on its own threads)
  // and the virtual clock until `done`; false when it never was.
  bool settleUntil(test::TestWorld& world, const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      test::settleAccessibilityWork();
      if (platform::MainLoop::shared().runUntil(done, 5ms)) return true;
      world.scheduler().advance(10ms, [] { test::settleAccessibilityWork(); });
    }
    return done();
  }

  // Runs the loop and the virtual clock until the insertion has settled.
  void settle(test::TestWorld& world, int milliseconds = 3000) {
    const auto drain = [] { test::settleAccessibilityWork(); };
    for (int i = 0; i < milliseconds; ++i) {
      drain();
      world.scheduler().advance(1ms, drain);
    }
    drain();
  }

  std::unique_ptr<test::CapturedDiagnostics> diagnostics = std::make_unique<test::CapturedDiagnostics>();
  platform::SimulatedDesktop desktop;
  AXElement field;
  uint32_t device = 0;
};

TEST_F(AppControllerReactionsTest, EachStateChangeSetsTheBubbleTheVolumeAndTheLog) {
  // Two dictations the user takes: one the service ends with its words, one
  // whose words never come, so that its kept recording is offered for
  // Retry. Before every change the volume is lowered as a recording start
  // lowers it; then what the user (or the service) does next brings the
  // change about.
  struct Step {
    State state;
    // The control bubble as the change left it, in the change's own line
    // (what follows at once, a paste say, may change it again).
    const char* activity;
    bool controlVisible;
    bool volumeRestored;
    const char* extraLine;  // a further line this change writes, or none
    std::function<void()> change;
  };
  const auto walk = [&](AppController& controller, const std::vector<Step>& steps) {
    auto& ducker = *controller.outputVolume().ducker();
    for (const auto& step : steps) {
      const std::string name = DictationController::stateName(step.state);
      SCOPED_TRACE(name);
      ducker.begin();
      ASSERT_EQ(volume(), SystemOutputDucker::kDuckedVolume);
      const std::string restoredLine = "[AudioDucking] reason=dictation_state_" + name + " restored";
      const std::string presentationLine = "[BubblePresentation] reason=dictation_state_" + name + " ";
      const std::string extra = step.extraLine ? step.extraLine : "";
      const std::size_t restoredBefore = count(restoredLine), presentationBefore = count(presentationLine),
                        extraBefore = extra.empty() ? 0 : count(extra);

      ASSERT_NO_FATAL_FAILURE(step.change());

      ASSERT_EQ(controller.dictation()->state(), step.state);
      const auto presented = diagnostics->messages(presentationLine);
      ASSERT_EQ(presented.size() - presentationBefore, 1u);
      const std::string shown = std::string(" visible=") + (step.controlVisible ? "true" : "false") +
                                " activity=" + step.activity + " ";
      EXPECT_NE(presented.back().find(shown), std::string::npos) << presented.back();
      EXPECT_EQ(volume(), step.volumeRestored ? kUserVolume : SystemOutputDucker::kDuckedVolume);
      EXPECT_EQ(count(restoredLine) - restoredBefore, step.volumeRestored ? 1u : 0u);
      if (!extra.empty()) {
        EXPECT_EQ(count(extra) - extraBefore, 1u) << extra;
      }
    }
  };

  {
    SCOPED_TRACE("delivered");
    test::TestWorld world;
    test::SpeakingDictation speaking(desktop, "thanks for the notes");
    auto controller = make(speaking.make(platform::Runtime::scheduler()));
    dictateInto(*controller);
    const auto dictation = controller->dictation();
    const auto reaches = [&](State state) {
      ASSERT_TRUE(settleUntil(world, [&] { return dictation->state() == state; }))
          << DictationController::stateName(dictation->state());
    };
    walk(*controller,
         {// The start gesture: the start asks for the cue first.
          {State::requestingPermission, "starting", false, false, nullptr,
           [&] {
             test::presentAcceptedGesture(*controller);
             dictation->start(DictationAttempt::startedWithoutGesture());
           }},
          // The cue has sounded and capture begins.
          {State::recording, "recording", true, false,
           "[GestureActivation] transition=recording targetPolicy=saved_editor_restore",
           [&] { reaches(State::recording); }},
          // The user speaks, then stops with the same gesture.
          {State::finishing, "finishing", true, true,
           "[SpeechBubbleOutline] action=stop reason=engine_state state=finishing",
           [&] {
             ASSERT_TRUE(speaking.speakInto(*controller));
             dictation->start(DictationAttempt::startedWithoutGesture());
           }},
          // The service confirms the words. The gesture phase still says
          // recording: the bubble finishes.
          {State::idle, "finishing", true, true, nullptr, [&] {
             ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return dictation->state() == State::idle; }, 10s));
           }}});
    settle(world);
  }

  {
    SCOPED_TRACE("offered for recovery");
    test::TestWorld world;
    // The microphone hears speech; the start's token stays unanswered and
    // every token the kept recording's attempts ask for is refused, so the
    // series ends in the offer.
    platform::audio::MicrophoneSource tone;
    tone.kind = platform::audio::MicrophoneSource::Kind::tone;
    tone.toneFrequency = 440;
    tone.toneAmplitude = 0.5;
    desktop.audioHardware().setMicrophoneSource(tone);
    auto tokens = std::make_shared<std::vector<DictationControllerConfiguration::AccessTokenCompletion>>();
    auto controller = make(test::makeQuietDictation(
        desktop, platform::Runtime::scheduler(), nullptr,
        [tokens](double, DictationControllerConfiguration::AccessTokenCompletion done) {
          tokens->push_back(std::move(done));
        }));
    dictateInto(*controller);
    const auto dictation = controller->dictation();
    auto& ducker = *controller->outputVolume().ducker();
    walk(*controller,
         {{State::recording, "recording", true, false, nullptr,
           [&] { startRecording(*controller, &world); }},
          // The user stops; the provider never answers the finish, and past
          // its watchdog the kept recording is retried.
          {State::recovering, "recovering", false, true,
           "[RecoveryPresentation] action=primary_surface_suppressed state=recovering activeSurface=speech_bubble",
           [&] {
             ASSERT_EQ(test::ControllerEngine(dictation).render(50), 50u);
             dictation->start(DictationAttempt::startedWithoutGesture());
             ASSERT_EQ(dictation->state(), State::finishing);
             ducker.begin();
             world.scheduler().advance(std::chrono::milliseconds(12'500), [&] { world.drain(); });
           }},
          // The microphone is off while Retry and Discard wait for the
          // user, so the volume comes back here too.
          {State::recoveryAvailable, "recoveryAvailable", false, true,
           "[RecoveryPresentation] action=primary_surface_suppressed state=recoveryAvailable",
           [&] {
             // The attempts read the recording off the main thread. Each
             // attempt is a change of its own (recovering again), so the
             // volume is lowered again before each refusal.
             std::size_t answered = 1;
             auto& loop = platform::MainLoop::shared();
             const auto recovering = [&] { return dictation->state() == State::recovering; };
             for (int step = 0; step < 600 && recovering(); ++step) {
               loop.runUntil([&] { return tokens->size() > answered || !recovering(); }, 20ms);
               while (tokens->size() > answered) {
                 ducker.begin();
                 (*tokens)[answered++](std::nullopt, std::make_exception_ptr(std::runtime_error("signed out")));
               }
               world.scheduler().advance(50ms, [&] { world.drain(); });
             }
           }}});
    dictation->discard("test");
    desktop.audioHardware().setMicrophoneSource(platform::audio::MicrophoneSource{});
  }
}

// The attempt the start began becomes the recording's workflow, named with
// the application the text will go to, so every later line of the
// dictation carries both.
TEST_F(AppControllerReactionsTest, ARecordingBeginsItsAttemptsWorkflowWithTheFieldsApplication) {
  auto controller = make();
  dictateInto(*controller);
  startRecording(*controller);
  // The start-up names the attempt the start began.
  const auto started = diagnostics->messages("[DictationLatency] attempt=");
  ASSERT_FALSE(started.empty());
  const std::string prefix = "[DictationLatency] attempt=";
  const std::string id = started.front().substr(prefix.size(), started.front().find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(diagnostics->messages("[DiagnosticWorkflow] id="),
            std::vector<std::string>{"[DiagnosticWorkflow] id=" + id +
                                     " action=began destinationApplicationBundle=com.example.editor"});
  EXPECT_EQ(Diagnostics::shared().activeWorkflowID(), std::optional<std::string>(id));
  Diagnostics::shared().endWorkflow(id, "test_finished");
}

// The control bubble learns from each recording which side its transcript
// is read on and where it opens: laid out for the reading rail as soon as
// the user's double tap prepares the recording, told the transcript's
// quadrant once it records (in its own line too), and the quadrant dropped
// when the user closes the recording.
TEST_F(AppControllerReactionsTest, ARecordingTellsTheControlBubbleWhereItsTranscriptOpensUntilItIsClosed) {
  using Alignment = DevelopmentTranscriptCompletedLineAlignment;
  using Placement = DevelopmentBubblePlacement;
  using Rail = DevelopmentTranscriptReadingRail;
  const struct {
    const char* name;
    Alignment alignment;
    Placement requested;
    bool lowOnTheScreen;  // the field the user taps, in the lower half
    const char* placed;   // the quadrant in the bubble's own line
    Rail rail;
  } cases[] = {
      {"left rail, automatic, high: opens south-east", Alignment::left, Placement::automatic, false, "se", Rail::left},
      {"left rail, automatic, low: opens north-east", Alignment::left, Placement::automatic, true, "ne", Rail::left},
      {"right rail, automatic, high: opens south-west", Alignment::right, Placement::automatic, false, "sw",
       Rail::right},
      {"centred lines read on the right; north asked for", Alignment::center, Placement::northeast, false, "nw",
       Rail::right},
      {"left rail; south asked for, low", Alignment::left, Placement::southwest, true, "se", Rail::left},
  };
  // A second field of the editor's window, near its bottom (Quartz).
  const AXElement low = desktop.addElement({.pid = test::kComposerEditor,
                                            .role = "AXTextArea",
                                            .frame = platform::Rect{{120, 620}, {760, 40}},
                                            .windowNumber = 7,
                                            .selectedTextRange = platform::ax::TextRange{0, 0},
                                            .selectedTextRangeSettable = true,
                                            .value = "",
                                            .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    test::TestWorld world;
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    arguments.dictationController = test::makeQuietDictation(desktop, platform::Runtime::scheduler());
    auto configuration = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
    configuration.transcriptCompletedLineAlignment = c.alignment;
    configuration.placement = c.requested;
    arguments.startConfiguration = configuration;
    auto controller = AppController::make(arguments);
    controller->configureCallbacks();
    const auto& bubble = controller->bubble();
    const auto dictation = controller->dictation();

    // The user double-taps the field on the trackpad.
    desktop.setFocusedElement(c.lowOnTheScreen ? low : field);
    const platform::Point quartz{400, c.lowOnTheScreen ? 640.0 : 180.0};
    const auto appKit = AccessibilitySupport::appKitPoint(desktop.screens(), quartz);
    ASSERT_TRUE(appKit);
    desktop.pointer().setLocation(*appKit);
    const TrackpadGestureContext context{.quartzPoint = quartz,
                                         .capturedAtUptime = platform::Runtime::clock().systemUptimeSeconds(),
                                         .windowOwnerPID = test::kComposerEditor,
                                         .windowNumber = 7};
    ASSERT_TRUE(controller->gestures().activateProductionTrackpadDoubleTap(
        *appKit, quartz, context, GestureActivationTrigger::trackpadDoubleTap));
    platform::MainLoop::shared().runUntilIdle();
    // The cue still sounds: prepared, not yet recording.
    ASSERT_NE(dictation->state(), State::recording);
    EXPECT_EQ(bubble->developmentTranscriptReadingRail, c.rail) << "laid out for the rail before it records";
    EXPECT_EQ(bubble->developmentTranscriptPlacement, std::nullopt);

    ASSERT_TRUE(settleUntil(world, [&] { return dictation->state() == State::recording; }))
        << DictationController::stateName(dictation->state());
    EXPECT_EQ(bubble->developmentTranscriptReadingRail, c.rail);
    const auto recording = diagnostics->messages("[BubblePresentation] reason=dictation_state_recording ");
    ASSERT_EQ(recording.size(), 1u);
    EXPECT_NE(recording[0].find(std::string(" developmentPlacement=") + c.placed + " "), std::string::npos)
        << recording[0];

    // The user closes the recording before any word.
    ASSERT_TRUE(press(*controller, bubble->views().discardButton)) << bubble->presentationDiagnosticDescription();
    ASSERT_EQ(dictation->state(), State::idle);
    EXPECT_EQ(bubble->developmentTranscriptPlacement, std::nullopt);
    const auto ended = diagnostics->messages("[BubblePresentation] reason=dictation_state_idle ");
    ASSERT_FALSE(ended.empty());
    EXPECT_NE(ended.back().find(" developmentPlacement=none "), std::string::npos) << ended.back();
    settle(world, 500);
  }
}

// The transcript surface is prepared once per recording: by the user's
// double tap, or, for a recording with a target that no gesture prepared,
// at its first recording state. Either way the surface's trace is the one
// the recording_started line names, the speech bubble listens at the
// recording's anchor, and the recording starts on the live page with
// nothing continued. A recording without a target prepares nothing. The
// controls come in as the recording starts only beside a surface prepared
// by then: never for a recording no gesture prepared.
TEST_F(AppControllerReactionsTest, EachRecordingPreparesItsTranscriptSurfaceOnceUnderTheTraceItsStartNames) {
  using Phase = DevelopmentStreamingBubbleController::PresentationPhase;
  const struct {
    const char* name;
    bool gesture;  // the user double-taps the field; else the field is known and the recording starts
    bool target;
    bool controlsShown;  // as the recording starts
  } cases[] = {
      {"started with its field known", false, true, false},
      {"started by the double tap", true, true, true},
      {"started without a target", false, false, false},
  };
  const auto isTraceID = [](const std::string& id) {
    return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    test::TestWorld world;
    auto controller = make();
    const auto dictation = controller->dictation();
    const auto& speech = controller->developmentTranscriptBubble();
    ASSERT_TRUE(speech);
    auto& transcript = controller->transcript();
    // Left over from an earlier look at the history.
    transcript.setHistoryVisible(true);
    transcript.setContinuationPrefix("Earlier words.");
    const auto prepared = [&] { return diagnostics->messages("[TranscriptSurface] phase=surface_prepared "); };

    std::string gestureTrace;
    if (c.gesture) {
      ASSERT_TRUE(doubleTapTheField(*controller));
      ASSERT_NE(dictation->state(), State::recording) << "the cue still sounds";
      // Prepared by the gesture, before anything records: the controls are
      // placed hidden and the speech bubble listens beside them.
      ASSERT_EQ(prepared().size(), 1u);
      EXPECT_EQ(prepared()[0], "[TranscriptSurface] phase=surface_prepared channel=production controlsHidden=true "
                               "attached=true");
      gestureTrace = transcript.transcriptTraceID();
      EXPECT_TRUE(isTraceID(gestureTrace)) << gestureTrace;
      EXPECT_EQ(speech->phase(), Phase::listening);
      ASSERT_TRUE(settleUntil(world, [&] { return dictation->state() == State::recording; }))
          << DictationController::stateName(dictation->state());
    } else {
      if (c.target) dictateInto(*controller);
      dictation->start(DictationAttempt::startedWithoutGesture());
      ASSERT_TRUE(settleUntil(world, [&] { return dictation->state() == State::recording; }))
          << DictationController::stateName(dictation->state());
    }
    const auto started = diagnostics->messages("[BubblePresentation] reason=dictation_state_recording ");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find(std::string(" visible=") + (c.controlsShown ? "true" : "false") + " "),
              std::string::npos)
        << started[0];
    EXPECT_EQ(controller->bubble()->panel()->isVisible(), c.controlsShown);

    if (!c.target) {
      EXPECT_TRUE(prepared().empty());
      EXPECT_FALSE(transcript.transcriptSurfacePrepared());
      EXPECT_EQ(transcript.transcriptTraceID(), "none");
      EXPECT_EQ(speech->phase(), Phase::hidden);
      EXPECT_TRUE(diagnostics->messages("[TranscriptSurface] trace=").empty());
      dictation->discard("test");
      continue;
    }
    // Once, whichever prepared it: the gesture's trace goes on into the
    // recording.
    const auto lines = prepared();
    ASSERT_EQ(lines.size(), 1u);
    const std::string trace = transcript.transcriptTraceID();
    EXPECT_TRUE(isTraceID(trace)) << trace;
    if (c.gesture) {
      EXPECT_EQ(trace, gestureTrace);
    } else {
      // Already recording: the controls stand where the recording put them,
      // with no prepared frame for the speech bubble to attach to.
      EXPECT_TRUE(lines[0].starts_with("[TranscriptSurface] phase=surface_prepared channel=production controlsHidden="))
          << lines[0];
      EXPECT_TRUE(lines[0].ends_with(" attached=false")) << lines[0];
    }
    const auto surface = diagnostics->messages("[TranscriptSurface] ");
    ASSERT_EQ(surface.size(), 2u);
    EXPECT_EQ(surface[0], lines[0]) << "prepared before the recording's start is logged";
    EXPECT_TRUE(surface[1].starts_with("[TranscriptSurface] trace=" + trace + " phase=recording_started provider="))
        << surface[1];
    EXPECT_TRUE(transcript.transcriptSurfacePrepared());
    EXPECT_EQ(speech->phase(), Phase::listening);
    EXPECT_EQ(speech->anchor(), transcript.transcriptAnchor());
    EXPECT_NE(transcript.transcriptAnchor(), platform::Point{}) << "the recording's words stand somewhere";
    EXPECT_FALSE(transcript.historyVisible());
    EXPECT_EQ(transcript.continuationPrefix(), "");
    dictation->discard("test");
    settle(world, 500);
  }
}

TEST_F(AppControllerReactionsTest, TheCueSoundsFor120MillisecondsBeforeTheVolumeDropsAndCaptureBegins) {
  const struct {
    const char* name;
    bool cueInBundle;
    bool playsFail;
    bool answer;  // after 120 ms: capture may begin
    float volumeAfter;
    const char* line;
  } cases[] = {
      {"the built cue", true, false, true, SystemOutputDucker::kDuckedVolume,
       "[AudioDucking] reason=audio_capture_ready afterListeningCue=true ducked"},
      {"no cue in the bundle", false, false, false, kUserVolume,
       "[ListeningCue] phase=failed reason=bundled_cue_missing bundled=false microphoneStarted=false"},
      {"the cue does not play", true, true, false, kUserVolume, "[ListeningCue] phase=failed microphoneStarted=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    test::TestWorld world;
    platform::Bundle::overrideMainForTesting(
        platform::Bundle::at(c.cueInBundle ? rz::test::builtBundle() : std::filesystem::path("/nonexistent.app")));
    desktop.sounds().failPlays(c.playsFail);
    auto controller = make();
    // The start asks its owner before capture begins; capture begins only
    // when the owner lets it.
    controller->dictation()->start(DictationAttempt::startedWithoutGesture());
    const auto recording = [&] { return controller->dictation()->state() == State::recording; };
    // The cue loads off the main thread.
    ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] {
      return !diagnostics->messages("[ListeningCue] phase=failed").empty() ||
             !diagnostics->messages("[ListeningCue] phase=started").empty();
    }));
    if (diagnostics->messages("[ListeningCue] phase=failed").empty()) {
      EXPECT_EQ(volume(), kUserVolume) << "the cue sounds at the user's volume";
      world.scheduler().advance(119ms, [&] { world.drain(); });
      EXPECT_FALSE(recording()) << "capture waits for the cue";
      world.scheduler().advance(1ms, [&] { world.drain(); });
    }
    EXPECT_EQ(recording(), c.answer);
    EXPECT_EQ(volume(), c.volumeAfter);
    EXPECT_EQ(diagnostics->messages(c.line).size(), 1u) << c.line;
    controller->outputVolume().ducker()->restore();
    desktop.sounds().failPlays(false);
  }
}

// The main thread stalls while the cue starts to play: the watchdog's report
// names the cue, not an unattributed stall.
TEST_F(AppControllerReactionsTest, AStallWhileTheCueStartsIsReportedAsTheCues) {
  // The operations are timed on the world's clock, as the heartbeats are.
  test::HandedVirtualTime world;
  MainActorWatchdog watchdog(100ms, world.scheduler(), world.mainThread());
  auto controller = make();
  std::vector<std::string> openAtPlay;
  const uint64_t observer = desktop.journal().addObserver([&](const platform::SideEffect& effect) {
    if (effect.kind != "sound.play") return;
    openAtPlay.push_back(MainActorOperation::shared().observation().at("activeOperation"));
    // A heartbeat falls due while the cue starts and waits 300 ms more for
    // the main thread.
    world.scheduler().advance(100ms);
    world.scheduler().advance(300ms);
  });
  watchdog.start();
  startRecording(*controller, &world);
  desktop.journal().removeObserver(observer);
  world.drain();
  watchdog.stop();

  EXPECT_EQ(openAtPlay, std::vector<std::string>{"listening_cue_playback"});
  const auto stalls = diagnostics->events("[MainActorStall]");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(stalls[0].metadata.at("activeOperation"), "listening_cue_playback");
  EXPECT_GE(std::stoi(stalls[0].metadata.at("lagMs")), 300);
  EXPECT_EQ(MainActorOperation::shared().observation().at("activeOperation"), "unattributed")
      << "the cue's operation closes once it plays";
  controller->outputVolume().ducker()->restore();
}

TEST_F(AppControllerReactionsTest, SendPressedWithThePointerPastesTheTextAndSendsIt) {
  test::TestWorld world;
  test::SpeakingDictation speaking(desktop, "thanks for the notes");
  auto controller = make(speaking.make(platform::Runtime::scheduler()));
  dictateInto(*controller);
  startRecording(*controller, &world);
  const auto& views = controller->bubble()->views();
  controller->bubble()->setDestinationSendPresentation(DestinationSendPresentation::message);
  ASSERT_TRUE(speaking.speakInto(*controller));
  // The speech bubble reveals the words over time; here they are on screen.
  controller->bubble()->setDraftHasVisibleWords(true);
  ASSERT_TRUE(views.sendButtonSurface && !views.sendButtonSurface->hidden)
      << controller->bubble()->presentationDiagnosticDescription();
  // The bar launches out of the primary slot first.
  world.scheduler().advance(std::chrono::milliseconds(300), [&] { world.drain(); });

  ASSERT_TRUE(press(*controller, views.sendButton));

  const auto submits = diagnostics->messages("[Submit] id=");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_NE(submits.front().find(" requested shortcut=return"), std::string::npos) << submits.front();
  EXPECT_EQ(controller->transcript().completionAction(), DevelopmentBubbleCompletionAction::send);
  EXPECT_EQ(controller->destinationControl().pendingSubmissionShortcut(), SubmissionShortcut::returnKey);
  EXPECT_EQ(diagnostics->messages("[BubblePresentation] reason=completion_click action=send").size(), 1u);

  // The press finished the dictation; the service confirms its words.
  ASSERT_TRUE(settleUntil(world, [&] { return controller->dictation()->state() == State::idle; }));
  settle(world);

  // The words were pasted after what the field held, then Return sent them
  // and the composer emptied.
  const auto pasted = diagnostics->messages("[PasteOutcome] id=");
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_NE(pasted.front().find("decision=ready_to_submit"), std::string::npos) << pasted.front();
  EXPECT_NE(pasted.front().find("valueLength=25"), std::string::npos) << pasted.front();
  // Once the paste went out the bubble still shows the send in progress.
  const auto dispatched = diagnostics->messages("[BubblePresentation] reason=paste_dispatched id=");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_NE(dispatched.front().find(" completionProgressAction=send completionProgressAnimating=true"),
            std::string::npos)
      << dispatched.front();
  EXPECT_EQ(diagnostics->messages("[ReturnDispatch] id=").size() > 0, true);
  EXPECT_EQ(desktop.accessibility().describe(field)->value, "");
  EXPECT_EQ(diagnostics->messages("[Beep]").size(), 0u);
  EXPECT_FALSE(controller->insertion().pasteInsertionTask());
}

TEST_F(AppControllerReactionsTest, SendPressedInATerminalThatNeverConfirmsThePasteStillRunsTheCommand) {
  // A terminal whose command line Accessibility cannot read back: only the
  // caret shows, so no paste into it can ever be confirmed. Return runs the
  // line and gives a fresh prompt.
  constexpr int32_t kTerminal = 601;
  desktop.addApplication({kTerminal, "com.apple.Terminal", "Terminal", platform::TerminateBehavior::obey(), {}});
  desktop.addWindow({.number = 8, .ownerPid = kTerminal, .frame = {{100, 100}, {800, 600}}, .title = "zsh"});
  const AXElement terminal = desktop.addElement(
      {.pid = kTerminal,
       .role = "AXTextArea",
       .frame = platform::Rect{{120, 160}, {760, 40}},
       .windowNumber = 8,
       .selectedTextRange = platform::ax::TextRange{2, 0},
       .selectedTextRangeSettable = true,
       .value = "$ ",
       .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"},
       .behaviour = {.exposesOnlyCaret = true, .onReturn = platform::ax::ElementBehaviour::OnReturn::clear}});
  desktop.setFrontmost(kTerminal);
  desktop.setFocusedElement(terminal);

  test::TestWorld world;
  test::SpeakingDictation speaking(desktop, "git status");
  auto controller = make(speaking.make(platform::Runtime::scheduler()));
  dictateInto(*controller, terminal, 2);
  startRecording(*controller, &world);
  controller->bubble()->setDestinationSendPresentation(DestinationSendPresentation::terminal);
  ASSERT_TRUE(speaking.speakInto(*controller));
  controller->bubble()->setDraftHasVisibleWords(true);
  const auto& views = controller->bubble()->views();
  ASSERT_TRUE(views.sendButtonSurface && !views.sendButtonSurface->hidden)
      << controller->bubble()->presentationDiagnosticDescription();
  world.scheduler().advance(std::chrono::milliseconds(300), [&] { world.drain(); });
  const auto clipboard = desktop.pasteboard().items();

  ASSERT_TRUE(press(*controller, views.sendButton));
  ASSERT_TRUE(settleUntil(world, [&] { return controller->dictation()->state() == State::idle; }));
  settle(world);

  // The command went in and Return ran it, with no paste ever judged.
  const auto bypass = diagnostics->events("[TerminalSubmitBypass] id=");
  ASSERT_EQ(bypass.size(), 1u);
  EXPECT_NE(bypass[0].message.find(" bundle=com.apple.Terminal pasteVerification=skipped requestedShortcut=return "
                                   "dispatchedShortcut=return dispatched=true route=frontmost_hid retry=disabled"),
            std::string::npos)
      << bypass[0].message;
  EXPECT_EQ(bypass[0].level, DiagnosticLevel::notice);
  EXPECT_EQ(diagnostics->messages("[PasteOutcome]").size(), 0u);
  std::size_t returns = 0;
  for (const auto& event : desktop.journal().entries("eventPosted")) {
    if (event.field("type") == "keyDown" &&
        event.field("keyCode") == std::to_string(platform::InputEvent::kKeyCodeReturn)) {
      ++returns;
    }
  }
  EXPECT_EQ(returns, 1u);
  EXPECT_EQ(desktop.accessibility().describe(terminal)->value, "") << "Return ran the line";
  const auto outcome = diagnostics->messages("[SubmitOutcome] id=");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_TRUE(outcome[0].ends_with(" retry=0 decision=not_observed reason=terminal_explicit_send")) << outcome[0];
  const auto restored = diagnostics->messages("[PasteboardRestore] id=");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_TRUE(restored[0].ends_with(" outcome=restored source=terminal_explicit_send")) << restored[0];
  EXPECT_EQ(desktop.pasteboard().items(), clipboard);
  // Sent, so nothing is left to recover and no beep sounded.
  EXPECT_EQ(diagnostics->messages("[Beep]").size(), 0u);
  EXPECT_FALSE(controller->transcript().recoverableTranscript());
  // The transaction's end names how the control bubble stood.
  const auto complete = diagnostics->messages("[BubblePresentation] reason=editor_transaction_complete id=");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_NE(complete[0].find(" completionProgressAction="), std::string::npos) << complete[0];
  EXPECT_FALSE(controller->insertion().pasteInsertionTask());
}

TEST_F(AppControllerReactionsTest, WordsHeardWhileAnOlderEntryIsShownLeaveItAsTheSearchFieldTakesIt) {
  // A page's search field: the text goes in as a query, without its full
  // stop.
  test::BrowserPage page(desktop);
  const AXElement search = page.searchLandmarkField();
  desktop.setFrontmost(test::BrowserPage::kPid);
  desktop.setFocusedElement(search);
  test::TestWorld world;
  test::SpeakingDictation speaking(desktop, "flights to Rome");
  auto controller = make(speaking.make(platform::Runtime::scheduler()));
  dictateInto(*controller, search, 0);
  ASSERT_EQ(controller->targets().verifiedTranscriptDestination(), TranscriptDestination::search);
  controller->transcript().rememberHistoryEntry("Weather in Paris.", DevelopmentTranscriptHistoryCaptureReason::completed,
                                                DevelopmentTranscriptHistoryDisposition::insertable);
  // The speech bubble beside the field, as the gesture places it.
  controller->transcript().prepareTranscriptSurface({880, 180}, {{0, 0}, {1440, 875}});
  startRecording(*controller, &world);
  const auto shown = [&] {
    std::string text;
    for (const auto& label : controller->developmentTranscriptBubble()->transcriptRows().labels()) {
      if (label->text.empty()) continue;
      text += (text.empty() ? "" : " ") + label->text;
    }
    return text;
  };

  // The user pages back to the older entry, then goes on speaking.
  controller->bubble()->observer().historyBackRequested();
  world.scheduler().advance(std::chrono::milliseconds(500), [&] { world.drain(); });
  ASSERT_EQ(shown(), "Weather in Paris");
  ASSERT_TRUE(speaking.speakInto(*controller));
  world.scheduler().advance(std::chrono::milliseconds(1500), [&] { world.drain(); });

  // The live words are kept for the live page; the bubble still shows the
  // entry as the field would take it.
  EXPECT_EQ(controller->transcript().currentProviderTranscript(), "flights to Rome");
  EXPECT_EQ(shown(), "Weather in Paris");
  const auto partials = diagnostics->messages("[TranscriptSurface] trace=");
  ASSERT_FALSE(partials.empty());
  EXPECT_NE(partials.back().find(" phase=partial words=3 "), std::string::npos) << partials.back();
  EXPECT_TRUE(partials.back().ends_with(" pageSource=retained position=1 count=1 liveTranscriptIncluded=false "
                                        "retainedTranscriptIncluded=true"))
      << partials.back();
  controller->dictation()->discard("test");
}

TEST_F(AppControllerReactionsTest, EachButtonPressedWithThePointerKeepsItsGuardAndWritesItsLine) {
  struct Case {
    const char* name;
    State state;
    std::string heard;
    std::function<std::shared_ptr<HoverTrackingButton>(const BubbleController::Views&)> button;
    std::string line;
    State after;
  };
  const std::vector<Case> cases = {
      {"close while asking for the microphone", State::requestingPermission, "",
       [](const auto& v) { return v.discardButton; },
       "[TranscriptHistory] action=close_requested route=immediate_discard reason=startup", State::idle},
      {"close with words keeps them in the history", State::recording, "keep these words",
       [](const auto& v) { return v.discardButton; },
       "[TranscriptHistory] action=close_requested route=history_only providerTextAvailable=true", State::finishing},
      {"close before any word", State::recording, "", [](const auto& v) { return v.discardButton; },
       "[GestureActivation] recording_action=discard insertion=false recovery=false reason=cancel_control",
       State::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    test::TestWorld world;
    auto controller = make();
    dictateInto(*controller);
    startRecording(*controller, &world);
    if (c.state == State::requestingPermission) askForTheMicrophoneAgain(*controller);
    controller->transcript().setCurrentProviderTranscript(c.heard);
    ASSERT_TRUE(press(*controller, c.button(controller->bubble()->views())));
    EXPECT_EQ(diagnostics->messages(c.line).size(), 1u) << c.line;
    EXPECT_EQ(controller->dictation()->state(), c.after);
    EXPECT_FALSE(controller->insertion().pasteInsertionTask()) << "nothing is pasted";
    desktop.microphoneAuthorization().reset();
  }

  // The speech bubble's Retry acts only on a recording that failed.
  diagnostics.reset();
  diagnostics = std::make_unique<test::CapturedDiagnostics>();
  test::TestWorld world;
  auto controller = make();
  recoverAfterTheWatchdog(*controller, world);
  controller->developmentTranscriptBubble()->onRecoveryRetry();
  EXPECT_EQ(diagnostics->messages("[SpeechBubbleRecovery] action=retry_ignored reason=nonterminal_state "
                                 "state=recovering")
                .size(),
            1u);
  controller->dictation()->discard("test");
  controller->developmentTranscriptBubble()->onRecoveryDiscard();
  EXPECT_EQ(diagnostics->messages("[SpeechBubbleRecovery] action=discard_ignored reason=nonterminal_state state=idle")
                .size(),
            1u);
}

TEST_F(AppControllerReactionsTest, ARecoveryOfferPutsRetryAndDiscardInTheSpeechBubbleWhereAClickReachesThem) {
  struct Case {
    const char* button;
    std::string line;  // the start of the click's one line...
    std::string naming;  // ...which names this too
    State after;
  } cases[] = {
      // The kept recording is transcribed again: the click reached the
      // controller's retry.
      {"Retry", "[AlternateSpeechBatchRecovery] source=manual_1 ", " phase=attempt_started attempt=1 limit=3 ",
       State::recovering},
      {"Discard", "[GestureActivation] recording_action=discard insertion=false recovery=true "
                  "reason=speech_bubble_recovery_discard", "",
       State::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    test::TestWorld world;
    // Every token the saved recording's attempts ask for is refused, so the
    // series ends in the offer.
    auto tokens = std::make_shared<std::vector<DictationControllerConfiguration::AccessTokenCompletion>>();
    auto controller = make(test::makeQuietDictation(
        desktop, platform::Runtime::scheduler(), nullptr,
        [tokens](double, DictationControllerConfiguration::AccessTokenCompletion done) {
          tokens->push_back(std::move(done));
        }));
    dictateInto(*controller);
    recoverAfterTheWatchdog(*controller, world);
    const auto& speech = controller->developmentTranscriptBubble();
    ASSERT_FALSE(platform::pressPanelControl(desktop, c.button)) << "nothing offers it before the offer";

    // The start's own token stays unanswered; each attempt's is refused.
    // The attempts read the recording off the main thread.
    std::size_t answered = 1;
    auto& loop = platform::MainLoop::shared();
    const auto recovering = [&] { return controller->dictation()->state() == State::recovering; };
    for (int step = 0; step < 600 && recovering(); ++step) {
      loop.runUntil([&] { return tokens->size() > answered || !recovering(); }, std::chrono::milliseconds(20));
      while (tokens->size() > answered)
        (*tokens)[answered++](std::nullopt, std::make_exception_ptr(std::runtime_error("signed out")));
      world.scheduler().advance(std::chrono::milliseconds(50), [&] { world.drain(); });
    }
    ASSERT_EQ(controller->dictation()->state(), State::recoveryAvailable);

    EXPECT_FALSE(controller->bubble()->panel() && controller->bubble()->panel()->isVisible());
    ASSERT_TRUE(speech->panel() && speech->panel()->isVisible());
    EXPECT_TRUE(speech->recoveryActionsVisible());
    EXPECT_FALSE(speech->recoveryProgressAnimating());
    EXPECT_EQ(diagnostics->messages("[SpeechBubbleRecovery] state=manual_recovery_available actionsVisible=true "
                                   "progressAnimating=false")
                  .size(),
              1u);

    ASSERT_TRUE(platform::pressPanelControl(desktop, c.button));
    platform::MainLoop::shared().runUntilIdle();
    const auto lines = diagnostics->messages(c.line);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(c.naming) != std::string::npos; }),
              1)
        << c.line << c.naming;
    EXPECT_EQ(controller->dictation()->state(), c.after);
    // A discarded recording takes its offer off the screen.
    EXPECT_EQ(speech->panel()->isVisible(), c.after != State::idle);
    controller->dictation()->discard("test");
  }
}

TEST_F(AppControllerReactionsTest, ARecoveryHeldBehindTheFeedbackModeIsTracedInTheReportedDictation) {
  test::TestWorld world;
  auto controller = make();
  dictateInto(*controller);
  std::shared_ptr<DictationFeedbackTrace> reported;
  recoverAfterTheWatchdog(*controller, world, [&] {
    // The user opens the feedback mode about the dictation as it finishes.
    controller->bubble()->isFeedbackModePresented = true;
    controller->bubble()->observer().feedbackModeChanged(true);
    reported = controller->feedbackReporting().reportedTrace();
  });
  ASSERT_TRUE(reported);
  EXPECT_EQ(count("[FeedbackRecovery] action=presentation_deferred state=recovering original=false"), 1u);
  std::vector<std::string> kinds;
  std::map<std::string, std::string> deferred;
  for (const auto& event : reported->snapshot().events) {
    if (event.kind != "feedback_opened" && event.kind != "feedback_recovery_deferred") continue;
    kinds.push_back(event.kind);
    if (event.kind == "feedback_recovery_deferred") deferred = event.fields;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"feedback_opened", "feedback_recovery_deferred"}));
  EXPECT_EQ(deferred, (std::map<std::string, std::string>{{"state", "recovering"}}));
  controller->dictation()->discard("test");
}

std::vector<std::string> userActions(const std::shared_ptr<DictationFeedbackTrace>& trace) {
  std::vector<std::string> actions;
  for (const auto& event : trace->snapshot().events) {
    if (event.kind == "user_action") actions.push_back(event.fields.at("action"));
  }
  return actions;
}

TEST_F(AppControllerReactionsTest, EachPressGoesIntoTheDictationsTraceEvenWhenItIsRefused) {
  struct Case {
    const char* name;
    State state;
    bool feedbackReportOnItsWay;
    std::function<std::shared_ptr<HoverTrackingButton>(const BubbleController::Views&)> button;
    const char* action;
    std::string line;  // the press's own line: what it did or why it was refused
  };
  const std::vector<Case> cases = {
      {"close refused during a feedback report", State::recording, true,
       [](const auto& v) { return v.discardButton; }, "close",
       "[SentryFeedbackDispatch] status=pending control=close action=rejected"},
      {"close while asking for the microphone", State::requestingPermission, false,
       [](const auto& v) { return v.discardButton; }, "close",
       "[TranscriptHistory] action=close_requested route=immediate_discard reason=startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    test::TestWorld world;
    auto controller = make();
    dictateInto(*controller);
    startRecording(*controller, &world);
    if (c.state == State::requestingPermission) askForTheMicrophoneAgain(*controller);
    controller->feedbackReporting().setSubmissionInFlight(c.feedbackReportOnItsWay);
    const auto trace = controller->dictation()->feedbackTrace();
    ASSERT_TRUE(trace);
    ASSERT_TRUE(press(*controller, c.button(controller->bubble()->views())));
    EXPECT_EQ(userActions(trace), std::vector<std::string>{c.action});
    EXPECT_EQ(diagnostics->messages(c.line).size(), 1u) << c.line;
    controller->feedbackReporting().setSubmissionInFlight(false);
    // A refused close leaves it recording.
    controller->dictation()->discard("test");
    desktop.microphoneAuthorization().reset();
  }

  // The primary button is not drawn while the dictation records; its
  // press refused during a feedback report is traced all the same.
  {
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    auto controller = make();
    dictateInto(*controller);
    startRecording(*controller);
    controller->feedbackReporting().setSubmissionInFlight(true);
    const auto trace = controller->dictation()->feedbackTrace();
    controller->bubble()->observer().primaryClicked();
    EXPECT_EQ(userActions(trace), std::vector<std::string>{"add"});
    EXPECT_EQ(diagnostics->messages("[SentryFeedbackDispatch] status=pending control=add action=rejected").size(), 1u);
    EXPECT_EQ(controller->dictation()->state(), State::recording);
    controller->feedbackReporting().setSubmissionInFlight(false);
    controller->dictation()->discard("test");
  }

  // Send, pressed while the dictation records into a message field.
  test::TestWorld world;
  diagnostics.reset();
  diagnostics = std::make_unique<test::CapturedDiagnostics>();
  test::SpeakingDictation speaking(desktop, "see you soon");
  auto controller = make(speaking.make(platform::Runtime::scheduler()));
  dictateInto(*controller);
  startRecording(*controller, &world);
  controller->bubble()->setDestinationSendPresentation(DestinationSendPresentation::message);
  ASSERT_TRUE(speaking.speakInto(*controller));
  controller->bubble()->setDraftHasVisibleWords(true);
  // The bar launches out of the primary slot first.
  world.scheduler().advance(std::chrono::milliseconds(300), [&] { world.drain(); });
  const auto trace = controller->dictation()->feedbackTrace();
  ASSERT_TRUE(press(*controller, controller->bubble()->views().sendButton));
  EXPECT_EQ(userActions(trace), std::vector<std::string>{"send"});
  EXPECT_EQ(diagnostics->messages("[Submit] id=").size(), 1u);
}

TEST_F(AppControllerReactionsTest, CloseOnTheOriginalRestartedAfterFeedbackKeepsItsWordsAndPastesNothing) {
  test::TestWorld world;
  // The service never answers the finish: the dictation is still finishing
  // when the test ends it.
  test::SpeakingDictation speaking(desktop, "please send the report", /*confirmsFinish=*/false);
  auto controller = make(speaking.make(platform::Runtime::scheduler()));
  dictateInto(*controller);
  test::presentAcceptedGesture(*controller);
  // The user left the feedback: the original recording starts again.
  controller->feedback().setRecordingTransition(FeedbackFlow::RecordingTransition::restartingOriginal);
  startRecording(*controller, &world);
  EXPECT_EQ(controller->feedback().returnedRecordingID(), controller->dictation()->currentSessionID());
  EXPECT_EQ(controller->feedback().recordingTransition(), FeedbackFlow::RecordingTransition::none);
  ASSERT_TRUE(speaking.speakInto(*controller));
  // The bar launches out of the primary slot first.
  world.scheduler().advance(std::chrono::milliseconds(300), [&] { world.drain(); });

  ASSERT_TRUE(press(*controller, controller->bubble()->views().discardButton))
      << controller->bubble()->presentationDiagnosticDescription();
  EXPECT_EQ(count("[FeedbackReturnClose] action=close_requested hiddenImmediately=true"), 1u);
  EXPECT_EQ(count("[TranscriptHistory] action=close_requested"), 0u) << "not the ordinary close";
  EXPECT_FALSE(controller->bubble()->panel()->isVisible());
  const auto& speech = controller->developmentTranscriptBubble();
  EXPECT_FALSE(speech && speech->panel() && speech->panel()->isVisible());
  EXPECT_EQ(controller->transcript().completionAction(), DevelopmentBubbleCompletionAction::historyOnly);

  // A second press while it closes does nothing more.
  controller->bubble()->panel()->orderFront();
  press(*controller, controller->bubble()->views().discardButton);
  EXPECT_EQ(count("[FeedbackReturnClose] action=close_requested"), 1u);

  // The dictation comes to rest; what it said is kept for review.
  controller->dictation()->discard("test");
  settle(world, 200);
  EXPECT_EQ(count("[FeedbackReturnClose] action=settled state=idle historyRetained=true finalReply=false "
                  "retryPresented=false restarted=false"),
            1u);
  const auto& entries = controller->transcript().history().entries;
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().transcript, "please send the report");
  EXPECT_EQ(entries.back().reason, DevelopmentTranscriptHistoryCaptureReason::closed);
  EXPECT_EQ(entries.back().disposition, DevelopmentTranscriptHistoryDisposition::incompleteRecording);
  EXPECT_FALSE(controller->feedback().returnedRecordingID());
  EXPECT_EQ(controller->feedback().originalTrace(), nullptr);
  EXPECT_EQ(count("[PasteOutcome]"), 0u);
  EXPECT_EQ(desktop.accessibility().describe(field)->value, "Dear ") << "nothing pasted";
}

// The user turns to spoken feedback while dictating and leaves it again,
// with the bubbles' own roads: the original recording ends with its words,
// the dedicated feedback recording starts on an empty draft, and closing
// the feedback mode brings the original back with its words. Only the
// original is a dictation for analytics; each start writes its own line.
TEST_F(AppControllerReactionsTest, TheFeedbackRecordingAndTheResumedOriginalEachShowTheirOwnText) {
  test::TestWorld world;
  test::SpeakingDictation speaking(desktop, "please send the report");
  auto controller = make(speaking.make(platform::Runtime::scheduler()));
  dictateInto(*controller);
  const auto dictation = controller->dictation();
  const auto& bubble = controller->bubble();
  const auto& speech = controller->developmentTranscriptBubble();
  ASSERT_TRUE(speech);
  // No dictation is open for analytics when this one starts.
  auto& analytics = ProductUsageAnalyticsReporter::shared();
  if (analytics.dictationStartedAt()) analytics.discardDictation(0);
  startRecording(*controller, &world);
  ASSERT_TRUE(speaking.speakInto(*controller));

  const auto shownWords = [&] {
    std::string text;
    for (const auto& word : speech->reveal().words()) text += (text.empty() ? "" : " ") + word;
    return text;
  };
  const auto startedFeedbackRecording = [&] {
    return dictation->state() == State::recording &&
           controller->feedback().recordingTransition() == FeedbackFlow::RecordingTransition::recordingFeedback;
  };
  const auto resumedOriginal = [&] {
    return dictation->state() == State::recording && controller->feedback().returnedRecordingID().has_value();
  };
  using Transition = FeedbackFlow::RecordingTransition;
  const struct Stage {
    const char* name;
    std::function<void()> act;
    std::function<bool()> reached;
    const char* line;  // written once by this stage's recording start
    std::string shown;  // the provider text and the speech bubble's words
    Transition transition;
    std::vector<std::string> analytics;  // dictation_started / dictation_discarded, in order
  } stages[] = {
      {"the feedback mode opens: the original ends and the feedback records",
       [&] {
         bubble->isFeedbackModePresented = true;
         bubble->observer().feedbackModeChanged(true);
       },
       startedFeedbackRecording,
       "[FeedbackDictation] action=dedicated_recording_started providerBoundary=fresh originalPreserved=true", "",
       Transition::recordingFeedback, {"dictation_started", "dictation_discarded"}},
      {"the feedback mode closes: the original records again",
       [&] { bubble->dismissFeedbackMode("test"); }, resumedOriginal,
       "[FeedbackDictation] action=original_recording_resumed feedbackExcluded=true", "please send the report",
       Transition::none, {"dictation_started", "dictation_discarded", "dictation_started"}},
  };
  const auto analyticsEvents = [&] {
    std::vector<std::string> events;
    for (const auto& line : diagnostics->messages("[ProductAnalytics] event=dictation_")) {
      const auto name = line.substr(std::string("[ProductAnalytics] event=").size());
      events.push_back(name.substr(0, name.find(' ')));
    }
    return events;
  };
  const std::string recordingLine = "[GestureActivation] transition=recording targetPolicy=saved_editor_restore";
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    const std::size_t recordingBefore = count(recordingLine);
    stage.act();
    ASSERT_TRUE(settleUntil(world, stage.reached)) << DictationController::stateName(dictation->state()) << " "
                                                   << FeedbackFlow::rawText(controller->feedback().recordingTransition());
    EXPECT_EQ(count(stage.line), 1u);
    EXPECT_EQ(count(recordingLine) - recordingBefore, 1u);
    // The start line comes after the recording's own transition line.
    const auto all = diagnostics->messages();
    const auto started = std::find(all.rbegin(), all.rend(), std::string(stage.line));
    ASSERT_NE(started, all.rend());
    EXPECT_TRUE(std::any_of(started, all.rend(), [&](const std::string& line) { return line.starts_with(recordingLine); }));
    EXPECT_EQ(controller->transcript().currentProviderTranscript(), stage.shown);
    EXPECT_EQ(shownWords(), stage.shown);
    EXPECT_EQ(controller->feedback().recordingTransition(), stage.transition);
    EXPECT_EQ(analyticsEvents(), stage.analytics);
    // The feedback owns no recording's end while it records.
    EXPECT_FALSE(controller->feedback().modeOwnedRecordingExit());
  }
  EXPECT_EQ(controller->feedback().returnedRecordingID(), dictation->currentSessionID());

  dictation->discard("test");
  settle(world, 200);
}

// The user stops the feedback recording: its end is the feedback's. What
// was dictated before the feedback is kept in the history, nothing is
// pasted, and closing the feedback mode while it finishes does not bring
// the original recording back.
TEST_F(AppControllerReactionsTest, AFeedbackRecordingTheUserStopsEndsAsFeedbackAndPastesNothing) {
  const struct {
    const char* name;
    bool closesFeedbackWhileFinishing;
  } cases[] = {{"the feedback mode stays open", false}, {"the feedback mode closes as it finishes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.reset();
    diagnostics = std::make_unique<test::CapturedDiagnostics>();
    test::TestWorld world;
    test::SpeakingDictation speaking(desktop, "please send the report");
    auto controller = make(speaking.make(platform::Runtime::scheduler()));
    dictateInto(*controller);
    const auto dictation = controller->dictation();
    const auto& bubble = controller->bubble();
    startRecording(*controller, &world);
    ASSERT_TRUE(speaking.speakInto(*controller));
    bubble->isFeedbackModePresented = true;
    bubble->observer().feedbackModeChanged(true);
    ASSERT_TRUE(settleUntil(world, [&] {
      return dictation->state() == State::recording &&
             controller->feedback().recordingTransition() == FeedbackFlow::RecordingTransition::recordingFeedback;
    }));
    ASSERT_FALSE(controller->feedback().modeOwnedRecordingExit());
    // The user speaks the feedback.
    ASSERT_TRUE(speaking.speakInto(*controller));
    const std::string claimed =
        "[FeedbackDictation] action=recording_exit_claimed feedbackExcluded=true insertion=false";
    const std::size_t claimedBefore = count(claimed);

    // The recording ends under the feedback. Neither the gesture nor the
    // bubble's add finishes a feedback recording (both refuse while the
    // feedback records), so it ends through the dictation's own toggle.
    dictation->start(DictationAttempt::startedWithoutGesture());
    ASSERT_EQ(dictation->state(), State::finishing);
    EXPECT_TRUE(controller->feedback().modeOwnedRecordingExit());
    EXPECT_EQ(count(claimed) - claimedBefore, 1u);
    if (c.closesFeedbackWhileFinishing) bubble->dismissFeedbackMode("test");

    ASSERT_TRUE(settleUntil(world, [&] { return dictation->state() == State::idle; }))
        << DictationController::stateName(dictation->state());
    settle(world, 500);
    EXPECT_EQ(dictation->state(), State::idle) << "the original does not record again";
    EXPECT_EQ(count("[FeedbackDictation] action=original_recording_resumed"), 0u);
    EXPECT_EQ(count("[FeedbackDictation] action=terminal_original_preserved feedbackExcluded=true insertion=false"),
              1u);
    const auto& entries = controller->transcript().history().entries;
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().transcript, "please send the report");
    EXPECT_EQ(entries.back().reason, DevelopmentTranscriptHistoryCaptureReason::closed);
    EXPECT_EQ(count("[PasteOutcome]"), 0u);
    EXPECT_EQ(desktop.accessibility().describe(field)->value, "Dear ") << "nothing pasted";
    EXPECT_FALSE(controller->feedback().modeOwnedRecordingExit());
  }
}

}  // namespace
}  // namespace rz
