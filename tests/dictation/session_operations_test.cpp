// The dictation controller's stop, clean-up and feedback finish on the main
// loop and virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/SpeechStreamRecoveringSession.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "transport/DictationRecordingReview.h"
#include "support/recording_alternate_connection.h"
#include "support/silent_reviewer.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using platform::MicrophoneAuthorizationStatus;

constexpr const char* kFallbackText = "Something went wrong with dictation. Please try again.";

using test::SilentReviewer;

// The factories in these tests return this one object for every recording they serve, so its
// counts run on from one recording to the next: the clean-up test expects one cancel after its
// first controller and two after its second.
class FakeSupplementalRecovery final : public SupplementalDictationRecovering {
 public:
  bool ownsPresentation() const override { return owns; }
  void stopMonitoring() override { ++stops; }
  void cancel() override { ++cancels; }
  // Read when the controller asks, so a test sets it before the stop. Left false, the speech
  // stream finishes the recording even though a supplemental recovery is present.
  bool owns = false;
  int stops = 0;
  int cancels = 0;
};

// A speech-stream session that hands over a journal for feedback; its
// finish fails with the provider's error.
class FakeSpeechSession final : public SpeechStreamSessionControlling {
 public:
  platform::Task<std::string> finish() override {
    throw SpeechStreamSessionError::provider();
    // Never reached, but a co_return is what makes this function a coroutine. The throw above then
    // goes to the task's promise and not straight out of the call to finish().
    co_return "";
  }
  platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
  platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback() override {
    ++detaches;
    // The fake keeps its own reference to the journal it hands over, so a test can still ask the
    // journal whether it was discarded after the controller has let it go.
    co_return journal;
  }
  void cancel() override { ++cancels; }
  std::shared_ptr<SpeechStreamRecoveryJournal> journal;
  int detaches = 0;
  int cancels = 0;
};

// A speech stream stood in for the recording's connection: its finish waits
// for the test, or fails keeping the audio for a Retry that waits.
class HeldStream final : public SpeechStreamSessionControlling {
 public:
  // Tied to the same flag that makes finish() throw, so a failed finish and the claim of kept
  // audio cannot disagree.
  bool hasRetainedAudioForRetry() const override { return failsKeepingAudio; }
  platform::Task<std::string> finish() override {
    // Counted before either outcome, so a finish that throws and one that stays waiting both show
    // up in the count.
    ++finishes;
    if (failsKeepingAudio) throw SpeechStreamSessionError::transportFailed("NSPOSIXErrorDomain", 57);
    co_await wait();
    co_return "";
  }
  platform::Task<std::string> retryRetainedAudio() override {
    // A Retry waits whatever the flag says, which is how a test holds the controller in the
    // recovering state.
    co_await wait();
    co_return "";
  }
  platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback() override {
    co_return journal;
  }
  void cancel() override {}
  // Read at each finish and not fixed at construction. A test may fail one recording, then set it
  // to false so that the next recording on the same stream has no audio to retry.
  bool failsKeepingAudio = false;
  int finishes = 0;
  std::shared_ptr<SpeechStreamRecoveryJournal> journal;

 private:
  platform::Task<void> wait() {
    // The callback is a named local, so it lives in the coroutine's frame for as long as the wait
    // is suspended. It parks the resume function in held_; nothing here calls that, so a wait
    // stays pending, and a later wait replaces the earlier resume.
    std::function<void(std::function<void()>)> hold = [this](std::function<void()> resume) {
      held_ = std::move(resume);
    };
    co_await platform::awaitCallback(hold);
  }
  std::function<void()> held_;
};

// The recording an alternate-provider recording keeps beside its stream:
// it keeps nothing and counts discards.
class CountingRecordingWriter final : public RecoveryRecordingWriting {
 public:
  void append(std::span<const uint8_t>) override {}
  void discard() override { ++discards; }
  std::shared_ptr<RecoverableAudioRecording> finalizedRecording() override { return nullptr; }
  int discards = 0;
};

