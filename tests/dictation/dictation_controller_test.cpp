// The dictation controller's session state machine, permission step,
// discarding, and microphone preparation, on the main loop and virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/LaunchMicrophone.h"
#include "dictation/MicrophoneInput.h"
#include "foundation/TaskTestRuntime.h"
#include "foundation/captured_diagnostics.h"
#include "platform/audio_engine.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/microphone_authorization.h"
#include "platform/settings_store.h"
#include "reporting/DictationFeedback.h"
#include "support/dictation_controller_fixture.h"
#include "services/AppUpdateAdmission.h"
#include "support/engine_capture_starter.h"

namespace rz {
namespace {

using State = DictationController::State;
using platform::MicrophoneAuthorization;
using platform::MicrophoneAuthorizationStatus;

// Shared state for the tests below. The vectors belong to the fixture, not to one controller, so a
// test that makes several controllers gathers their reports in the same lists and must clear them
// between cases if it compares whole lists.
class DictationControllerTest : public test::DictationControllerFixture {
 protected:

  MicrophoneAuthorization& microphone() { return desktop.microphoneAuthorization(); }
  // Prepares for the empty UID, which the tests below treat as the system default, so an engine
  // taken from this result leaves `configuredUID()` as an empty string rather than unset.
  std::shared_ptr<const PreparedLaunchMicrophone> prepareLaunchMicrophone() {
    return PreparedLaunchMicrophone::prepare("", desktop.microphoneAuthorization(), desktop.audioHardware(),
                                            platform::Runtime::clock());
  }

  // Both callbacks capture the fixture and append to its vectors in the order the reports arrive.
  // They are installed after `makeController` returns, through the observer that belongs to this
  // one controller.
  std::shared_ptr<DictationController> make(DictationController::Configuration configuration = {}) {
    auto controller = makeController(std::move(configuration));
    observerOf(controller).onStateChange = [this](State state) { states.push_back(state); };
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    return controller;
  }

  // A controller recording through the gesture: its speech-stream
  // connections never answer, so the recording stays recording. The
  // observer's record starts after.
  std::shared_ptr<DictationController> recording(DictationController::Configuration configuration = {}) {
    // This replaces a factory the caller may have put in the configuration. Storing the completion
    // instead of calling it leaves the speech-stream session neither ready nor failed, until a
    // test takes the completion out and answers it.
    configuration.speechStreamPreparationFactory = [this](uint64_t, SpeechStreamMode,
                                                          DictationControllerConfiguration::PreparationCompletion done) {
      pendingPreparations.push_back(std::move(done));
    };
    auto controller = make(std::move(configuration));
    // Set up before the start, because the drain that follows carries the session all the way to
    // recording. The fixture keeps it as a member so that tests can ask later whether capture is
    // still running.
    engine = std::make_shared<test::ControllerEngine>(controller);
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    // An EXPECT, since the fatal ASSERT form returns without a value and so cannot be used in a
    // function that returns the controller. A failure here is reported, but the calling test goes
    // on.
    EXPECT_EQ(controller->state(), State::recording);
    // Drops the reports made on the way to recording, so a test sees only what it causes itself.
    // `failures` and `pendingPreparations` are left as they are.
    states.clear();
    return controller;
  }

  // The lines of `prefix` that hold `part`.
  std::vector<std::string> linesWith(const std::string& prefix, const std::string& part) {
    std::vector<std::string> matching;
    for (const auto& line : diagnostics.messages(prefix))
      if (line.find(part) != std::string::npos) matching.push_back(line);
    return matching;
  }

