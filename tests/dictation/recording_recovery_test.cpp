// A dictation whose live path failed keeps its recording: preservation after
// a transport failure, three automatic batch attempts with their
// generations and stages, the offer (or, on a controller with an
// interrupted-recording transcriber, the terminal failure), completion
// through the supplemental recovery, and the terminal failure itself. On the
// main loop and virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dictation/DictationController.h"
#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechEvent.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"
#include "services/AppUpdateAdmission.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"
#include "support/engine_capture_starter.h"
#include "support/recording_alternate_connection.h"
#include "recovery_fakes.h"
#include "saved_recording_fixture.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Stage = AlternateSpeechBatchTranscriptionStage;

// The tests compare this text exactly with what the owner receives. It replaces a failure text the
// user may not see: PreservationThatCannotKeepARecordingFails expects it together with
// catalogMatched=false.
constexpr const char* kFallbackText = "Something went wrong with dictation. Please try again.";
// The apostrophe in “you’re” is the typographic one, as in the next constant. The events are
// compared as whole strings, so a straight apostrophe here would make every offer comparison fail.
constexpr const char* kSavedText = "Your recording is saved. Try again when you’re ready, or choose Discard.";
constexpr const char* kCouldNotRecover = "We couldn’t recover that recording. Please try again.";

// A saved recording whose file can vanish and whose decryption answers on
// the next main-loop turn, with the audio or a verification failure.
class SavedRecording final : public RecoverableAudioRecording {
 public:
  // Both counts are only reported, never checked against real audio. Most cases use 2 chunks and
  // 6400 bytes, which come back in the expected lines as "chunks=2 bytes=6400".
  SavedRecording(int64_t chunks, int64_t bytes) : chunks_(chunks), bytes_(bytes) {}
  // Both counts drop to zero on deletion, yet stay when only the file is removed. The expected
  // "phase=deleted ... chunks=2 bytes=6400" line therefore passes only if the counts are read
  // before deleteRecording is called.
  int64_t chunkCount() const override { return deleted ? 0 : chunks_; }
  int64_t plaintextByteCount() const override { return deleted ? 0 : bytes_; }
  void deleteRecording() override { deleted = true; }
  bool fileExists() const override { return !deleted && !fileRemoved; }
  // The read is counted and the hook runs inside the call, while the answer waits for a later
  // main-loop turn. A test can therefore change the recording or discard the session between the
  // request and its answer.
  void decryptedData(DataCompletion completion) override {
    ++decryptions;
    if (onDecrypt) onDecrypt();
    // Copied so that the posted closure does not touch this object, which may be gone by the time
    // it runs. The copy is taken after the hook, so a hook that sets `corrupt` still affects this
    // same read.
    const bool corrupt = this->corrupt;
    const auto bytes = bytes_;
    platform::MainLoop::shared().post([completion = std::move(completion), corrupt, bytes] {
      if (corrupt) {
        // A plain runtime_error, which is why the decrypt case expects "type=std::runtime_error
        // domain=rz.error code=0" in its failed line.
        completion(std::nullopt, std::make_exception_ptr(std::runtime_error("authentication tag mismatch")));
      } else {
        completion(std::vector<uint8_t>(static_cast<std::size_t>(bytes), 1), nullptr);
      }
    });
  }
  bool deleted = false;
  // Separate from `deleted`: this stands for a file lost from outside, so fileExists() turns false
  // while the counts stay. Tests use `deleted` to see whether the controller itself let the
  // recording go.
  bool fileRemoved = false;
  bool corrupt = false;
  // Counts requests, whether they end in audio or in an error. Three after a full series shows
  // that each attempt reads the recording again; an unchanged number after a discard shows that
  // the attempt stopped earlier.
  int decryptions = 0;
  std::function<void()> onDecrypt;

 private:
  int64_t chunks_;
  int64_t bytes_;
};

// A prewarmed connection that takes every send and answers a receive only
// when it drops (with an error) or is cancelled. Called from the background
// pool.
class FakeConnection final : public AlternateSpeechStreamingConnection {
 public:
  using Receiver = std::function<void(std::optional<std::string>, std::exception_ptr)>;
  // A cancel replaces the ending that an earlier drop() stored. After drop() and then cancel(), a
  // new receive is answered with CancellationError and no longer with "socket closed".
  void cancel() override {
    ++cancels;
    answerAll(std::make_exception_ptr(platform::CancellationError()), true);
  }
  // The completion is let go without being called, so no ping result, good or bad, reaches the
  // session from this connection.
  void sendPing(std::chrono::milliseconds, std::function<void(PingResult)>) override {}
  // Succeeds at once on the caller's thread, even after drop(). The failure in these tests
  // therefore shows only through the receive side, unlike in holding(), where the sends fail.
  void sendBinary(std::vector<uint8_t>, std::function<void(std::exception_ptr)> completion) override {
    completion(nullptr);
  }
  // On an open connection the receive is queued; on an ended one it is answered at once with the
  // stored error. The answer is given after the lock is released, since a completion that asks for
  // the next text would otherwise lock the same non-recursive mutex twice.
  void receiveText(Receiver completion) override {
    std::exception_ptr ended;
    {
      std::lock_guard guard(lock_);
      if (!ended_) {
        waiting_.push_back(std::move(completion));
        return;
      }
      ended = ended_;
    }
    completion(std::nullopt, ended);
  }
  // The socket goes away under the session.
  void drop() { answerAll(std::make_exception_ptr(std::runtime_error("socket closed")), false); }
  // The provider sends `text`: the oldest waiting receive takes it; false
  // when none waits.
  bool deliver(std::string text) {
    // The receiver is taken out under the lock and called outside it, so it may call receiveText
    // again. Because it has left the queue by then, a drop at the same moment cannot answer it a
    // second time.
    Receiver receiver;
    {
      std::lock_guard guard(lock_);
      // False is also the answer on an ended connection. The session may not have asked for its
      // next text yet, so callers repeat the delivery until it is taken.
      if (waiting_.empty() || ended_) return false;
      receiver = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
    }
    receiver(std::move(text), nullptr);
    return true;
  }
  // Atomic because the background pool may cancel while the test reads the count on the main
  // thread.
  std::atomic<int> cancels{0};

 private:
  // Ends the connection and answers each waiting receive once. The first error stays unless a
  // cancel follows: drop() then drop() keeps the first error, and cancel() then drop() keeps the
  // cancellation.
  void answerAll(std::exception_ptr error, bool cancelled) {
    std::vector<Receiver> waiting;
    {
      std::lock_guard guard(lock_);
      if (!ended_ || cancelled) ended_ = error;
      // Swapping empties the queue under the same lock that sets `ended_`, so a receive arriving
      // now either went into this batch or sees the ending. None is left waiting for good.
      waiting.swap(waiting_);
    }
    for (auto& receiver : waiting) receiver(std::nullopt, error);
  }
  std::mutex lock_;
  std::vector<Receiver> waiting_;
  // Null while the connection is open. Guarded by `lock_`, like the queue.
  std::exception_ptr ended_;
};