// A durable journal that keeps nothing and counts deletions.
class FakeDurableJournal final : public DurableDictationJournal {
 public:
  FakeDurableJournal() : DurableDictationJournal(false, std::chrono::system_clock::now()) {}
  void enqueue(uint8_t, std::vector<uint8_t>) override {}
  void enqueueAccepted(const std::string&, const std::string&, const std::optional<std::string>&) override {}
  void markApplicationClosing(std::chrono::system_clock::time_point) override {}
  // Answers success inside the call itself, so a caller's completion runs before this returns and
  // no test has to wait for an archive.
  void enqueueFeedbackArchive(std::function<void(bool)> completion) override { completion(true); }
  void enqueueDelete() override { ++deletes; }
  // Atomic, so the count stays right even if a delete is enqueued from a thread other than the one
  // that reads it.
  std::atomic<int> deletes{0};
};

// make() builds an idle controller, recording() also starts it and runs the main loop until it
// records, and streamOn() swaps the connection for a fake. The observers write to members shared
// by every controller a test makes, so states, failures and withdrawn offers add up; tests clear
// them or compare with a count taken earlier.
class SessionOperationsTest : public test::DictationControllerFixture {
 public:

  // A controller whose speech-stream connections never answer and whose
  // owner lets capture begin at once.
  std::shared_ptr<DictationController> make(std::function<void(DictationController::Configuration&)> adjust = {}) {
    DictationController::Configuration c;
    c.speechStreamPreparationFactory = [this](uint64_t, SpeechStreamMode,
                                              DictationControllerConfiguration::PreparationCompletion done) {
      // The completion is parked and not called, so a connection stays in preparation until a test
      // takes it from the list and answers it, perhaps long after its session has ended.
      pendingPreparations.push_back(std::move(done));
    };
    // Runs after the default factory is set and before the controller takes the configuration, so
    // a test can replace anything set above.
    if (adjust) adjust(c);
    auto controller = makeController(std::move(c));
    // Made anew for each controller, so `engine` refers to the newest one. Checks on the input tap
    // must come before the next controller is made.
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onStateChange = [this](State state) { states.push_back(state); };
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    observerOf(controller).onCorrectionUndoOffer = [this](const CorrectionUndoOffer* offer) {
      // A null offer is a withdrawal. The redo observer below adds to the same counter, so a
      // clean-up that withdraws both kinds raises it by two.
      if (!offer) ++withdrawnOffers;
      return false;
    };
    observerOf(controller).onRedoOffer = [this](const DraftRedoOffer* offer) {
      if (!offer) ++withdrawnOffers;
      return false;
    };
    return controller;
  }
  std::shared_ptr<DictationController> recording(std::function<void(DictationController::Configuration&)> adjust = {}) {
    auto controller = make(std::move(adjust));
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    // A failed expectation here is reported but does not stop the test, since a helper that
    // returns a value cannot use the fatal ASSERT form.
    EXPECT_EQ(controller->state(), State::recording);
    return controller;
  }

  // Stands `stream` in for every recording's connection; what it reports
  // goes through `reports`.
  void streamOn(DictationController::Configuration& c, std::shared_ptr<SpeechStreamSessionControlling> stream) {
    c.speechStreamSessionFactory = [this, stream](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                  DictationSpeechStreamReports made) {
      // Overwritten whenever a session is made, so `reports` speaks for the newest recording even
      // though the stream object is the same for all of them.
      reports = std::move(made);
      return stream;
    };
  }

  std::shared_ptr<test::ControllerEngine> engine;
  DictationSpeechStreamReports reports;
  std::vector<DictationControllerConfiguration::PreparationCompletion> pendingPreparations;
  std::vector<State> states;
  std::vector<std::string> failures;
  int withdrawnOffers = 0;
};

