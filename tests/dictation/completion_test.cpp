// How a dictation ends with its final transcript: the order the owner hears
// it in, the service's confirmed empty answer, audio that held speech, the
// alternate provider's terminal receipts and their verdict on an empty
// transcript, and the owner's report of what it shows.

#include <gtest/gtest.h>

#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "foundation/DictationLatencyTrace.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "providers/AlternateSpeechTranscriptObservation.h"
#include "recovery/RecoveryRecording.h"
#include "reporting/DictationFeedback.h"
#include "services/BetaServiceError.h"
#include "speechstream/DraftWireTypes.h"
#include "support/dictation_controller_fixture.h"
#include "support/fake_dictation_lanes.h"
#include "transcript/TranscriptReviewing.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"
#include "support/silent_reviewer.h"
#include "support/test_world.h"
#include "support/engine_capture_starter.h"
#include "platform/coro.h"

namespace rz {
namespace {

using State = DictationController::State;
using Action = EmptyTranscriptRecoveryAction;
using test::CallLog;

using test::SilentReviewer;

// 16 kHz audio with `voicedMilliseconds` of speech.
AudioSpeechMetrics voiced(int64_t voicedMilliseconds) {
  AudioSpeechMetrics metrics;
  metrics.sampleRate = 16000;
  metrics.sampleCount = 16000;
  // 16 samples make one millisecond at 16 kHz, so 79 gives 1264 and 80 gives 1280, the two sides
  // of the speech boundary. The total stays at one second, so arguments above 1000 would claim
  // more voiced than captured audio.
  metrics.voicedSampleCount = voicedMilliseconds * 16;
  return metrics;
}

ServerDictationCheckpoint draft(std::string acceptedRaw, std::string visibleRaw, std::optional<uint64_t> serial,
                                std::vector<ProtectedCorrection> protections = {}) {
  ServerDictationCheckpoint checkpoint;
  checkpoint.accepted.raw = std::move(acceptedRaw);
  checkpoint.visible_raw = std::move(visibleRaw);
  checkpoint.accepted.protections = std::move(protections);
  // No serial means no history at all, which is not the same as a history whose serial is 0; the
  // tests use both.
  if (serial) checkpoint.history = DictationHistoryCheckpoint{*serial, "", {}, std::nullopt};
  return checkpoint;
}

ProtectedCorrection rejection(int64_t startWord, std::vector<std::string> words, std::vector<std::string> rejected) {
  // The third field holds the words that stay in place and the fourth those the user rejected, so
  // an empty third field means the words were removed without replacement.
  return ProtectedCorrection{"p", startWord, std::move(words), std::move(rejected)};
}

TEST(AuthoritativeEmptyTest, OnlyAServerDraftEmptiedByTheUserIsAnEmptyAnswer) {
  struct Case {
    const char* name;
    std::string raw;
    bool serverOwned;
    std::optional<ServerDictationCheckpoint> checkpoint;
    bool authoritative;
  };
  // An empty answer counts in two ways: the history serial is above 0, or a correction at word 0
  // rejects words and keeps none. Either way the final raw text must be empty, the session
  // server-owned, and the accepted raw text non-empty in the correction case and equal to the
  // visible one. "hi" against "hi there" fails the last condition, since words arrived after the
  // accepted state.
  const std::vector<Case> cases{
      {"history emptied", "", true, draft("hi", "hi", 1), true},
      {"opening words rejected", "", true, draft("hi", "hi", std::nullopt, {rejection(0, {}, {"hi"})}), true},
      {"history never moved", "", true, draft("hi", "hi", 0), false},
      {"rejection later in the draft", "", true, draft("hi", "hi", std::nullopt, {rejection(1, {}, {"hi"})}), false},
      {"rejection that keeps words", "", true, draft("hi", "hi", std::nullopt, {rejection(0, {"yo"}, {"hi"})}), false},
      {"rejection of nothing", "", true, draft("hi", "hi", std::nullopt, {rejection(0, {}, {})}), false},
      {"rejection without accepted raw", "", true, draft("", "", std::nullopt, {rejection(0, {}, {"hi"})}), false},
      {"visible raw moved on", "", true, draft("hi", "hi there", 1), false},
      {"raw transcript present", "hi", true, draft("hi", "hi", 1), false},
      {"not server owned", "", false, draft("hi", "hi", 1), false},
      {"no checkpoint", "", true, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DictationCompletion::isAuthoritativeEmptyServerCompletion(c.raw, c.serverOwned, c.checkpoint),
              c.authoritative)
        << c.name;
  auto accepted = draft("hi", "hi", 1);
  // Accepted text that is still there means the user did not empty the draft, even though the
  // history has moved.
  accepted.accepted.text = "Hi";
  EXPECT_FALSE(DictationCompletion::isAuthoritativeEmptyServerCompletion("", true, accepted));
}

TEST(EmptyTranscriptVerdictTest, SpeechAndAUsableRecordingDecideWhatAnEmptyTranscriptDoes) {
  CallLog log;
  auto usable = std::make_shared<test::FakeRecording>(log, 3, 3000);
  auto noChunks = std::make_shared<test::FakeRecording>(log, 0, 3000);
  auto noBytes = std::make_shared<test::FakeRecording>(log, 3, 0);
  // The voiced samples are worth 500 ms at 16 kHz, but without a rate the length is 0, so this
  // recording counts as having no speech.
  AudioSpeechMetrics noRate = voiced(500);
  noRate.sampleRate = 0;
  struct Case {
    const char* name;
    std::string transcript;
    std::optional<FinishedRecoveryRecording> recording;
    int64_t attempts;
    Action action;
  };
  // The rows show the order of the decisions. Any text is delivered, whatever the recording or the
  // attempts. An empty transcript with under 80 ms of speech is a plain failure. Only then does
  // the recording have to be usable, with chunks, bytes and its file present, and only last do the
  // attempts count: below three it retries, at three it offers. The "file missing" row has three
  // attempts and is still unavailable, so usability comes before the count.
  const std::vector<Case> cases{
      {"text, no recording", "hello", std::nullopt, 0, Action::deliverTranscript},
      {"text with speech", "hello", FinishedRecoveryRecording{usable, voiced(900), true}, 5, Action::deliverTranscript},
      {"empty, no recording", "", std::nullopt, 0, Action::failNoSpeech},
      {"empty, 79 ms voiced", "", FinishedRecoveryRecording{usable, voiced(79), true}, 0, Action::failNoSpeech},
      {"empty, no sample rate", "", FinishedRecoveryRecording{usable, noRate, true}, 0, Action::failNoSpeech},
      {"empty, 80 ms voiced", "", FinishedRecoveryRecording{usable, voiced(80), true}, 0, Action::retryAutomatically},
      {"two attempts made", "", FinishedRecoveryRecording{usable, voiced(80), true}, 2, Action::retryAutomatically},
      {"three attempts made", "", FinishedRecoveryRecording{usable, voiced(80), true}, 3, Action::offerManualRecovery},
      {"no chunks", "", FinishedRecoveryRecording{noChunks, voiced(80), true}, 0, Action::failRecoveryUnavailable},
      {"no bytes", "", FinishedRecoveryRecording{noBytes, voiced(80), true}, 0, Action::failRecoveryUnavailable},
      {"file missing", "", FinishedRecoveryRecording{usable, voiced(80), false}, 3, Action::failRecoveryUnavailable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DictationCompletion::emptyTranscriptRecoveryAction(c.transcript, c.recording, c.attempts), c.action)
        << c.name;
}

// The session a completion ends, scripted: what the completion asks of it
// goes into the shared call log, in order, as the controller would act on it.
class ScriptedSession final : public DictationCompletion::Host {
 public:
  explicit ScriptedSession(CallLog& log) : log_(log) {}
  DictationCompletion::Session session() const override {
    DictationCompletion::Session session;
    session.id = id;
    session.provider = provider;
    session.serverOwned = serverOwned;
    return session;
  }
  std::optional<ServerDictationCheckpoint> reviewCheckpoint() const override { return checkpoint; }
  std::shared_ptr<RecoverableAudioRecording> savedRecording() const override { return recording; }
  std::optional<AudioSpeechMetrics> savedRecordingMetrics() const override { return metrics; }
  void holdFinishedRecording(const FinishedRecoveryRecording& finished) override {
    log_.push_back("holdRecording");
    recording = finished.recording;
    metrics = finished.metrics;
  }
  DictationCompletion::KeptAudio keepDeliveredAudio() override {
    // The metrics go with the audio, so a later completion of this session cannot pick up the old
    // measurements.
    metrics.reset();
    // Taking the recording out of the session protects it from cleanUp, which deletes whatever the
    // session still holds. The second value is a release hook, logged so that the tests can see it
    // run after the transcript.
    return {std::exchange(recording, nullptr), [this] { log_.push_back("streamerReleased"); }};
  }
  void endReviewWork() override { log_.push_back("reviewWorkComplete"); }
  // As the controller's clean-up: the saved recording goes, the session
  // moves on and is idle.
  void cleanUp() override {
    // The deletion is logged before the idle state. For this reason outcomes that leave the
    // recording with the session show "recordingDeleted" first, while a delivery shows it last.
    if (recording) recording->deleteRecording();
    recording.reset();
    // The new number makes receipts and recordings that still name the ended session stale.
    ++id;
    log_.push_back("state idle");
  }
  void publishFinal(const std::string& text, const DictationCompletion::Session&) override {
    log_.push_back("transcript '" + text + "'");
  }
  void reportFailure(const std::string& text) override { log_.push_back("failure '" + text + "'"); }
  void fail(const std::string& message) override {
    // Cleaning up first means the failure text comes after "state idle", in the order the owner
    // hears it.
    cleanUp();
    log_.push_back("fail '" + message + "'");
  }
  void cancelFinishWatchdog() override { log_.push_back("cancelWatchdog"); }

  uint64_t id = 7;
  DevelopmentTranscriptionProvider provider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
  bool serverOwned = false;
  std::optional<ServerDictationCheckpoint> checkpoint;
  std::shared_ptr<RecoverableAudioRecording> recording;
  std::optional<AudioSpeechMetrics> metrics;

 private:
  CallLog& log_;
};

class CompletionTest : public ::testing::Test {
 protected:
  std::unique_ptr<DictationCompletion> make(
      DevelopmentTranscriptionProvider provider = DevelopmentTranscriptionProvider::speechStreamTranscribe,
      bool serverOwned = false) {
    session.provider = provider;
    session.serverOwned = serverOwned;
    // A fresh token for each completion; the session itself is reused, so its number keeps rising
    // from one completion to the next within a test.
    owner = std::make_shared<int>(0);
    return std::make_unique<DictationCompletion>(session, *actions, owner, world.clock(), world.mainThread());
  }
  // Records written since `mark` whose message starts with `prefix`.
  std::vector<std::string> messagesSince(const std::string& prefix) {
    std::vector<std::string> texts;
    const auto all = diagnostics.events();
    // Starts at the mark, so a test that moves it past the earlier rows can compare exact lists;
    // at 0 the whole capture is searched.
    for (std::size_t i = mark; i < all.size(); ++i)
      if (all[i].message.starts_with(prefix)) texts.push_back(all[i].message);
    return texts;
  }

  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  std::size_t mark = 0;
  CallLog log;
  std::shared_ptr<test::FakeFinishActions> actions = std::make_shared<test::FakeFinishActions>(log);
  // Declared after log because the session keeps a reference to it.
  ScriptedSession session{log};
  std::shared_ptr<int> owner;
};

// A speech stream stood in for a recording's connection: its finish
// delivers `text`.
class FinishingStream final : public SpeechStreamSessionControlling {
 public:
  explicit FinishingStream(std::string text) : text_(std::move(text)) {}
  // Finishes without waiting for anything, so the delay before the transcript comes from the
  // controller alone.
  platform::Task<std::string> finish() override { co_return text_; }
  platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
  platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback() override {
    co_return nullptr;
  }
  void cancel() override {}

 private:
  std::string text_;
};

// The owner's side of a completion, on a whole controller recording on a
// stood-in speech stream whose finish delivers "hello": the text it shows
// and a new dictation started from inside its callbacks.
class VisibleTranscriptTest : public test::DictationControllerFixture {
 protected:
  std::shared_ptr<DictationController> make(
      DevelopmentTranscriptionProvider provider = DevelopmentTranscriptionProvider::speechStreamTranscribe) {
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = provider;
    // The factory ignores the session number, the audio input and the reports, because the
    // stream's text is fixed in advance.
    configuration.speechStreamSessionFactory = [](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                  DictationSpeechStreamReports) {
      return std::make_shared<FinishingStream>("hello");
    };
    auto controller = makeController(std::move(configuration));
    // Held in the fixture because make returns only the controller and the engine has to last for
    // the rest of the test.
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onStateChange = [this](State state) { log.push_back("state " + DictationController::stateName(state)); };
    observerOf(controller).onTranscript = [this](const std::string& text) { log.push_back("transcript '" + text + "'"); };
    observerOf(controller).onFailure = [this](const std::string& text) { log.push_back("failure '" + text + "'"); };
    return controller;
  }
  std::vector<std::string> messagesSince(const std::string& prefix) {
    std::vector<std::string> texts;
    const auto all = diagnostics.events();
    for (std::size_t i = mark; i < all.size(); ++i)
      if (all[i].message.starts_with(prefix)) texts.push_back(all[i].message);
    return texts;
  }

  std::size_t mark = 0;
  CallLog log;
  std::shared_ptr<test::ControllerEngine> engine;
};

TEST_F(CompletionTest, TheOwnerHearsIdleThenExactlyOneOutcomeAndTheAudioGoesLast) {
  struct Case {
    const char* name;
    std::string raw;
    bool serverOwned;
    std::optional<ServerDictationCheckpoint> checkpoint;
    std::optional<AudioSpeechMetrics> metrics;
    CallLog heard;
    bool recordingHeld = true;
  };
  // In the delivery row the session gives up its recording before it goes idle, so the audio is
  // deleted only after the text was handed over. "um uh" is not empty until the fillers are
  // removed, which is why it has its own failure text. Where the user emptied the draft, the
  // review work ends first and the owner gets an empty transcript instead of a failure. At 79 ms
  // of voiced audio the recording is deleted, and at 80 ms it is kept and offered without the
  // session going idle.
  const std::vector<Case> cases{
      {"delivery", "um hello world", false, std::nullopt, std::nullopt,
       {"state idle", "transcript 'hello world'", "streamerReleased", "recordingDeleted"}},
      {"filler only", "um uh", false, std::nullopt, std::nullopt,
       {"recordingDeleted", "state idle", "failure 'Only filler speech was recognized.'"}},
      {"empty", "", false, std::nullopt, std::nullopt,
       {"recordingDeleted", "state idle", "failure 'No speech was recognized.'"}},
      {"empty, 79 ms of voiced audio", "", false, std::nullopt, voiced(79),
       {"recordingDeleted", "state idle", "failure 'No speech was recognized.'"}},
      {"empty, the draft's history emptied", "", true, draft("hi", "hi", 7), std::nullopt,
       {"reviewWorkComplete", "recordingDeleted", "state idle", "transcript ''"}},
      {"empty, the opening words rejected", "", true,
       draft("hi", "hi", std::nullopt, {rejection(0, {}, {"hi"})}), std::nullopt,
       {"reviewWorkComplete", "recordingDeleted", "state idle", "transcript ''"}},
      {"empty, the draft's history never moved", "", true, draft("hi", "hi", 0), std::nullopt,
       {"recordingDeleted", "state idle", "failure 'No speech was recognized.'"}},
      {"empty, the visible raw moved on", "", true, draft("hi", "hi there", 7), std::nullopt,
       {"recordingDeleted", "state idle", "failure 'No speech was recognized.'"}},
      // Speech the capture measured is not thrown away as "no speech": the
      // recording stays and is offered.
      {"empty, 80 ms of voiced audio", "", false, std::nullopt, voiced(80),
       {"presentRecoveryAvailable 'Speech was detected, but transcription was empty. Retry the saved recording.'"}},
      // Nothing to offer: the failure says speech was heard, not that there
      // was none.
      {"empty, speech without a recording", "", false, std::nullopt, voiced(400),
       {"state idle", "failure 'Speech was detected, but the encrypted recovery recording was unavailable.'"}, false},
  };
  for (const auto& c : cases) {
    log.clear();
    auto completion = make(DevelopmentTranscriptionProvider::speechStreamTranscribe, c.serverOwned);
    // A new recording for each row, since most rows delete theirs and a deleted one would not
    // count as usable.
    session.recording = c.recordingHeld ? std::make_shared<test::FakeRecording>(log, 2, 640) : nullptr;
    // Clears what an earlier row may have left, so only the metrics passed to complete decide the
    // outcome.
    session.metrics.reset();
    session.checkpoint = c.checkpoint;
    completion->complete(c.raw, "primary_voice_transcribe", c.metrics);
    EXPECT_EQ(log, c.heard) << c.name;
  }
  // The offer is told once, and what the event history keeps of it rides
  // beside the line.
  const auto offered = diagnostics.events("[EmptyTranscriptRecovery]");
  // Only the 80 ms row writes this line; the row with speech but no recording reports a failure
  // without one.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].metadata,
            (DiagnosticMetadata{{"action", "offerManualRecovery"}, {"reason", "audio_signal_detected"}}));
}

TEST_F(CompletionTest, ACompletionWritesItsRecordsWithTheValuesOfTheEndedSession) {
  auto completion = make(DevelopmentTranscriptionProvider::speechStreamTranscribe);
  session.recording = std::make_shared<test::FakeRecording>(log, 2, 640);
  // Set on the session and not passed to complete, so the summary line below has to fall back on
  // the saved metrics.
  session.metrics = voiced(120);
  // The raw text counts 12 characters with its outer spaces: the accented letter is one, and so is
  // the emoji together with its skin tone. Without "um" and the spaces around the rest, 6 are
  // left: four letters, a space and the emoji.
  completion->complete("  um caf\u00e9 \U0001F44D\U0001F3FD ", "primary_voice_transcribe");
  // The clean-up has already moved the session on to 8, but the line must still name 7, the
  // session that ended.
  EXPECT_EQ(messagesSince("[AlternateSpeechAudioSummary]"),
            (std::vector<std::string>{"[AlternateSpeechAudioSummary] session=7 trace=none " + voiced(120).diagnosticDescription() +
                                      " transcriptCharacters=12 transcriptWords=3"}));
  EXPECT_EQ(messagesSince("[TranscriptCleanup]"),
            (std::vector<std::string>{"[TranscriptCleanup] trace=none source=primary_voice_transcribe "
                                      "removedFillers=1 removedScribePauseArtifacts=0 originalCharacters=12 "
                                      "finalCharacters=6"}));
  EXPECT_EQ(messagesSince("[TranscriptionProvider] provider=speechStreamTranscribe trace"),
            (std::vector<std::string>{
                "[TranscriptionProvider] provider=speechStreamTranscribe trace=none final characters=6"}));
  EXPECT_EQ(messagesSince("[EncryptedRecovery]"),
            (std::vector<std::string>{"[EncryptedRecovery] provider=speechStreamTranscribe phase=deleted "
                                      "reason=canonical_text_handoff chunks=2 bytes=640"}));
  EXPECT_TRUE(messagesSince("[AlternateSpeechFinish]").empty());

  // The alternate provider reports its finish latency from the explicit stop.
  auto alternate = make(DevelopmentTranscriptionProvider::alternateSpeech);
  actions->immediate = true;
  alternate->complete("hello", "live_stream");
  // The number is 8 because the first completion's clean-up raised it. No stop took place in this
  // test, and the elapsed time reads -1.
  EXPECT_EQ(messagesSince("[AlternateSpeechFinish]"),
            (std::vector<std::string>{"[AlternateSpeechFinish] session=8 action=transcript_callback "
                                      "path=final_turn_immediate elapsedMilliseconds=-1"}));
  // Still the one summary of the first completion: its delivery took the metrics away, so the
  // second had nothing to summarise.
  EXPECT_EQ(messagesSince("[AlternateSpeechAudioSummary]").size(), 1u);
}

TEST_F(VisibleTranscriptTest, AnOwnerThatStartsANewDictationInsideItsCallbacksKeepsBothSessions) {
  // Runs once for each callback the owner could restart from. They differ because "state idle" is
  // heard before the old transcript is delivered and "transcript" after.
  for (const std::string where : {"state", "transcript"}) {
    log.clear();
    auto controller = make();
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    // The first session must be recording before the gate callback is installed below, or its own
    // start would wait there too.
    ASSERT_EQ(controller->state(), State::recording);
    const uint64_t first = controller->currentSessionID();
    const auto firstTrace = controller->feedbackTrace();
    // The new start waits at the owner's audio gate.
    observerOf(controller).onPrepareAudioCapture = [this](std::function<void(bool)>) { log.push_back("gate"); };
    auto restart = [&, where](const std::string& callback) {
      // Both observers share this function, and only the one chosen for this round starts a new
      // dictation.
      if (callback != where) return;
      log.push_back("toggle");
      controller->start(DictationAttempt::startedWithoutGesture());
    };
    observerOf(controller).onStateChange = [&, restart](State state) {
      log.push_back("state " + DictationController::stateName(state));
      // The restart itself reports requestingPermission through this same observer while the idle
      // call is still running. Without the idle check that nested call would start another
      // dictation.
      if (state == State::idle) restart("state");
    };
    observerOf(controller).onTranscript = [&, restart](const std::string& text) {
      log.push_back("transcript '" + text + "'");
      restart("transcript");
    };
    controller->finish();  // the stop; the stream finishes after the audio tail
    // Drops the lines written by the stop itself, so the list begins with the end of the session.
    log.clear();
    // Long enough to get past the audio tail, after which the stream delivers "hello" and the
    // session ends.
    advance(std::chrono::milliseconds(300));
    // These two lines are written inside the callback. A restart on idle therefore places them
    // between "state idle" and the old transcript, and the old text must still arrive although a
    // new session has begun.
    const CallLog restarted{"toggle", "state requestingPermission"};
    CallLog expected{"state idle"};
    if (where == "state") expected.insert(expected.end(), restarted.begin(), restarted.end());
    expected.push_back("transcript 'hello'");
    if (where == "transcript") expected.insert(expected.end(), restarted.begin(), restarted.end());
    // The gate is asked last in both rounds, after the old session's callbacks have finished.
    expected.push_back("gate");
    EXPECT_EQ(log, expected) << where;
    // The new session runs on; the old one's text went to its own trace.
    EXPECT_EQ(controller->state(), State::requestingPermission) << where;
    // One step is not enough: from 1 the number has to reach at least 3.
    EXPECT_GT(controller->currentSessionID(), first + 1) << where;
    EXPECT_NE(controller->feedbackTrace(), firstTrace);
    // The old text was delivered while the new session existed, so a lookup of the current trace
    // at that moment would have written it here.
    for (const auto& event : controller->feedbackTrace()->snapshot().events)
      EXPECT_NE(event.kind, "terminal_callback") << where;
    std::size_t finals = 0;
    // Adds 1 for each matching event, so the old trace must hold exactly one terminal callback,
    // neither lost nor repeated.
    for (const auto& event : firstTrace->snapshot().events) finals += event.kind == "terminal_callback";
    EXPECT_EQ(finals, 1u) << where;
    // The new session still waits at its gate, and its observers refer to variables of this round,
    // so it is ended before they go.
    controller->cleanUp();
  }
}

TEST_F(CompletionTest, ATerminalReceiptActsOnTheVerdictOnceAndOnlyForItsSession) {
  struct Case {
    const char* name;
    std::string transcript;
    std::optional<AudioSpeechMetrics> metrics;  // none: no recording
    int64_t attempts;
    bool discardFirst;
    CallLog heard;
    bool recordingKept;
    // How the finished recording left the disk, when it was written down.
    std::vector<std::string> deletion = {};
  };
  // Each row starts with a receipt that stops the watchdog and asks for the finished recording.
  // The verdict on the text and the metrics then decides between delivery, failure, a new attempt
  // and an offer. With one attempt made, the count is reset before the automatic series starts;
  // with three, the recording is only offered. In the last row the session ends before the
  // recording is ready, so the late recording is not held but deleted.
  const std::vector<Case> cases{
      // The finished recording goes once the owner has the text, or with the
      // session when nothing was heard: never left behind for the next launch.
      {"delivery", " hello ", voiced(500), 0, false,
       {"authority session=S event=done reason=terminal_receipt", "cancelWatchdog", "finalizeRecording",
        "holdRecording", "completeWithBestTranscript", "state idle", "transcript 'hello'",
        "streamerReleased", "recordingDeleted"},
       false,
       {"[EncryptedRecovery] provider=alternateSpeech phase=deleted reason=canonical_text_handoff chunks=4 "
        "bytes=2048"}},
      {"no speech", "", voiced(79), 0, false,
       {"cancelWatchdog", "finalizeRecording", "holdRecording", "completeWithBestTranscript", "recordingDeleted",
        "state idle", "failure 'No speech was recognized.'"},
       false},
      {"speech, first attempt", "", voiced(80), 1, false,
       {"cancelWatchdog", "finalizeRecording", "holdRecording", "resetAttempts",
        "startAutomaticAttempt empty_transcript"},
       true},
      {"speech, attempts used up", "", voiced(80), 3, false,
       {"cancelWatchdog", "finalizeRecording", "holdRecording",
        "presentRecoveryAvailable 'Speech was detected, but transcription was empty. Retry the saved recording.'"},
       true},
      {"stale by the time the recording is final", "", voiced(80), 0, true,
       {"cancelWatchdog", "finalizeRecording", "state idle", "recordingDeleted"}, false},
  };
  for (const auto& c : cases) {
    log.clear();
    // Moves past the lines of earlier rows, so the exact lists below hold only this row's
    // messages.
    mark = diagnostics.events().size();
    auto completion = make(DevelopmentTranscriptionProvider::alternateSpeech);
    // Read anew for each row, because each clean-up raises the number and a receipt with an old
    // one would be ignored.
    const uint64_t id = session.id;
    actions->transcript = c.transcript;
    actions->attempts = c.attempts;
    // The best transcript ends the session as the controller's own does.
    actions->onComplete = [&] {
      // The trimming turns " hello " into "hello" before it is delivered, and an empty transcript
      // stays empty.
      completion->complete(platform::trimmingWhitespaceAndNewlines(c.transcript), "live_stream", c.metrics);
    };
    auto recording = std::make_shared<test::FakeRecording>(log, 4, 2048);
    completion->completeFinishedSession(id, "done");
    // In flight: a duplicate
    completion->completeFinishedSession(id, "flush_done");
    // Lets the first receipt run up to the point where it waits for the finished recording;
    // nothing moves on until finishRecording is called below.
    world.drain();
    // The session ends in the gap between the request for the recording and its arrival.
    if (c.discardFirst) session.cleanUp();
    // The metrics are dereferenced without a check, so each row has to provide them.
    actions->finishRecording(FinishedRecoveryRecording{recording, *c.metrics, true});
    CallLog expected;
    for (auto line : c.heard) {
      // Replaces the nine characters of "session=S" with the real number, which is not known when
      // the table is written. Rows without the mark pass through unchanged.
      if (auto at = line.find("session=S"); at != std::string::npos) line.replace(at, 9, "session=" + std::to_string(id));
      expected.push_back(line);
    }
    EXPECT_EQ(log, expected) << c.name;
    EXPECT_EQ(messagesSince("[AlternateSpeech] duplicate"),
              (std::vector<std::string>{"[AlternateSpeech] duplicate flush_done ignored session=" +
                                        std::to_string(id)}))
        << c.name;
    // Compares pointers: a kept recording must be the very one that was finished, held by the
    // session for the next attempt or the offer.
    EXPECT_EQ(session.recording == recording, c.recordingKept) << c.name;
    if (c.recordingKept) {
      EXPECT_EQ(session.metrics, c.metrics) << c.name;
    }
    // Kept and deleted are the only two outcomes, so a recording that is neither held nor removed
    // fails here.
    EXPECT_EQ(recording->deleted, !c.recordingKept) << c.name;
    EXPECT_EQ(messagesSince("[EncryptedRecovery]"), c.deletion) << c.name;
    // The callback refers to variables of this round by reference, so it is cleared before they go
    // out of scope.
    actions->onComplete = nullptr;
    if (!c.discardFirst) {
      // A finished verdict must release its claim on the session, or a later receipt would be
      // taken for a duplicate.
      EXPECT_FALSE(completion->completionSessionID()) << c.name;
      // Each verdict is reported once, a delivery included. The discarded row is left out because
      // it never gets that far.
      EXPECT_EQ(messagesSince("[EmptyTranscriptRecovery]").size(), 1u) << c.name;
    }
    // A recording kept by this row would otherwise be deleted by the clean-up of the next one and
    // add a "recordingDeleted" line to its log.
    session.recording.reset();
  }
}

TEST_F(CompletionTest, AnUnusableRecordingWithSpeechEndsTheSessionWithItsText) {
  auto completion = make(DevelopmentTranscriptionProvider::alternateSpeech);
  // 7 is the number the scripted session starts with; another one would make the receipt stale.
  completion->completeFinishedSession(7, "server_close");
  world.drain();
  // 300 ms of speech rules out "no speech", but with no chunks and no bytes there is nothing to
  // retry or offer. The log has no "holdRecording", so the session never takes the recording over.
  actions->finishRecording(
      FinishedRecoveryRecording{std::make_shared<test::FakeRecording>(log, 0, 0), voiced(300), true});
  // The session ends through its terminal failure, which names the text
  // (the owner then reads the general dictation failure).
  EXPECT_EQ(log, (CallLog{"cancelWatchdog", "finalizeRecording", "state idle",
                          "fail 'Speech was detected, but the encrypted recovery recording was unavailable.'"}));
  EXPECT_EQ(messagesSince("[EmptyTranscriptRecovery]"),
            (std::vector<std::string>{"[EmptyTranscriptRecovery] session=7 action=failRecoveryUnavailable automaticRetryCount=0"}));
}

class ClearingTracker final : public DictationNetworkQualityTracker {
 public:
  ClearingTracker() : DictationNetworkQualityTracker(platform::Runtime::scheduler(), platform::MainLoop::shared(), 1000, 1000, 1000) {}
  bool markVisibleTranscriptProgress(uint64_t sessionID, int64_t characters, int64_t words) override {
    calls.push_back(std::to_string(sessionID) + " " + std::to_string(characters) + " " + std::to_string(words));
    // Decides who reports the end of the repair wait: with false the controller tells the owner
    // itself, and with true it leaves that out.
    return clears;
  }
  std::vector<std::string> calls;
  bool clears = false;
};

TEST_F(VisibleTranscriptTest, VisibleTextIsAcknowledgedOncePerChangeAndEndsARepairWait) {
  for (bool trackerClears : {false, true}) {
    log.clear();
    mark = diagnostics.events().size();
    auto tracker = std::make_shared<ClearingTracker>();
    tracker->clears = trackerClears;
    // A recording on the alternate provider whose connection waits for the
    // account's token; its audio goes to a recovery recording in memory.
    std::vector<DictationControllerConfiguration::AccessTokenCompletion> tokens;
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
    configuration.networkQualityTracker = tracker;
    configuration.alternateSpeechAccessToken = [&](double, DictationControllerConfiguration::AccessTokenCompletion done) {
      // The request is kept unanswered, so the test chooses the moment at which the connection
      // fails.
      tokens.push_back(std::move(done));
    };
    configuration.alternateSpeechRecoveryRecordingFactory =
        [](int64_t limit, std::function<void(const std::string&)> onFailure) -> std::shared_ptr<RecoveryRecordingWriting> {
      return std::make_shared<InMemoryRecoveryRecording>(limit, std::move(onFailure), platform::MainLoop::shared());
    };
    auto controller = makeController(std::move(configuration));
    int recovered = 0;
    observerOf(controller).onNetworkQualityChange = [&](const DictationNetworkQualityState& state) {
      // Counts only the notices of the recovered state, so other changes of network quality do not
      // disturb the check.
      recovered += state == DictationNetworkQualityState::recovered();
    };
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(controller->state(), State::recording);
    const uint64_t session = controller->currentSessionID();
    const std::string s = std::to_string(session);
    // Text is compared and measured with its white space normalised: the two spaces count as one,
    // which gives 11 characters and 2 words. The next call has the same words and reports nothing.
    controller->acknowledgeVisibleTranscript("hello  world");
    controller->acknowledgeVisibleTranscript(" hello\nworld ");  // same words: nothing
    // The connection fails at its credential step: a live repair starts
    // and waits for the shown text to move past what it showed then.
    ASSERT_EQ(tokens.size(), 1u);
    tokens[0](std::nullopt, std::make_exception_ptr(BetaServiceError::unconfigured()));
    drain();
    const auto started = messagesSince("[AlternateSpeechLiveRepair] session=" + s + " phase=started");
    ASSERT_EQ(started.size(), 1u);
    const std::string generation = "transportGeneration=";
    const auto at = started[0].find(generation);
    ASSERT_NE(at, std::string::npos);
    // Cuts out the field from its name up to the next space. Its value is taken from the start
    // line instead of being assumed, and the restored line must carry the same one.
    const std::string transportGeneration =
        started[0].substr(at, started[0].find(' ', at) - at);
    controller->acknowledgeVisibleTranscript("hello world");      // still the baseline: nothing
    controller->acknowledgeVisibleTranscript("hello w\u00f6rld \U0001F44D\U0001F3FD");
    // Shrinking text is progress too: from 13 characters and 3 words down to 5 and 1 gives -8 and
    // -2.
    controller->acknowledgeVisibleTranscript("hello");
    // Three changes out of five calls. From "hello world" to the text with the emoji is 11 to 13
    // characters and 2 to 3 words, so the second entry reads 2 and 1; the emoji with its skin tone
    // is a single character.
    EXPECT_EQ(tracker->calls, (std::vector<std::string>{s + " 11 2", s + " 2 1", s + " -8 -2"}));
    EXPECT_EQ(recovered, trackerClears ? 0 : 1);
    // The baseline is the text shown when the repair began, 11 characters, and the first text that
    // differs from it has 13. The later "hello" adds no second line because the wait is over.
    EXPECT_EQ(messagesSince("[AlternateSpeechLiveRepair] session=" + s + " phase=visible_authority_restored"),
              (std::vector<std::string>{"[AlternateSpeechLiveRepair] session=" + s +
                                        " phase=visible_authority_restored " + transportGeneration +
                                        " baselineCharacters=11 currentCharacters=13 characterDelta=2"}));
    // The wait ended with the first move, and "hello" is what was shown
    // last: the next text is measured from it and restores nothing.
    controller->acknowledgeVisibleTranscript("hello there");
    // "hello there" has 11 characters against the 5 of "hello" and one word more, hence 6 and 1.
    EXPECT_EQ(tracker->calls.back(), s + " 6 1");
    EXPECT_EQ(messagesSince("[AlternateSpeechLiveRepair] session=" + s + " phase=visible_authority_restored").size(),
              1u);
    EXPECT_EQ(recovered, trackerClears ? 0 : 1);
    // Ends the recording before the next round, since the callbacks refer to this round's tokens
    // and counter.
    controller->discard("test");
  }
}

TEST_F(VisibleTranscriptTest, TheFirstVisibleWordIsMarkedOnceWhileRecording) {
  auto controller = make();
  std::vector<DictationLatencyTrace::Stage> marks;
  auto trace = std::make_shared<DictationLatencyTrace>(
      platform::Runtime::clock(), [&](DictationLatencyTrace::Stage stage, int64_t) { marks.push_back(stage); });
  // The start waits at the owner's audio gate until the test opens it.
  std::function<void(bool)> gate;
  observerOf(controller).onPrepareAudioCapture = [&](std::function<void(bool)> mayBegin) { gate = std::move(mayBegin); };
  // The attempt brings its own trace, so the marks of this dictation arrive in the test's list.
  controller->start(DictationAttempt::acceptedGesture(DictationAttemptTrigger::trackpadDoubleTap,
                                                      TranscriptDestination::prose,
                                                      platform::Runtime::clock().referenceDateSeconds(), trace));
  drain();
  // Drops the stages marked by the start, so the next check sees only what the early text causes.
  marks.clear();
  ASSERT_EQ(controller->state(), State::requestingPermission);
  // Text shown before recording must not use up the single mark either, since "hello" below still
  // has to get it.
  controller->acknowledgeVisibleTranscript("early");  // not recording: no mark
  EXPECT_TRUE(marks.empty());
  ASSERT_TRUE(gate);
  gate(true);
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  // Opening the gate and starting to record may add stages of their own, so the list is emptied
  // again.
  marks.clear();
  // Empty text has no word in it and must leave the mark for the first real one.
  controller->acknowledgeVisibleTranscript("");
  EXPECT_TRUE(marks.empty());
  controller->acknowledgeVisibleTranscript("hello");
  controller->acknowledgeVisibleTranscript("hello there");
  // Two texts were shown but one mark is expected: the second adds a word, yet it is no longer the
  // first.
  EXPECT_EQ(marks, std::vector<DictationLatencyTrace::Stage>{DictationLatencyTrace::Stage::firstVisibleWord});
  controller->cleanUp();
}

TEST(AudioMillisecondsTest, TheCapturedAndVoicedLengthsNeedASampleRate) {
  AudioSpeechMetrics noRate = voiced(250);
  noRate.sampleRate = 0;
  // The lengths come from sample counts: 16000 samples at 16 kHz are 1000 ms, and 250 times 16,
  // that is 4000 voiced samples, are 250 ms. A rate of 0 gives 0 for both and no division by it.
  EXPECT_EQ(DictationCompletion::audioMilliseconds(voiced(250)), (DictationCompletion::AudioMilliseconds{1000, 250}));
  EXPECT_EQ(DictationCompletion::audioMilliseconds(noRate), (DictationCompletion::AudioMilliseconds{0, 0}));
}

}  // namespace
}  // namespace rz
