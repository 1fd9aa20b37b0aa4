// The user's Retry of an offered recording and the restore of a recording an
// interrupted run left behind: the replay of retained audio under its
// deadline, the wording a restored run accepted, refusals, the durable
// journal option, the one-time transcription of an interrupted recording and
// the journals that cannot be read. On the main loop and virtual time; the
// journal store is a scripted one, and a restored recording's replay runs
// against the loopback speech-stream provider.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "recovery/RecordingDurableDictationJournal.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "support/engine_capture_starter.h"
#include "recovery_fakes.h"
#include "saved_recording_fixture.h"
#include "support/speech_stream_peer.h"
#include "support/speech_stream_socket_preparation.h"
#include "support/temp_home.h"
#include "support/test_tls.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::ReplayingSession;
using test::ScriptedJournalStore;

constexpr const char* kSavedText = "Your recording is saved. Try again when you’re ready, or choose Discard.";
constexpr const char* kCouldNotRecover = "We couldn’t recover that recording. Please try again.";

RestoredDurableDictation interruptedRun(std::shared_ptr<RecordingDurableDictationJournal> journal,
                                        std::optional<DurableDictationJournal::Accepted> accepted, bool interrupted) {
  RestoredDurableDictation restored;
  restored.journal = std::move(journal);
  restored.audio = {std::vector<uint8_t>(4800, 1), std::vector<uint8_t>(2400, 2)};
  restored.prefix = "hello world";
  restored.accepted = std::move(accepted);
  restored.interrupted = interrupted;
  return restored;
}

std::shared_ptr<RecordingDurableDictationJournal> journalCreated(platform::Duration ago) {
  auto journal = std::make_shared<RecordingDurableDictationJournal>(
      false, std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                 platform::Runtime::clock().wallNow() - ago));
  journal->setID("J-1");
  return journal;
}

class SavedRecordingRetryTest : public test::SavedRecordingFixture {
 public:
  SavedRecordingRetryTest() { configure = [this](auto& c) { c.durableJournalStore = store; }; }

  // A speech-stream recording on `session` whose stream gave up while it
  // retained the audio: the recording is offered. The session then keeps
  // the audio or not, as the test set it.
  std::shared_ptr<DictationController> offered(std::shared_ptr<ReplayingSession> session) {
    auto reports = std::make_shared<std::vector<DictationSpeechStreamReports>>();
    auto controller = make([&](auto& c) {
      c.speechStreamSessionFactory = [session, reports](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                        DictationSpeechStreamReports made) {
        reports->push_back(std::move(made));
        return session;
      };
    });
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_EQ(controller->state(), State::recording);
    EXPECT_EQ(reports->size(), 1u);
    const bool retained = std::exchange(session->retained, true);
    if (!reports->empty()) reports->front().failure(SpeechStreamSessionError::provider());
    drain();
    session->retained = retained;
    EXPECT_EQ(controller->state(), State::recoveryAvailable);
    EXPECT_EQ(events, std::vector<std::string>{"offer '" + std::string(kSavedText) + "'"});
    events.clear();
    return controller;
  }

  // Restores and waits for the answer.
  std::optional<bool> restore(DictationController& controller, std::function<void()> meanwhile = {}) {
    std::optional<bool> answer;
    controller.recovery().restorePending(std::filesystem::path("/journals"), std::nullopt,
                                         [&answer](bool restored) { answer = restored; });
    if (meanwhile) meanwhile();
    EXPECT_TRUE(eventually([&] { return answer.has_value(); }));
    drain();
    return answer;
  }

  std::shared_ptr<ScriptedJournalStore> store = std::make_shared<ScriptedJournalStore>();
  // Signs the loopback speech-stream provider's certificate, which the
  // process trusts.
  test::TestCertificateAuthority authority{test::currentTmp() / "tls"};
  test::ScopedCertificateFile trust{authority.caCertificateFile()};
};