TEST_F(SessionOperationsTest, AServerOwnedOrRewriteReviewedRecordingIsReviewedAndSurvivesADroppedConnection) {
  // Only a reviewed recording runs in the recovering session, which is what
  // repairs a dropped connection; the service's own dictation is reviewed
  // (its draft mirror) whether or not a rewrite reviewer is configured.
  struct Case {
    const char* name;
    bool serverOwned;
    bool reviewer;
    // The expected result is serverOwned or reviewer. With both false the cast below gives null;
    // the other three rows must give a recovering session.
    bool reviewed;
  };
  const std::vector<Case> cases = {
      {"neither", false, false, false},
      {"a rewrite reviewer", false, true, true},
      {"server-owned without a reviewer", true, false, true},
      {"server-owned with a reviewer", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = recording([&](auto& configuration) {
      configuration.serverOwnedDictation = c.serverOwned;
      if (c.reviewer) configuration.dictationReviewer = std::make_shared<SilentReviewer>();
    });
    // The recovering session is made only for a recording with a review.
    EXPECT_EQ(std::dynamic_pointer_cast<SpeechStreamRecoveringSession>(controller->speechStreamSession()) != nullptr,
              c.reviewed);
    // Ends this case's session and runs what it queued before the next case builds its own
    // controller on the same main loop.
    controller->cleanUp();
    drain();
  }
}

// Three recordings are cleaned up in turn: a reviewed one already past its capture, a plain one
// still capturing its tail, and one on the alternate provider. After the last two, time moves on
// to show that work left over from the ended session changes nothing.
TEST_F(SessionOperationsTest, CleanUpEndsAFullyPopulatedSessionAndKeepsWhatOutlivesIt) {
  auto supplemental = std::make_shared<FakeSupplementalRecovery>();
  const auto withSupplemental = [supplemental](DictationController::Configuration& c) {
    c.supplementalRecoveryFactory = [supplemental](const SupplementalRecoveryContext&) { return supplemental; };
  };
  auto controller = recording([&](auto& c) {
    c.dictationReviewer = std::make_shared<SilentReviewer>();
    withSupplemental(c);
  });
  // The reviewed recording's recovering session, opening its attempt.
  ASSERT_NE(std::dynamic_pointer_cast<SpeechStreamRecoveringSession>(controller->speechStreamSession()), nullptr);
  ASSERT_FALSE(pendingPreparations.empty());
  ASSERT_TRUE(engine->inputTapInstalled());
  controller->finish();  // the stop: with the review capture ends at once
  ASSERT_EQ(controller->state(), State::finishing);
  controller->cleanUp();
  ASSERT_EQ(controller->state(), State::idle);
  EXPECT_EQ(controller->speechStreamSession(), nullptr);
  EXPECT_EQ(supplemental->cancels, 1);

  // Again, this time cleaned up while the audio tail runs.
  failures.clear();
  auto controller2 = recording(withSupplemental);
  // Without a reviewer the stop leaves a tail to capture, so the state is finishing while the
  // input tap is still in place. The clean-up has to end both.
  controller2->finishRecording(false);
  ASSERT_EQ(controller2->state(), State::finishing);
  ASSERT_TRUE(engine->inputTapInstalled()) << "the tail is captured";
  // These values are read before the clean-up because the checks after it are relative: the
  // session number, the preparation generation, the withdrawn offers and the diagnostics already
  // logged.
  const uint64_t session = controller2->currentSessionID();
  const uint64_t speechPreparation = controller2->providerPreparation().speechStreamGeneration();
  const int withdrawnBefore = withdrawnOffers;
  const auto linesBefore = diagnostics.messages().size();

  controller2->cleanUp();

  EXPECT_EQ(controller2->state(), State::idle);
  // The number moves on by exactly one, so work that still carries the old number can be told
  // apart from work of the current session.
  EXPECT_EQ(controller2->currentSessionID(), session + 1);
  EXPECT_GT(controller2->providerPreparation().speechStreamGeneration(), speechPreparation);
  EXPECT_FALSE(controller2->hasAccountMaintenanceWork());
  EXPECT_EQ(controller2->speechStreamSession(), nullptr);
  EXPECT_EQ(supplemental->cancels, 2);
  EXPECT_EQ(withdrawnOffers, withdrawnBefore + 2);
  EXPECT_FALSE(engine->inputTapInstalled());
  EXPECT_FALSE(controller2->microphoneRoute().engine()->isRunning());
  const auto lines = diagnostics.messages();
  // Keeps just the lines logged by the clean-up. If 40 messages existed before it, the copy starts
  // at index 40; the cast is there because iterator offsets are signed.
  const std::vector<std::string> ended(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end());
  // Nothing saved to throw away: only the state's own line.
  std::vector<std::string> seen;
  for (const auto& line : ended)
    if (line.starts_with("[RecordingRecovery]") || line.starts_with("[EncryptedRecovery]") ||
        line.starts_with("[DictationState]"))
      seen.push_back(line);
  // Compared as a whole list, so a recovery line logged by the clean-up would fail the test as
  // surely as a missing state line.
  EXPECT_EQ(seen, std::vector<std::string>{"[DictationState] previous=finishing next=idle"});

  // The tail's timer finds its session gone, and a late connection is not
  // started for it.
  advance(1s);
  EXPECT_TRUE(failures.empty());
  // The exchange empties the member before any completion runs, so a completion that asks for
  // another connection adds to a fresh list and not to the one being walked. The list holds
  // completions from both controllers made so far, which is why both are checked afterwards.
  for (auto& done : std::exchange(pendingPreparations, {})) done(nullptr, nullptr);
  drain();
  EXPECT_EQ(controller2->state(), State::idle);
  EXPECT_EQ(controller2->speechStreamSession(), nullptr);
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_EQ(controller->speechStreamSession(), nullptr);
  EXPECT_TRUE(failures.empty());

  // An alternate-provider recording's connection and the recording it keeps
  // beside the stream go with the session.
  auto connection = std::make_shared<test::RecordingAlternateConnection>();
  auto writer = std::make_shared<CountingRecordingWriter>();
  auto controller3 = recording([&](auto& c) {
    c.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
    c.alternateSpeechRecoveryRecordingFactory = [writer](int64_t, std::function<void(const std::string&)>) {
      return writer;
    };
    DictationPreparedConnection prepared;
    prepared.id = "p1";
    prepared.connection = connection;
    prepared.source = "prewarmed_connection";
    // Hands out the prepared connection once: the first call returns it and leaves nullopt, so
    // later calls find none. The lambda must be mutable because it changes its own captured copy.
    c.preparedAlternateSpeechConnection = [once = std::optional(prepared)]() mutable {
      return std::exchange(once, std::nullopt);
    };
  });
  controller3->finishRecording(false);
  ASSERT_TRUE(engine->inputTapInstalled());
  controller3->cleanUp();
  EXPECT_EQ(controller3->state(), State::idle);
  // Exactly one cancel and one discard: the clean-up must reach both objects without ending either
  // of them twice.
  EXPECT_EQ(connection->cancels, 1);
  EXPECT_EQ(writer->discards, 1);
  advance(1s);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(controller3->state(), State::idle);
}

// Each row stops a recording with a second start() and says whether capture ends at once or runs
// on for the tail. The stream's finish is held open, so the state stays finishing while the test
// looks at the microphone and at who was asked to finish.
TEST_F(SessionOperationsTest, FinishTakesTheRoadOfTheSession) {
  struct Case {
    const char* name;
    int64_t trailing;
    bool review;
    std::optional<bool> supplementalOwns;  // none: no supplemental recovery
    std::vector<std::string> tailLines;
    // Not the same as having no tail line: the row with a tail of 0 ms logs a start with duration
    // 0 and still ends at once.
    bool finalisedAtOnce;
  };
  const std::vector<Case> cases = {
      {"plain, 300 ms tail", 300, false, std::nullopt, {"capture=started durationMilliseconds=300"}, false},
      {"plain, no tail", 0, false, std::nullopt, {"capture=started durationMilliseconds=0"}, true},
      {"a recording review", 300, true, std::nullopt, {}, true},
      {"a supplemental recovery that owns the presentation", 300, false, true, {}, true},
      {"a supplemental recovery that does not", 300, false, false, {"capture=started durationMilliseconds=300"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failures.clear();
    auto supplemental = std::make_shared<FakeSupplementalRecovery>();
    auto stream = std::make_shared<HeldStream>();
    auto controller = recording([&](auto& configuration) {
      configuration.trailingCaptureMilliseconds = c.trailing;
      if (c.review) configuration.dictationReviewer = std::make_shared<SilentReviewer>();
      // Tests whether the optional holds a value, not what the value is. The last row holds false,
      // so it still installs a recovery, one that does not own the presentation.
      if (c.supplementalOwns) {
        supplemental->owns = *c.supplementalOwns;
        configuration.supplementalRecoveryFactory = [supplemental](const SupplementalRecoveryContext&) {
          return supplemental;
        };
      }
      configuration.speechStreamSessionFactory = [stream](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                          DictationSpeechStreamReports) { return stream; };
    });
    const int withdrawnBefore = withdrawnOffers;
    const std::string session = std::to_string(controller->currentSessionID());
    // Diagnostics build up over the whole test and an earlier case may have logged the same
    // session number, so lines already there are counted now and dropped from the comparison
    // later.
    const auto tailBefore = diagnostics.messages("[AudioTail] session=" + session + " capture=").size();
    const auto events = controller->feedbackTrace()->snapshot().events.size();

    // While a recording runs, the start gesture acts as the stop.
    controller->start(DictationAttempt::startedWithoutGesture());
    // The index is the number of events before the stop, so this reads the first event the stop
    // added. at() throws if the stop added none.
    EXPECT_EQ(controller->feedbackTrace()->snapshot().events.at(events).kind, "recording_stopped");
    // Monitoring stops once whenever a recovery exists, whether or not it owns the presentation.
    EXPECT_EQ(supplemental->stops, c.supplementalOwns ? 1 : 0);
    // A review stops recording at the stop, withdrawing its redo offer.
    EXPECT_EQ(withdrawnOffers - withdrawnBefore, c.review ? 1 : 0);
    auto tail = diagnostics.messages("[AudioTail] session=" + session + " capture=");
    tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(tailBefore));
    std::vector<std::string> expectedTail;
    for (const auto& line : c.tailLines) expectedTail.push_back("[AudioTail] session=" + session + " " + line);
    EXPECT_EQ(tail, expectedTail);
    // The stream's finish never answers here: capture has ended and the
    // finish holds the session. A supplemental recovery that owns the
    // presentation finishes it instead of the stream.
    if (c.finalisedAtOnce) {
      // No tail waits: the stream's finish is asked without time passing.
      EXPECT_EQ(controller->state(), State::finishing);
      EXPECT_FALSE(engine->inputTapInstalled());
      drain();
      // No recovery and a recovery that does not own the presentation both come out as false here,
      // so the stream is asked once. An owner leaves it at zero.
      EXPECT_EQ(stream->finishes, c.supplementalOwns.value_or(false) ? 0 : 1);
      EXPECT_TRUE(failures.empty());
      controller->cleanUp();
      continue;
    }
    EXPECT_EQ(controller->state(), State::finishing);
    EXPECT_TRUE(engine->inputTapInstalled()) << "capture goes on during the tail";
    // The 300 ms tail is split at its last millisecond: at 299 the tap is in place and no finish
    // was asked, and at 300 both change.
    advance(299ms);
    EXPECT_TRUE(engine->inputTapInstalled());
    EXPECT_EQ(stream->finishes, 0);
    advance(1ms);
    EXPECT_FALSE(engine->inputTapInstalled());
    EXPECT_EQ(stream->finishes, 1);
    EXPECT_TRUE(failures.empty());
    controller->cleanUp();
  }

  // Outside recording a finish does nothing.
  auto idle = make();
  // Neither the state nor the feedback trace may change, so a stray stop cannot leave a
  // recording_stopped event without a recording.
  idle->finishRecording(false);
  EXPECT_EQ(idle->state(), State::idle);
  EXPECT_TRUE(idle->feedbackTrace()->snapshot().events.empty());
}

TEST_F(SessionOperationsTest, DraftEditsNeedARecordingWithAServerMirror) {
  auto controller = recording([](auto& c) { c.dictationReviewer = std::make_shared<SilentReviewer>(); });
  // A local review has no server mirror.
  EXPECT_FALSE(controller->draftEdits().canDeleteLastWord());
  EXPECT_FALSE(controller->draftEdits().deleteLastWord());
  EXPECT_FALSE(controller->draftEdits().redoLastChange("unknown"));
  EXPECT_FALSE(controller->draftEdits().undoCorrection(42, 0));
  // The edits are asked again after the recording has ended, so the refusal holds with no session
  // as well as with a local review.
  controller->discard("discard_button");
  EXPECT_FALSE(controller->draftEdits().canDeleteLastWord());
  EXPECT_FALSE(controller->draftEdits().redoLastChange("unknown"));
}

TEST_F(SessionOperationsTest, AFeedbackFinishInIdleWritesItsLinesAndCleansNothingUp) {
  auto controller = make();
  controller->beginFinishForFeedback();
  controller->beginFinishForFeedback();  // once only
  controller->start(DictationAttempt::startedWithoutGesture());  // ignored while active
  EXPECT_EQ(controller->state(), State::idle);
  bool settled = false;
  // Idle has nothing to wait for, so the settle completes on the main loop alone; the 10 s limit
  // is never approached because no time is advanced.
  controller->settleFinishForFeedback(10s, [&] { settled = true; });
  drain();
  EXPECT_TRUE(settled);
  EXPECT_TRUE(diagnostics.messages("[FeedbackCapture] action=unfinished_audio_retained").empty());
  // An ignored start must not pass through another state and come back, which the check on the
  // final state alone would miss.
  EXPECT_TRUE(states.empty());
  // The prefix matches both the undo and the capture lines, so this checks their order across the
  // two kinds. One captured and one requested line also prove that the second call to begin the
  // finish did nothing.
  EXPECT_EQ(diagnostics.messages("[Feedback"),
            (std::vector<std::string>{
                "[FeedbackUndo] phase=captured depth=0",
                "[FeedbackCapture] action=finish_requested microphoneStopped=true insertion=false",
                "[FeedbackCapture] action=finish_settled microphoneStopped=true restartReady=true"}));
  // The settled finish is over: the gesture starts a dictation again.
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  EXPECT_EQ(controller->state(), State::recording);
  controller->cleanUp();
}

TEST_F(SessionOperationsTest, AFeedbackFinishKeepsTheUnfinishedAudioForItsTimeAndCleansUp) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "journal with a durable copy" : "journal in memory only");
    // The log is kept from one pass of the loop to the next, so the second pass compares with the
    // count the first left behind.
    const auto incompleteBefore = diagnostics.messages("[FeedbackCapture] action=finish_incomplete").size();
    auto session = std::make_shared<FakeSpeechSession>();
    auto durableJournal = durable ? std::make_shared<FakeDurableJournal>() : nullptr;
    session->journal = std::make_shared<SpeechStreamRecoveryJournal>(SpeechStreamRecoveryJournal::kRecordingByteLimit,
                                                                     world.clock(), durableJournal);
    // The fake session reads no audio, so the journal is filled directly. These 9600 bytes are the
    // figure the retained-audio line must report.
    ASSERT_TRUE(session->journal->append(std::vector<uint8_t>(9600, 1)));
    auto controller = recording([&](auto& c) { streamOn(c, session); });

    controller->beginFinishForFeedback();
    EXPECT_EQ(controller->state(), State::finishing);
    EXPECT_FALSE(controller->microphoneRoute().engine()->isRunning()) << "the microphone stops at once";
    bool settled = false;
    controller->settleFinishForFeedback(10s, [&] { settled = true; });
    // The stream's finish fails after the tail, which keeps the recording
    // while the feedback finish is active; the settle's poll at that moment
    // takes the audio and cleans up.
    advance(299ms);
    EXPECT_FALSE(settled);
    advance(1ms);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_TRUE(settled);
    // The provider's error from the stream's finish is absorbed by the feedback finish and never
    // reaches the user as a failure message.
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(session->detaches, 1);
    EXPECT_EQ(diagnostics.messages("[FeedbackCapture] action=unfinished_audio_retained").back(),
              "[FeedbackCapture] action=unfinished_audio_retained bytes=9600 retryPresented=false");
    EXPECT_EQ(diagnostics.messages("[FeedbackCapture] action=finish_incomplete").size(), incompleteBefore + 1);
    EXPECT_EQ(session->cancels, 0) << "the clean-up no longer sees it";
    EXPECT_FALSE(session->journal->isDiscarded());

    // Stops one millisecond short of the lifetime, so the next step checks the exact moment at
    // which a journal held in memory is discarded.
    advance(DictationRecoveryLane::kRetainedFeedbackAudioLifetime - 1ms);
    EXPECT_FALSE(session->journal->isDiscarded());
    advance(1ms);
    // A durable copy keeps the journal for its own, longer life.
    EXPECT_EQ(session->journal->isDiscarded(), !durable);
    if (durableJournal) {
      // The end of the in-memory lifetime must not ask for the durable copy to be deleted either.
      EXPECT_EQ(durableJournal->deletes, 0);
    }
  }
}