// Drops the audio it is given and hands out the recording made by the test. The test thus keeps a
// handle on the very object the controller ends up holding, and a discarded writer shows on it as
// `deleted` too.
class SavedRecordingWriter final : public RecoveryRecordingWriting {
 public:
  explicit SavedRecordingWriter(std::shared_ptr<SavedRecording> finished) : finished_(std::move(finished)) {}
  void append(std::span<const uint8_t>) override {}
  void discard() override { finished_->deleteRecording(); }
  std::shared_ptr<RecoverableAudioRecording> finalizedRecording() override { return finished_; }

 private:
  std::shared_ptr<SavedRecording> finished_;
};

// A backup recovery that answers only when the test says so: finish() parks the completion in
// `pending` and the test calls it later. cancel() does not clear it, which lets a test deliver a
// result after the session was discarded.
class ScriptedSupplementalRecovery final : public SupplementalDictationRecovering {
 public:
  bool ownsPresentation() const override { return true; }
  void stopMonitoring() override {}
  void cancel() override {}
  // A second finish overwrites a completion still parked here, so tests take the old one out with
  // std::exchange before they retry. That also makes a later check of `pending` prove that a new
  // finish arrived.
  void finish(TranscriptCompletion completion, platform::TaskRunner&) override { pending = std::move(completion); }
  std::string failureMessage(std::exception_ptr) const override { return "The backup transcription failed."; }
  std::string completionSource() const override { return "supplemental_source"; }
  std::shared_ptr<SupplementalRecoveryCapture> capture() const override { return held; }
  TranscriptCompletion pending;
  // The whole recording the recovery still holds; none: it holds nothing.
  std::shared_ptr<SupplementalRecoveryCapture> held;
};

// A whole-recording capture that keeps nothing and answers `available`.
std::shared_ptr<SupplementalRecoveryCapture> heldCapture(std::function<bool()> available) {
  // Availability is a function asked anew each time, not a stored flag, so a test can let the held
  // recording vanish between two transcriptions.
  auto capture = std::make_shared<SupplementalRecoveryCapture>();
  capture->isAvailable = std::move(available);
  capture->append = [](std::span<const uint8_t>) {};
  capture->discard = [] {};
  return capture;
}

// The lines of the recovery flow, in order.
const std::vector<std::string> kFlowPrefixes{"[AlternateSpeechBatchRecovery]", "[BetaService]",
                                             "[EmptyTranscriptRecovery]",     "[RecoveryPresentation]",
                                             "[EncryptedRecovery]",           "[CustomerError]",
                                             "[DictationState]"};

// Two ways into the offer: holding() fails the alternate provider's transport and lets the
// automatic attempts run, while offeredBySupplemental() goes through the backup recovery. Both
// return the live controller, with the fixture's `events` and `diagnostics` showing what came of
// it.
class RecordingRecoveryTest : public test::SavedRecordingFixture {
 public:
  // A recording on the alternate provider whose connection fails during the
  // stop's audio tail: at the tail's end `recording` (2 chunks) is kept as
  // the session's saved recording and the series of automatic attempts on
  // it runs as far as the main loop takes it.
  std::shared_ptr<DictationController> holding(std::shared_ptr<SavedRecording> recording,
                                               std::function<void(DictationController::Configuration&)> adjust = {}) {
    auto connection = std::make_shared<test::RecordingAlternateConnection>();
    auto controller = make([&](auto& c) {
      c.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
      // The cap and the failure callback are ignored: this writer never fills up and never fails,
      // so what ends the live path is the connection alone.
      c.alternateSpeechRecoveryRecordingFactory = [recording](int64_t, std::function<void(const std::string&)>) {
        return std::make_shared<SavedRecordingWriter>(recording);
      };
      DictationPreparedConnection prepared;
      prepared.id = "p1";
      prepared.connection = connection;
      prepared.source = "prewarmed_connection";
      // The prepared connection is handed out once. A second request gets nullopt, so a connection
      // that has already failed is not offered again.
      c.preparedAlternateSpeechConnection = [once = std::optional(prepared)]() mutable { return std::exchange(once, std::nullopt); };
      // Runs last, so a case can override the settings made above.
      if (adjust) adjust(c);
    });
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_EQ(controller->state(), State::recording);
    // Read while the recording is live. Each attempt resets the transport and moves the session
    // on, so asking after the failure could give another number than the one in the log lines.
    recordedSession = controller->currentSessionID();
    EXPECT_EQ(engine->render(30), 30u);
    // Waits until at least six sends have gone out, which shows a working live path before it is
    // made to fail.
    EXPECT_TRUE(eventually([&] { return connection->sentCount() >= 6; }));
    controller->finishRecording(false);
    // Set after the stop, so the failing sends are those of the audio tail. Set earlier, the
    // failure could come while the state is still recording and take another path.
    connection->failSends = true;
    EXPECT_EQ(engine->render(10), 10u);
    // The failure must be seen before the clock moves. Advancing first could end the tail while
    // the transport still counts as healthy, and no recording would then be kept for recovery.
    EXPECT_TRUE(eventually([&] { return !diagnostics.messages("[EncryptedRecovery] session=" +
                                                              std::to_string(recordedSession) +
                                                              " phase=transport_failed").empty(); }));
    // Moves virtual time past the end of the tail. Only then is the noted failure acted on: the
    // recording is kept and the first attempt begins.
    advance(300ms);
    return controller;
  }

  // A speech-stream recording whose stream fails at its start while
  // `supplemental` holds the whole recording: the recovery takes the session
  // over, the stop hands it the finish, and its failed transcription offers
  // the recording.
  std::shared_ptr<DictationController> offeredBySupplemental(
      std::shared_ptr<ScriptedSupplementalRecovery> supplemental,
      std::function<void(DictationController::Configuration&)> adjust = {}) {
    std::vector<DictationControllerConfiguration::PreparationCompletion> preparations;
    auto controller = make([&](auto& c) {
      c.supplementalRecoveryFactory = [supplemental](const SupplementalRecoveryContext&) { return supplemental; };
      c.speechStreamPreparationFactory = [&preparations](uint64_t, SpeechStreamMode,
                                                         DictationControllerConfiguration::PreparationCompletion done) {
        preparations.push_back(std::move(done));
      };
      if (adjust) adjust(c);
    });
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_EQ(controller->state(), State::recording);
    // The vector is emptied before the loop, so a completion that makes the controller ask for
    // another preparation appends to a fresh vector. Iterating the member in use would leave the
    // iterators invalid after such a push.
    for (auto& done : std::exchange(preparations, {}))
      done(nullptr, std::make_exception_ptr(SpeechStreamSessionError::provider()));
    drain();
    controller->finishRecording(false);
    advance(300ms);
    // Still finishing after the tail, because the backup recovery now has the session and has not
    // answered.
    EXPECT_EQ(controller->state(), State::finishing);
    EXPECT_TRUE(supplemental->pending);
    // The check above does not stop the function, and calling an empty std::function throws. An
    // ASSERT cannot be used here because the function returns a value.
    if (supplemental->pending)
      std::exchange(supplemental->pending, nullptr)(std::nullopt,
                                                    std::make_exception_ptr(std::runtime_error("upload failed")));
    drain();
    EXPECT_EQ(controller->state(), State::recoveryAvailable);
    // The first offer is part of the setup, so it is removed and the cases compare only what their
    // own Retry brings.
    events.clear();
    return controller;
  }

