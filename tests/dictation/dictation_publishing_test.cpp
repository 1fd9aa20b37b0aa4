// What the dictation controller observes and publishes as a user drives it:
// every state assignment, start-up latency lines and the speech bubble's
// processing session. What it writes into the feedback trace is the feedback
// publisher's (feedback_publisher_test.cpp); the lines of one start are the
// start-up latency's (startup_latency_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>

#include "dictation/DictationController.h"
#include "foundation/DictationLatencyTrace.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "reporting/DictationLocalTrace.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"

namespace rz {
namespace {

using State = DictationController::State;

// Copies out the events of one kind in trace order. Only kind and fields are carried over, so two
// events that differ only in time compare equal. The result is empty when the kind never occurred.
std::vector<DictationFeedbackTraceEvent> eventsOf(DictationFeedbackTrace& trace, const std::string& kind) {
  std::vector<DictationFeedbackTraceEvent> matching;
  for (auto& event : trace.snapshot().events)
    if (event.kind == kind) matching.push_back({event.kind, event.fields});  // when is not compared
  return matching;
}

// Files every local trace's events under its recording, as the recording log
// does: a recording exists once something is written into it.
class RecordingsByID final : public DictationLocalTraceFactory {
 public:
  // Holds the log by reference, so the log has to outlive the traces it hands out. In the test
  // below it is declared before the controller and therefore destroyed after it.
  class Trace final : public DictationLocalTrace {
   public:
    Trace(RecordingsByID& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    void append(const std::string& kind, const std::map<std::string, std::string>& fields,
                std::optional<platform::WallTime>) override {
      // The map entry comes into being here, on the first append. A trace that was made but never
      // written to leaves no recording, which is what lets the test count recordings by the size
      // of the map.
      auto& events = owner_.recordings[id_];
      // A state change carries its state in the text, such as "recording_state=idle", so one list
      // of strings shows both the order and the states. A state change without a "state" field
      // would throw here.
      if (kind == "recording_state") events.push_back(kind + "=" + fields.at("state"));
      else events.push_back(kind);
    }
    // Signals are dropped before they touch the map, so a signal alone does not make a recording
    // appear.
    void recordFeedbackSignal(const DictationFeedbackSignal&) override {}

   private:
    RecordingsByID& owner_;
    std::string id_;
  };
  std::shared_ptr<DictationLocalTrace> makeTrace(const std::string& recordingID) override {
    return std::make_shared<Trace>(*this, recordingID);
  }
  std::map<std::string, std::vector<std::string>> recordings;
};

// The lists below gather over every controller a test makes, so a test that makes several clears
// the bubble events at the start of each round.
class DictationPublishingTest : public test::DictationControllerFixture {
 protected:
  // A controller whose provider connections never answer, so a started
  // recording stays recording; the owner lets capture begin at once.
  std::shared_ptr<DictationController> make(
      DevelopmentTranscriptionProvider provider = DevelopmentTranscriptionProvider::speechStreamTranscribe,
      std::function<void(DictationController::Configuration&)> adjust = {}) {
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = provider;
    // Both provider callbacks are parked instead of answered. The recording is left waiting for
    // its connection, and the states a test sees come from its own starts and clean-ups.
    configuration.speechStreamPreparationFactory = [this](uint64_t, SpeechStreamMode,
                                                          DictationControllerConfiguration::PreparationCompletion done) {
      pending.push_back(std::move(done));
    };
    configuration.alternateSpeechAccessToken = [this](double,
                                                      DictationControllerConfiguration::AccessTokenCompletion done) {
      tokens.push_back(std::move(done));
    };
    // Runs after the defaults are set, so a test can replace any of them as well as add to them.
    if (adjust) adjust(configuration);
    auto controller = makeController(std::move(configuration));
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onSpeechBubbleProcessingEvent = [this](const SpeechBubbleProcessingEvent& event) {
      bubble.push_back(event);
    };
    return controller;
  }

