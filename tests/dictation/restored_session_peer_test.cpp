// A recording restored from an interrupted run and retried against the
// loopback speech-stream peer: the journal's audio is replayed whole into a
// fresh connection, and the peer's transcript is delivered behind the
// wording the run had accepted.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "platform/coro.h"
#include "reporting/DictationFeedback.h"
#include "recovery/RecordingDurableDictationJournal.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/connection_test_support.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"
#include "support/engine_capture_starter.h"
#include "support/loopback_draft_dictation.h"
#include "support/speech_stream_socket_preparation.h"
#include "support/loopback_controller_fixture.h"

namespace rz {
namespace {

using State = DictationController::State;
using test::PeerFrame;
using test::SpeechStreamPeer;
using test::SpeechStreamPeerScript;

// Hands the controller a single prepared recording through the journal store interface, so a test
// decides what an interrupted run left behind without touching the disk. Paths, keys and times are
// ignored by both methods.
class OneJournalStore final : public DurableDictationJournalStore {
 public:
  explicit OneJournalStore(RestoredDurableDictation restored) : restored_(std::move(restored)) {}
  std::shared_ptr<DurableDictationJournal> create(const std::filesystem::path&, const std::optional<Keys>&,
                                                  std::chrono::system_clock::time_point, bool) override {
    // Refuses new journals, so the recording under test is the one journal this store ever
    // supplies.
    throw RecoveryUnavailable();
  }
  std::vector<RestoredDurableDictation> pending(const std::filesystem::path&, const std::optional<Keys>&,
                                                std::chrono::system_clock::time_point, bool) override {
    // Returns a copy and keeps its own, so a second call would hand out the same recording again.
    return {restored_};
  }