  std::vector<State> states;
  std::vector<std::string> failures;
  // Completions the controllers still wait for. They pile up over every controller made by
  // `recording()` in one test, including those whose session has since been discarded.
  std::vector<DictationControllerConfiguration::PreparationCompletion> pendingPreparations;
  std::shared_ptr<test::ControllerEngine> engine;
};

// Each row pairs a given provider and tail with what the controller should use. The retired
// provider becomes `speechStreamTranscribe` and its 250 ms tail becomes 300, while the analyzer
// keeps its tail of 0 and the alternate provider its 300.
TEST_F(DictationControllerTest, ConstructionNormalisesTheConfiguration) {
  struct Case {
    DevelopmentTranscriptionProvider given;
    int64_t trailing;
    DevelopmentTranscriptionProvider provider;
    int64_t expectedTrailing;
  };
  // Diagnostics are not cleared between the cases, so the number of activated lines grows to 1, 2
  // and then 3. The session number in the text stays 1, because each case makes a new controller
  // that counts its own sessions.
  std::size_t started = 0;
  for (const auto& c : std::vector<Case>{
           {DevelopmentTranscriptionProvider::retiredSpeechV2Realtime, 250,
            DevelopmentTranscriptionProvider::speechStreamTranscribe, 300},
           {DevelopmentTranscriptionProvider::appleSpeechAnalyzer, 0,
            DevelopmentTranscriptionProvider::appleSpeechAnalyzer, 0},
           {DevelopmentTranscriptionProvider::alternateSpeech, 300, DevelopmentTranscriptionProvider::alternateSpeech,
            300},
       }) {
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = c.given;
    configuration.trailingCaptureMilliseconds = c.trailing;
    SCOPED_TRACE(developmentTranscriptionProviderName(c.given));
    // The previous case's start and clean-up have left reports here. Clearing before `make` lets
    // the emptiness check below speak for this construction alone.
    states.clear();
    auto controller = make(configuration);
    EXPECT_EQ(controller->configuredTranscriptionProvider(), c.provider);
    EXPECT_EQ(controller->activeTranscriptionProvider(), c.provider);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_EQ(controller->preparationState(), DictationController::PreparationState::idle);
    EXPECT_FALSE(controller->hasAccountMaintenanceWork());
    EXPECT_TRUE(states.empty());  // construction runs no observer
    // A recording carries the normalised audio tail.
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    const auto activated = linesWith("[AudioTail]", "phase=activated");
    // Fatal on purpose: with no activated line, the `back()` on the next line would read from an
    // empty vector.
    ASSERT_EQ(activated.size(), ++started);
    EXPECT_EQ(activated.back(),
              "[AudioTail] session=1 phase=activated durationMilliseconds=" + std::to_string(c.expectedTrailing));
    controller->cleanUp();
    drain();
  }
}

TEST_F(DictationControllerTest, WithoutAnInjectedTransportEverySpeechStreamPreparationIsNotConfigured) {
  int credentialReads = 0;
  DictationController::Configuration configuration;
  // Counts how often the credential is asked for. A credential is handed out each time, so the
  // failure below cannot be put down to a missing one; what this configuration lacks is a
  // preparation factory.
  configuration.primarySpeechCredentialProvider = [&] {
    ++credentialReads;
    return std::optional<std::string>("credential");
  };
  for (auto mode : {SpeechStreamMode::endpointing, SpeechStreamMode::pushToTalk}) {
    SCOPED_TRACE(mode == SpeechStreamMode::endpointing ? "endpointing" : "push to talk");
    configuration.speechStreamMode = mode;
    // The configuration is passed as a copy, because the next round of the loop changes the mode
    // and uses it again.
    auto controller = make(configuration);
    // The feedback trace made at construction: empty.
    ASSERT_NE(controller->feedbackTrace(), nullptr);
    EXPECT_TRUE(controller->feedbackTrace()->snapshot().events.empty());
    failures.clear();
    // Reset after construction, so that a read made while the controller was being built does not
    // satisfy the check that the start itself consults the provider.
    credentialReads = 0;
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_GE(credentialReads, 1);  // consulted, and its answer ignored
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_EQ(failures.size(), 1u);
  }
  // Both controllers number their first session 1, so the two modes write lines with the same
  // prefix and are counted together. The space that ends the prefix keeps a longer category name
  // from matching.
  EXPECT_EQ(diagnostics.messages("[SpeechStream] session=1 phase=controller_failure category=not_configured ").size(),
            2u);
}

TEST_F(DictationControllerTest, AStartWaitsForPermissionAndASecondToggleCancelsIt) {
  microphone().setStatus(MicrophoneAuthorizationStatus::notDetermined);
  // Leaves the request open until `answerPendingRequests`, which gives the test time to cancel the
  // start before the answer arrives.
  microphone().setRequestAnswer(MicrophoneAuthorization::RequestAnswer::pending);
  auto controller = make();
  controller->start(DictationAttempt::startedWithoutGesture());
  // The state changes inside `start`, before the main loop runs. The permission request is checked
  // only after the drain, so a caller sees the new state at once even though no answer can have
  // come yet.
  EXPECT_EQ(controller->state(), State::requestingPermission);
  // The start's lines name it by a short id of its own.
  const auto started = diagnostics.messages("[DictationLatency] attempt=");
  ASSERT_EQ(started.size(), 1u);
  // Takes the eight characters after the prefix. Comparing the whole line next proves that the id
  // is exactly that long, since " phase=" must follow it directly, and the later check limits it
  // to lowercase hexadecimal digits.
  const std::string id = started[0].substr(std::string("[DictationLatency] attempt=").size(), 8);
  EXPECT_EQ(started[0], "[DictationLatency] attempt=" + id +
                            " phase=state_changed elapsedMilliseconds=0 state=requestingPermission");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(controller->hasAccountMaintenanceWork());
  drain();
  EXPECT_EQ(microphone().pendingRequestCount(), 1u);
  EXPECT_EQ(diagnostics.messages("[MicrophonePermission]"),
            std::vector<std::string>{"[MicrophonePermission] request started statusBefore=not_determined"});

  // The stop answers the attempt of the start it cancelled.
  const auto stopped = controller->finish();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->id(), id);
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_FALSE(controller->hasAccountMaintenanceWork());
  EXPECT_FALSE(controller->finish()) << "an idle controller has no session to stop";
  // The cancelled start writes no more lines of its own.
  const auto cancelled = diagnostics.messages("[DictationLatency]");
  controller->recordStartupUIApplied(State::requestingPermission);
  EXPECT_EQ(diagnostics.messages("[DictationLatency]"), cancelled);
  EXPECT_EQ(diagnostics.messages("[DictationStartup]"),
            std::vector<std::string>{
                "[DictationStartup] cancelled reason=second toggle while requesting microphone permission"});

