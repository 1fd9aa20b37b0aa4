// The onboarding voice test, practice and completion over a real dictation
// controller that records on the desktop's microphone without a network,
// with the onboarding surface's messages read from an in-process parent
// link, on the virtual clock. The controller is stood in a state by starting,
// stopping or discarding it, as the flow or the user does.
#include "shell/Onboarding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/ElectronHelperBridgeController.h"
#include "bridge/parent_link_support.h"
#include "foundation/TaskTestRuntime.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/settings_store.h"
#include "platform/main_loop.h"
#include "support/quiet_dictation.h"
#include "support/engine_capture_starter.h"
#include "platform/audio_devices.h"
#include "support/recording_dictation_observer.h"
#include "support/test_world.h"
#include "ui/controls/WebInterfaceActionFailure.h"

namespace rz {
namespace {

using nlohmann::json;
using State = DictationController::State;
using Status = platform::MicrophoneAuthorizationStatus;

// Calls Onboarding's entry points on a virtual clock and checks the controller's state, the
// messages on the link, the log lines and the host calls that the fixture records. A start or stop
// goes from Onboarding to the controller and comes back through the observer as a state report.
// Start-up work waits for a drain, so a test can look at the permission phase first and the
// recording phase afterwards. Tests that run several cases share one fixture: log lines add up
// across cases, so those tests filter by id or count totals, and they reset the controller between
// cases.
constexpr const char* kAttempt = "3f2a9c1e-7b4d-4e8a-9c2b-1d5e6f7a8b9c";

// One object is both fixture and host, so a test changes the host's answers by setting members
// such as signedIn_ or productState_. The members are public because the cases of
// AStaleTimeOutDoesNothing reach them through an OnboardingVoiceTest reference, which C++ would
// refuse from a derived test class if they were protected.
class OnboardingVoiceTest : public testing::Test, public OnboardingHost {
 public:
  OnboardingVoiceTest() {
    dictation_ = test::makeQuietDictation(desktop_, world_.scheduler());
    // The microphone renders only when a test asks it to, so no level
    // arrives on its own.
    test::ControllerEngine quiet(dictation_);
    bridge_ = ElectronHelperBridgeController::make(
        WebInterfaceStateSource{}, [](WebInterfaceSurface) { return WebInterfaceActionHandlers{}; },
        world_.clock(), pipes_.makeTransport());
    bridge_->start(false);

    // The suite is looked up by a fixed name, so a version stored by the completion test could
    // still be there; it is removed before the flow is built.
    defaults_.remove(TaskTestRuntime::kOnboardingVersionKey);
    onboarding_ = std::make_unique<Onboarding>(dictation_, *this, defaults_, world_.scheduler(), world_.mainThread());
    // The observer is attached once onboarding_ exists, because its callbacks dereference that
    // pointer without a check.
    dictation_->setObserver(&observer_);
    observer_.onStateReport = [this](State s, const DictationAttempt* attempt) {
      onboarding_->stateChanged(s, attempt);
    };
    observer_.onAudioLevel = [this](double level) { onboarding_->audioLevel(level); };
    observer_.onPartialTranscript = [this](const std::string& t) { onboarding_->partialTranscript(t); };
    observer_.onTranscript = [this](const std::string& t) { onboarding_->transcript(t); };
    observer_.onRecoveryAvailable = [this](const std::string& m) { onboarding_->recoveryAvailable(m); };
    observer_.onFailure = [this](const std::string& m) { onboarding_->failure(m); };
    read();  // the ready line
  }

  // The helper as the flow reaches it.
  ElectronHelperBridgeController* bridge() override { return bridgeOpen_ ? bridge_.get() : nullptr; }
  bool signedIn() override { return signedIn_; }
  platform::MicrophoneAuthorizationStatus microphoneStatus() override {
    return desktop_.microphoneAuthorization().status();
  }
  State productDictationState() override { return productState_; }
  void noteActivity() override {}
  void reevaluateUpdateAdmission() override {}
  void clearUserNotice() override { ++noticeClears_; }
  void setCursorPresentation(bool active, const std::string& reason) override {
    presentations_.emplace_back(active, reason);
  }
  // Answers true from the first start onwards, which is how a second completion finds the runtime
  // already running.
  bool cursorRuntimeRunning() override { return cursorRuntimeStarts_ > 0; }
  void startCursorRuntime(const std::string&) override { ++cursorRuntimeStarts_; }
  void captureOnboardingCompleted() override { ++completedEvents_; }