  // The lines of the flow after the series was scheduled.
  std::vector<std::string> flowLines() {
    // Diagnostics pile up over the cases of one test, so the loop keeps the position after the
    // last scheduled line. Lines of an earlier case are cut off that way; with no scheduled line
    // at all the whole log is searched.
    const auto all = diagnostics.messages();
    std::size_t from = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].starts_with("[AlternateSpeechBatchRecovery] source=automatic_transport_failure phase=scheduled"))
        from = i + 1;
    std::vector<std::string> lines;
    // Each prefix is a complete bracketed tag, so a line can match only one of them and is added
    // once at most.
    for (std::size_t i = from; i < all.size(); ++i)
      for (const auto& prefix : kFlowPrefixes)
        if (all[i].starts_with(prefix)) lines.push_back(all[i]);
    return lines;
  }
  // The generation before the series' first attempt.
  uint64_t generationBeforeSeries() {
    // Read from the log, so the expected lines do not depend on how many generations were used up
    // before the series.
    const std::string head = "[AlternateSpeechBatchRecovery] source=transport_failure generation=";
    const auto started = diagnostics.messages(head);
    // No attempt has started. Without this return, front() would be called on an empty vector.
    if (started.empty()) return 0;
    // stoull stops at the first character that is no digit, so the rest of the line does no harm.
    // With "generation=5 phase=..." the result is 4, and attempts 1, 2 and 3 are then expected at
    // 4 + 1, 4 + 2 and 4 + 3.
    return std::stoull(started.front().substr(head.size())) - 1;
  }

  // The session that made the recording, as it was before the transport failure; set by holding().
  uint64_t recordedSession = 0;
};

// One failing attempt of a series on a 2-chunk recording; `middle` are the
// lines between the preparing line and the failed line.
std::vector<std::string> failingAttemptLines(uint64_t generation, int attempt, const std::vector<std::string>& middle,
                                             const std::string& failure, int next) {
  const std::string head = "[AlternateSpeechBatchRecovery] source=transport_failure generation=" +
                           std::to_string(generation);
  // The state line is expected for each attempt, even when nothing changes: attempt 1 comes from
  // finishing, attempts 2 and 3 log recovering to recovering. The preparing line comes twice, the
  // second time with the recording's size.
  std::vector<std::string> lines{
      "[DictationState] previous=" + std::string(attempt == 1 ? "finishing" : "recovering") + " next=recovering",
      head + " phase=attempt_started attempt=" + std::to_string(attempt) + " limit=3 surface=speech_bubble",
      head + " phase=preparing",
      head + " phase=preparing chunks=2 bytes=6400",
  };
  // A middle line that begins with a bracket is complete and is taken as it is; any other is a
  // tail that gets the series' head. "phase=uploading" in generation 5 becomes
  // "[AlternateSpeechBatchRecovery] source=transport_failure generation=5 phase=uploading".
  for (const auto& line : middle) lines.push_back(line.starts_with("[") ? line : head + " " + line);
  lines.push_back(head + " phase=failed " + failure);
  // `next` is the number of the attempt to come, and 0 after the last one: the three attempts end
  // with next=2, next=3 and next=0.
  lines.push_back(head + " phase=attempt_failed attempt=" + std::to_string(attempt) +
                  " limit=3 next=" + std::to_string(next) + " surface=speech_bubble");
  return lines;
}

// The usual failing attempt when no access token source is configured: the service logs its route,
// then the credential step fails. The audio has been read by then, so the failure is not one of
// the recording.
std::vector<std::string> attemptLines(uint64_t generation, int attempt, const std::string& failure, int next) {
  return failingAttemptLines(generation, attempt, {"[BetaService] token=not_required route=first_party"},
                             "failurePhase=credential " + failure, next);
}

TEST_F(RecordingRecoveryTest, ThreeAttemptsFailAtTheCredentialStepThenTheOfferOrTheTerminalFailure) {
  const std::string credential = "type=BetaServiceError domain=Rirerezudu.BetaServiceError code=1";
  struct Case {
    const char* name;
    bool transcriber;
    std::vector<std::string> ending;
    std::vector<std::string> endEvents;
    State endState;
  };
  // Both endings begin with the same two lines: even with a transcriber the controller first
  // enters recoveryAvailable, and only then turns the offer into a failure, deletes the recording
  // and goes idle. The owner hears just one of the two, never the offer followed by the failure.
  const std::vector<Case> cases{
      {"no transcriber: the recording is offered",
       false,
       {"[DictationState] previous=recovering next=recoveryAvailable",
        "[EmptyTranscriptRecovery] action=manual_recovery_available attempts=3 limit=3 surface=speech_bubble "
        "bytes=6400"},
       {"offer '" + std::string(kSavedText) + "'"},
       State::recoveryAvailable},
      {"a transcriber: the offer becomes the terminal failure",
       true,
       {"[DictationState] previous=recovering next=recoveryAvailable",
        "[EmptyTranscriptRecovery] action=manual_recovery_available attempts=3 limit=3 surface=speech_bubble "
        "bytes=6400",
        "[RecoveryPresentation] phase=terminal_error popup=false",
        "[EncryptedRecovery] provider=alternateSpeech phase=deleted reason=cleanup chunks=2 bytes=6400",
        "[DictationState] previous=recoveryAvailable next=idle", "[CustomerError] phase=presented catalogMatched=true"},
       {"failure '" + std::string(kCouldNotRecover) + "' state=idle"},
       State::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto recording = std::make_shared<SavedRecording>(2, 6400);
    auto controller = holding(recording, [&](auto& configuration) {
      // The transcriber does nothing and never answers. Its presence alone decides between the
      // offer and the terminal failure.
      if (c.transcriber)
        configuration.interruptedBatchTranscribe = [](std::vector<uint8_t>,
                                                      DictationControllerConfiguration::TextCompletion) {};
    });
    const uint64_t g = generationBeforeSeries();
    const uint64_t session = recordedSession;
    drain();

    std::vector<std::string> expected;
    // With g = 4 the loop expects generation 5 with next=2, generation 6 with next=3 and
    // generation 7 with next=0. The lines are joined into one list, so a stray or swapped line
    // between attempts fails the comparison too.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto lines = attemptLines(g + attempt, attempt, credential, attempt < 3 ? attempt + 1 : 0);
      expected.insert(expected.end(), lines.begin(), lines.end());
    }
    expected.insert(expected.end(), c.ending.begin(), c.ending.end());
    EXPECT_EQ(flowLines(), expected);

    std::vector<std::string> expectedEvents;
    // The owner hears two events per attempt, six in all, and then the single ending. The failure
    // of an attempt that has a successor is only logged, not told to the owner.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      expectedEvents.push_back("attempt " + std::to_string(attempt));
      expectedEvents.push_back("stage preparing");
    }
    expectedEvents.insert(expectedEvents.end(), c.endEvents.begin(), c.endEvents.end());
    EXPECT_EQ(events, expectedEvents);
    EXPECT_EQ(controller->state(), c.endState);
    // An offered recording must outlive the series, since Retry needs it; a terminal failure
    // leaves nothing to retry, so it is deleted.
    EXPECT_EQ(recording->deleted, c.transcriber);
    EXPECT_EQ(recording->decryptions, 3);
    const auto seen = events;
    // A minute of virtual time would fire a delayed fourth attempt or a second ending if one were
    // still scheduled.
    advance(std::chrono::minutes(1));
    EXPECT_EQ(events, seen) << "no attempt is left";
    // Each attempt's transport reset moved the session on.
    EXPECT_GE(controller->currentSessionID(), session + 3);
  }
}