  // The user grants access after the start was cancelled. The answer belongs to generation 1,
  // which the cancel has made stale, so it is logged and dropped and no recording begins.
  microphone().answerPendingRequests(true);
  drain();
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_EQ(diagnostics.messages("[MicrophonePermission] stale").size(), 1u);
  EXPECT_EQ(diagnostics.messages("[MicrophonePermission] stale").front(),
            "[MicrophonePermission] stale startup ignored generation=1");
  // Exactly two changes: the late grant adds neither a third state nor a repeated idle.
  EXPECT_EQ(states, (std::vector<State>{State::requestingPermission, State::idle}));
  EXPECT_EQ(diagnostics.messages("[DictationState]"),
            (std::vector<std::string>{"[DictationState] previous=idle next=requestingPermission",
                                      "[DictationState] previous=requestingPermission next=idle"}));
  EXPECT_TRUE(failures.empty());
}

// Four starts that cannot reach recording, each with the one text the user should see. They all
// take the same path, from requesting permission to idle, and report a single failure.
TEST_F(DictationControllerTest, AStartEndsThroughOnFailureWithTheApprovedText) {
  struct Case {
    const char* name;
    MicrophoneAuthorizationStatus status;
    DevelopmentTranscriptionProvider provider;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"refused", MicrophoneAuthorizationStatus::denied, DevelopmentTranscriptionProvider::speechStreamTranscribe,
       "Allow microphone access in Settings to start dictating."},
      {"speech stream whose engine does not start", MicrophoneAuthorizationStatus::authorized,
       DevelopmentTranscriptionProvider::speechStreamTranscribe,
       "We couldn’t use your microphone. Check it’s connected and try again."},
      {"on-device analyzer unavailable", MicrophoneAuthorizationStatus::authorized,
       DevelopmentTranscriptionProvider::appleSpeechAnalyzer, "Something went wrong with dictation. Please try again."},
      {"alternate provider whose engine does not start", MicrophoneAuthorizationStatus::authorized,
       DevelopmentTranscriptionProvider::alternateSpeech,
       "We couldn’t use your microphone. Check it’s connected and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    states.clear();
    failures.clear();
    microphone().setStatus(c.status);
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = c.provider;
    auto controller = make(configuration);
    // Set for all four cases before the start. In the refused and analyzer cases the expected text
    // is still not the microphone one, which shows that the failing engine is not what ends those
    // starts.
    controller->microphoneRoute().engine()->failStartForTesting(true);
    controller->start(DictationAttempt::requestedByParentApp(std::string("attempt-") + c.name));
    drain();
    EXPECT_EQ(failures, std::vector<std::string>{c.failure});
    // The failure ends the attempt the start was given, and every state
    // report on the way belongs to it.
    EXPECT_EQ(observerOf(controller).failureAttemptIDs, std::vector<std::string>{std::string("attempt-") + c.name});
    // Two entries, one for requesting permission and one for idle. The list needs no clearing
    // between cases because `observerOf` gives the observer of this case's controller, unlike the
    // fixture's `states`.
    EXPECT_EQ(observerOf(controller).stateAttemptIDs,
              std::vector<std::string>(2, std::string("attempt-") + c.name));
    EXPECT_EQ(states, (std::vector<State>{State::requestingPermission, State::idle}));
    EXPECT_FALSE(controller->hasAccountMaintenanceWork());
  }
}

TEST_F(DictationControllerTest, AnUpdateThatBlocksNewDictationKeepsTheControllerIdle) {
  auto& admission = AppUpdateAdmission::shared();
  int shown = 0;
  // The admission object is shared by the whole process and outlives this test, while the
  // replacement handler refers to the local `shown`. The old handler must therefore be put back
  // before the test returns.
  auto previous = admission.showRequiredUpdate;
  admission.showRequiredUpdate = [&] { ++shown; };
  admission.restartCommitted = true;
  auto controller = make();
  controller->start(DictationAttempt::startedWithoutGesture());
  // No drain comes before this, so the count of 1 below also shows that the handler was called
  // inside `start` rather than later on the main loop.
  admission.showRequiredUpdate = previous;
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(diagnostics.messages("[UpdateHandoff]"),
            std::vector<std::string>{"[UpdateHandoff] state=new_dictation_blocked"});
  EXPECT_TRUE(states.empty());
}

TEST_F(DictationControllerTest, DiscardEndsABusySessionAndIgnoresAnIdleOne) {
  auto controller = make();
  // In idle, `discard` leaves no trace at all: no state report and no provider line. `cleanUp`
  // differs, as it reports idle even when the controller was idle already.
  controller->discard("controller_cleanup");
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(diagnostics.messages("[TranscriptionProvider]").empty());

  struct Case {
    State busy;
    // Each function moves a controller from recording to the state under test, and must stop there
    // without a drain that would carry it further.
    std::function<void(DictationController&)> reach;  // from recording
  };
  const Case cases[] = {
      {State::requestingPermission, [](DictationController& c) { c.cleanUp(); c.start(DictationAttempt::startedWithoutGesture()); }},
      {State::recording, [](DictationController&) {}},
      {State::finishing, [](DictationController& c) { c.finish(); }},
      // A feedback finish keeps the recording its failed stream leaves.
      {State::recoveryAvailable,
       [this](DictationController& c) {
         c.beginFinishForFeedback();
         // Exchanging the vector for an empty one first means that a completion which leads to a
         // new preparation can append to the member without disturbing this loop. Completions left
         // over from the earlier cases are answered here too, although their sessions are gone.
         for (auto& done : std::exchange(pendingPreparations, {}))
           done(nullptr, std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
         drain();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DictationController::stateName(c.busy));
    auto busy = recording();
    c.reach(*busy);
    ASSERT_EQ(busy->state(), c.busy);
    EXPECT_TRUE(busy->hasAccountMaintenanceWork());
    // The discard answers the attempt of the session it ended.
    const auto ended = busy->discard("application_termination");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->trigger(), DictationAttemptTrigger::control);
    EXPECT_EQ(busy->state(), State::idle);
    drain();
  }
  // The state in each line is the one the discard found, not the idle it leaves. There are four
  // lines and not five, so the clean-up in the first case does not count as a discard.
  EXPECT_EQ(linesWith("[TranscriptionProvider]", "phase=discarded"),
            (std::vector<std::string>{
                "[TranscriptionProvider] provider=speechStreamTranscribe phase=discarded state=requestingPermission",
                "[TranscriptionProvider] provider=speechStreamTranscribe phase=discarded state=recording",
                "[TranscriptionProvider] provider=speechStreamTranscribe phase=discarded state=finishing",
                "[TranscriptionProvider] provider=speechStreamTranscribe phase=discarded state=recoveryAvailable"}));
}

TEST_F(DictationControllerTest, CleanUpInIdleStillRunsTheObserver) {
  auto controller = make();
  controller->cleanUp();
  EXPECT_EQ(states, std::vector<State>{State::idle});
  EXPECT_EQ(diagnostics.messages("[DictationState]"),
            std::vector<std::string>{"[DictationState] previous=idle next=idle"});
}

// A state report belongs to the attempt of its session: the change to idle
// that ends one still carries it, an idle report after it carries none,
// and the next session's reports and outcome carry its own.
TEST_F(DictationControllerTest, AnIdleReportBelongsOnlyToTheSessionItEnds) {
  auto controller = make();
  controller->start(DictationAttempt::requestedByParentApp("first"));
  ASSERT_EQ(controller->state(), State::requestingPermission);
  // The user's second press cancels the start and answers its attempt.
  const auto cancelled = controller->finish();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->id(), "first");
  controller->cleanUp();
  drain();

  microphone().setStatus(MicrophoneAuthorizationStatus::denied);
  controller->start(DictationAttempt::requestedByParentApp("second"));
  drain();
  ASSERT_EQ(controller->state(), State::idle);
  controller->cleanUp();

  EXPECT_EQ(states, (std::vector<State>{State::requestingPermission, State::idle, State::idle,
                                        State::requestingPermission, State::idle, State::idle}));
  // Read together with the states above: the start and the cancel carry "first", the clean-up in
  // idle carries an empty id, then the refused start and its end carry "second", and the last
  // clean-up is empty again. The cancel is not a failure, so only "second" appears in the failure
  // list.
  EXPECT_EQ(observerOf(controller).stateAttemptIDs,
            (std::vector<std::string>{"first", "first", "", "second", "second", ""}));
  EXPECT_EQ(observerOf(controller).failureAttemptIDs, std::vector<std::string>{"second"});
  EXPECT_FALSE(controller->discard("controller_cleanup")) << "an idle controller ends no attempt";
}

TEST_F(DictationControllerTest, AnObserverTakenAwayHearsNothingMoreAndNeutralAnswersStandIn) {
  DictationController::Configuration configuration;
  configuration.speechStreamPreparationFactory = [this](uint64_t, SpeechStreamMode,
                                                        DictationControllerConfiguration::PreparationCompletion done) {
    pendingPreparations.push_back(std::move(done));
  };
  auto controller = make(std::move(configuration));
  test::ControllerEngine capture(controller);
  // The callbacks that `make` installed would still write to `states` if they were reached, so the
  // empty list at the end proves that the controller no longer calls the observer.
  controller->setObserver(nullptr);
  controller->cleanUp();
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  // Without an owner to ask, the capture may begin: the start records.
  EXPECT_EQ(controller->state(), State::recording);
  EXPECT_TRUE(capture.inputTapInstalled());
  controller->discard("discard_button");
  EXPECT_TRUE(states.empty());
  // The state is still logged without an observer: idle to idle from the clean-up, then requesting
  // permission, recording, and idle again after the discard, which makes four lines.
  EXPECT_EQ(diagnostics.messages("[DictationState]").size(), 4u);
  // Nor is an offer shown or a destination named.
  DictationControllerObserver neutral;
  EXPECT_FALSE(neutral.correctionUndoOffered(nullptr));
  EXPECT_FALSE(neutral.redoOffered(nullptr));
  EXPECT_EQ(neutral.destinationApplication(), std::nullopt);
}

TEST_F(DictationControllerTest, AStopWhileRecordingFinishesAfterTheAudioTail) {
  auto controller = recording();
  controller->finish();
  EXPECT_EQ(controller->state(), State::finishing);
  EXPECT_TRUE(engine->isRunning()) << "the tail is captured";
  // A start while finishing is the user's second press: ignored.
  controller->start(DictationAttempt::startedWithoutGesture());
  EXPECT_EQ(controller->state(), State::finishing);
  EXPECT_EQ(linesWith("[AudioTail]", "capture=").size(), 1u);
  EXPECT_NE(linesWith("[AudioTail]", "capture=").front().find("capture=started durationMilliseconds=300"),
            std::string::npos);
  // The default tail is 300 ms. Stopping at 299 and then adding 1 checks both sides of the limit
  // on virtual time, and the drain passed in lets main-loop work run as the clock moves.
  world.scheduler().advance(std::chrono::milliseconds(299), [&] { drain(); });
  EXPECT_EQ(controller->state(), State::finishing);
  EXPECT_TRUE(engine->isRunning()) << "the microphone still hears the tail";
  world.scheduler().advance(std::chrono::milliseconds(1), [&] { drain(); });
  // Capture has ended; the stream's finish waits for its session, and
  // nothing fails.
  EXPECT_FALSE(engine->isRunning());
  EXPECT_TRUE(controller->hasAccountMaintenanceWork());
  // The tail ran once: a second stop after it starts no other.
  controller->start(DictationAttempt::startedWithoutGesture());
  world.scheduler().advance(std::chrono::milliseconds(300), [&] { drain(); });
  EXPECT_EQ(linesWith("[AudioTail]", "capture=").size(), 1u);
  EXPECT_EQ(controller->state(), State::finishing);
  EXPECT_TRUE(failures.empty());
  controller->cleanUp();
}

TEST_F(DictationControllerTest, ADiscardDuringTheAudioTailCancelsIt) {
  auto controller = recording();
  controller->finishRecording(false);
  controller->discard("discard_button");
  // One second is well past the 300 ms tail, so a tail timer that survived the discard would have
  // fired by now and could have changed the state or reported a failure.
  world.scheduler().advance(std::chrono::seconds(1), [&] { drain(); });
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(controller->state(), State::idle);
}

TEST_F(DictationControllerTest, LaunchWarmUpNeedsPermissionAndRunsOnce) {
  microphone().setStatus(MicrophoneAuthorizationStatus::denied);
  auto refused = make();
  refused->prepareMicrophoneAtLaunch([this] { return prepareLaunchMicrophone(); });
  EXPECT_EQ(diagnostics.messages("[LaunchMicrophoneWarmup]"),
            std::vector<std::string>{"[LaunchMicrophoneWarmup] phase=skipped reason=permission_not_authorized"});

  microphone().setStatus(MicrophoneAuthorizationStatus::authorized);
  auto controller = make();
  int factoryCalls = 0;
  controller->prepareMicrophoneAtLaunch([this, &factoryCalls] {
    ++factoryCalls;
    return prepareLaunchMicrophone();
  });
  // This second factory does not count its calls, so `factoryCalls` alone would not notice it
  // running. The single started line and the single ready line are what show that the second
  // request was ignored.
  controller->prepareMicrophoneAtLaunch([this] { return prepareLaunchMicrophone(); });
  const auto previousEngine = controller->microphoneRoute().engine();
  // The warm-up works on a background thread in real time, so the test runs the actual main loop
  // until the result lands instead of advancing virtual time. The engine was read before this,
  // when it could not yet have been replaced.
  ASSERT_TRUE(platform::MainLoop::shared().runUntil(
      [&] { return diagnostics.messages("[LaunchMicrophoneWarmup] phase=ready").size() == 1; }));
  EXPECT_EQ(factoryCalls, 1);
  EXPECT_NE(controller->microphoneRoute().engine(), previousEngine);
  EXPECT_TRUE(controller->microphoneRoute().engine()->isPrepared());
  EXPECT_EQ(controller->microphoneRoute().configuredUID(), std::optional<std::string>(""));
  EXPECT_EQ(diagnostics.messages("[LaunchMicrophoneWarmup] phase=started").size(), 1u);
}

TEST_F(DictationControllerTest, AWarmUpForAnOlderMicrophoneChoiceIsDropped) {
  std::string chosen = "";
  DictationController::Configuration configuration;
  configuration.microphoneUIDProvider = [&chosen] { return chosen; };
  auto controller = make(configuration);
  const auto engine = controller->microphoneRoute().engine();
  controller->prepareMicrophoneAtLaunch([this] { return prepareLaunchMicrophone(); });
  // Changed after the warm-up began for the empty UID but before the main loop can deliver its
  // result, so the result no longer fits the choice when it arrives.
  chosen = "usb-mic";
  // Waits for the task to be gone rather than for a ready line, because a dropped result does not
  // write one.
  ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return !controller->microphoneRoute().launchWarmup()->hasTask(); }));
  drain();
  EXPECT_EQ(controller->microphoneRoute().engine(), engine);
  EXPECT_FALSE(controller->microphoneRoute().pendingLaunchMicrophone());
  EXPECT_TRUE(diagnostics.messages("[LaunchMicrophoneWarmup] phase=ready").empty());
}