TEST_F(SavedRecordingRetryTest, AReplayIsDeliveredUnderItsDeadlineOrDroppedAfterIt) {
  struct Case {
    const char* name;
    double retainedSeconds;
    platform::Duration answeredAfter;
    bool replayFails;
    std::vector<std::string> events;
    std::vector<std::string> lines;
    State endState;
  };
  const std::vector<Case> cases{
      {"answered in time", 10, 49s, false, {"transcript 'hello again' state=idle"},
       {"[PrimarySpeechRecovery] phase=manual_started duplicateRetry=false",
        "[PrimarySpeechRecovery] session=1 phase=delivery_selected completeProviderDrain=true characters=11"},
       State::idle},
      {"10 s of audio give a 50 s deadline; a later answer is dropped", 10, 51s, false,
       {"offer '" + std::string(kSavedText) + "'"},
       {"[PrimarySpeechRecovery] phase=manual_started duplicateRetry=false",
        "[PrimarySpeechRecovery] phase=manual_deadline audioDiscarded=false"},
       State::recoveryAvailable},
      {"a failed replay offers the recording again", 0, 1s, true, {"offer '" + std::string(kSavedText) + "'"},
       {"[PrimarySpeechRecovery] phase=manual_started duplicateRetry=false"}, State::recoveryAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    const auto before = diagnostics.messages("[PrimarySpeechRecovery]").size();
    auto session = std::make_shared<ReplayingSession>();
    session->seconds = c.retainedSeconds;
    session->failReplay = c.replayFails;
    auto controller = offered(session);
    controller->recovery().retry();
    EXPECT_EQ(controller->state(), State::recovering);
    drain();
    ASSERT_EQ(session->replays, 1);
    advance(c.answeredAfter);
    session->answerReplay("hello again");
    drain();
    EXPECT_EQ(events, c.events);
    const auto lines = diagnostics.messages("[PrimarySpeechRecovery]");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.lines);
    EXPECT_EQ(controller->state(), c.endState);
    EXPECT_EQ(session->interrupts, c.answeredAfter == 51s ? 1 : 0);
    // The deadline went with the answer: nothing more happens later.
    advance(2min);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(diagnostics.messages("[PrimarySpeechRecovery]").size(), lines.size());
    controller->cleanUp();
  }
}

TEST_F(SavedRecordingRetryTest, RetryIsRefusedOutsideAnOfferAndEndsWhenNothingIsLeft) {
  // Each state as the user's roads reach it: a new controller, a started
  // recording, its stop (the audio tail), and the replay of a restored
  // recording's Retry.
  const std::vector<std::pair<State, std::function<void(DictationController&)>>> roads{
      {State::idle, [](DictationController&) {}},
      {State::recording,
       [this](DictationController& c) {
         c.start(DictationAttempt::startedWithoutGesture());
         drain();
       }},
      {State::finishing,
       [this](DictationController& c) {
         c.start(DictationAttempt::startedWithoutGesture());
         drain();
         c.finishRecording(false);
       }},
      {State::recovering,
       [this](DictationController& c) {
         store->restored = {interruptedRun(journalCreated(1h), std::nullopt, false)};
         EXPECT_EQ(restore(c), true);
         events.clear();
         c.recovery().retry();
       }},
  };
  for (const auto& [state, road] : roads) {
    // Only a restore needs the journals.
    const bool restores = state == State::recovering;
    auto controller = make([restores](auto& configuration) { configuration.durableRecoveryEnabled = restores; });
    road(*controller);
    ASSERT_EQ(controller->state(), state);
    controller->recovery().retry();
    EXPECT_EQ(diagnostics.messages("[AlternateSpeechRetry]").back(),
              "[AlternateSpeechRetry] manual retry ignored state=" + DictationController::stateName(state) +
                  " recoveryAvailable=false");
    EXPECT_EQ(controller->state(), state);
    controller->cleanUp();
    drain();
  }
  EXPECT_TRUE(events.empty());

  store->restored.clear();

  // No retained audio and no saved recording: the session ends.
  auto session = std::make_shared<ReplayingSession>();
  session->retained = false;
  auto controller = offered(session);
  controller->recovery().retry();
  EXPECT_EQ(events, std::vector<std::string>{"failure 'The saved recording is no longer available. Start a new "
                                             "dictation.' state=idle"});
  EXPECT_EQ(session->cancels, 1);
}