// The two cases stop an attempt on either side of the token request: a recording that fails to
// decrypt never gets that far, while the other receives a token and fails for lack of a batch
// transcriber.
TEST_F(RecordingRecoveryTest, EachFailingStepOfAnAttemptHasItsPhaseAndTheLastOneNamesTheOffer) {
  struct Case {
    const char* name;
    bool corrupt;
    bool token;
    std::string failure;  // the failed line's tail
    std::vector<std::string> stages;
    std::string offered;
  };
  const std::vector<Case> cases{
      {"a recording that fails verification stays and is offered", true, true,
       "failurePhase=decrypt type=std::runtime_error domain=rz.error code=0", {"preparing"}, kSavedText},
      {"a token, then no batch transcriber", false, true,
       "failurePhase=batch_request type=SpeechStreamSessionError domain=Rirerezudu.SpeechStreamSessionError code=4",
       {"preparing", "uploading"}, kSavedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto recording = std::make_shared<SavedRecording>(2, 6400);
    // Set before holding(), because the first attempt already starts inside it.
    recording->corrupt = c.corrupt;
    int tokens = 0;
    auto controller = holding(recording, [&](auto& configuration) {
      configuration.alternateSpeechAccessToken =
          [&tokens](double minimum, DictationControllerConfiguration::AccessTokenCompletion done) {
            EXPECT_EQ(minimum, 60.0);
            ++tokens;
            // Answered on a later main-loop turn, not inside the request, so the attempt has to
            // carry on from a callback.
            platform::MainLoop::shared().post([done] { done("session-token", nullptr); });
          };
    });
    const uint64_t g = generationBeforeSeries();
    drain();
    // The whole series in order: the stages past preparing are logged
    // before the failure, and no account line appears with the seam's token.
    std::vector<std::string> expectedLines;
    std::vector<std::string> expectedEvents;
    std::vector<std::string> laterStages;
    // Starts at 1 because failingAttemptLines already supplies the preparing lines. {"preparing",
    // "uploading"} gives just "phase=uploading", and the decrypt case, with its single stage,
    // gives no middle lines.
    for (std::size_t i = 1; i < c.stages.size(); ++i) laterStages.push_back("phase=" + c.stages[i]);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const auto lines = failingAttemptLines(g + attempt, attempt, laterStages, c.failure, attempt < 3 ? attempt + 1 : 0);
      expectedLines.insert(expectedLines.end(), lines.begin(), lines.end());
      expectedEvents.push_back("attempt " + std::to_string(attempt));
      for (const auto& stage : c.stages) expectedEvents.push_back("stage " + stage);
    }
    expectedLines.push_back("[DictationState] previous=recovering next=recoveryAvailable");
    expectedLines.push_back(
        "[EmptyTranscriptRecovery] action=manual_recovery_available attempts=3 limit=3 surface=speech_bubble "
        "bytes=6400");
    expectedEvents.push_back("offer '" + c.offered + "'");
    EXPECT_EQ(flowLines(), expectedLines);
    EXPECT_EQ(events, expectedEvents);
    // One token request per attempt, and none when decryption fails: a credential is asked for
    // only once there is audio to send.
    EXPECT_EQ(tokens, c.corrupt ? 0 : 3);
    EXPECT_EQ(controller->state(), State::recoveryAvailable);
    // A failed verification does not delete the recording. It stays with the offer until cleanUp()
    // lets it go.
    EXPECT_FALSE(recording->deleted);
    controller->cleanUp();
    EXPECT_TRUE(recording->deleted);
  }
}

// The same customer text covers both cases, so only the log tells them apart: a file already
// missing is refused when the recording is to be kept, one lost later ends the running series
// without using up its remaining attempts.
TEST_F(RecordingRecoveryTest, ARecordingThatGoesAwayEndsTheSeriesWithAFailure) {
  struct Case {
    const char* name;
    bool removedBeforeStart;
    bool removedDuringDecryption;
  };
  const std::vector<Case> cases{
      {"file gone before the attempt starts", true, false},
      {"file removed while the attempt runs", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto recording = std::make_shared<SavedRecording>(2, 6400);
    // The counts still say 2 chunks and 6400 bytes, so it is the missing file, not an empty
    // recording, that stops this case.
    recording->fileRemoved = c.removedBeforeStart;
    // The recording owns this hook, so it reaches the recording without owning it.
    if (c.removedDuringDecryption) recording->onDecrypt = [saved = recording.get()] { saved->fileRemoved = true; };
    // A recording gone before the series is not kept; one that goes while
    // an attempt reads it ends the series.
    auto controller = holding(recording);
    // Not every step of the attempt is a main-loop turn (a loaded machine
    // showed the loop idle before the failure): the failure is waited for.
    EXPECT_TRUE(eventually([&] {
      return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.starts_with("failure"); });
    }));
    // Runs whatever is still queued after the first failure, so that a second one would show in
    // the count below.
    drain();
    EXPECT_EQ(controller->state(), State::idle);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "failure '" + std::string(kFallbackText) + "' state=idle");
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("failure"); }), 1);
    const std::string failed = diagnostics.messages("[TranscriptionProvider]").back();
    if (c.removedBeforeStart) {
      // Only the start and the end are compared. The text between them belongs to the failure that
      // came first and is not fixed here.
      EXPECT_TRUE(failed.starts_with("[TranscriptionProvider] provider=alternateSpeech phase=failure message="));
      EXPECT_TRUE(failed.ends_with(" The encrypted recovery recording was unavailable.")) << failed;
    } else {
      EXPECT_EQ(failed, "[TranscriptionProvider] provider=alternateSpeech phase=failure "
                        "message=The recovery recording is no longer available.");
    }
  }
}