// A warm-up's engine unregisters from the desktop's audio hardware when it
// goes, which only the main thread may touch: the result is let go there even
// when the background thread is the last to drop its part of the warm-up.
TEST_F(DictationControllerTest, AWarmUpsResultIsReleasedOnTheMainThread) {
  // Passed between the two threads, with `lock` guarding both flags. It is held by shared pointer
  // because the factory and the result's deleter both use it, and either may run after the main
  // thread has moved on.
  struct Release {
    std::mutex lock;
    std::condition_variable changed;
    bool mainLetGo = false;
    std::optional<bool> onMainThread;
  };
  auto release = std::make_shared<Release>();
  // Owned by the factory alone: keeps the background thread from dropping the
  // rest of its work until the main thread has let go of the result.
  struct HoldBackground {
    std::shared_ptr<Release> release;
    ~HoldBackground() {
      std::unique_lock guard(release->lock);
      // Waiting in the destructor makes the background thread the last to let go of its work,
      // which is the order under test. The five-second limit lets a broken warm-up fail the test
      // instead of hanging it.
      release->changed.wait_for(guard, std::chrono::seconds(5), [&] { return release->mainLetGo; });
    }
  };
  auto hold = std::make_shared<HoldBackground>();
  hold->release = release;
  auto factory = [hold = std::move(hold), release] {
    return std::shared_ptr<const PreparedLaunchMicrophone>(
        new PreparedLaunchMicrophone, [release](const PreparedLaunchMicrophone* prepared) {
          delete prepared;
          std::lock_guard guard(release->lock);
          release->onMainThread = platform::MainLoop::shared().isMainThread();
          release->changed.notify_all();
        });
  };
  auto warmup = std::make_shared<LaunchMicrophoneWarmup>(platform::MainLoop::shared());
  warmup->start(true, std::move(factory));  // moved: the main thread keeps no hold
  bool took = false;
  // The value is taken by parameter and only compared with null, so the callback keeps no
  // reference that would delay the release.
  warmup->take([&took](std::shared_ptr<const PreparedLaunchMicrophone> value) { took = value != nullptr; });
  ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return took; }));
  drain();
  {
    std::unique_lock guard(release->lock);
    release->mainLetGo = true;
    release->changed.notify_all();
    // Waiting gives up the lock, so the background thread can wake in its destructor and a deleter
    // still to come can record its thread. If the result was already released during the drain,
    // the condition holds at once.
    ASSERT_TRUE(release->changed.wait_for(guard, std::chrono::seconds(5),
                                          [&] { return release->onMainThread.has_value(); }));
    EXPECT_TRUE(*release->onMainThread);
  }
}

