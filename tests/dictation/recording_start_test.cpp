// The recording start of the dictation controller on the main loop and
// virtual time: how each way a start can end shows, the owner's gate, and the
// on-device analyzer's start.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"
#include "foundation/captured_diagnostics.h"
#include "support/scripted_on_device_analyzer.h"
#include "support/silent_reviewer.h"
#include "platform/audio_engine.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/microphone_authorization.h"
#include "reporting/DictationFeedback.h"
#include "services/AppUpdateAdmission.h"
#include "speechstream/SpeechStreamAudioInput.h"

namespace rz {
namespace {

using State = DictationController::State;
using platform::MicrophoneAuthorization;
using platform::MicrophoneAuthorizationStatus;

// These two texts are compared as whole strings with what onFailure delivers. The microphone text
// is expected for a zero input format, an input that cannot be converted and an engine that does
// not start. The fallback text is expected when the owner refuses capture and when the analyzer
// fails.
constexpr const char* kMicrophoneText = "We couldn’t use your microphone. Check it’s connected and try again.";
constexpr const char* kFallbackText = "Something went wrong with dictation. Please try again.";

using FakeAnalyzerSession = test::ScriptedAnalyzerSession;
using FakeAnalyzer = test::ScriptedAnalyzerStarter;

// Collects what a controller reports so that a test can compare it afterwards, and holds back the
// answers a start waits for. The vectors belong to the fixture, not to one controller: each
// controller from make() appends to the same ones, so a test that loops has to clear those it
// compares.
class RecordingStartTest : public test::DictationControllerFixture {
 public:

  // A controller whose speech-stream preparations never answer, so a start
  // lives as long as the test wants.
  std::shared_ptr<DictationController> make(
      DevelopmentTranscriptionProvider provider = DevelopmentTranscriptionProvider::speechStreamTranscribe,
      std::function<void(DictationController::Configuration&)> adjust = {}) {
    DictationController::Configuration c;
    c.transcriptionProvider = provider;
    // The completion is parked, not called, which leaves the stream's connection open-ended. A
    // test can answer it later, as the late connection failure case does, or leave it unanswered.
    c.speechStreamPreparationFactory = [this](uint64_t, SpeechStreamMode,
                                              DictationControllerConfiguration::PreparationCompletion done) {
      pendingPreparations.push_back(std::move(done));
    };
    // The identifier is read when the controller asks for it, so a test may set microphoneUID up
    // to the start.
    c.microphoneUIDProvider = [this] { return microphoneUID; };
    // Runs after the defaults are in place, so a test can replace any of them, including the
    // preparation factory above. It has to come before makeController, which takes the
    // configuration by move.
    if (adjust) adjust(c);
    auto controller = makeController(std::move(c));
    // Replaced on each make(), so in a test with several controllers it refers to the latest one.
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onStateChange = [this](State state) { states.push_back(state); };
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    // Parking the answer stops the start at the owner's gate. Capture goes on with gates[i](true)
    // and is refused with gates[i](false); until one is called the controller stays in
    // requestingPermission.
    observerOf(controller).onPrepareAudioCapture = [this](std::function<void(bool)> answer) { gates.push_back(std::move(answer)); };
    return controller;
  }