TEST_F(SessionOperationsTest, ASettleThatRunsIntoItsDeadlineStillCleansUp) {
  // A Retry of a failed finish's kept audio that never ends.
  auto stream = std::make_shared<HeldStream>();
  stream->failsKeepingAudio = true;
  stream->journal = std::make_shared<SpeechStreamRecoveryJournal>(SpeechStreamRecoveryJournal::kRecordingByteLimit,
                                                                  world.clock(), nullptr);
  ASSERT_TRUE(stream->journal->append(std::vector<uint8_t>(3200, 1)));
  auto controller = recording([&](auto& c) { streamOn(c, stream); });
  // Three steps lead to a Retry that hangs: this start stops the recording, the 300 ms tail ends
  // in a finish that throws and keeps the audio, and the next start from recoveryAvailable begins
  // the Retry, which stays suspended.
  controller->start(DictationAttempt::startedWithoutGesture());
  advance(300ms);
  ASSERT_EQ(controller->state(), State::recoveryAvailable);
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recovering);
  const auto retainedBefore = diagnostics.messages("[FeedbackCapture] action=unfinished_audio_retained").size();

  controller->beginFinishForFeedback();
  EXPECT_EQ(controller->state(), State::recovering);  // left alone
  bool settled = false;
  controller->settleFinishForFeedback(1s, [&] { settled = true; });
  // 975 ms and then 25 ms make up the 1 s limit. The settle must not give up early, and must give
  // up once the limit is reached.
  advance(975ms);
  EXPECT_FALSE(settled);
  advance(25ms);
  EXPECT_TRUE(settled);
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_EQ(diagnostics.messages("[FeedbackCapture] action=unfinished_audio_retained").size(), retainedBefore + 1);
  EXPECT_EQ(diagnostics.messages("[FeedbackCapture] action=unfinished_audio_retained").back(),
            "[FeedbackCapture] action=unfinished_audio_retained bytes=3200 retryPresented=false");
  EXPECT_EQ(diagnostics.messages("[FeedbackCapture] action=finish_settled").back(),
            "[FeedbackCapture] action=finish_settled microphoneStopped=true restartReady=true");

  // The settle is over: a failure now cleans up as usual.
  stream->failsKeepingAudio = false;
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  const auto incompleteBefore = diagnostics.messages("[FeedbackCapture] action=finish_incomplete").size();
  // The start above made a new session and refilled `reports`, so this failure belongs to the new
  // recording and not to the one that was settled.
  reports.failure(SpeechStreamSessionError::provider());
  drain();
  EXPECT_EQ(controller->state(), State::idle);
  // Failures are not cleared in this test, so a count of one also shows that the earlier failed
  // finish and the expired settle told the user nothing.
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(diagnostics.messages("[FeedbackCapture] action=finish_incomplete").size(), incompleteBefore);
}