// The answer is false in all three situations, so the log lines are what tell them apart: deferred
// when idle with permission, skipped while recording, and skipped without permission.
TEST_F(DictationControllerTest, FirstTapPreparationAlwaysDefers) {
  auto controller = make();
  EXPECT_FALSE(controller->prepareMicrophoneInputForFirstTap());
  auto recorder = recording();
  EXPECT_FALSE(recorder->prepareMicrophoneInputForFirstTap());
  recorder->cleanUp();
  controller->cleanUp();
  // Changed last, because `recording()` above needs an authorized microphone to reach its state.
  microphone().setStatus(MicrophoneAuthorizationStatus::restricted);
  EXPECT_FALSE(controller->prepareMicrophoneInputForFirstTap());
  EXPECT_EQ(diagnostics.messages("[MicrophonePrewarm]"),
            (std::vector<std::string>{
                "[MicrophonePrewarm] trigger=first_tap phase=deferred reason=preserve_gesture_responsiveness "
                "setupOwner=accepted_recording inputTapInstalled=false audioUpload=false",
                "[MicrophonePrewarm] trigger=first_tap phase=skipped reason=dictation_not_idle state=recording",
                "[MicrophonePrewarm] trigger=first_tap phase=skipped reason=microphone_permission_not_authorized"}));
  EXPECT_FALSE(controller->releaseFirstTapMicrophonePreparation("selection"));
  EXPECT_FALSE(controller->microphoneRoute().hasPreparedFirstTap());
}