TEST_F(RecordingRecoveryTest, ACleanUpDuringAnAttemptSilencesItAndAManualRetryStartsANewSeries) {
  auto recording = std::make_shared<SavedRecording>(2, 6400);
  // The automatic series ends in the offer.
  auto controller = holding(recording);
  drain();
  ASSERT_EQ(controller->state(), State::recoveryAvailable);
  // The recording is all that is kept: Retry transcribes it again, as a new
  // series, rather than deleting it.
  events.clear();
  // The first attempt begins inside the call: state and events are checked below without a drain
  // in between.
  controller->recovery().retry();
  EXPECT_EQ(controller->state(), State::recovering);
  EXPECT_FALSE(recording->deleted);
  EXPECT_EQ(events, (std::vector<std::string>{"attempt 1", "stage preparing"}));
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechBatchRecovery] source=manual_1").size(), 2u);
  // The refusal depends on the state, not on the recording, which is still held: the logged line
  // says recoveryAvailable=true while the state is recovering.
  controller->recovery().retry();  // while recovering: refused
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechRetry]"),
            std::vector<std::string>{"[AlternateSpeechRetry] manual retry ignored state=recovering recoveryAvailable=true"});
  // No token source is set up here, so the manual series runs through its attempts and ends in the
  // offer again, which is what makes the second Retry possible.
  drain();
  EXPECT_EQ(controller->state(), State::recoveryAvailable);
  controller->recovery().retry();
  EXPECT_EQ(controller->state(), State::recovering);
  // Taken before the discard, so any read made by the abandoned attempt would raise the count
  // above it.
  const auto decryptions = recording->decryptions;
  // Discarded while the second series' first attempt waits for its audio.
  controller->discard("user");
  drain();
  EXPECT_EQ(recording->decryptions, decryptions) << "the attempt stopped before it read the recording";
  // A later offer's Retry would count from one again: nothing of the
  // discarded session's Retries is left in its lines.
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechBatchRecovery] source=manual_3").size(), 0u);
  // Cutting each line at " generation=" leaves only the name of its series, and the set joins the
  // attempts of one series. Three series remain: the automatic one, manual_1 and manual_2.
  std::set<std::string> sources;
  for (const auto& line : diagnostics.messages("[AlternateSpeechBatchRecovery]"))
    if (line.find("phase=attempt_started") != std::string::npos)
      sources.insert(line.substr(0, line.find(" generation=")));
  EXPECT_EQ(sources, (std::set<std::string>{"[AlternateSpeechBatchRecovery] source=transport_failure",
                                            "[AlternateSpeechBatchRecovery] source=manual_1",
                                            "[AlternateSpeechBatchRecovery] source=manual_2"}));
  // The last event is still the attempt's stage: the discard brings the owner no failure, offer or
  // transcript.
  const auto last = events.back();
  EXPECT_EQ(last, "stage preparing");
  EXPECT_TRUE(recording->deleted);
}