  // The onboarding surface's messages since the last read, as (type, value).
  std::vector<std::pair<std::string, json>> read() {
    bridge_->transport().drainForTesting();
    std::vector<std::pair<std::string, json>> messages;
    for (const auto& object : pipes_.readObjects()) {
      if (object.value("type", "") != "nativeMessage") continue;
      // The surface is checked on each read, so a message addressed to another surface fails
      // whichever test caused it.
      EXPECT_EQ(object.value("surface", ""), "onboarding");
      const auto& message = object["message"];
      const auto type = message.value("type", "");
      // A type not handled below keeps a null value and is still returned, so an unexpected
      // message breaks an exact comparison instead of going unseen.
      json value;
      if (type == "microphoneLevel") value = message["level"];
      // Two values in braces make a JSON array here, text first and the final flag second; the
      // expected values in the tests are built the same way.
      if (type == "onboardingTranscript") value = json{message["text"], message["isFinal"]};
      if (type == "onboardingSpeechReady") value = message["requestID"];
      if (type == "onboardingSpeechFailure") value = message["message"];
      messages.emplace_back(type, value);
    }
    return messages;
  }
  std::vector<std::string> workflowEnds() { return diagnostics_.messages("[DiagnosticWorkflow] id=" + std::string(kAttempt) + " action=ended"); }
  std::vector<std::string> voiceLines() { return diagnostics_.messages("[OnboardingVoice]"); }

  // A started attempt whose controller records.
  void startRecording(const std::string& id = kAttempt) {
    // The start alone leaves the controller at requestingPermission, and the drain runs the queued
    // work that takes it to recording. The ready message stays in the pipe, so a test that
    // compares later messages exactly calls read first.
    onboarding_->startSpeechTest(id);
    drain();
    ASSERT_EQ(dictation_->state(), State::recording);
  }
  void drain() { world_.drain(); }