TEST_F(DictationControllerTest, NothingIsRestoredFromAnInterruptedRun) {
  auto controller = make();
  // An optional, so that a callback that never ran is not mistaken for one that answered false.
  std::optional<bool> restored;
  controller->recovery().restorePending(std::nullopt, std::nullopt, [&](bool value) { restored = value; });
  drain();
  EXPECT_EQ(restored, std::optional<bool>(false));
  EXPECT_EQ(controller->state(), State::idle);
  // A gesture on the restored idle controller owns the request it starts.
  EXPECT_EQ(controller->providerPreparation().prepareForAnticipatedGesture(), std::optional<uint64_t>(1));
  drain();
}

TEST_F(DictationControllerTest, TheCapturedRouteIsBoundOnceAndVerified) {
  auto controller = make();
  controller->microphoneRoute().selectedInput();
  controller->microphoneRoute().selectedInput();
  EXPECT_EQ(diagnostics.messages("[MicrophoneInput]"),
            (std::vector<std::string>{"[MicrophoneInput] phase=capture_route_verified systemDefault=true",
                                      "[MicrophoneInput] phase=capture_route_verified systemDefault=true"}));
  // The stored UID matches no device. The call throws instead of quietly capturing from the system
  // default, so the user's explicit choice is not replaced by another microphone.
  TaskTestRuntime::defaults().set(MicrophoneInput::kSelectedUIDKey, platform::PlistValue(std::string("gone")));
  EXPECT_THROW(controller->microphoneRoute().selectedInput(), MicrophoneInput::Unavailable);
}