// A speech-stream recording whose stream gives up with nothing kept ends
// with the error's approved text, flagged for an update only while the owner
// hears it, and its stream goes; a spoken-feedback finish keeps the stream's
// audio instead. An unapproved text: PreservationThatCannotKeepARecordingFails.
TEST_F(RecordingRecoveryTest, FailKeepsFeedbackAudioAndPassesOnlyApprovedTexts) {
  // The stream's texts are approved ones: they reach the owner as they are.
  const auto approved = [](const SpeechStreamSessionError& error) { return error.userText(); };
  struct Case {
    const char* name;
    SpeechStreamSessionError error;
    bool feedbackFinish;
    std::vector<std::string> events;
    std::string presented;
  };
  const std::vector<Case> cases{
      {"the provider's text", SpeechStreamSessionError::provider(), false,
       {"failure '" + approved(SpeechStreamSessionError::provider()) + "' state=idle"},
       "[CustomerError] phase=presented catalogMatched=true"},
      {"an update is required", SpeechStreamSessionError::updateRequired(), false,
       {"failure '" + approved(SpeechStreamSessionError::updateRequired()) + "' state=idle update=true"},
       "[CustomerError] phase=presented catalogMatched=true"},
      {"during a spoken-feedback finish", SpeechStreamSessionError::provider(), true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // An update an earlier case required would refuse the start.
    AppUpdateAdmission::shared().requiresUpdate = false;
    auto stream = std::make_shared<test::ReplayingSession>();
    stream->retained = false;
    std::vector<DictationSpeechStreamReports> reports;
    auto controller = make([&](auto& configuration) {
      configuration.speechStreamSessionFactory = [stream, &reports](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                                    DictationSpeechStreamReports made) {
        // Keeps the callbacks through which a stream reports to the controller, so the test can
        // play the stream's failure at a chosen moment.
        reports.push_back(std::move(made));
        return stream;
      };
    });
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(controller->state(), State::recording);
    ASSERT_EQ(reports.size(), 1u);
    // Must come after the recording has started and before the failure is reported, since the case
    // is about a failure that meets a feedback finish already under way.
    if (c.feedbackFinish) controller->beginFinishForFeedback();
    // Earlier cases leave their lines in the log, so the feedback case compares the count before
    // and after instead of expecting none.
    const std::size_t before = diagnostics.messages("[CustomerError]").size();
    reports.front().failure(c.error);
    drain();
    EXPECT_EQ(events, c.events);
    // False even in the update case: the flag holds only while the owner is told, seen there as
    // "update=true" in the event, and is cleared again afterwards.
    EXPECT_FALSE(controller->failureRequiresAppUpdate());
    // Cancelling would throw away the audio the feedback needs, so that case expects 0 cancels;
    // the other two expect exactly 1.
    EXPECT_EQ(stream->cancels, c.feedbackFinish ? 0 : 1) << "the stream holds the recording's audio";
    const auto presented = diagnostics.messages("[CustomerError]");
    if (c.feedbackFinish) {
      EXPECT_EQ(presented.size(), before);
      EXPECT_EQ(controller->state(), State::recoveryAvailable);
      EXPECT_EQ(diagnostics.messages("[FeedbackCapture] action=finish_incomplete").size(), 1u);
    } else {
      EXPECT_EQ(presented.back(), c.presented);
    }
    // The feedback case ends in recoveryAvailable with its stream still held, so each controller
    // is closed before the next case starts.
    controller->cleanUp();
    drain();
  }
}

TEST_F(RecordingRecoveryTest, TheSupplementalRecoveryCompletesOrOffersOnlyForItsCurrentSession) {
  struct Case {
    const char* name;
    std::optional<std::string> transcript;
    bool discardedFirst;
    std::vector<std::string> events;
    State endState;
  };
  const std::vector<Case> cases{
      {"a transcript completes", std::string("hello there"), false, {"transcript 'hello there' state=idle"}, State::idle},
      {"a failure offers the recording", std::nullopt, false, {"offer '" + std::string(kSavedText) + "'"},
       State::recoveryAvailable},
      {"a result after a discard is dropped", std::string("hello there"), true, {}, State::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto supplemental = std::make_shared<ScriptedSupplementalRecovery>();
    supplemental->held = heldCapture([] { return true; });
    auto controller = offeredBySupplemental(supplemental);
    // The log grows over the cases, so each one counts from here: one more line when a transcript
    // is delivered, the same number otherwise.
    const auto cleanupsBefore = diagnostics.messages("[TranscriptCleanup]").size();
    ASSERT_EQ(controller->state(), State::recoveryAvailable);
    // Retry hands the recording back to the backup recovery, so the state becomes finishing and
    // not recovering: no batch series is started.
    controller->recovery().retry();  // the supplemental recovery owns the text
    EXPECT_EQ(controller->state(), State::finishing);
    EXPECT_TRUE(controller->hasAccountMaintenanceWork());
    ASSERT_TRUE(supplemental->pending);
    // The completion stays parked because this recovery's cancel() does nothing. The result below
    // then reaches a session that has already ended, and must produce no event and no cleanup
    // line.
    if (c.discardedFirst) controller->discard("user");
    // Runs once and is let go, as a real recovery does: the completion holds
    // the recovery that holds it.
    const auto completion = std::exchange(supplemental->pending, nullptr);
    if (c.transcript) {
      completion(c.transcript, nullptr);
    } else {
      completion(std::nullopt, std::make_exception_ptr(std::runtime_error("upload failed")));
    }
    drain();
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(controller->state(), c.endState);
    const auto cleanups = diagnostics.messages("[TranscriptCleanup]");
    if (c.transcript && !c.discardedFirst) {
      ASSERT_EQ(cleanups.size(), cleanupsBefore + 1);
      // The source is the one the recovery gives in completionSource(), which shows that the text
      // went through cleanup under the recovery's name.
      EXPECT_NE(cleanups.back().find("source=supplemental_source"), std::string::npos);
    } else {
      EXPECT_EQ(cleanups.size(), cleanupsBefore);
    }
    controller->cleanUp();
    drain();
  }
}

// The product controller (built with an interrupted-recording transcriber)
// ends a failed supplemental transcription in the terminal failure only when
// the recovery no longer holds the recording; one it holds is offered, and
// Retry transcribes it again.
TEST_F(RecordingRecoveryTest, TheProductControllerOffersARecordingTheSupplementalRecoveryStillHolds) {
  struct Case {
    const char* name;
    bool held;
    std::vector<std::string> events;
    State endState;
  };
  const std::vector<Case> cases{
      {"held: offered, and Retry delivers", true,
       {"offer '" + std::string(kSavedText) + "'", "transcript 'hello again' state=idle"}, State::idle},
      {"gone: the terminal failure", false, {"failure '" + std::string(kCouldNotRecover) + "' state=idle"},
       State::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // Held through the recording and its first offer; then as the case says.
    auto held = std::make_shared<bool>(true);
    auto supplemental = std::make_shared<ScriptedSupplementalRecovery>();
    supplemental->held = heldCapture([held] { return *held; });
    auto controller = offeredBySupplemental(supplemental, [](auto& configuration) {
      // Answers nothing; being set is enough to select the product controller's behaviour.
      configuration.interruptedBatchTranscribe = [](std::vector<uint8_t>,
                                                    DictationControllerConfiguration::TextCompletion) {};
    });
    ASSERT_EQ(controller->state(), State::recoveryAvailable);
    *held = c.held;
    controller->recovery().retry();
    // Retry reaches the backup recovery in both cases. Whether the recording is still held matters
    // only after the transcription has failed.
    ASSERT_TRUE(supplemental->pending);
    std::exchange(supplemental->pending, nullptr)(std::nullopt,
                                                  std::make_exception_ptr(std::runtime_error("upload failed")));
    drain();
    // For a held recording the failure leads to a second offer, and the Retry from there delivers
    // "hello again": first the offer event, then the transcript event. In the other case the
    // failure above was already the end.
    if (c.held) {
      EXPECT_EQ(controller->state(), State::recoveryAvailable);
      controller->recovery().retry();
      ASSERT_TRUE(supplemental->pending);
      std::exchange(supplemental->pending, nullptr)(std::string("hello again"), nullptr);
      drain();
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(controller->state(), c.endState);
  }
}

// A writer whose finished recording has lost its file on the way, though
// it still counts its chunks and bytes.
class FileLosingWriter final : public RecoveryRecordingWriting {
 public:
  // Passes the counts and the deletion on to the real recording, so only the file is missing. A
  // check of the counts alone would accept it, which is what the third case of
  // PreservationThatCannotKeepARecordingFails depends on.
  class Lost final : public RecoverableAudioRecording {
   public:
    explicit Lost(std::shared_ptr<RecoverableAudioRecording> inner) : inner_(std::move(inner)) {}
    int64_t chunkCount() const override { return inner_->chunkCount(); }
    int64_t plaintextByteCount() const override { return inner_->plaintextByteCount(); }
    void deleteRecording() override { inner_->deleteRecording(); }
    bool fileExists() const override { return false; }
    void decryptedData(DataCompletion completion) override {
      platform::MainLoop::shared().post([completion = std::move(completion)] {
        completion(std::nullopt, std::make_exception_ptr(std::runtime_error("the recording cannot be read")));
      });
    }

   private:
    std::shared_ptr<RecoverableAudioRecording> inner_;
  };
  explicit FileLosingWriter(std::shared_ptr<InMemoryRecoveryRecording> inner) : inner_(std::move(inner)) {}
  void append(std::span<const uint8_t> chunk) override { inner_->append(chunk); }
  void discard() override { inner_->discard(); }
  // Null is passed on as null. Wrapping it would turn a recording that was never finished into one
  // that merely lost its file.
  std::shared_ptr<RecoverableAudioRecording> finalizedRecording() override {
    auto finished = inner_->finalizedRecording();
    return finished ? std::make_shared<Lost>(finished) : nullptr;
  }
  bool recoveryUnavailable() const override { return inner_->recoveryUnavailable(); }

 private:
  std::shared_ptr<InMemoryRecoveryRecording> inner_;
};

// The alternate provider's recording through a transport failure: the
// streamer's recovery recording is kept and re-transcribed.
// Runs `action` once, when a line holding `needle` is recorded.
class OnLine final : public DiagnosticSink {
 public:
  OnLine(std::string needle, std::function<void()> action) : needle_(std::move(needle)), action_(std::move(action)) {}
  void consume(const DiagnosticEvent& event) override {
    // The action is taken out before it is called, so it runs once, even if it records another
    // line with the needle itself.
    if (action_ && event.message.find(needle_) != std::string::npos) std::exchange(action_, nullptr)();
  }

 private:
  std::string needle_;
  std::function<void()> action_;
};

// Works on a recording that really collects the engine's audio, where the parent uses fixed
// counts. Token requests are collected and not answered, so an attempt stops at that point and the
// test can look at the state in between.
class PreservationTest : public RecordingRecoveryTest {
 public:
  std::shared_ptr<DictationController> recordingAlternate(bool capAudio = false,
                                                          AlternateSpeechStreamingConfiguration streaming = {}) {
    auto controller = make([this, capAudio, streaming](auto& c) {
      c.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
      c.streamingConfiguration = streaming;
      // Holding the completion keeps the attempt in its preparing stage for as long as the test
      // wants; answering it with an error fails the attempt.
      c.alternateSpeechAccessToken = [this](double, DictationControllerConfiguration::AccessTokenCompletion done) {
        tokenRequests.push_back(std::move(done));
      };
      c.alternateSpeechRecoveryRecordingFactory = [this, capAudio](int64_t limit,
                                                                   std::function<void(const std::string&)> onFailure) {
        // The small cap is 3200 bytes. `writer` is replaced for each recording, so it belongs to
        // the latest controller.
        writer = std::make_shared<InMemoryRecoveryRecording>(capAudio ? 3200 : limit, std::move(onFailure), platform::MainLoop::shared());
        // The casts give both branches of the conditional one common type. `writer` stays the
        // inner recording even when it is wrapped, so tests can still append to it and ask whether
        // it was deleted.
        return finishedFileLost ? std::static_pointer_cast<RecoveryRecordingWriting>(
                                      std::make_shared<FileLosingWriter>(writer))
                                : std::static_pointer_cast<RecoveryRecordingWriting>(writer);
      };
      DictationPreparedConnection prepared;
      prepared.id = "p1";
      prepared.connection = connection;
      prepared.startedAt = platform::Runtime::clock().referenceDateSeconds();
      prepared.source = "prewarmed_connection";
      prepared.streamingConfiguration = streaming;
      c.preparedAlternateSpeechConnection = [once = std::optional(prepared)]() mutable { return std::exchange(once, std::nullopt); };
    });
    observerOf(controller).onPrepareAudioCapture = [](std::function<void(bool)> answer) { answer(true); };
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_EQ(controller->state(), State::recording);
    return controller;
  }
  // The user stops and the connection drops during the audio tail: the
  // failure waits for the tail's end.
  void stopAndDrop(DictationController& controller) {
    // The stop comes first, so the drop falls into the audio tail and the recording is complete up
    // to the stop.
    controller.finishRecording(false);
    connection->drop();
    EXPECT_TRUE(eventually([&] {
      return !diagnostics.messages("[EncryptedRecovery] session=" + std::to_string(controller.currentSessionID()) +
                                   " phase=transport_failed").empty();
    }));
    // The failure has been noted, but the state does not change until the tail has ended; callers
    // advance the clock for that.
    EXPECT_EQ(controller.state(), State::finishing);
  }
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  std::shared_ptr<InMemoryRecoveryRecording> writer;
  // Read when the recording is created, so it has to be set before recordingAlternate() is called.
  bool finishedFileLost = false;
  std::vector<DictationControllerConfiguration::AccessTokenCompletion> tokenRequests;
};

TEST_F(PreservationTest, ATransportFailureKeepsTheRecordingAndStartsTheSeriesOnce) {
  auto controller = recordingAlternate();
  ASSERT_EQ(engine->render(30), 30u);
  ASSERT_TRUE(eventually([&] { return writer->chunkCount() >= 6; }));
  advance(1500ms);
  const uint64_t session = controller->currentSessionID();
  const std::string s = std::to_string(session);
  stopAndDrop(*controller);
  // The tail's end keeps the recording, once.
  advance(300ms);
  drain();
  // Read after the tail's end, since the tail may still have added audio. The expected line then
  // holds whatever was really kept.
  const auto chunks = std::to_string(writer->chunkCount());
  const auto bytes = std::to_string(writer->plaintextByteCount());
  auto kept = diagnostics.messages("[EncryptedRecovery]");
  // Leaves the lines of the preservation itself; exactly two must remain, so a recording kept
  // twice would show.
  std::erase_if(kept, [](const std::string& line) {
    return line.find("phase=created") != std::string::npos || line.find("phase=transport_failed") != std::string::npos;
  });
  // The stop took the recording's start, so the duration is not compared.
  const std::string preserving = "[EncryptedRecovery] session=" + s + " phase=preserving_after_transport_failure";
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].starts_with(preserving + " durationMilliseconds=")) << kept[0];
  EXPECT_EQ(kept[1], "[EncryptedRecovery] session=" + s + " phase=preserved reason=transport_failure chunks=" +
                         chunks + " bytes=" + bytes);
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechBatchRecovery] source=automatic_transport_failure"),
            std::vector<std::string>{"[AlternateSpeechBatchRecovery] source=automatic_transport_failure "
                                     "phase=scheduled manualControlsShown=false"});
  EXPECT_EQ(controller->state(), State::recovering);
  EXPECT_EQ(events, (std::vector<std::string>{"attempt 1", "stage preparing"}));
  EXPECT_GT(controller->currentSessionID(), session);
  EXPECT_GE(connection->cancels.load(), 1);
  EXPECT_FALSE(engine->inputTapInstalled());
  // The attempt reads the kept recording off the main thread, then asks for
  // a token.
  ASSERT_TRUE(eventually([&] { return tokenRequests.size() == 1; }));
  EXPECT_FALSE(writer->isDeleted());
  // Fails the first attempt at its credential step, which starts the second one by itself.
  tokenRequests[0](std::nullopt, std::make_exception_ptr(BetaServiceError::unconfigured()));
  drain();
  EXPECT_EQ(std::count(events.begin(), events.end(), "attempt 2"), 1);
  controller->discard("user");
  EXPECT_TRUE(writer->isDeleted()) << "the kept recording was the streamer's";
}