  std::shared_ptr<test::ControllerEngine> engine;
  std::vector<DictationControllerConfiguration::PreparationCompletion> pendingPreparations;
  std::vector<std::function<void(bool)>> gates;
  std::vector<State> states;
  std::vector<std::string> failures;
  std::string microphoneUID;
};

// Runs a table of starts that must all come to rest in idle. Each case goes through before, make,
// arrange, start, drain, act, drain, and is then held against the same end conditions: no tap on
// either the engine or the route, no running engine and no work left that account maintenance
// would have to wait for.
TEST_F(RecordingStartTest, EveryWayAStartEndsShowsItsLineAndTextAndLeavesNoTap) {
  struct Case {
    const char* name;
    // The three hooks differ in what exists when they run. This one can prepare only the desktop
    // and the fixture, the next one also reaches the controller's engine, and the last one finds
    // the start already waiting at a gate or a permission request. An empty function skips its
    // step.
    std::function<void(RecordingStartTest&)> before;                           // before the controller
    std::function<void(RecordingStartTest&, DictationController&)> arrange;     // before the toggle
    std::function<void(RecordingStartTest&, DictationController&)> act;         // after the toggle ran
    // Only has to turn up at least once among the diagnostics; how often is not checked.
    std::string line;
    std::vector<std::string> failures;
    std::vector<State> states;
  };
  // The state recording is absent, which shows that none of these starts got as far as capturing.
  // The blocked update expects no states at all, because it is turned away before the controller
  // leaves idle.
  const std::vector<State> startAndEnd{State::requestingPermission, State::idle};
  const std::vector<Case> cases = {
      {"an update blocks new dictation",
       [](auto&) { AppUpdateAdmission::shared().restartCommitted = true; },
       {},
       {},
       "[UpdateHandoff] state=new_dictation_blocked",
       {},
       {}},
      {"permission refused",
       [](auto& t) { t.desktop.microphoneAuthorization().setStatus(MicrophoneAuthorizationStatus::denied); },
       {},
       {},
       "[MicrophonePermission] allowed=false statusAfter=denied durationMilliseconds=0",
       {"Allow microphone access in Settings to start dictating."},
       startAndEnd},
      {"a second toggle while permission is pending",
       [](auto& t) {
         // Both settings are needed: notDetermined makes the start ask for permission, and pending
         // keeps that request open so the second toggle arrives while it waits.
         t.desktop.microphoneAuthorization().setStatus(MicrophoneAuthorizationStatus::notDetermined);
         t.desktop.microphoneAuthorization().setRequestAnswer(MicrophoneAuthorization::RequestAnswer::pending);
       },
       {},
       [](auto& t, DictationController& controller) {
         // The same call that starts a dictation cancels one that is still starting. The request
         // is then granted, but it belongs to generation 1, which is over, so the grant is logged
         // as stale and no capture follows.
         controller.start(DictationAttempt::startedWithoutGesture());
         t.desktop.microphoneAuthorization().answerPendingRequests(true);
         t.drain();
       },
       "[MicrophonePermission] stale startup ignored generation=1",
       {},
       startAndEnd},
      {"the chosen microphone is unavailable",
       [](auto& t) { t.microphoneUID = "no-such-device"; },
       {},
       {},
       "[MicrophoneInput] phase=capture_rejected routeVerified=false",
       {"That microphone is unavailable. Reconnect it or choose another microphone in Dictation settings."},
       startAndEnd},
      {"the microphone reports a zero format",
       {},
       [](auto&, DictationController& controller) {
         // Set on the route's engine after the controller is made, since the engine is reached
         // through it. The case has no act step: the failure shows while the owner's answer is
         // still outstanding or was never asked for.
         controller.microphoneRoute().engine()->setInputFormatForTesting({0, 1});
       },
       {},
       "[CustomerError] phase=presented catalogMatched=true",
       {kMicrophoneText},
       startAndEnd},
      {"the owner refuses to prepare capture",
       {},
       {},
       [](auto& t, DictationController&) { t.gates.at(0)(false); },
       "[CustomerError] phase=presented catalogMatched=false",
       {kFallbackText},
       startAndEnd},
      {"a clean-up overtakes the owner's answer",
       {},
       {},
       [](auto& t, DictationController& controller) {
         // The discard moves the controller from session 1 to session 2, so the owner's yes no
         // longer matches. The expected line shows both numbers: requestedSession=1
         // currentSession=2.
         controller.discard("discard_button");
         t.gates.at(0)(true);
       },
       "[AudioPreparation] phase=cue_result_ignored requestedSession=1 currentSession=2 cancelled=true",
       {},
       startAndEnd},
      {"a second toggle overtakes the owner's answer and a late connection failure",
       {},
       {},
       [](auto& t, DictationController& controller) {
         // Unlike the discard, this cancel leaves the session number at 1. Comparing sessions
         // alone would let the owner's yes through, so the expected line has equal numbers and it
         // is cancelled=true that stops the start.
         controller.start(DictationAttempt::startedWithoutGesture());
         t.gates.at(0)(true);
         // The connection fails after the start was cancelled. The case expects no failure text,
         // so an error for a cancelled start must not reach the user.
         for (auto& done : t.pendingPreparations)
           done(nullptr, std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
       },
       "[AudioPreparation] phase=cue_result_ignored requestedSession=1 currentSession=1 cancelled=true",
       {},
       startAndEnd},
      {"an input the speech-stream audio input cannot convert",
       {},
       [](auto&, DictationController& controller) {
         // This format gets the microphone text like the zero format does, and again without the
         // owner having answered the gate.
         controller.microphoneRoute().engine()->setInputFormatForTesting({48000, 65});
       },
       {},
       "[CustomerError] phase=presented catalogMatched=true",
       {kMicrophoneText},
       startAndEnd},
      {"the engine does not start",
       {},
       [](auto& t, DictationController&) { t.engine->failStart(); },
       [](auto& t, DictationController&) { t.gates.at(0)(true); },
       "[CustomerError] phase=presented catalogMatched=true",
       {kMicrophoneText},
       startAndEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    states.clear();
    failures.clear();
    gates.clear();
    pendingPreparations.clear();
    // GoogleTest calls these once per test, so the loop calls them itself to give each case a
    // fresh world. The expected lines name session 1 and generation 1, and the first case sets
    // restartCommitted on a shared object, which must not carry over into the starts that follow.
    TearDown();
    SetUp();
    // A field of this class, which TearDown and SetUp of the base do not know about. It has to be
    // cleared before the before hook, which may set it.
    microphoneUID.clear();
    if (c.before) c.before(*this);
    auto controller = make();
    if (c.arrange) c.arrange(*this, *controller);
    controller->start(DictationAttempt::startedWithoutGesture());
    // The start continues on the main loop. Draining carries it to the point where it fails or
    // waits, so that act finds gates.at(0) filled.
    drain();
    if (c.act) c.act(*this, *controller);
    drain();
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_FALSE(engine->inputTapInstalled());
    EXPECT_FALSE(controller->microphoneRoute().inputTapInstalled());
    EXPECT_FALSE(controller->microphoneRoute().engine()->isRunning());
    const auto lines = diagnostics.messages(c.line);
    EXPECT_FALSE(lines.empty()) << c.line;
    EXPECT_FALSE(controller->hasAccountMaintenanceWork());
  }
}

// Covers both ends of the permission request: one that stays open and one that is answered twice.
// The two controllers share the fixture's vectors and diagnostics, and the counts at the end work
// because the first start never reaches a gate or activates a provider.
TEST_F(RecordingStartTest, APermissionAnswerThatComesTwiceStartsOnceAndOneThatNeverComesKeepsWaiting) {
  MicrophoneAuthorization::RequestAnswer never = MicrophoneAuthorization::RequestAnswer::pending;
  desktop.microphoneAuthorization().setStatus(MicrophoneAuthorizationStatus::notDetermined);
  desktop.microphoneAuthorization().setRequestAnswer(never);
  auto silent = make();
  silent->start(DictationAttempt::startedWithoutGesture());
  drain();
  // Ten minutes of virtual time, with the main loop drained along the way so that a timer falling
  // due would take effect. The state afterwards shows that no timeout ends the wait.
  world.scheduler().advance(std::chrono::minutes(10), [&] { drain(); });
  EXPECT_EQ(silent->state(), State::requestingPermission);
  EXPECT_TRUE(gates.empty());
  silent->discard("discard_button");
  EXPECT_EQ(silent->state(), State::idle);

  // A request that answers twice: the second answer is stale.
  std::vector<std::function<void(bool)>> answers;
  auto twice = make(DevelopmentTranscriptionProvider::speechStreamTranscribe, [&](auto& c) {
    // Takes the place of the desktop's permission request. The answer is stored as a copyable
    // function, which lets the test call it twice.
    c.microphonePermissionRequest = [&](std::function<void(bool)> answer) { answers.push_back(answer); };
  });
  twice->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(answers.size(), 1u);
  answers[0](true);
  answers[0](true);
  drain();
  // One activation, one gate and one stale line: the first answer used up the request, and the
  // second was recognised as outdated instead of starting a second capture.
  EXPECT_EQ(diagnostics.messages("[TranscriptionProvider] session=").size(), 1u);
  EXPECT_EQ(gates.size(), 1u);
  EXPECT_EQ(diagnostics.messages("[MicrophonePermission] stale startup ignored").size(), 1u);
}

TEST_F(RecordingStartTest, TheGateWithoutAnOwnerStillChecksTheSessionAndAStartRunsItsSetUp) {
  auto controller = make();
  // make() installs a gate handler, so it has to be removed after the controller exists. With no
  // handler there is nobody to wait for, and the drain below takes the start right through to
  // recording.
  observerOf(controller).onPrepareAudioCapture = nullptr;
  int destinationAsked = 0;
  observerOf(controller).destinationApplicationID = [&destinationAsked] {
    ++destinationAsked;
    return std::optional<std::string>("com.example.editor");
  };
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  EXPECT_EQ(controller->state(), State::recording);
  EXPECT_EQ(controller->currentSessionID(), 1u);
  EXPECT_EQ(destinationAsked, 1) << "the destination is read once, as the recording starts";
  EXPECT_EQ(diagnostics.messages("[TranscriptionProvider] session=1"),
            std::vector<std::string>{"[TranscriptionProvider] session=1 phase=activated provider=speechStreamTranscribe"});
  EXPECT_EQ(diagnostics.messages("[AudioTail] session=1"),
            std::vector<std::string>{"[AudioTail] session=1 phase=activated durationMilliseconds=300"});
  // primaryBuffered=true fits the parked preparation: the recording begins although the stream has
  // no connection yet, and its audio is buffered meanwhile.
  EXPECT_EQ(diagnostics.messages("[HybridTranscription] session=1"),
            std::vector<std::string>{"[HybridTranscription] session=1 phase=recording_started inputRate=48000 "
                                     "relativeToListeningCue=after primaryProvider=speechStreamTranscribe "
                                     "primaryBuffered=true"});
  // The trace holds the start before its configuration, both for session 1.
  std::vector<std::pair<std::string, std::string>> started;
  // The trace holds other kinds of events too, so just the two of interest are kept, in the order
  // they were recorded. Comparing the whole list checks their order, their sessions and that
  // neither occurs twice.
  for (const auto& event : controller->feedbackTrace()->snapshot().events)
    if (event.kind == "recording_started" || event.kind == "configuration")
      started.emplace_back(event.kind, event.fields.at("session"));
  EXPECT_EQ(started, (std::vector<std::pair<std::string, std::string>>{{"recording_started", "1"},
                                                                        {"configuration", "1"}}));
  // The stream's start-up waits on its preparation.
  EXPECT_EQ(pendingPreparations.size(), 1u);
  // The counterpart of the check in the table of failed starts: a live recording counts as work,
  // an ended one does not.
  EXPECT_TRUE(controller->hasAccountMaintenanceWork());
}

// Both starts end with the same text, so the text alone cannot tell where each one failed. The
// difference is in the latency lines: only the start with an available analyzer may log that
// microphone input began.
TEST_F(RecordingStartTest, TheOnDeviceAnalyzerStartFailsBeforeTheMicrophoneWhereThereIsNone) {
  // Unavailable has to come first. The check after the loop reads the diagnostics of both starts
  // as one sequence and relies on this order.
  for (const bool available : {false, true}) {
    SCOPED_TRACE(available ? "available" : "unavailable");
    failures.clear();
    auto controller = make(DevelopmentTranscriptionProvider::appleSpeechAnalyzer, [&](auto& c) {
      c.appleSpeechAvailabilityProvider = [available] { return available; };
    });
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_EQ(failures, std::vector<std::string>{kFallbackText});
    EXPECT_EQ(diagnostics.messages("[DictationLatency]").empty(), false);
    EXPECT_FALSE(engine->inputTapInstalled());
    EXPECT_EQ(controller->state(), State::idle);
  }
  // Unavailable: no microphone phase of that start was logged.
  const auto phases = diagnostics.messages("[DictationLatency]");
  // The expected sequence is: permission resolved for the unavailable start, permission resolved
  // for the available start, then microphone input begins. Finding the first begin behind the
  // second resolved shows that it does not belong to the unavailable start.
  const auto firstBegin = std::find_if(phases.begin(), phases.end(), [](const std::string& line) {
    return line.find("phase=microphone_input_begin") != std::string::npos;
  });
  const auto firstResolved = std::find_if(phases.begin(), phases.end(), [](const std::string& line) {
    return line.find("phase=microphone_permission_resolved") != std::string::npos;
  });
  const auto secondResolved = std::find_if(std::next(firstResolved), phases.end(), [](const std::string& line) {
    return line.find("phase=microphone_permission_resolved") != std::string::npos;
  });
  EXPECT_TRUE(firstBegin > secondResolved);
}

// A preparation made ahead of time can finish after the start that wanted it is gone. The test
// holds the preparation back, lets a start wait on it, cancels that start and only then delivers a
// successful result, which must be neither used nor reported as a failure.
TEST_F(RecordingStartTest, APreparedAnalyzerHandedOverAfterTheStartWasCancelledIsDropped) {
  std::vector<DictationControllerConfiguration::PreparationCompletion> analyzers;
  desktop.microphoneAuthorization().setStatus(MicrophoneAuthorizationStatus::authorized);
  auto controller = make(DevelopmentTranscriptionProvider::appleSpeechAnalyzer, [&](auto& c) {
    c.appleSpeechAvailabilityProvider = [] { return true; };
    c.appleSpeechPreparationFactory = [&](uint64_t, DictationControllerConfiguration::PreparationCompletion done) {
      analyzers.push_back(std::move(done));
    };
  });
  // Begins the preparation without a dictation. The start that follows waits for this one, as the
  // state still being requestingPermission shows.
  controller->providerPreparation().prepareForLikelyStart();
  drain();
  ASSERT_EQ(analyzers.size(), 1u);
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();  // the start waits for the preparation in flight
  EXPECT_EQ(controller->state(), State::requestingPermission);
  controller->start(DictationAttempt::startedWithoutGesture());  // cancels the start
  // A result without an error, so nothing but the cancelled start can be the reason for dropping
  // it. The log calls this a stale consumption.
  analyzers[0](std::make_shared<int>(1), nullptr);
  drain();
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(diagnostics.messages("[AppleSpeechPrewarm] session=1"),
            std::vector<std::string>{"[AppleSpeechPrewarm] session=1 phase=stale_consumption_ignored"});
  EXPECT_TRUE(diagnostics.messages("[DictationLatency] attempt").size() > 0);
  EXPECT_FALSE(engine->inputTapInstalled());
}

// Walks the analyzer start by hand, once with a preparation made beforehand and once without. The
// order is the same in both: preparation, analyzer start, owner's gate, recording.
TEST_F(RecordingStartTest, TheOnDeviceAnalyzerStartsOnAPreparedOrAFreshPreparation) {
  for (const bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "fresh");
    gates.clear();
    // The value marks where a preparation came from. 7 is made by the configuration's factory
    // ahead of the start, 8 is handed over by the test through the starter, so the number that
    // reaches the analyzer tells which path was taken.
    auto made = std::make_shared<int>(7);
    auto analyzer = std::make_shared<FakeAnalyzer>();
    auto controller = make(DevelopmentTranscriptionProvider::appleSpeechAnalyzer, [&](auto& c) {
      c.appleSpeechAvailabilityProvider = [] { return true; };
      c.appleSpeechPreparationFactory = [made](uint64_t, DictationControllerConfiguration::PreparationCompletion done) {
        done(made, nullptr);
      };
      c.appleSpeechStarter = analyzer;
    });
    if (prepared) {
      controller->providerPreparation().prepareForLikelyStart();
      drain();
    }
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    // Without an earlier preparation the controller asks the starter for one, under its current
    // session number, and the start waits until the test answers. With an earlier one the starter
    // must not be asked again.
    if (!prepared) {
      ASSERT_EQ(analyzer->prepares.size(), 1u);
      EXPECT_EQ(analyzer->prepares[0].first, controller->currentSessionID());
      analyzer->prepares[0].second(std::make_shared<int>(8), nullptr);
    } else {
      EXPECT_TRUE(analyzer->prepares.empty());
    }
    ASSERT_EQ(analyzer->starts.size(), 1u);
    EXPECT_EQ(analyzer->starts[0].prewarmHit, prepared);
    EXPECT_EQ(*std::static_pointer_cast<int>(analyzer->starts[0].preparation), prepared ? 7 : 8);
    EXPECT_TRUE(gates.empty()) << "the analyzer starts before the owner prepares capture";
    auto session = std::make_shared<FakeAnalyzerSession>();
    // No drain follows: handing over the session moves the start on to the owner's gate within
    // this call, and the gate's answer below likewise leads straight to recording.
    analyzer->starts[0].completion(session, nullptr);
    ASSERT_EQ(gates.size(), 1u);
    gates[0](true);
    EXPECT_EQ(controller->state(), State::recording);
    const std::string id = std::to_string(controller->currentSessionID());
    // The diagnostics span both rounds of the loop, so the last matching line is taken as the one
    // of this round.
    EXPECT_EQ(diagnostics.messages("[AppleSpeechAnalyzer] session=" + id).back(),
              "[AppleSpeechAnalyzer] session=" + id +
                  " phase=recording_started inputRate=48000 relativeToListeningCue=after network=false");
    EXPECT_NE(diagnostics.messages("[DictationLatency]").back().find(
                  "phase=apple_speech_ready elapsedMilliseconds=0 locale=en_US analyzerRate=16000"),
              std::string::npos);
    // Three rendered buffers must give three appended ones, which shows that the tap feeds the
    // analyzer's session.
    EXPECT_EQ(engine->render(3), 3u);
    EXPECT_EQ(session->appended.load(), 3);
    controller->discard("discard_button");
    EXPECT_EQ(session->cancels, 1) << "the discard lets the session go";
  }
}

TEST_F(RecordingStartTest, AnalyzerFailuresActOnlyWhileRecordingOrFinishing) {
  auto analyzer = std::make_shared<FakeAnalyzer>();
  auto controller = make(DevelopmentTranscriptionProvider::appleSpeechAnalyzer, [&](auto& c) {
    c.appleSpeechAvailabilityProvider = [] { return true; };
    c.appleSpeechStarter = analyzer;
  });
  std::vector<std::string> partials;
  observerOf(controller).onPartialTranscript = [&](const std::string& text) { partials.push_back(text); };
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  analyzer->prepares.at(0).second(std::make_shared<int>(1), nullptr);
  ASSERT_EQ(analyzer->starts.size(), 1u);
  // Copied, so the test can still call the handlers after the controller has finished with the
  // start, as a real analyzer with late callbacks would.
  const auto handlers = analyzer->starts[0].handlers;
  auto session = std::make_shared<FakeAnalyzerSession>();
  analyzer->starts[0].completion(session, nullptr);
  // The analyzer already runs but the owner has not answered the gate. A failure at this point
  // neither shows a text nor ends the start, which can still become a recording.
  handlers.onFailure(std::make_exception_ptr(std::runtime_error("analyzer stopped")));
  EXPECT_EQ(controller->state(), State::requestingPermission);
  EXPECT_TRUE(failures.empty());

  gates.at(0)(true);
  ASSERT_EQ(controller->state(), State::recording);
  handlers.onPartial("hello there");
  EXPECT_EQ(partials, std::vector<std::string>{"hello there"});
  // The same error now has its full effect: the fallback text is shown, the controller goes to
  // idle and the session is cancelled exactly once.
  handlers.onFailure(std::make_exception_ptr(std::runtime_error("analyzer stopped")));
  EXPECT_EQ(failures, std::vector<std::string>{kFallbackText});
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_EQ(session->cancels, 1);
  // The session is over: late callbacks change nothing.
  handlers.onPartial("late");
  handlers.onFailure(std::make_exception_ptr(std::runtime_error("late")));
  EXPECT_EQ(partials.size(), 1u);
  EXPECT_EQ(failures.size(), 1u);
}

// The start has already been handed to the analyzer when the discard comes, so its result arrives
// afterwards in any case. In none of the rows may the owner be asked to prepare capture.
TEST_F(RecordingStartTest, AnAnalyzerStartThatFailsOrEndsLateActsOnlyForTheCurrentStart) {
  struct Case {
    const char* name;
    bool discardFirst;
    bool succeeds;
    std::vector<std::string> failures;
    // Empty means that the row expects no particular line, and the check is skipped.
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {"fails while current", false, false, {kFallbackText}, ""},
           {"fails after a discard", true, false, {}, "[AppleSpeechAnalyzer] session=1 phase=stale_startup_failure_ignored"},
           {"starts after a discard", true, true, {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    failures.clear();
    gates.clear();
    auto analyzer = std::make_shared<FakeAnalyzer>();
    auto controller = make(DevelopmentTranscriptionProvider::appleSpeechAnalyzer, [&](auto& cfg) {
      cfg.appleSpeechAvailabilityProvider = [] { return true; };
      cfg.appleSpeechStarter = analyzer;
    });
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    // Answering the preparation makes the controller call the starter, which fills starts. The
    // discard below comes after this, so that a completion is left to arrive late.
    analyzer->prepares.at(0).second(std::make_shared<int>(1), nullptr);
    if (c.discardFirst) controller->discard("discard_button");
    auto session = std::make_shared<FakeAnalyzerSession>();
    if (c.succeeds) {
      analyzer->starts.at(0).completion(session, nullptr);
      // A session that arrives after the discard has no dictation to belong to. The controller
      // cancels it at once, otherwise the analyzer would keep running with nobody to stop it.
      EXPECT_EQ(session->cancels, 1);
    } else {
      analyzer->starts.at(0).completion(nullptr, std::make_exception_ptr(std::runtime_error("no model")));
    }
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_TRUE(gates.empty());
    if (!c.line.empty()) {
      EXPECT_EQ(diagnostics.messages(c.line).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// Sample n of the microphone is n / 65536: what the analyzer heard tells
// which captured frames reached it, and in which order.
std::shared_ptr<const platform::PCMBuffer> rampRecording(const platform::AudioFormat& format, uint32_t frames) {
  auto buffer = platform::PCMBuffer::make(format, frames);
  buffer->frameLength = frames;
  // Only channel 0 is written, and stride steps over the other channels' samples where they are
  // interleaved. Dividing by a power of two keeps the values exact in a float, for example 32768
  // gives 0.5, so the test can compare samples for equality.
  for (uint32_t n = 0; n < frames; ++n) buffer->floatChannelData(0)[n * buffer->stride()] = float(n) / 65536.0f;
  return std::make_shared<const platform::PCMBuffer>(std::move(*buffer));
}

// The stream's own preparation stays unanswered, so the recording runs while the analyzer beside
// it gets ready. Five buffers are captured before it is ready and three after, and the analyzer
// must receive all eight without a gap, a repeat or a change of order where the two groups meet.
TEST_F(RecordingStartTest, TheOnDeviceBridgeBesideTheSpeechStreamHearsTheKeptAudioThenTheLiveAudio) {
  using namespace std::chrono_literals;
  platform::OnDeviceSpeech::Settings settings;
  settings.transcriberAvailable = true;
  // The analyzer runs at the microphone's rate, so what it heard is what was
  // captured; its preparation outlasts the first captured buffers.
  settings.analyzerSampleRate = 48000;
  settings.preparationLatency = 300ms;
  desktop.onDeviceSpeech().configure(settings);
  auto controller = make(DevelopmentTranscriptionProvider::speechStreamTranscribe, [&](auto& c) {
    c.appleSpeechAvailabilityProvider = appleSpeechAvailability(desktop.onDeviceSpeech());
    c.appleSpeechPreparationFactory = appleSpeechPreparation({desktop.onDeviceSpeech(), platform::MainLoop::shared(), platform::Runtime::clock()});
    c.onDeviceSpeech = &desktop.onDeviceSpeech();
  });
  const auto format = engine->engine()->inputPCMFormat();
  ASSERT_EQ(format.sampleRate, 48000);
  constexpr uint32_t kFrames = platform::AudioEngine::kTapBufferFrames;
  // Twelve buffers of ramp are more than the eight rendered below, so the source does not run out
  // during the test.
  desktop.audioHardware().setMicrophoneSource(
      {platform::audio::MicrophoneSource::Kind::wav, 0, 0, rampRecording(format, 12 * kFrames)});

  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(gates.size(), 1u);
  gates[0](true);
  ASSERT_EQ(controller->state(), State::recording);
  EXPECT_EQ(engine->render(5), 5u);
  drain();
  EXPECT_EQ(desktop.onDeviceSpeech().latestAnalysis(), nullptr) << "the analyzer is still being prepared";

  // Exactly the preparation latency set above, on the virtual clock, so the analysis comes into
  // being here and not earlier.
  world.scheduler().advance(300ms, [this] { drain(); });
  auto analysis = desktop.onDeviceSpeech().latestAnalysis();
  ASSERT_NE(analysis, nullptr);
  EXPECT_EQ(desktop.onDeviceSpeech().preparationRequests(), std::vector<uint64_t>{controller->currentSessionID()});
  EXPECT_EQ(engine->render(3), 3u);
  // The fan-out hands the buffers over on its own queue.
  std::vector<float> heard;
  // Polls because the handover is not driven by the main loop. received() returns everything so
  // far, so heard is rebuilt on each round; appending to the previous round's samples would repeat
  // them.
  ASSERT_TRUE(eventually([&] {
    analysis->drain();
    heard.clear();
    for (const auto& buffer : analysis->received()) {
      for (uint32_t n = 0; n < buffer.frameLength; ++n) heard.push_back(buffer.floatChannelData(0)[n * buffer.stride()]);
    }
    return heard.size() >= 8 * kFrames;
  }));
  std::vector<float> captured;
  for (uint32_t n = 0; n < 8 * kFrames; ++n) captured.push_back(float(n) / 65536.0f);
  // The wait accepts more than eight buffers' worth, but this comparison does not: a surplus
  // sample makes the lengths differ.
  EXPECT_EQ(heard, captured) << "the five kept buffers, then the three live ones";

  controller->discard("discard_button");
  drain();
  EXPECT_TRUE(analysis->cancelled() || analysis->inputFinished()) << "the discard lets the analysis go";
}

// The on-device analyzer as the dictation's only provider, over the
// desktop's analyzer: its partials reach the owner as they are heard, and
// stopping finalises the analyzer and delivers its final transcript once.
TEST_F(RecordingStartTest, AnOnDeviceDictationDeliversTheAnalyzersFinalTranscript) {
  platform::OnDeviceSpeech::Settings settings;
  settings.transcriberAvailable = true;
  // The second result carries the flag that makes it final, so the analyzer gives three results in
  // all, two of them final: "guten Tag" and the closing "wie geht es". Joined by a space that is 9
  // + 1 + 11 = 21 characters, the numbers in the finished line checked at the end.
  settings.partials = {{1, "guten"}, {2048, "guten Tag", true}};
  settings.finalTranscript = "wie geht es";
  desktop.onDeviceSpeech().configure(settings);
  auto controller = make(DevelopmentTranscriptionProvider::appleSpeechAnalyzer, [&](auto& c) {
    c.appleSpeechAvailabilityProvider = appleSpeechAvailability(desktop.onDeviceSpeech());
    c.appleSpeechPreparationFactory = appleSpeechPreparation({desktop.onDeviceSpeech(), platform::MainLoop::shared(), platform::Runtime::clock()});
    c.onDeviceSpeech = &desktop.onDeviceSpeech();
  });
  std::vector<std::string> partials;
  std::vector<std::string> transcripts;
  observerOf(controller).onPartialTranscript = [&](const std::string& text) { partials.push_back(text); };
  observerOf(controller).onTranscript = [&](const std::string& text) { transcripts.push_back(text); };

  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  for (auto& gate : gates) gate(true);
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  EXPECT_EQ(engine->render(8), 8u);
  drain();
  auto analysis = desktop.onDeviceSpeech().latestAnalysis();
  ASSERT_NE(analysis, nullptr);
  // Lets the analyzer work through its input first; the drain after it then brings the results to
  // the owner on the main loop.
  analysis->drain();
  drain();

  // Taken before the stop, so that the finished line is looked up under the session that was
  // recorded.
  const std::string session = "session=" + std::to_string(controller->currentSessionID());
  // While recording, this call stops the dictation. The 400 milliseconds that follow outlast the
  // 300 millisecond audio tail, during which the stop is still held back.
  controller->start(DictationAttempt::startedWithoutGesture());
  advance(std::chrono::milliseconds(400));  // the audio tail
  // Finalising takes turns between the analyzer and the main loop, so each round drives both. A
  // failure ends the wait as well, and the checks below then show it.
  EXPECT_TRUE(platform::MainLoop::shared().runUntil([&] {
    if (auto a = desktop.onDeviceSpeech().latestAnalysis()) a->drain();
    drain();
    return !transcripts.empty() || !failures.empty();
  }));
  EXPECT_TRUE(failures.empty());
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_NE(transcripts[0].find("guten Tag wie geht es"), std::string::npos) << transcripts[0];
  EXPECT_FALSE(partials.empty());
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_EQ(diagnostics.messages("[AppleSpeechAnalyzer] " + session + " phase=finished"),
            std::vector<std::string>{"[AppleSpeechAnalyzer] " + session +
                                     " phase=finished results=3 finalResults=2 characters=21"});
}

// A reviewed recording (the product's server-owned one) prepares the
// connection of its stream while the recording's feedback trace is the
// current one, so the transport names that dictation as the recording; the
// binding ends with the call.
TEST_F(RecordingStartTest, AReviewedRecordingPreparesItsConnectionUnderItsFeedbackTrace) {
  std::vector<std::shared_ptr<DictationFeedbackTrace>> currentAtCall;
  auto controller = make(DevelopmentTranscriptionProvider::speechStreamTranscribe,
                         [this, &currentAtCall](DictationController::Configuration& c) {
                           c.dictationReviewer = std::make_shared<test::SilentReviewer>();
                           // Replaces the fixture's factory, so it has to park the completion
                           // itself as well as note the trace.
                           c.speechStreamPreparationFactory =
                               [this, &currentAtCall](uint64_t, SpeechStreamMode,
                                                      DictationControllerConfiguration::PreparationCompletion done) {
                                 // Has to be read inside the call, because the binding is gone
                                 // once the call returns.
                                 currentAtCall.push_back(DictationFeedbackTrace::current());
                                 pendingPreparations.push_back(std::move(done));
                               };
                         });
  controller->start(DictationAttempt::startedWithoutGesture());
  ASSERT_TRUE(eventually([&] { return !currentAtCall.empty(); }));
  ASSERT_NE(controller->feedbackTrace(), nullptr);
  // Compares pointers, so it must be the very trace of this controller, and the single entry shows
  // that one connection was prepared.
  EXPECT_EQ(currentAtCall, std::vector<std::shared_ptr<DictationFeedbackTrace>>{controller->feedbackTrace()});
  EXPECT_EQ(DictationFeedbackTrace::current(), nullptr);
  controller->discard("test");
  pendingPreparations.clear();
}

}  // namespace
}  // namespace rz