TEST_F(DictationControllerTest, ChoosingTheSystemDefaultAgainStopsUsingTheOldDevice) {
  platform::audio::AudioDevice builtIn;
  builtIn.id = 1;
  builtIn.uid = "BuiltInMicrophoneDevice";
  builtIn.name = "MacBook Microphone";
  // Starts as a copy of the built-in device, so the two differ only in the fields set below. The
  // ids 1 and 7 are what the test uses to tell which one the engine is bound to.
  platform::audio::AudioDevice usb = builtIn;
  usb.id = 7;
  usb.uid = "usb-mic";
  usb.name = "USB Microphone";
  usb.transportType = platform::audio::kTransportTypeUSB;
  desktop.audioHardware().setDevices({builtIn, usb});
  desktop.audioHardware().setDefaultInputDeviceID(1);
  auto controller = make();
  auto& defaults = TaskTestRuntime::defaults();

  defaults.set(MicrophoneInput::kSelectedUIDKey, platform::PlistValue(std::string("usb-mic")));
  EXPECT_EQ(controller->microphoneRoute().selectedInput().inputDevice().value, 7u);

  // An empty UID means the system default. The engine is still bound to device 7 from the step
  // before, so it has to be moved to device 1 explicitly, and the followed line names the device
  // it left.
  defaults.set(MicrophoneInput::kSelectedUIDKey, platform::PlistValue(std::string("")));
  EXPECT_EQ(controller->microphoneRoute().selectedInput().inputDevice().value, 1u);
  EXPECT_EQ(controller->microphoneRoute().configuredUID(), std::optional<std::string>(""));
  EXPECT_EQ(diagnostics.messages("[MicrophoneInput]"),
            (std::vector<std::string>{"[MicrophoneInput] phase=capture_route_verified systemDefault=false",
                                      "[MicrophoneInput] phase=followed_system_default previousDevice=7",
                                      "[MicrophoneInput] phase=capture_route_verified systemDefault=true"}));

  // An engine that captures is refused rather than left on the old device.
  defaults.set(MicrophoneInput::kSelectedUIDKey, platform::PlistValue(std::string("usb-mic")));
  // Binds the engine to the USB device again, so that the next change back to the default finds an
  // old device to leave.
  controller->microphoneRoute().selectedInput();
  defaults.set(MicrophoneInput::kSelectedUIDKey, platform::PlistValue(std::string("")));
  ASSERT_TRUE(controller->microphoneRoute().engine()->start());
  EXPECT_THROW(controller->microphoneRoute().selectedInput(), MicrophoneInput::Unavailable);
  // Once capture has stopped, the same call succeeds and moves to device 1, so the refusal did not
  // damage the route or lose the stored choice.
  controller->microphoneRoute().engine()->stop();
  EXPECT_EQ(controller->microphoneRoute().selectedInput().inputDevice().value, 1u);
}

}  // namespace
}  // namespace rz