// The series' first attempt resets the transport of a recording in
// automatic turns: what the provider had heard of the reset session (its
// transcript, an open turn) reaches the owner neither as a turn nor as
// text, whatever time passes while the attempt waits.
TEST_F(PreservationTest, AnAttemptsTransportResetLeavesNothingOfTheAlternateProvidersTurnsToTheOwner) {
  AlternateSpeechStreamingConfiguration automatic;
  automatic.mode = AlternateSpeechStreamingConfiguration::Mode::automaticTurns;
  auto controller = recordingAlternate(false, automatic);
  std::vector<std::string> partials;
  int turns = 0;
  observerOf(controller).onPartialTranscript = [&](const std::string& text) { partials.push_back(text); };
  observerOf(controller).onAutomaticTurnCompleted = [&](const DictationController::AutomaticTurnCompletion&) {
    ++turns;
  };
  ASSERT_EQ(engine->render(30), 30u);
  ASSERT_TRUE(eventually([&] { return writer->chunkCount() >= 6; }));
  for (const char* event : {R"({"type":"connected","request_id":"request-1"})", R"({"type":"turn.start"})",
                            R"({"type":"turn.update","transcript":"book a table"})"}) {
    // Each event waits until the session asks for a text and is then handled before the next is
    // sent, so connected, turn.start and turn.update arrive in that order.
    ASSERT_TRUE(eventually([&] { return connection->deliver(event); }));
    drain();
  }
  ASSERT_TRUE(eventually([&] { return !partials.empty(); }));
  // Shows that the provider's turn was open and heard. Without this the later checks for silence
  // would pass even if no text had ever arrived.
  EXPECT_EQ(partials.back(), "book a table") << "the session heard the open turn";
  const uint64_t session = controller->currentSessionID();
  stopAndDrop(*controller);
  advance(300ms);
  drain();
  EXPECT_EQ(controller->state(), State::recovering);
  EXPECT_EQ(events, (std::vector<std::string>{"attempt 1", "stage preparing"}));
  EXPECT_GT(controller->currentSessionID(), session);
  // The attempt waits for its token meanwhile.
  advance(std::chrono::minutes(2));
  EXPECT_EQ(controller->state(), State::recovering);
  EXPECT_EQ(events, (std::vector<std::string>{"attempt 1", "stage preparing"}));
  EXPECT_EQ(turns, 0);
  EXPECT_EQ(partials.back(), "book a table");
  controller->discard("user");
  drain();
  // Events end with the attempt's stage, so the heard words do not come out as a transcript on the
  // discard either.
  EXPECT_TRUE(events.back().starts_with("stage")) << events.back();
  EXPECT_EQ(turns, 0);
}