TEST_F(SessionOperationsTest, TheSettlesPollIsTimedOnTheClockTheControllerIsGiven) {
  // Set before recording() builds the controller, so that the controller gets the second clock
  // from the start.
  onOtherTime = true;
  // A Retry of a failed finish's kept audio that never ends.
  auto stream = std::make_shared<HeldStream>();
  stream->failsKeepingAudio = true;
  auto controller = recording([stream](auto& c) {
    c.speechStreamSessionFactory = [stream](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                            DictationSpeechStreamReports) { return stream; };
  });
  controller->start(DictationAttempt::startedWithoutGesture());
  // Moves the controller's own clock and drains the main loop as it goes, so the end of the tail
  // and the finish it leads to are carried out. The fixture's plain advance() moves the process's
  // time instead.
  otherTime.advance(300ms, [this] { drain(); });
  ASSERT_EQ(controller->state(), State::recoveryAvailable);
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recovering);
  controller->beginFinishForFeedback();
  bool settled = false;
  controller->settleFinishForFeedback(1s, [&] { settled = true; });
  // Ten times the settle's limit, so a deadline or poll placed on the wrong clock would certainly
  // have fired by now.
  advance(10s);  // the process's time: the settle neither polls nor runs out on it
  EXPECT_FALSE(settled);
  EXPECT_EQ(controller->state(), State::recovering);
  otherTime.advance(975ms, [this] { drain(); });
  EXPECT_FALSE(settled);
  otherTime.advance(25ms, [this] { drain(); });
  EXPECT_TRUE(settled);
  EXPECT_EQ(controller->state(), State::idle);
}