  std::vector<SpeechBubbleProcessingEvent> bubble;
  std::vector<DictationControllerConfiguration::PreparationCompletion> pending;
  std::vector<DictationControllerConfiguration::AccessTokenCompletion> tokens;
  std::shared_ptr<test::ControllerEngine> engine;
};

// Four assignments are followed: a clean-up while idle, a start, the permission answer and a
// second start that finishes the recording. The observer notes how much was already published each
// time it runs.
TEST_F(DictationPublishingTest, TheObserverRunsForEveryAssignmentInItsOrder) {
  auto controller = make();
  std::vector<std::string> seen;
  // The controller pointer is captured by reference, so the callback does not keep alive the
  // controller that holds it.
  observerOf(controller).onStateChange = [&](State state) {
    // By the callback the trace entry, the line and any end of processing
    // are done, and a start of processing is still to come.
    const auto trace = eventsOf(*controller->feedbackTrace(), "recording_state");
    // The newest trace entry has to be the one for this very assignment. If the observer ran
    // before the entry was written, the two names in the line would differ.
    seen.push_back(DictationController::stateName(state) + " trace=" + trace.back().fields.at("state") +
                   " lines=" + std::to_string(diagnostics.messages("[DictationState]").size()) +
                   " bubble=" + std::to_string(bubble.size()));
  };
  controller->cleanUp();  // idle again: the observer runs all the same
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  const uint64_t session = controller->currentSessionID();
  // A start while recording finishes it; it does not open a second session. That is why the
  // session read above is the one both bubble events must carry.
  controller->start(DictationAttempt::startedWithoutGesture());
  // The bubble counts show the order around the callback. At "recording" the count is still 0
  // because the start of processing is sent after the observer; at "finishing" it is 2, that start
  // plus the end sent before the observer.
  EXPECT_EQ(seen, (std::vector<std::string>{"idle trace=idle lines=1 bubble=0",
                                            "requestingPermission trace=requestingPermission lines=2 bubble=0",
                                            "recording trace=recording lines=3 bubble=0",
                                            "finishing trace=finishing lines=4 bubble=2"}));
  // The first line has idle on both sides: an assignment that changes nothing is logged like the
  // others.
  EXPECT_EQ(diagnostics.messages("[DictationState]"),
            (std::vector<std::string>{"[DictationState] previous=idle next=idle",
                                      "[DictationState] previous=idle next=requestingPermission",
                                      "[DictationState] previous=requestingPermission next=recording",
                                      "[DictationState] previous=recording next=finishing"}));
  EXPECT_EQ(bubble, (std::vector<SpeechBubbleProcessingEvent>{SpeechBubbleProcessingEvent::started(session),
                                                               SpeechBubbleProcessingEvent::ended(session)}));
  // Comes after the comparisons because it is one more assignment, which would add a fifth entry
  // to each list.
  controller->cleanUp();
}

TEST_F(DictationPublishingTest, EachDictationFilesAllItsStateChangesUnderOneRecordingOfItsOwn) {
  // A finished dictation, then a start the user takes back and one the
  // owner discards while the microphone is still being asked for: each is
  // one recording, the first state change included, and nothing lands in
  // the one before it (a report on the finished dictation would otherwise
  // show it cancelled after it was done). A recording that started opens
  // with its start, the state changes made before it filed right after it.
  RecordingsByID log;
  // The former factory is read by the member initializer, before the constructor body replaces it.
  // The destructor puts it back even when an ASSERT leaves the test early, and it runs before the
  // log is destroyed, so the shared pointer is not left dangling.
  struct Registration {
    DictationLocalTraceFactory* const before = DictationLocalTraceFactory::shared();
    explicit Registration(DictationLocalTraceFactory* factory) { DictationLocalTraceFactory::setShared(factory); }
    ~Registration() { DictationLocalTraceFactory::setShared(before); }
  } registration(&log);
  // Made after the registration, so the factory is in place before the controller asks for its
  // first trace.
  auto controller = make();
  auto stateChanges = [](const std::vector<std::string>& events) {
    std::vector<std::string> states;
    // The prefix is 16 characters long, so "recording_state=idle" gives "idle". Events of other
    // kinds are skipped, which keeps this check independent of what else is filed.
    for (const auto& event : events)
      if (event.rfind("recording_state=", 0) == 0) states.push_back(event.substr(16));
    return states;
  };

  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  controller->start(DictationAttempt::startedWithoutGesture());
  // Kept past the later starts, which get traces of their own, so the end of the test can look at
  // the finished dictation again.
  const auto firstTrace = controller->feedbackTrace();
  const std::string first = firstTrace->id();
  controller->cleanUp();
  ASSERT_EQ(log.recordings.size(), 1u);
  ASSERT_TRUE(log.recordings.count(first));
  EXPECT_EQ(stateChanges(log.recordings[first]),
            (std::vector<std::string>{"requestingPermission", "recording", "finishing", "idle"}));
  // Guards the two index reads that follow; a shorter list stops the test here.
  ASSERT_GE(log.recordings[first].size(), 2u);
  EXPECT_EQ(log.recordings[first][0], "recording_started");
  EXPECT_EQ(log.recordings[first][1], "recording_state=requestingPermission");

  controller->start(DictationAttempt::startedWithoutGesture());
  // Read between the two starts, while this attempt's trace is still the current one.
  const std::string second = controller->feedbackTrace()->id();
  // Nothing is drained between the two starts, so the permission answer has not been handled and
  // this start cancels the attempt. The drain after it gives a late answer the chance to run, and
  // it must not add a recording or a state.
  controller->start(DictationAttempt::startedWithoutGesture());  // taken back before the recording starts
  drain();
  EXPECT_NE(second, first);
  EXPECT_EQ(log.recordings.size(), 2u);
  EXPECT_EQ(stateChanges(log.recordings[first]),
            (std::vector<std::string>{"requestingPermission", "recording", "finishing", "idle"}));
  EXPECT_EQ(log.recordings[second], (std::vector<std::string>{"recording_state=requestingPermission",
                                                                "recording_state=idle"}))
      << "filed when the start was taken back, with no start of its own";

  controller->start(DictationAttempt::startedWithoutGesture());
  const std::string third = controller->feedbackTrace()->id();
  // Makes sure the discard really meets a start that is still waiting for the microphone.
  ASSERT_EQ(controller->state(), State::requestingPermission);
  controller->discard("controller_cleanup");
  drain();
  // The cancellation is filed before the return to idle, and both go to the third recording.
  EXPECT_EQ(log.recordings[third], (std::vector<std::string>{"recording_state=requestingPermission",
                                                               "recording_cancelled", "recording_state=idle"}));
  EXPECT_EQ(std::count(log.recordings[first].begin(), log.recordings[first].end(), "recording_cancelled"), 0);
  // The log and the trace's own snapshot are separate records, so the first dictation is checked
  // in both: neither may have gained a cancellation from the later attempts.
  const auto reported = firstTrace->snapshot().events;
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back().kind, "recording_state");
  EXPECT_EQ(reported.back().fields.at("state"), "idle") << "the finished dictation's trace ends where it ended";
  EXPECT_TRUE(std::none_of(reported.begin(), reported.end(),
                           [](const auto& event) { return event.kind == "recording_cancelled"; }));
  controller->cleanUp();
}

// The speech stream gives one start and one end, 2 events in all, while the alternate provider
// records without sending a single one.
TEST_F(DictationPublishingTest, ProcessingIsOpenedOnlyForTheSpeechStreamAndEndedOnce) {
  struct Case {
    DevelopmentTranscriptionProvider provider;
    std::size_t events;
  };
  for (const auto& c : std::vector<Case>{{DevelopmentTranscriptionProvider::speechStreamTranscribe, 2},
                                         {DevelopmentTranscriptionProvider::alternateSpeech, 0}}) {
    SCOPED_TRACE(developmentTranscriptionProviderName(c.provider));
    // The list belongs to the fixture, so without this the second round would still hold the 2
    // events of the first and its expected 0 would fail.
    bubble.clear();
    auto controller = make(c.provider);
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(controller->state(), State::recording);
    // Read before the clean-ups, while the session is still the running one.
    const uint64_t session = controller->currentSessionID();
    controller->cleanUp();
    controller->cleanUp();  // nothing open: nothing sent
    // An assertion, not an expectation, because the reads below need both entries to exist.
    ASSERT_EQ(bubble.size(), c.events);
    if (c.events) {
      EXPECT_EQ(bubble[0], SpeechBubbleProcessingEvent::started(session));
      EXPECT_EQ(bubble[1], SpeechBubbleProcessingEvent::ended(session));
    }
  }
}

// Its answer changes only when a test sets it: stopping and cancelling leave ownership as it was.
class OwningRecovery final : public SupplementalDictationRecovering {
 public:
  bool ownsPresentation() const override { return owns; }
  void stopMonitoring() override {}
  void cancel() override {}
  bool owns = true;
};

TEST_F(DictationPublishingTest, ARecoveryThatOwnsThePresentationKeepsProcessingClosed) {
  for (const bool owns : {true, false}) {
    SCOPED_TRACE(owns ? "the recovery owns the presentation" : "it does not");
    bubble.clear();
    auto recovery = std::make_shared<OwningRecovery>();
    // Set before the start, since ownership has to be known by the time the recording would open
    // processing.
    recovery->owns = owns;
    auto controller = make(DevelopmentTranscriptionProvider::speechStreamTranscribe, [&](auto& configuration) {
      // The factory hands out the same object the test holds, so the controller asks the very
      // recovery whose ownership was set above.
      configuration.supplementalRecoveryFactory = [recovery](const SupplementalRecoveryContext&) { return recovery; };
    });
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(controller->state(), State::recording);
    // Compared before the clean-up, so the list holds the start alone when processing was opened;
    // the matching end comes later.
    EXPECT_EQ(bubble, owns ? std::vector<SpeechBubbleProcessingEvent>{}
                           : std::vector<SpeechBubbleProcessingEvent>{
                                 SpeechBubbleProcessingEvent::started(controller->currentSessionID())});
    controller->cleanUp();
  }
}

// One attempt is followed from before its start until after its clean-up. UI reports outside that
// span must leave no line, and inside it only two of the six states do.
TEST_F(DictationPublishingTest, LatencyLinesOnlyBetweenAStartAndItsCleanUp) {
  auto controller = make();
  auto trace = std::make_shared<DictationLatencyTrace>(platform::Runtime::clock());
  // No start: nothing
  controller->recordStartupUIApplied(State::recording);
  EXPECT_TRUE(diagnostics.messages("[DictationLatency]").empty());

  // Taken from the virtual clock at the same instant as the start, which is why the first line
  // shows 0 elapsed milliseconds.
  const double requestedAt = platform::Runtime::clock().referenceDateSeconds();
  const auto attempt = DictationAttempt::acceptedGesture(DictationAttemptTrigger::trackpadDoubleTap,
                                                         TranscriptDestination::prose, requestedAt, trace);
  const std::string id = attempt.id();
  controller->start(attempt);
  world.scheduler().advance(std::chrono::microseconds(42'600));  // truncated to 42
  // The main loop is not drained, so the controller is still asking for permission. The
  // "recording" line at 42 comes from this report alone, and no state_changed line goes with it.
  for (State state : {State::idle, State::requestingPermission, State::recording, State::finishing,
                      State::recovering, State::recoveryAvailable})
    controller->recordStartupUIApplied(state);
  // Its change to idle is still logged, as the last of the four lines, and ends the attempt; the
  // report after it adds nothing.
  controller->cleanUp();
  controller->recordStartupUIApplied(State::recording);

  EXPECT_EQ(diagnostics.messages("[DictationLatency]"),
            (std::vector<std::string>{
                "[DictationLatency] attempt=" + id + " phase=state_changed elapsedMilliseconds=0 state=requestingPermission",
                "[DictationLatency] attempt=" + id + " phase=ui_applied elapsedMilliseconds=42 state=requestingPermission",
                "[DictationLatency] attempt=" + id + " phase=ui_applied elapsedMilliseconds=42 state=recording",
                "[DictationLatency] attempt=" + id + " phase=state_changed elapsedMilliseconds=42 state=idle"}));
  // The trace's id travels in the metadata and is not part of the text compared above.
  for (const auto& event : diagnostics.events("[DictationLatency]")) EXPECT_EQ(event.metadata.at("trace"), trace->id());
  // Index 1 is the first ui_applied line. The metadata carries the same whole number as the text,
  // with the .6 dropped there too.
  EXPECT_EQ(diagnostics.events("[DictationLatency]")[1].metadata.at("elapsedMilliseconds"), "42");
}

}  // namespace
}  // namespace rz