TEST_F(PreservationTest, ARecordingStoppedAtItsCapIsKeptAndRetranscribed) {
  auto controller = recordingAlternate(true);
  // The cap is 3200 bytes: the first chunk fits exactly, the next is refused.
  writer->append(std::vector<uint8_t>(3200, 1));
  // 3200 + 3200 = 6400 is over the cap, so this chunk is refused whole and the line below says
  // chunks=1 bytes=3200. The engine is not rendered here, so no other audio counts.
  writer->append(std::vector<uint8_t>(3200, 2));
  ASSERT_EQ(writer->plaintextByteCount(), 3200);
  stopAndDrop(*controller);
  advance(300ms);
  drain();
  EXPECT_EQ(diagnostics.messages("[EncryptedRecovery] session=1 phase=preserved"),
            std::vector<std::string>{"[EncryptedRecovery] session=1 phase=preserved reason=transport_failure "
                                     "chunks=1 bytes=3200"});
  EXPECT_EQ(controller->state(), State::recovering);
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechBatchRecovery] source=automatic_transport_failure").size(), 1u);
  controller->discard("user");
  EXPECT_TRUE(writer->isDeleted());
}

TEST_F(PreservationTest, PreservationThatCannotKeepARecordingFails) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool fileLost = false;
  };
  const std::vector<Case> cases{
      {"a recording stopped at its cap before it held anything",
       [this] { writer->append(std::vector<uint8_t>(4000, 1)); }},
      {"an empty recording", [] {}},
      {"a finished recording without its file", [this] { writer->append(std::vector<uint8_t>(3200, 1)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    finishedFileLost = c.fileLost;
    // The connection of the previous case has ended and would answer each receive with its old
    // error, so every case gets a new one.
    connection = std::make_shared<FakeConnection>();
    auto controller = recordingAlternate(true);
    c.arrange();
    stopAndDrop(*controller);
    advance(300ms);
    drain();
    EXPECT_EQ(controller->state(), State::idle);
    const auto failed = diagnostics.messages("[TranscriptionProvider] provider=alternateSpeech phase=failure").back();
    EXPECT_TRUE(failed.ends_with(" The encrypted recovery recording was unavailable.")) << failed;
    // The failure's own text is not one the user may see.
    EXPECT_EQ(events, std::vector<std::string>{"failure '" + std::string(kFallbackText) + "' state=idle"});
    EXPECT_EQ(diagnostics.messages("[CustomerError]").back(), "[CustomerError] phase=presented catalogMatched=false");
    // No attempt is scheduled when nothing was kept. The log covers the earlier cases too, so this
    // holds for all of them so far.
    EXPECT_TRUE(diagnostics.messages("[AlternateSpeechBatchRecovery] source=automatic_transport_failure").empty());
  }
}

TEST_F(PreservationTest, AResetDuringPreservationDeletesTheFinishedRecording) {
  struct Case {
    const char* name;
    // Moves the session on before the finished recording arrives.
    std::function<void(DictationController&)> reset;
    State endState;
  };
  const std::vector<Case> cases{
      {"the user discards", [](DictationController& c) { c.discard("user"); }, State::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    connection = std::make_shared<FakeConnection>();
    auto controller = recordingAlternate();
    ASSERT_EQ(engine->render(30), 30u);
    ASSERT_TRUE(eventually([&] { return writer->chunkCount() >= 6; }));
    // Lines before this point belong to the recording's start; the loop at the end searches only
    // what the failure and the reset added.
    const auto mark = diagnostics.messages().size();
    stopAndDrop(*controller);
    // The tail ends and the preservation begins; the reset comes before the
    // finished recording is back on the main thread.
    Diagnostics::shared().addSink(std::make_shared<OnLine>("phase=preserving_after_transport_failure", [&] {
      // Posted, so the reset runs on a later main-loop turn and not in the middle of recording the
      // line, when the preservation has only just begun.
      platform::MainLoop::shared().post([&] { c.reset(*controller); });
    }));
    advance(300ms);
    drain();
    EXPECT_TRUE(writer->isDeleted());
    EXPECT_EQ(controller->state(), c.endState);
    // The discard was the user's own choice, so the owner must not be told of a failure.
    for (const auto& event : events) EXPECT_FALSE(event.starts_with("failure")) << event;
    const auto all = diagnostics.messages();
    // None of the three lines may appear: the recording is not reported as kept, no series is
    // scheduled and no attempt starts, although the finished recording still arrives after the
    // reset.
    for (std::size_t i = mark; i < all.size(); ++i) {
      EXPECT_EQ(all[i].find("phase=preserved"), std::string::npos) << all[i];
      EXPECT_EQ(all[i].find("source=automatic_transport_failure"), std::string::npos) << all[i];
      EXPECT_EQ(all[i].find("source=transport_failure"), std::string::npos) << all[i];
    }
    controller->cleanUp();
    drain();
  }
}

}  // namespace
}  // namespace rz