 private:
  RestoredDurableDictation restored_;
};

// Counts payload bytes of binary frames and skips the other kinds, so control messages don't blur
// the comparison with the journal's audio size. No frames gives 0.
std::size_t binaryBytes(const std::vector<PeerFrame>& frames) {
  std::size_t bytes = 0;
  for (const auto& frame : frames)
    if (frame.kind == PeerFrame::Kind::binary) bytes += frame.payload.size();
  return bytes;
}

using RestoredSessionPeerTest = test::LoopbackControllerFixture;

// Runs restore, offer and retry in order. Restoring must offer the recording without connecting;
// the retry must then send the whole journal and join the new words to the text accepted earlier.
TEST_F(RestoredSessionPeerTest, RetryReplaysTheJournalAndKeepsTheAcceptedWording) {
  SpeechStreamPeerScript script;
  script.reportAudioProgress = true;
  // The peer transcribes the replay from its origin, so its final repeats the accepted "hello
  // world" before the new words. The controller has to recognise that overlap, or the opening
  // would be delivered twice.
  script.finals = {R"({"type":"speechComplete","turnId":1,"transcript":"hello world how are you"})"};
  SpeechStreamPeer peer(&authority, script);

  auto journal = std::make_shared<RecordingDurableDictationJournal>(false, platform::Runtime::clock().wallNow());
  journal->setID("J-1");
  RestoredDurableDictation restored;
  restored.journal = journal;
  // Half a second of 24 kHz audio in two chunks.
  restored.audio = {std::vector<uint8_t>(14'400, 3), std::vector<uint8_t>(9'600, 4)};
  restored.prefix = "hello world";
  // The raw words are what the peer's transcript is matched against, and the second string is the
  // polished wording to deliver in their place. They differ in case and punctuation, so the result
  // shows which one was used.
  restored.accepted = DurableDictationJournal::Accepted{"hello world", "Hello, world.", std::nullopt};
  // Selects the offer that says the app closed during recording; the next test sets it to false
  // and expects the other message.
  restored.interrupted = true;

  DictationController::Configuration c;
  c.durableRecoveryEnabled = true;
  c.durableJournalStore = std::make_shared<OneJournalStore>(restored);
  const std::string url = peer.url();
  // The feedback trace current while each replay connection is prepared.
  std::vector<std::shared_ptr<DictationFeedbackTrace>> currentAtPreparation;
  // The URL is captured by value, but the trace list by reference, so the list has to be declared
  // before the controller and outlive it.
  c.speechStreamPreparationFactory = [url, &currentAtPreparation](
                                         uint64_t generation, SpeechStreamMode mode,
                                         DictationControllerConfiguration::PreparationCompletion done) {
    // Read here, before the coroutine is spawned, because the trace current at the moment of the
    // request is what the last check compares.
    currentAtPreparation.push_back(DictationFeedbackTrace::current());
    platform::spawnOnMain(test::prepareSpeechStreamOverSocket(url, generation, mode, std::move(done)));
  };
  auto controller = makeController(std::move(c));
  test::ControllerEngine engine(controller);
  std::vector<std::string> events;
  observerOf(controller).onRecoveryAvailable = [&](const std::string& text) { events.push_back("offer '" + text + "'"); };
  observerOf(controller).onFailure = [&](const std::string& text) { events.push_back("failure '" + text + "'"); };
  // The callback holds the controller weakly so that it doesn't extend the controller's life. It
  // also writes down the state at delivery, which shows that the controller is already idle when
  // the transcript arrives.
  observerOf(controller).onTranscript = [&, weak = std::weak_ptr<DictationController>(controller)](const std::string& text) {
    events.push_back("transcript '" + text + "' state=" + DictationController::stateName(weak.lock()->state()));
  };

  // Empty means that no answer has come yet, which keeps a refusal (false) apart from a restore
  // that is still running.
  std::optional<bool> taken;
  controller->recovery().restorePending(std::nullopt, std::nullopt, [&](bool answer) { taken = answer; });
  ASSERT_TRUE(loop().runUntil([&] { return taken.has_value(); }));
  ASSERT_EQ(taken, true);
  EXPECT_EQ(events, std::vector<std::string>{
                        "offer 'The app closed during recording. Retry recovers the saved portion.'"});
  // An offer alone opens no connection. The peer is first contacted after the start gesture below.
  EXPECT_EQ(peer.server().connectionCount(), 0u);
  // The restored recording's own trace, which its replay is filed under.
  const auto restoredTrace = controller->feedbackTrace();
  ASSERT_NE(restoredTrace, nullptr);

  // The start and stop gesture retries an offered recording.
  events.clear();
  controller->start(DictationAttempt::startedWithoutGesture());
  // Checked before the loop runs again, so the move to recovering has to happen inside start
  // itself.
  EXPECT_EQ(controller->state(), State::recovering);
  ASSERT_TRUE(loop().runUntil([&] { return !events.empty(); }, std::chrono::seconds(10)));
  // "hello world" is replaced by "Hello, world." and "how are you" follows it, giving 25
  // characters, the count in the delivery line below.
  EXPECT_EQ(events, std::vector<std::string>{"transcript 'Hello, world. how are you' state=idle"});
  // 14,400 + 9,600 bytes: both chunks arrive once, with nothing dropped or sent twice.
  EXPECT_EQ(binaryBytes(peer.server().frames()), 24'000u);
  EXPECT_EQ(diagnostics.messages("[PrimarySpeechRecovery]"),
            (std::vector<std::string>{
                "[PrimarySpeechRecovery] phase=manual_started duplicateRetry=false",
                "[PrimarySpeechRecovery] session=1 phase=replay_started generation=2 bytes=24000 "
                "cursor=recording_origin",
                "[PrimarySpeechRecovery] session=1 phase=continuity_restored generation=2 prefixCorroborated=true "
                "newWords=true",
                "[PrimarySpeechRecovery] session=1 phase=delivery_selected completeProviderDrain=true "
                "characters=25"}));
  EXPECT_EQ(diagnostics.messages("[TranscriptCleanup]").size(), 1u);
  EXPECT_NE(diagnostics.messages("[TranscriptCleanup]")[0].find("source=primary_recovered"), std::string::npos);
  // One entry means one replay connection, and it has to carry the restored recording's trace, not
  // a new one made by start.
  EXPECT_EQ(currentAtPreparation, std::vector<std::shared_ptr<DictationFeedbackTrace>>{restoredTrace});
}

// A server-owned run restored for Retry: the review's mirror starts from the
// restored wording, and the replay's request carries that draft, because the
// mirror binds to every connection an attempt opens.
TEST_F(RestoredSessionPeerTest, AServerOwnedReplayBindsTheRestoredDraftToItsConnection) {
  test::LoopbackDraftDictation dictation{authority};
  dictation.serve();

  auto journal = std::make_shared<RecordingDurableDictationJournal>(false, platform::Runtime::clock().wallNow());
  journal->setID("J-2");
  RestoredDurableDictation restored;
  restored.journal = journal;
  restored.audio = {std::vector<uint8_t>(9'600, 5)};
  // One word longer than the accepted raw text: "again" was heard but not yet accepted. The
  // checkpoint must keep the two apart, as visible_raw and accepted.raw.
  restored.prefix = "hello world again";
  restored.accepted = DurableDictationJournal::Accepted{"hello world", "Hello, world", std::nullopt};
  restored.interrupted = false;

  DictationController::Configuration c;
  c.transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
  c.speechStreamMode = SpeechStreamMode::endpointing;
  c.serverOwnedDictation = true;
  c.durableRecoveryEnabled = true;
  c.durableJournalStore = std::make_shared<OneJournalStore>(restored);
  auto transport = dictation.transport;
  c.speechStreamPreparationFactory = [transport](uint64_t generation, SpeechStreamMode mode,
                                                 DictationControllerConfiguration::PreparationCompletion done) {
    platform::spawnOnMain(test::prepareOverDictationTransport(transport, generation, mode, std::move(done)));
  };
  auto controller = makeController(std::move(c));
  test::ControllerEngine engine(controller);
  std::vector<std::string> offers;
  observerOf(controller).onRecoveryAvailable = [&](const std::string& text) { offers.push_back(text); };

  std::optional<bool> taken;
  controller->recovery().restorePending(std::nullopt, std::nullopt, [&](bool answer) { taken = answer; });
  ASSERT_TRUE(loop().runUntil([&] { return taken.has_value(); }));
  ASSERT_EQ(taken, true);
  EXPECT_EQ(offers,
            std::vector<std::string>{"Your recording is saved. Try again when you’re ready, or choose Discard."});
  // Looks for prepare requests alone, since other events may already have been recorded by the
  // service.
  for (const auto& event : dictation.service->requestEvents())
    EXPECT_NE(event.kind, test::DictationRequestEvent::Kind::prepare) << "nothing is connected before the Retry";

  controller->start(DictationAttempt::startedWithoutGesture());
  EXPECT_EQ(controller->state(), State::recovering);
  std::string requestID;
  // Waits for the begin message as well as the request, because a draft can be known to the
  // service before its begin has arrived.
  ASSERT_TRUE(loop().runUntil(
      [&] {
        // Keeps the id of the latest prepare event, so if the attempt connects again the check
        // follows the newer connection.
        for (const auto& event : dictation.service->requestEvents())
          if (event.kind == test::DictationRequestEvent::Kind::prepare) requestID = event.requestID;
        return !requestID.empty() && dictation.draft->draft(requestID) &&
               dictation.draft->draft(requestID)->begin.has_value();
      },
      std::chrono::seconds(10)))
      << "the replay's connection carries the review's mirror";
  const auto begin = *dictation.draft->draft(requestID)->begin;
  // Stops the test here if the checkpoint is absent or not an object, with the message printed,
  // before the lines below index into it.
  ASSERT_TRUE(begin.contains("checkpoint") && begin["checkpoint"].is_object()) << begin.dump();
  EXPECT_EQ(begin["checkpoint"]["accepted"]["raw"], "hello world");
  EXPECT_EQ(begin["checkpoint"]["accepted"]["text"], "Hello, world");
  EXPECT_EQ(begin["checkpoint"]["visible_raw"], "hello world again");
  // The recording is already over when it is replayed, so the draft is opened as finishing from
  // its first message.
  EXPECT_EQ(begin["finishing"], true);
  // The controller lets go of its connection before the loopback service is ended.
  controller->cleanUp();
  dictation.end();
}

}  // namespace
}  // namespace rz