TEST_F(SavedRecordingRetryTest, ARestoreThatFindsNothingOrCannotReadChangesNothing) {
  struct Case {
    const char* name;
    bool readFails;
    bool busyBefore;
    bool startsMeanwhile;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"a truncated journal", true, false, false,
       {"[DurableRecovery] phase=restoreFailed reason=storage_failed error=journal J-1 is truncated"}},
      {"a dictation running", false, true, false, {}},
      {"a dictation started during the read", false, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = journalCreated(1h);
    store->restored = {interruptedRun(journal, std::nullopt, true)};
    store->readFails = c.readFails;
    const int readsBefore = store->reads;
    const auto linesBefore = diagnostics.messages("[DurableRecovery]").size();
    auto controller = make([](auto& configuration) { configuration.durableRecoveryEnabled = true; });
    if (c.busyBefore) {
      controller->start(DictationAttempt::startedWithoutGesture());
      drain();
      ASSERT_EQ(controller->state(), State::recording);
    }
    // The user's gesture comes while the journals are read.
    const auto answer = restore(*controller, [&] {
      if (c.startsMeanwhile) controller->start(DictationAttempt::startedWithoutGesture());
    });
    EXPECT_EQ(answer, false);
    EXPECT_EQ(store->reads, readsBefore + (c.busyBefore ? 0 : 1));
    EXPECT_FALSE(journal->claimed());
    EXPECT_EQ(journal->deleteCount(), 0);
    const auto lines = diagnostics.messages("[DurableRecovery]");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
              c.lines);
    EXPECT_FALSE(controller->recovery().restoredDurableRecovery());
    controller->cleanUp();
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(SavedRecordingRetryTest, ARestoredSessionIsOfferedAndItsReplayMustKeepTheAcceptedWording) {
  struct Case {
    const char* name;
    bool interrupted;
    std::string offered;
    std::string replayed;
    std::vector<std::string> afterRetry;
  };
  const std::string interruptedOffer = "The app closed during recording. Retry recovers the saved portion.";
  const std::vector<Case> cases{
      {"the replay opens with the accepted words", true, interruptedOffer, "hello world how are you",
       {"transcript 'Hello, world. how are you' state=idle"}},
      {"the replay heard other words", false, kSavedText, "yellow world how are you",
       {"offer '" + std::string(kSavedText) + "'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    store->restored = {interruptedRun(journalCreated(1h), DurableDictationJournal::Accepted{"hello world", "Hello, world.", std::nullopt},
                                      c.interrupted)};
    // The Retry's replay runs against a loopback speech-stream provider
    // that hears `replayed`.
    test::SpeechStreamPeerScript script;
    script.reportAudioProgress = true;
    script.finals = {R"({"type":"speechComplete","turnId":1,"transcript":")" + c.replayed + R"("})"};
    test::SpeechStreamPeer peer(&authority, script);
    auto controller = make([url = peer.url()](auto& configuration) {
      configuration.durableRecoveryEnabled = true;
      configuration.speechStreamPreparationFactory = [url](uint64_t generation, SpeechStreamMode mode,
                                                           DictationControllerConfiguration::PreparationCompletion done) {
        platform::spawnOnMain(test::prepareSpeechStreamOverSocket(url, generation, mode, std::move(done)));
      };
    });
    const uint64_t session = controller->currentSessionID();
    EXPECT_EQ(restore(*controller), true);
    EXPECT_EQ(store->askedInterruptedOnly, false);
    EXPECT_EQ(controller->state(), State::recoveryAvailable);
    EXPECT_EQ(controller->currentSessionID(), session + 1);
    EXPECT_EQ(controller->activeTranscriptionProvider(), DevelopmentTranscriptionProvider::speechStreamTranscribe);
    EXPECT_TRUE(controller->recovery().restoredDurableRecovery());
    EXPECT_NE(controller->speechStreamSession(), nullptr);
    EXPECT_EQ(events, std::vector<std::string>{"offer '" + c.offered + "'"});
    EXPECT_EQ(diagnostics.messages("[DurableRecovery]").back(),
              std::string("[DurableRecovery] phase=restored upload=false interrupted=") +
                  (c.interrupted ? "true" : "false"));
    std::vector<DictationFeedbackTraceEvent> restoredEvents;
    for (const auto& event : controller->feedbackTrace()->snapshot().events)
      if (event.kind == "observation_cutoff" || event.kind == "recovery") {
        restoredEvents.push_back({event.kind, event.fields});  // when is not compared
      }
    EXPECT_EQ(restoredEvents,
              (std::vector<DictationFeedbackTraceEvent>{
                  {"observation_cutoff", {}},
                  {"recovery", {{"journal", "J-1"}, {"raw", "hello world"}, {"text", "Hello, world."}}}}));

    // The restored session retains the journal's audio for the Retry: 7200
    // bytes of 24 kHz audio.
    EXPECT_TRUE(controller->speechStreamSession()->hasRetainedAudioForRetry());
    EXPECT_DOUBLE_EQ(controller->speechStreamSession()->retainedAudioSeconds(), 0.15);
    // The Retry replays the journal's audio whole into a fresh connection.
    events.clear();
    controller->recovery().retry();
    EXPECT_EQ(controller->state(), State::recovering);
    // The peer answers in real time; the replay's own waits fall due on
    // virtual time.
    bool answered = false;
    for (int step = 0; step < 500 && !answered; ++step) {
      answered = world.eventually([&] { return !events.empty(); }, 20ms);
      if (!answered) advance(20ms);
    }
    EXPECT_EQ(events, c.afterRetry);
    EXPECT_EQ(peer.server().connectionCount(), 1u);
    controller->cleanUp();
    // Clean-up keeps the restored wording; the next recording drops it.
    EXPECT_TRUE(controller->recovery().restoredDurableRecovery());
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_EQ(controller->state(), State::recording);
    EXPECT_FALSE(controller->recovery().restoredDurableRecovery());
    controller->cleanUp();
  }
}

TEST_F(SavedRecordingRetryTest, AnOldRestoredJournalExpiresAtOnce) {
  store->restored = {interruptedRun(journalCreated(std::chrono::hours(25)), std::nullopt, true)};
  auto controller = make([](auto& configuration) { configuration.durableRecoveryEnabled = true; });
  EXPECT_EQ(restore(*controller), true);
  events.clear();
  advance(0s);
  EXPECT_EQ(events,
            std::vector<std::string>{"failure 'The saved recording expired after 24 hours and was deleted.' state=idle"});
  // Nothing of the expiry is left to run.
  advance(std::chrono::hours(48));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(SavedRecordingRetryTest, AnInterruptedRecordingIsTranscribedOnceAndItsJournalGoesOnlyWithADelivery) {
  struct Case {
    const char* name;
    std::optional<std::string> transcript;
    bool claimFails;
    std::vector<std::string> events;
    std::vector<std::string> lines;
    bool claimed;
  };
  const std::vector<Case> cases{
      {"merged behind the accepted wording", std::string("hello world how are you"), false,
       {"transcript 'Hello, world. how are you' state=idle"},
       {"[InterruptedRecovery] phase=claimed attempts=1 bytes=7200 popup=false",
        "[InterruptedRecovery] phase=completed insertion=false popup=false"},
       true},
      {"a blank transcript", std::string("   "), false, {"failure '" + std::string(kCouldNotRecover) + "' state=idle"},
       {"[InterruptedRecovery] phase=failed attempts=1 popup=false"}, false},
      {"a transcript of other words", std::string("something else"), false,
       {"failure '" + std::string(kCouldNotRecover) + "' state=idle"},
       {"[InterruptedRecovery] phase=failed attempts=1 popup=false"}, false},
      {"the upload failed", std::nullopt, false, {"failure '" + std::string(kCouldNotRecover) + "' state=idle"},
       {"[InterruptedRecovery] phase=failed attempts=1 popup=false"}, false},
      {"the journal cannot be claimed", std::string("hello world how are you"), true,
       {"failure '" + std::string(kCouldNotRecover) + "' state=idle"},
       {"[InterruptedRecovery] phase=failed attempts=1 popup=false"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto journal = journalCreated(1h);
    journal->setClaimFails(c.claimFails);
    store->restored = {interruptedRun(journal, DurableDictationJournal::Accepted{"hello world", "Hello, world.", std::nullopt},
                                      true)};
    std::vector<uint8_t> uploaded;
    DictationControllerConfiguration::TextCompletion answer;
    auto controller = make([&](auto& configuration) {
      configuration.durableRecoveryEnabled = true;
      configuration.interruptedBatchTranscribe = [&](std::vector<uint8_t> audio,
                                                     DictationControllerConfiguration::TextCompletion completion) {
        uploaded = std::move(audio);
        answer = std::move(completion);
      };
    });
    const auto linesBefore = diagnostics.messages("[InterruptedRecovery]").size();
    std::optional<bool> restored;
    controller->recovery().restorePending(std::nullopt, std::nullopt, [&](bool taken) { restored = taken; });
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(answer); }));
    EXPECT_EQ(store->askedInterruptedOnly, true);
    EXPECT_EQ(controller->state(), State::recovering);
    EXPECT_FALSE(restored);
    EXPECT_EQ(uploaded.size(), 7200u);
    EXPECT_EQ(uploaded.front(), 1);
    EXPECT_EQ(uploaded.back(), 2);
    if (c.transcript) {
      answer(c.transcript, nullptr);
    } else {
      answer(std::nullopt, std::make_exception_ptr(std::runtime_error("offline")));
    }
    drain();
    EXPECT_EQ(restored, true);
    EXPECT_EQ(events, c.events);
    const auto lines = diagnostics.messages("[InterruptedRecovery]");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
              c.lines);
    EXPECT_EQ(journal->claimed(), c.claimed);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_FALSE(controller->recovery().restoredDurableRecovery());
  }
}

}  // namespace
}  // namespace rz