TEST_F(SessionOperationsTest, TheDraftContinuationIsMatchedOnThePresentedText) {
  {
    // A feedback finish while the microphone's permission is asked cancels
    // the pending start.
    desktop.microphoneAuthorization().setStatus(MicrophoneAuthorizationStatus::notDetermined);
    // Leaves the permission question unanswered, which holds the controller in
    // requestingPermission long enough for the feedback finish to arrive.
    desktop.microphoneAuthorization().setRequestAnswer(platform::MicrophoneAuthorization::RequestAnswer::pending);
    auto controller = make();
    controller->start(DictationAttempt::startedWithoutGesture());
    EXPECT_EQ(controller->state(), State::requestingPermission);
    controller->beginFinishForFeedback();
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_FALSE(controller->draftEdits().prepareFeedbackDraftContinuation("")) << "no review, no draft";
    // The desktop is shared with the cases below, which need their recordings to start without
    // being asked.
    desktop.microphoneAuthorization().setStatus(MicrophoneAuthorizationStatus::authorized);
  }
  struct Case {
    TranscriptDestination destination;
    std::string preserved;
    bool restored;
  };
  // All three rows hear "weather today?". For search the draft is matched as "weather today", so
  // text with the question mark finds no draft; for prose the mark stays and the same text
  // matches.
  for (const auto& c : std::vector<Case>{{TranscriptDestination::search, "weather today", true},
                                         {TranscriptDestination::search, "weather today?", false},
                                         {TranscriptDestination::prose, "weather today?", true}}) {
    SCOPED_TRACE(c.preserved);
    auto stream = std::make_shared<HeldStream>();
    auto controller = make([&](auto& configuration) {
      configuration.dictationReviewer = std::make_shared<SilentReviewer>();
      streamOn(configuration, stream);
    });
    controller->start(DictationAttempt::startedWithoutGesture(c.destination));
    drain();
    ASSERT_EQ(controller->state(), State::recording);
    // Reports a completed first turn in the stream's place, which gives the reviewed draft its
    // text without any audio.
    reports.checkpoint(SpeechStreamTurnCheckpoint{1, "weather today?", "weather today?"});
    drain();
    // The heard turn is the draft shown, one step past the empty draft the
    // recording began with.
    controller->beginFinishForFeedback();
    EXPECT_EQ(diagnostics.messages("[FeedbackUndo] phase=captured").back(), "[FeedbackUndo] phase=captured depth=1");
    EXPECT_EQ(controller->draftEdits().prepareFeedbackDraftContinuation(c.preserved), c.restored);
    EXPECT_EQ(diagnostics.messages("[FeedbackUndo] phase=restart").back(),
              c.restored ? "[FeedbackUndo] phase=restart historyRestored=true depth=1"
                         : "[FeedbackUndo] phase=restart historyRestored=false reason=no_matching_draft");
    EXPECT_FALSE(controller->draftEdits().prepareFeedbackDraftContinuation(c.preserved)) << "the kept draft is used up either way";
    controller->cleanUp();
  }
}