  test::LinkPipes pipes_;
  test::CapturedDiagnostics diagnostics_;
  test::TestWorld world_;
  // This reference comes from world_, which therefore has to be declared above it, as members are
  // initialised in declaration order. Destruction runs the other way, so onboarding_ goes before
  // the bridge, controller, observer and world listed above it.
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  platform::UserDefaults& defaults_ = platform::UserDefaults::suite("rz.tests.OnboardingVoice");
  test::RecordingDictationObserver observer_;
  std::shared_ptr<DictationController> dictation_;
  std::shared_ptr<ElectronHelperBridgeController> bridge_;
  std::unique_ptr<Onboarding> onboarding_;
  // False makes bridge() return null while bridge_ itself lives on, so a test can cut the flow off
  // from the link and still read the pipe.
  bool bridgeOpen_ = true;
  bool signedIn_ = true;
  State productState_ = State::idle;
  std::vector<std::pair<bool, std::string>> presentations_;
  int cursorRuntimeStarts_ = 0;
  // Answers that the controller waits for before it captures. Holding them uncalled keeps it at
  // requestingPermission even after a drain.
  std::vector<std::function<void(bool)>> heldCues_;
  int completedEvents_ = 0;
  int noticeClears_ = 0;
};

TEST_F(OnboardingVoiceTest, RefusalsComeInOrderAndChangeNothing) {
  struct Case {
    const char* name;
    bool signedIn;
    Status microphone;
    State product;
    // product is only what the host reports, while onboarding is the state that the real
    // controller is put in before the request.
    State onboarding;
    std::string text;
  };
  // Obstacles overlap so that the text shows which check comes first. The first case is signed
  // out, denied the microphone and busy in both dictations, yet must give the sign-in text; each
  // later case removes the obstacle just tested and keeps the ones behind it.
  const std::vector<Case> cases = {
      {"signed out, and no microphone access", false, Status::denied, State::recording, State::recording,
       "Please sign in to Rirerezudu and try again."},
      {"no microphone access", true, Status::notDetermined, State::recording, State::recording,
       "Allow microphone access in Settings to start dictating."},
      {"dictation busy", true, Status::authorized, State::finishing, State::recording,
       "Finish the current dictation before testing your microphone."},
      {"test already running", true, Status::authorized, State::idle, State::requestingPermission,
       "The microphone test is already running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The onboarding dictation is started outside an attempt, before the
    // access changes; it records, or waits for its owner to let capture
    // begin.
    desktop_.microphoneAuthorization().setStatus(Status::authorized);
    // Without this hook the drain below would carry the controller on to recording, and the last
    // case needs it still waiting.
    if (c.onboarding == State::requestingPermission)
      observer_.onPrepareAudioCapture = [this](std::function<void(bool)> answer) { heldCues_.push_back(std::move(answer)); };
    dictation_->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(dictation_->state(), c.onboarding);
    signedIn_ = c.signedIn;
    desktop_.microphoneAuthorization().setStatus(c.microphone);
    productState_ = c.product;
    try {
      onboarding_->startSpeechTest(kAttempt);
      // Reached only when no exception was thrown; without it, a request that was wrongly accepted
      // would skip the text check unnoticed.
      ADD_FAILURE() << "started";
    } catch (const WebInterfaceActionFailure& failure) {
      EXPECT_EQ(failure.message(), c.text);
    }
    EXPECT_EQ(dictation_->state(), c.onboarding);
    EXPECT_FALSE(onboarding_->speechAttemptID());
    // The number stays 0 through the four cases, so a refused request isn't counted as an attempt;
    // an accepted one makes it 1, as the next test shows.
    EXPECT_EQ(onboarding_->attemptNumber(), 0);
    EXPECT_FALSE(onboarding_->speechTimeoutTask());
    EXPECT_TRUE(diagnostics_.messages("[OnboardingVoice] phase=recording_requested").empty());
    // The cases share the controller, so it is discarded before the hook and the held answers go,
    // and the next case starts from idle.
    dictation_->discard("test");
    observer_.onPrepareAudioCapture = nullptr;
    heldCues_.clear();
  }
}

TEST_F(OnboardingVoiceTest, AStartBeginsTheWorkflowArmsTheTimeOutAndStartsTheController) {
  onboarding_->startSpeechTest(kAttempt);
  // Nothing has been drained yet, so these checks show what the call does before it returns: the
  // id, the count, the time-out and the workflow line are in place while start-up work is still
  // queued.
  EXPECT_EQ(dictation_->state(), State::requestingPermission);
  EXPECT_EQ(onboarding_->speechAttemptID(), kAttempt);
  EXPECT_EQ(onboarding_->attemptNumber(), 1);
  // The previous id is recorded when an attempt starts, not when it ends, so it already names the
  // running one.
  EXPECT_EQ(onboarding_->previousAttemptID(), kAttempt);
  EXPECT_TRUE(onboarding_->speechTimeoutTask());
  const auto requested = diagnostics_.events("[OnboardingVoice] phase=recording_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(diagnostics_.messages("[DiagnosticWorkflow] id=" + std::string(kAttempt) + " action=began").size(), 1u);

  // Readiness reaches the page with the attempt id once the controller records.
  drain();
  ASSERT_EQ(dictation_->state(), State::recording);
  EXPECT_EQ(read(), (std::vector<std::pair<std::string, json>>{{"onboardingSpeechReady", kAttempt}}));
  EXPECT_EQ(diagnostics_.messages("[OnboardingVoice] phase=capture_ready"),
            std::vector<std::string>{"[OnboardingVoice] phase=capture_ready provider=alternateSpeech"});
}

// The page's request id is the recording's attempt: the workflow the
// request begins is the only one, the controller's start-up lines name it,
// and every state the controller reports belongs to it until the attempt
// ends.
TEST_F(OnboardingVoiceTest, TheRecordingRunsUnderThePagesRequestIDFromTheRequestToItsEnd) {
  startRecording();
  // Nobody stops this recording; moving the clock by the full time-out ends it, which gives the
  // log both its first and its last line.
  world_.advance(Onboarding::kAttemptTimeout);
  ASSERT_EQ(dictation_->state(), State::idle);

  // The id is left out of the filter on purpose, so that a second workflow begun under a different
  // id would also appear and break the comparison.
  EXPECT_EQ(diagnostics_.messages("[DiagnosticWorkflow]"),
            (std::vector<std::string>{
                "[DiagnosticWorkflow] id=" + std::string(kAttempt) + " action=began destinationApplicationBundle=unknown",
                "[DiagnosticWorkflow] id=" + std::string(kAttempt) + " action=ended outcome=attempt_timeout"}));
  const auto latency = diagnostics_.messages("[DictationLatency]");
  // An empty list would let the loop below pass without checking a single line, so at least one is
  // required; the state ids get the same guard.
  ASSERT_FALSE(latency.empty()) << "the start-up names its attempt";
  for (const auto& line : latency) {
    EXPECT_TRUE(line.starts_with("[DictationLatency] attempt=" + std::string(kAttempt) + " ")) << line;
  }
  ASSERT_FALSE(observer_.stateAttemptIDs.empty());
  for (const auto& id : observer_.stateAttemptIDs) EXPECT_EQ(id, kAttempt);
  // Every line from the request to the end carries the request's workflow.
  for (const auto& event : diagnostics_.events("[OnboardingVoice]")) {
    // A line without the key is read as "none" and fails with its text shown, where at() on a
    // missing key would throw.
    EXPECT_EQ(event.metadata.count("workflowID") ? event.metadata.at("workflowID") : "none", kAttempt)
        << event.message;
  }
}

TEST_F(OnboardingVoiceTest, WhatAStopDoesDependsOnWhatTheAttemptHeard) {
  struct Case {
    const char* name;
    std::function<void(Onboarding&)> heard;
    State after;
    // Outcomes expected in the log straight after the stop. An empty list means that the stop
    // leaves the attempt open.
    std::vector<std::string> ends;
  };
  // The threshold is inclusive: 0.179 is discarded as no signal, while 0.18 lets the recording
  // finish. Text counts only if something other than white space is left, so "  \n " is treated as
  // nothing heard and " hi " as words, even with no level at all.
  const std::vector<Case> cases = {
      {"nothing", [](Onboarding&) {}, State::idle,
       {"outcome=no_signal"}},
      {"a level just under the threshold", [](Onboarding& o) { o.audioLevel(0.179); }, State::idle,
       {"outcome=no_signal"}},
      {"only spaces", [](Onboarding& o) { o.partialTranscript("  \n "); }, State::idle,
       {"outcome=no_signal"}},
      // The recording finishes; the final transcript ends the attempt.
      {"a level at the threshold", [](Onboarding& o) { o.audioLevel(0.18); }, State::finishing, {}},
      {"words", [](Onboarding& o) { o.partialTranscript(" hi "); }, State::finishing, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the last character with the case number, so the first id ends in 8b90 and the next
    // in 8b91. The id keeps its length and form, and the log lines of each case can be told apart.
    const std::string id = std::string(kAttempt).substr(0, 35) + std::to_string(n++);
    startRecording(id);
    c.heard(*onboarding_);
    onboarding_->stopSpeechTest();
    EXPECT_EQ(dictation_->state(), c.after);
    std::vector<std::string> ends;
    for (auto& line : diagnostics_.messages("[DiagnosticWorkflow] id=" + id + " action=ended")) {
      ends.push_back(line.substr(line.find("outcome=")));
    }
    EXPECT_EQ(ends, c.ends);
    // The id must be gone exactly when an ended line was written, so a case with no expected
    // outcome has to keep it.
    EXPECT_EQ(onboarding_->speechAttemptID().has_value(), c.ends.empty());
    // The last two cases leave the controller finishing and the attempt open, so both are cleared
    // for whatever follows. The ended lines were collected above and aren't affected by this
    // cleanup.
    dictation_->cleanUp();
    onboarding_->finishSpeechAttempt("test_cleanup");
  }
  EXPECT_EQ(diagnostics_.messages("[OnboardingVoice] phase=no_signal action=discard").size(), 3u);
  // Only the level of 0.18 logs an audio signal. The words case also finishes its recording, but
  // on its text alone, so the total is one and not two.
  EXPECT_EQ(diagnostics_.messages("[OnboardingVoice] phase=audio_signal_detected").size(), 1u);
}

TEST_F(OnboardingVoiceTest, LevelsAndTranscriptsReachThePage) {
  startRecording();
  // Takes the ready message out of the pipe, so the comparison below starts with the first level.
  read();
  onboarding_->audioLevel(0.05);
  onboarding_->audioLevel(0.4);
  onboarding_->audioLevel(0.9);
  onboarding_->audioLevel(1.7);
  onboarding_->partialTranscript("  Hello wo\n");
  onboarding_->transcript(" Hello world ");
  // Levels are capped at one, so 1.7 arrives as 1.0. The partial text is trimmed at both ends,
  // while the final text keeps its spaces; the logged counts follow what is sent, 8 characters for
  // "Hello wo" and 13 for " Hello world ".
  EXPECT_EQ(read(), (std::vector<std::pair<std::string, json>>{{"microphoneLevel", 0.05},
                                                               {"microphoneLevel", 0.4},
                                                               {"microphoneLevel", 0.9},
                                                               {"microphoneLevel", 1.0},
                                                               {"onboardingTranscript", json{"Hello wo", false}},
                                                               {"onboardingTranscript", json{" Hello world ", true}}}));
  // The signal is logged once per attempt; characters as counted.
  EXPECT_EQ(voiceLines(), (std::vector<std::string>{
                              "[OnboardingVoice] phase=recording_requested",
                              "[OnboardingVoice] phase=native_state state=requestingPermission",
                              "[OnboardingVoice] phase=native_state state=recording",
                              "[OnboardingVoice] phase=capture_ready provider=alternateSpeech",
                              "[OnboardingVoice] phase=audio_signal_detected result=above_threshold",
                              "[OnboardingVoice] phase=partial_received characters=8",
                              "[OnboardingVoice] phase=final_received characters=13",
                          }));
  // No stop was requested here: the final transcript ends the attempt by itself.
  EXPECT_EQ(workflowEnds().size(), 1u);
  EXPECT_NE(workflowEnds()[0].find("outcome=transcript_received"), std::string::npos);
  // A later transcript finds no attempt: published and logged, nothing ended.
  onboarding_->transcript("late");
  EXPECT_EQ(read().size(), 1u);
  EXPECT_EQ(workflowEnds().size(), 1u);
}

TEST_F(OnboardingVoiceTest, FailureCallbacksEndTheAttemptWithTheirOutcomeAndText) {
  // The reference is the first eight characters of the attempt's id in upper case, so 3f2a9c1e
  // becomes 3F2A9C1E. The id "req-7" yields none, and its message ends without the suffix.
  const std::string reference = " Reference: 3F2A9C1E.";
  struct Case {
    const char* name;
    std::string attempt;
    std::function<void(Onboarding&)> report;
    std::string outcome;
    std::string sent;
    State after;
  };
  // Distinct attempts that share their reference.
  const std::string first = std::string(kAttempt).substr(0, 35);
  // The text given to recoveryAvailable isn't shown; "saved" becomes the connection message. A
  // pipeline failure is passed on when its wording is an approved one, such as the text about a
  // running test, whereas "socket closed (code 1006)" is replaced by a general sentence so that
  // the detail doesn't reach the page.
  const std::vector<Case> cases = {
      {"connection lost", first + "1", [](Onboarding& o) { o.recoveryAvailable("saved"); }, "transport_recovery",
       "We couldn\u2019t connect. Please check your internet connection and try again." + reference, State::idle},
      // The controller stays where it is: the pipeline failure is its own.
      {"pipeline failure", first + "2",
       [](Onboarding& o) { o.failure("The microphone test is already running."); }, "transcription_failed",
       "The microphone test is already running." + reference, State::recording},
      {"unapproved pipeline text", first + "3", [](Onboarding& o) { o.failure("socket closed (code 1006)"); },
       "transcription_failed", "Something went wrong with dictation. Please try again." + reference,
       State::recording},
      {"an attempt id that is not a UUID", "req-7", [](Onboarding& o) { o.recoveryAvailable("saved"); },
       "transport_recovery", "We couldn\u2019t connect. Please check your internet connection and try again.",
       State::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startRecording(c.attempt);
    read();
    c.report(*onboarding_);
    // The exact comparison also rules out a second failure message, for instance one caused by the
    // controller's own change of state.
    EXPECT_EQ(read(), (std::vector<std::pair<std::string, json>>{{"onboardingSpeechFailure", c.sent}}));
    EXPECT_EQ(dictation_->state(), c.after);
    EXPECT_FALSE(onboarding_->speechAttemptID());
    EXPECT_FALSE(onboarding_->speechTimeoutTask());
    EXPECT_EQ(diagnostics_.messages("[DiagnosticWorkflow] id=" + c.attempt + " action=ended outcome=" + c.outcome)
                  .size(),
              1u);
    // After a pipeline failure the controller is still recording, so it is cleaned up before the
    // next case starts, and the read empties the pipe of anything this produced.
    dictation_->cleanUp();
    read();
  }
}

TEST_F(OnboardingVoiceTest, AtTwentySecondsTheAttemptFailsWithItsReference) {
  startRecording();
  read();
  // Stops 1 ms short of the limit and then adds that millisecond, which pins the time-out to
  // 20,000 ms: at 19,999 the attempt must still be open. The callback passed to advance drains the
  // world so that due work really runs.
  world_.scheduler().advance(std::chrono::milliseconds(19'999), [&] { world_.drain(); });
  EXPECT_EQ(onboarding_->speechAttemptID(), kAttempt);
  world_.scheduler().advance(std::chrono::milliseconds(1), [&] { world_.drain(); });
  EXPECT_EQ(read(), (std::vector<std::pair<std::string, json>>{
                        {"onboardingSpeechFailure",
                         "The microphone check took too long to finish. Please try again. Reference: 3F2A9C1E."}}));
  const auto timeout = diagnostics_.events("[OnboardingVoice] phase=failed stage=attempt_timeout");
  ASSERT_EQ(timeout.size(), 1u);
  // The line gives the state found when the time-out fired. The controller has been discarded by
  // the time the test looks, so the state checked below is idle.
  EXPECT_EQ(timeout[0].message,
            "[OnboardingVoice] phase=failed stage=attempt_timeout action=discard state=recording elapsedMs=20000");
  EXPECT_EQ(timeout[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(dictation_->state(), State::idle);
  EXPECT_FALSE(onboarding_->speechAttemptID());
  EXPECT_EQ(workflowEnds(), std::vector<std::string>{"[DiagnosticWorkflow] id=" + std::string(kAttempt) +
                                                     " action=ended outcome=attempt_timeout"});
}

TEST_F(OnboardingVoiceTest, AStaleTimeOutDoesNothing) {
  struct Case {
    const char* name;
    std::function<void(OnboardingVoiceTest&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"the attempt ended", [](OnboardingVoiceTest& t) { t.onboarding_->transcript("done"); }},
      // An old attempt's id is still set while the controller is idle; the new
      // attempt's time-out replaces the old one.
      {"a new attempt started",
       [](OnboardingVoiceTest& t) {
         // On the virtual clock the first attempt starts at 0 s, the second at 10 s, and the test
         // then moves on to 25 s. The first time-out would have fired at 20 s and the second is
         // due at 30 s, so any failure seen must come from the replaced one.
         t.dictation_->cleanUp();
         t.world_.scheduler().advance(std::chrono::seconds(10), [&] { t.world_.drain(); });
         t.startRecording("second");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startRecording();
    c.meanwhile(*this);
    // Drops the messages of the starts and of the transcript, so whatever is read after the
    // advance was caused by the advance.
    read();
    // Past the first attempt's time-out, short of the second's.
    world_.scheduler().advance(std::chrono::seconds(15), [&] { world_.drain(); });
    EXPECT_TRUE(read().empty());
    EXPECT_TRUE(diagnostics_.messages("[OnboardingVoice] phase=failed").empty());
    dictation_->cleanUp();
    // The second case leaves its new attempt open; it is ended here so that its time-out can't
    // reach into later work.
    onboarding_->finishSpeechAttempt("test_cleanup");
  }
}

TEST_F(OnboardingVoiceTest, StopsBeforeAndAfterRecording) {
  // Idle without an attempt: nothing at all.
  onboarding_->stopSpeechTest();
  EXPECT_TRUE(voiceLines().empty());
  EXPECT_TRUE(diagnostics_.messages("[DiagnosticWorkflow]").empty());

  struct Case {
    const char* name;
    State state;
    std::string outcome;
  };
  // The outcome names the phase in which the stop arrived. Finishing and recovering share one,
  // since both have stopped recording and are waiting for text, and every case has to end at idle
  // with its id and time-out gone.
  const std::vector<Case> cases = {
      {"asking for access", State::requestingPermission, "cancelled_during_permission"},
      {"finishing", State::finishing, "discarded_during_finalization"},
      {"recovery under way", State::recovering, "discarded_during_finalization"},
      {"idle with the attempt still set", State::idle, "already_idle"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "attempt-" + std::to_string(n++);
    onboarding_->startSpeechTest(id);
    // The start already leaves the controller at requestingPermission, so that case skips the
    // drain, which would take it on to recording.
    if (c.state != State::requestingPermission) {
      drain();
      if (c.state == State::recovering) {
        // The microphone heard speech and the provider never answered the
        // finish: past its watchdog the kept recording is transcribed again.
        platform::audio::MicrophoneSource tone;
        tone.kind = platform::audio::MicrophoneSource::Kind::tone;
        tone.toneFrequency = 440;
        tone.toneAmplitude = 0.5;
        desktop_.audioHardware().setMicrophoneSource(tone);
        // The tone has to be set before rendering, because the recovery case depends on the
        // recording holding sound; the returned count confirms that all 50 buffers were rendered.
        ASSERT_EQ(test::ControllerEngine(dictation_).render(50), 50u);
        drain();
        // The controller is told to finish directly, not through stopSpeechTest, so the attempt is
        // still open and its stop is yet to come.
        dictation_->finishRecording(false);
        // Long enough to pass the provider's watchdog, yet under the attempt's own limit of 20
        // seconds, which would otherwise end the attempt before the stop could be tested.
        world_.scheduler().advance(std::chrono::milliseconds(12'500), [this] { drain(); });
        // Puts back a default microphone source, so the case that follows doesn't record the tone.
        desktop_.audioHardware().setMicrophoneSource(platform::audio::MicrophoneSource{});
      }
      if (c.state == State::finishing) dictation_->finishRecording(false);
      // Ended under the attempt, as a crash of its provider would leave it.
      if (c.state == State::idle) dictation_->cleanUp();
      // Confirms that the set-up really reached the intended phase; otherwise the stop would be
      // tested from the wrong state.
      ASSERT_EQ(dictation_->state(), c.state);
    }
    onboarding_->stopSpeechTest();
    EXPECT_EQ(dictation_->state(), State::idle);
    EXPECT_FALSE(onboarding_->speechAttemptID());
    EXPECT_FALSE(onboarding_->speechTimeoutTask());
    EXPECT_EQ(diagnostics_.messages("[DiagnosticWorkflow] id=" + id + " action=ended outcome=" + c.outcome)
                  .size(),
              1u);
  }
  // The start-up work left behind finds its start cancelled.
  world_.drain();
  EXPECT_EQ(dictation_->state(), State::idle);
}

TEST_F(OnboardingVoiceTest, WithoutTheLinkNothingIsSentButTheAttemptEnds) {
  startRecording();
  read();
  bridgeOpen_ = false;
  onboarding_->audioLevel(0.5);
  onboarding_->recoveryAvailable("saved");
  // read goes to bridge_ directly and not through the host, so an empty result means that nothing
  // was written, not that the pipe was out of reach. The attempt must still end and the controller
  // go idle, although nobody could be told.
  EXPECT_TRUE(read().empty());
  EXPECT_FALSE(onboarding_->speechAttemptID());
  EXPECT_EQ(dictation_->state(), State::idle);
}

TEST_F(OnboardingVoiceTest, PracticeKeepsItsFlowForTheSameExercise) {
  using Exercise = OnboardingPracticeExercise;
  onboarding_->setPracticeActive(true, Exercise::normal);
  const auto flow = onboarding_->practiceFlowID();
  ASSERT_TRUE(flow);
  // Eight lower-case hexadecimal digits, as every short id of the log.
  EXPECT_EQ(flow->size(), 8u) << *flow;
  EXPECT_EQ(flow->find_first_not_of("0123456789abcdef"), std::string::npos) << *flow;
  // Entering the same exercise again keeps the flow's id, but it still presents the cursor, clears
  // the notice and writes its own log line, as the lists below show.
  onboarding_->setPracticeActive(true, Exercise::normal);
  EXPECT_EQ(onboarding_->practiceFlowID(), flow);
  // An exit for another exercise leaves the practice showing.
  onboarding_->setPracticeActive(false, Exercise::whisper);
  EXPECT_TRUE(onboarding_->practiceActive());
  EXPECT_EQ(onboarding_->practiceFlowID(), flow);
  onboarding_->setPracticeActive(true, Exercise::whisper);
  const auto whisperFlow = onboarding_->practiceFlowID();
  // Changing to another exercise gives a new id even though the practice was never left in
  // between.
  EXPECT_NE(whisperFlow, flow);
  onboarding_->setPracticeActive(false, Exercise::whisper);
  EXPECT_FALSE(onboarding_->practiceActive());
  EXPECT_FALSE(onboarding_->practiceFlowID());
  EXPECT_FALSE(onboarding_->practiceExercise());

  // Each of the five calls presents once, with the activity that results from it and the reason
  // for the call. The third asks to leave whisper while normal is showing, so it gives the exit
  // reason together with true.
  EXPECT_EQ(presentations_, (std::vector<std::pair<bool, std::string>>{{true, "onboarding_practice"},
                                                                       {true, "onboarding_practice"},
                                                                       {true, "onboarding_practice_exit"},
                                                                       {true, "onboarding_practice"},
                                                                       {false, "onboarding_practice_exit"}}));
  // Three calls entered a practice and two asked to leave one; only the entries clear the notice.
  EXPECT_EQ(noticeClears_, 3);
  // The log repeats what was asked, not what came of it: its third line says false and whisper
  // although normal goes on, under normal's id. The last line still carries the whisper id,
  // although that same exit clears it.
  EXPECT_EQ(diagnostics_.messages("[OnboardingFlow]"),
            (std::vector<std::string>{
                "[OnboardingFlow] practiceSurfaceActive=true exercise=normal flow=" + *flow,
                "[OnboardingFlow] practiceSurfaceActive=true exercise=normal flow=" + *flow,
                "[OnboardingFlow] practiceSurfaceActive=false exercise=whisper flow=" + *flow,
                "[OnboardingFlow] practiceSurfaceActive=true exercise=whisper flow=" + *whisperFlow,
                "[OnboardingFlow] practiceSurfaceActive=false exercise=whisper flow=" + *whisperFlow,
            }));
}

TEST_F(OnboardingVoiceTest, CompletingTwiceStoresAndCountsTwiceButStartsTheCursorRuntimeOnce) {
  // A practice is left showing so that the completion has one to close; no exit call is made for
  // it.
  onboarding_->setPracticeActive(true, OnboardingPracticeExercise::normal);
  onboarding_->complete();
  EXPECT_FALSE(onboarding_->practiceActive());
  EXPECT_FALSE(onboarding_->practiceFlowID());
  EXPECT_EQ(defaults_.integer(TaskTestRuntime::kOnboardingVersionKey), 8);
  // Overwrites the stored version with 3, so the second completion has to write 8 again. Without
  // this the next check would pass on the value left by the first.
  defaults_.set(TaskTestRuntime::kOnboardingVersionKey, platform::PlistValue(3));
  onboarding_->complete();
  EXPECT_EQ(defaults_.integer(TaskTestRuntime::kOnboardingVersionKey), 8);
  EXPECT_EQ(completedEvents_, 2);
  // The fixture reports the runtime as running after its first start, so the second completion
  // finds it running and doesn't start it again, while the version and the completion event are
  // repeated.
  EXPECT_EQ(cursorRuntimeStarts_, 1);
  EXPECT_EQ(diagnostics_.messages("[Onboarding] completed"),
            (std::vector<std::string>(2, "[Onboarding] completed host=electron version=8")));
  EXPECT_EQ(presentations_.back(), (std::pair<bool, std::string>{false, "onboarding_completed"}));
}

}  // namespace
}  // namespace rz
