/*
 * Runs a DictationController through the end of a dictation: the stop, the tail of capture after
 * it, the provider's finish, and the delivery or failure that follows. A second call to start
 * stops a running recording, and time moves only when a test advances it. The sessions here park
 * the provider's answer, so a test can discard, restart or let a watchdog expire before releasing
 * it. Observers append states, failures and transcripts to lists in the fixture; these outlive a
 * single controller, so tests that loop over cases clear them or compare against a copy.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "foundation/UserFacingFailure.h"
#include "foundation/captured_diagnostics.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/microphone_authorization.h"
#include "providers/DevelopmentTranscriptionProvider.h"
#include "speechstream/SpeechStreamErrors.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using platform::MicrophoneAuthorizationStatus;

constexpr const char* kCouldNotFinish = "Apple SpeechAnalyzer could not finish this transcription.";
constexpr const char* kTimedOut = "Apple SpeechAnalyzer did not finish the transcription in time.";

// Expected failures take the same route through UserFacingFailure as a dictation message, so the
// tests follow whatever wording it approves instead of repeating it.
std::string shown(const std::string& message) { return UserFacingFailure::approved(message, UserFacingFailure::dictation); }

// A speech-stream session whose finish answers when the test says so.
class HeldSpeechSession final : public SpeechStreamSessionControlling {
 public:
  // The coroutine counts the request, then suspends with its resume function stored in `answer`.
  // Text and error are read only after resumption, so they need not be known when finish is
  // called.
  platform::Task<std::string> finish() override {
    ++finishes;
    // A named local lives in the coroutine's frame and therefore lasts through the suspension.
    std::function<void(std::function<void()>)> begin = [this](std::function<void()> resume) {
      answer = std::move(resume);
    };
    co_await platform::awaitCallback(begin);
    if (error) std::rethrow_exception(error);
    co_return transcript;
  }
  platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
  platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback() override {
    co_return nullptr;
  }
  // Only counts. A parked finish stays parked, which lets a test answer it after the dictation has
  // been discarded.
  void cancel() override { ++cancels; }
  // The result must be stored before resuming, because the coroutine may read it straight away.
  // Taking `answer` out first makes a second respond resume nothing.
  void respond(std::string text, std::exception_ptr failure = nullptr) {
    transcript = std::move(text);
    error = failure;
    if (auto resume = std::exchange(answer, nullptr)) resume();
  }

  int finishes = 0;
  int cancels = 0;
  std::string transcript;
  std::exception_ptr error;
  std::function<void()> answer;
};

class HeldAnalyzerSession final : public DictationAppleSpeechSession {
 public:
  std::string localeIdentifier() const override { return "en_US"; }
  double analyzerSampleRate() const override { return 16000; }
  void append(const platform::PCMBuffer&) override {}
  void cancel() override { ++cancels; }
  // Keeps the completion for the test to call through `pending`. Calling an empty std::function
  // throws, so tests first make sure that finish has been asked for.
  void finish(uint64_t, TranscriptCompletion completion) override {
    ++finishes;
    pending = std::move(completion);
  }
  int cancels = 0;
  int finishes = 0;
  TranscriptCompletion pending;
};

// Each recording's start gets an analyzer session of its own; `session` is
// the latest.
class ScriptedAnalyzer final : public DictationAppleSpeechStarting {
 public:
  // Answers inside the call with a non-null preparation and no error, so start-up never waits on
  // this step.
  void prepare(uint64_t, PreparationCompletion completion) override { completion(std::make_shared<int>(1), nullptr); }
  void start(const platform::AudioFormat&, uint64_t, std::shared_ptr<void>, bool, Handlers,
             SessionCompletion completion) override {
    // A new object each time lets a test tell the old recording's session from the new one's and
    // count their finishes separately.
    session = std::make_shared<HeldAnalyzerSession>();
    completion(session, nullptr);
  }
  std::shared_ptr<HeldAnalyzerSession> session;
};

class FinalizationTest : public test::DictationControllerFixture {
 public:

  // Every controller of a test reports to the same fixture lists, while `engine` always belongs to
  // the latest one made.
  std::shared_ptr<DictationController> make(DevelopmentTranscriptionProvider provider, int64_t trailing = 300,
                                            const std::function<void(DictationController::Configuration&)>& adjust = {}) {
    DictationController::Configuration c;
    c.transcriptionProvider = provider;
    c.trailingCaptureMilliseconds = trailing;
    c.appleSpeechAvailabilityProvider = [] { return true; };
    // Drops the completion, so a speech-stream preparation begun by the controller never reports
    // back.
    c.speechStreamPreparationFactory = [](uint64_t, SpeechStreamMode,
                                          DictationControllerConfiguration::PreparationCompletion) {};
    // Runs after the defaults, so a test can override any of them, and before the configuration is
    // moved into the controller.
    if (adjust) adjust(c);
    auto controller = makeController(std::move(c));
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onStateChange = [this](State state) { states.push_back(state); };
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    observerOf(controller).onTranscript = [this](const std::string& text) { transcripts.push_back(text); };
    return controller;
  }

  // A speech-stream dictation past its start-up, on a held session; its
  // stop keeps the standard 300 ms tail.
  std::shared_ptr<DictationController> speechStreamRecording(std::shared_ptr<HeldSpeechSession> session) {
    // The inner lambda is kept in the configuration and runs after this function's arguments may
    // be gone, so it holds the session by value.
    auto controller = make(DevelopmentTranscriptionProvider::speechStreamTranscribe, 300, [session](auto& c) {
      c.speechStreamSessionFactory = [session](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                               DictationSpeechStreamReports) { return session; };
    });
    controller->start(DictationAttempt::startedWithoutGesture());
    // Start-up work is queued on the main loop; the state is checked only after that work has run.
    drain();
    EXPECT_EQ(controller->state(), State::recording);
    EXPECT_EQ(controller->speechStreamSession(), session);
    return controller;
  }

  // An on-device dictation recording through the scripted analyzer.
  std::shared_ptr<DictationController> appleRecording(std::shared_ptr<ScriptedAnalyzer> analyzer,
                                                      int64_t trailing = 0, int operatingSystem = 26) {
    // Capturing by reference is enough here, because make calls the adjustment before it returns.
    auto controller = make(DevelopmentTranscriptionProvider::appleSpeechAnalyzer, trailing, [&](auto& c) {
      c.appleSpeechStarter = analyzer;
      c.operatingSystemMajorVersion = operatingSystem;
    });
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_EQ(controller->state(), State::recording);
    return controller;
  }


  std::shared_ptr<test::ControllerEngine> engine;
  std::vector<State> states;
  std::vector<std::string> failures;
  std::vector<std::string> transcripts;
};

TEST_F(FinalizationTest, TheTailLengthDecidesWhenTheProviderIsAskedToFinish) {
  struct Case {
    int64_t configured;
    platform::Duration finishedAfter;
  };
  // The tail is capped at 300 ms: a configured 1000 finishes at the same moment as 300, and 0
  // finishes within the stopping call itself.
  for (const Case c : {Case{0, 0ms}, Case{300, 300ms}, Case{1000, 300ms}}) {
    SCOPED_TRACE(c.configured);
    auto analyzer = std::make_shared<ScriptedAnalyzer>();
    auto controller = appleRecording(analyzer, c.configured);
    // The recording is already running, so this call stops it.
    controller->start(DictationAttempt::startedWithoutGesture());
    if (c.finishedAfter > 0ms) {
      EXPECT_TRUE(engine->inputTapInstalled()) << "capture goes on during the tail";
      // For a 300 ms tail this stops at 299 ms, where the provider must not have been asked yet;
      // the single millisecond that follows tips it over.
      advance(c.finishedAfter - 1ms);
      EXPECT_EQ(analyzer->session->finishes, 0);
      advance(1ms);
    }
    EXPECT_EQ(analyzer->session->finishes, 1);
    EXPECT_FALSE(engine->inputTapInstalled());
    // Nothing of the tail is left to finish the session again.
    advance(1s);
    EXPECT_EQ(analyzer->session->finishes, 1);
    controller->cleanUp();
  }
}

TEST_F(FinalizationTest, ADiscardOrANewDictationDuringTheTailKeepsTheOldFinishAway) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "new dictation" : "discard");
    auto analyzer = std::make_shared<ScriptedAnalyzer>();
    auto controller = appleRecording(analyzer, 300);
    controller->start(DictationAttempt::startedWithoutGesture());
    // 100 ms into a 300 ms tail, so the old finish is still 200 ms away when the discard comes.
    advance(100ms);
    controller->discard("discard_button");
    // Kept aside because a restart replaces the analyzer's latest session.
    const auto first = analyzer->session;
    std::shared_ptr<HeldAnalyzerSession> next;
    if (restart) {
      controller->start(DictationAttempt::startedWithoutGesture());
      drain();
      ASSERT_EQ(controller->state(), State::recording);
      next = analyzer->session;
      ASSERT_NE(next, first);
    }
    // The list also holds the states of the steps above, so only a copy can show that the old
    // deadline adds nothing.
    const auto statesBefore = states;
    // Well past the 200 ms that were left. An old timer still running would finish a session or
    // change the state in this time.
    advance(1s);
    EXPECT_EQ(first->finishes, 0);
    if (next) {
      // The old tail must not end the new recording early either.
      EXPECT_EQ(next->finishes, 0);
    }
    EXPECT_EQ(states, statesBefore);
    EXPECT_EQ(controller->state(), restart ? State::recording : State::idle);
    EXPECT_TRUE(failures.empty());
    controller->cleanUp();
  }
}

TEST_F(FinalizationTest, TheSpeechStreamFinishEndsInDeliveryOrTheFailureOfItsError) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::vector<std::string> transcripts;
    std::vector<std::string> failures;
    State after;
  };
  const auto transportLost = SpeechStreamSessionError::transportFailed("NSPOSIXErrorDomain", 57);
  // An empty transcript counts as a failure, and an unknown exception type is reported as the
  // provider's error. A cancellation reports nothing and leaves the controller finishing, so the
  // clean-up at the end of the loop has to end it.
  const std::vector<Case> cases = {
      {"a transcript", nullptr, {"finished words"}, {}, State::idle},
      {"an empty transcript", nullptr, {}, {"No speech was recognized."}, State::idle},
      {"the session's error", std::make_exception_ptr(transportLost), {}, {shown(transportLost.userText())},
       State::idle},
      {"an error of a foreign type is the provider's", std::make_exception_ptr(std::runtime_error("odd")), {},
       {shown(SpeechStreamSessionError::provider().userText())}, State::idle},
      {"a cancellation", std::make_exception_ptr(platform::CancellationError()), {}, {}, State::finishing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts.clear();
    failures.clear();
    auto session = std::make_shared<HeldSpeechSession>();
    auto controller = speechStreamRecording(session);
    controller->start(DictationAttempt::startedWithoutGesture());
    advance(300ms);
    ASSERT_EQ(session->finishes, 1);
    // Read while the dictation is still waiting for its finish, since the log line below names
    // this session.
    const std::string id = std::to_string(controller->currentSessionID());
    // Rows with an error pass a text too, but the session rethrows before it would return it.
    session->respond(std::string(c.name) == "an empty transcript" ? "" : "finished words", c.error);
    drain();
    if (!c.transcripts.empty()) {
      // The recording ran for its 300 ms tail, timed in seconds and logged
      // in whole milliseconds rounded down.
      EXPECT_EQ(diagnostics.messages("[SpeechStream] session=" + id + " phase=finalized"),
                std::vector<std::string>{"[SpeechStream] session=" + id +
                                         " phase=finalized durationMilliseconds=299 characters=14"});
    }
    EXPECT_EQ(transcripts, c.transcripts);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(controller->state(), c.after);
    controller->cleanUp();
  }
}

TEST_F(FinalizationTest, AFinishThatAnswersAfterTheDictationEndedIsDropped) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failure" : "transcript");
    auto session = std::make_shared<HeldSpeechSession>();
    auto controller = speechStreamRecording(session);
    controller->start(DictationAttempt::startedWithoutGesture());
    advance(300ms);
    ASSERT_EQ(session->finishes, 1);
    // The session's finish is still suspended here, so the answer on the next line resumes work
    // whose dictation is gone. Neither its text nor its error may reach the observers.
    controller->discard("discard_button");
    session->respond("late", failing ? std::make_exception_ptr(SpeechStreamSessionError::provider()) : nullptr);
    drain();
    EXPECT_TRUE(transcripts.empty());
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(controller->state(), State::idle);
  }
}

// The answers at 11 s and 13 s lie on either side of the watchdog's limit.
TEST_F(FinalizationTest, TheOnDeviceFinishRunsUnderItsWatchdog) {
  struct Case {
    const char* name;
    platform::Duration answerAfter;
    std::optional<std::string> transcript;
    std::exception_ptr error;
    std::vector<std::string> transcripts;
    std::vector<std::string> failures;
    // Success needs no cancel, and an error brings the one of the clean-up. After a timeout the
    // watchdog's own cancel adds to it, which makes 2.
    int cancels;
  };
  const AppleSpeechAnalyzerSessionError backpressure(AppleSpeechAnalyzerSessionError::Case::audioBackpressure);
  const std::vector<Case> cases = {
      {"a transcript in time", 11s, "on device", nullptr, {"on device"}, {}, 0},
      {"the analyzer's error", 1s, std::nullopt, std::make_exception_ptr(backpressure), {}, {shown(backpressure.what())},
       1},
      {"another error", 1s, std::nullopt, std::make_exception_ptr(std::runtime_error("odd")), {},
       {shown(kCouldNotFinish)}, 1},
      {"a transcript after the watchdog failed the dictation", 13s, "too late", nullptr, {}, {shown(kTimedOut)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts.clear();
    failures.clear();
    auto analyzer = std::make_shared<ScriptedAnalyzer>();
    // With no tail the finish is asked for at the stop, so the seconds below count from there.
    auto controller = appleRecording(analyzer);
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(analyzer->session->finishes, 1);
    advance(c.answerAfter);
    // In the last row the watchdog has already failed the dictation by now, and this answer must
    // not deliver "too late" on top of the failure.
    analyzer->session->pending(c.transcript, c.error);
    drain();
    advance(20s);  // a watchdog that was not cancelled would fire in here
    EXPECT_EQ(transcripts, c.transcripts);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(controller->state(), State::idle);
    // A finished or failed dictation must not leave behind work that the controller still counts
    // as running.
    EXPECT_FALSE(controller->hasAccountMaintenanceWork());
    // The watchdog cancels the analyzer; so does the clean-up of a failure.
    EXPECT_EQ(analyzer->session->cancels, c.cancels);
  }
}

TEST_F(FinalizationTest, AnOlderSystemFailsTheOnDeviceFinishAtOnce) {
  // The version is checked at the finish and not at the start: the recording still begins on
  // system 25, but its analyzer is never asked for a transcript.
  auto analyzer = std::make_shared<ScriptedAnalyzer>();
  auto controller = appleRecording(analyzer, 0, 25);
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  EXPECT_EQ(analyzer->session->finishes, 0);
  EXPECT_EQ(failures, std::vector<std::string>{shown(kCouldNotFinish)});
  EXPECT_EQ(controller->state(), State::idle);
}

TEST_F(FinalizationTest, AStartWhoseFactoryAnswersWithSomethingElseFailsAsAnInvalidHandshake) {
  DictationController::Configuration c;
  // Answers at once, without an error, but with a pointer to an int. Only the kind of value is
  // wrong, so this reaches the check of what the preparation returned.
  c.speechStreamPreparationFactory = [](uint64_t, SpeechStreamMode,
                                        DictationControllerConfiguration::PreparationCompletion done) {
    done(std::make_shared<int>(3), nullptr);
  };
  auto controller = makeController(std::move(c));
  engine = std::make_shared<test::ControllerEngine>(controller);
  observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  EXPECT_EQ(failures, std::vector<std::string>{shown(SpeechStreamSessionError::invalidHandshake().userText())});
  EXPECT_EQ(controller->state(), State::idle);
  // The foreign value must not be kept as a session.
  EXPECT_EQ(controller->speechStreamSession(), nullptr);
  EXPECT_FALSE(controller->hasAccountMaintenanceWork());
}

}  // namespace
}  // namespace rz