TEST_F(SessionOperationsTest, AKeptDraftContinuesIntoTheNextRecordingAndIsOfferedForUndoOnceControlsAreReady) {
  auto stream = std::make_shared<HeldStream>();
  auto controller = make([&](auto& c) {
    c.dictationReviewer = std::make_shared<SilentReviewer>();
    streamOn(c, stream);
  });
  int offers = 0;
  // Replaces the observer set by make(), so correction withdrawals are not counted in this test,
  // just real offers.
  observerOf(controller).onCorrectionUndoOffer = [&](const CorrectionUndoOffer* offer) {
    if (offer) ++offers;
    return false;  // not shown: every refresh offers again
  };
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  reports.checkpoint(SpeechStreamTurnCheckpoint{1, "Hello world.", "Hello world."});
  drain();
  // Hearing the text may already have raised offers, so later counts are measured from here.
  const int offersWhileHeard = offers;
  // The stream's finish never answers: the settle runs into its deadline.
  controller->beginFinishForFeedback();
  controller->settleFinishForFeedback(10s);
  advance(10s);
  ASSERT_EQ(controller->state(), State::idle);
  EXPECT_EQ(diagnostics.messages("[FeedbackUndo] phase=captured"),
            std::vector<std::string>{"[FeedbackUndo] phase=captured depth=1"});
  ASSERT_TRUE(controller->draftEdits().prepareFeedbackDraftContinuation("Hello world."));
  // Preparing the continuation while idle stores the draft without offering anything; the offer
  // waits for a recording that can own it.
  EXPECT_EQ(offers, offersWhileHeard);

  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  // The session number must be that of the new recording, which shows that the old draft's history
  // now belongs to it, still at depth 1.
  EXPECT_EQ(diagnostics.messages("[FeedbackUndo] phase=owner_restored"),
            std::vector<std::string>{"[FeedbackUndo] phase=owner_restored session=" +
                                     std::to_string(controller->currentSessionID()) + " depth=1"});
  // Once when the continuation was restored, once when the recording's
  // controls became ready.
  EXPECT_EQ(offers, offersWhileHeard + 2);
  controller->cleanUp();
}

}  // namespace
}  // namespace rz
