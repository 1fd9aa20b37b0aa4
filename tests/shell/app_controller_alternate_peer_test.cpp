// The assembled coordinator's product dictation on the alternate provider,
// against the loopback peer: the microphone hears a tone, the provider's
// finish brings no words, and the recording that held speech is kept and
// re-transcribed automatically instead of being thrown away as "no speech";
// a dictation whose connection drops goes on over a new connection that
// hears every chunk once; and a dictation's evidence, captured under a
// signed-in account, reaches the loopback evidence archive once it
// completes. Sockets run in real time; timers on virtual time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/bundle.h"
#include "support/build_paths.h"
#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationPendingOutcome.h"
#include "platform/audio_devices.h"
#include "platform/desktop.h"
#include "platform/text.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecordingWriter.h"
#include "reporting/DictationFeedback.h"
#include "coordination/TranscriptPresentation.h"
#include "shell/AppController.h"
#include "shell/assembled_editor.h"
#include "platform/main_loop.h"
#include "platform/clock.h"
#include "speechstream/connection_test_support.h"
#include "support/alternate_speech_connection.h"
#include "support/alternate_speech_peer.h"
#include "support/engine_capture_starter.h"
#include "recordinglog/RecordingEvidence.h"
#include "recordinglog/evidence_test_support.h"
#include "reporting/DictationLocalTrace.h"
#include "ui/controls/ActionHotkeys.h"
#include "ui/controls/BubbleController.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using test::AlternateSpeechPeer;
using test::AlternateSpeechPeerScript;

std::string finalText(const std::string& text) {
  return R"({"type":"transcript","is_final":true,"text":")" + text + R"("})";
}

// The recording files left in `folder`.
std::vector<std::string> recordingsIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().extension() == ".vtrec") names.push_back(entry.path().filename().string());
  return names;
}

// Recordings the product encrypts as it does, written to `folder`.
auto recordingsWrittenTo(const std::filesystem::path& folder) {
  return [folder](int64_t limit, std::function<void(const std::string&)> onFailure) {
    return std::shared_ptr<RecoveryRecordingWriting>(
        EncryptedRecoveryRecordingWriter::make(folder, limit, std::move(onFailure), platform::MainLoop::shared()));
  };
}

class AppControllerAlternatePeerTest : public test::LoopbackTest {
 protected:
  void SetUp() override {
    desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);
    platform::audio::MicrophoneSource tone;
    tone.kind = platform::audio::MicrophoneSource::Kind::tone;
    tone.toneFrequency = 440;
    tone.toneAmplitude = 0.5;
    desktop.audioHardware().setMicrophoneSource(tone);
    // Capture begins only after the listening cue of the built bundle.
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle()));
  }
  void TearDown() override { platform::Bundle::overrideMainForTesting(std::nullopt); }

  // The product dictation of a manual-mode alternate provider, assembled.
  std::shared_ptr<DictationController> assemble(
      const std::function<void(DictationController::Configuration&)>& adjust = {}) {
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
    configuration.streamingConfiguration.mode = AlternateSpeechStreamingConfiguration::Mode::manual;
    configuration.trailingCaptureMilliseconds = 0;
    configuration.microphoneAuthorization = &desktop.microphoneAuthorization();
    configuration.audioHardware = &desktop.audioHardware();
    configuration.alternateSpeechAccessToken = [](double, DictationControllerConfiguration::AccessTokenCompletion) {};
    // A start takes what `record` prewarmed for it, once.
    configuration.preparedAlternateSpeechConnection = [this] { return std::exchange(nextPrepared, std::nullopt); };
    if (adjust) adjust(configuration);
    AppController::Arguments arguments;
    arguments.scheduler = &platform::Runtime::scheduler();
    arguments.mainThread = &platform::MainLoop::shared();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.desktop = &desktop;
    arguments.dictationController = DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), std::move(configuration));
    app = AppController::make(arguments);
    app->configureCallbacks();
    auto dictation = app->dictation();
    historyBefore = app->transcript().history().entries.size();
    failuresBefore = diagnostics.messages(kFailureLine).size();
    return dictation;
  }

  // Starts recording over a connection to `peer` opened before the gesture.
  void record(const std::shared_ptr<DictationController>& dictation, AlternateSpeechPeer& peer) {
    made.push_back(test::LoopbackAlternateSpeechConnection::open(peer.url(), vt.scheduler()));
    nextPrepared = test::prewarmed(made.back(), "peer", AlternateSpeechStreamingConfiguration::Mode::manual,
                                   platform::Runtime::clock().referenceDateSeconds());
    // Counted from here: a case before this one left its own cue's line.
    const std::size_t cuesBefore = diagnostics.messages("[ListeningCue] phase=started").size();
    test::presentAcceptedGesture(*app);
    dictation->start(DictationAttempt::startedWithoutGesture());
    // The listening cue sounds first (once this controller's cue is read);
    // capture begins a moment after it.
    ASSERT_TRUE(loop().runUntil(
        [&] { return diagnostics.messages("[ListeningCue] phase=started").size() > cuesBefore; }, 5s));
    advance(std::chrono::milliseconds(120));
    ASSERT_TRUE(loop().runUntil([&] { return dictation->state() == State::recording; }, 5s)) << recent();
    ASSERT_TRUE(loop().runUntil(
        [&] { return !diagnostics.messages("[AlternateSpeech] session=1 connected").empty(); }, 5s));
  }
  // The log's last lines, for a failure's message.
  std::string recent(std::size_t count = 30) {
    const auto all = diagnostics.messages();
    std::string text;
    for (std::size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) text += all[i] + "\n";
    return text;
  }

  // The user dictates into an empty composer, which the gesture would have
  // remembered: the control bubble comes up beside it while recording.
  void dictateIntoAComposer() { test::dictateInto(desktop, *app, test::addComposer(desktop, ""), 0); }
  // The user ends the recording with the control bubble's add, which its
  // Space key performs, once the speech bubble has revealed the words and
  // the bar has launched out of the primary slot.
  void finishWithTheSpaceKey() {
    app->bubble()->setDraftHasVisibleWords(true);
    advance(300ms);
    ASSERT_TRUE(app->bubble()->actionBar().performHotkey(BubbleHotkeyAction::paste))
        << app->bubble()->presentationDiagnosticDescription();
    loop().runUntilIdle();
  }

  // What the coordinator made of the dictation, read where it keeps it:
  // the live words it shows,
  std::string shown() const { return app->transcript().currentProviderTranscript(); }
  // the texts delivered to it, oldest first, as its history keeps them
  // (newest first),
  std::vector<std::string> transcripts() const {
    const auto& entries = app->transcript().history().entries;
    std::vector<std::string> delivered;
    for (std::size_t i = entries.size() - historyBefore; i > 0; --i)
      if (entries[i - 1].reason == DevelopmentTranscriptHistoryCaptureReason::completed)
        delivered.push_back(entries[i - 1].transcript);
    return delivered;
  }
  // and the failures it told the user of.
  std::vector<std::string> failures() {
    auto lines = diagnostics.messages(kFailureLine);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(failuresBefore));
    for (auto& line : lines) line.erase(0, std::string(kFailureLine).size());
    return lines;
  }
  static constexpr const char* kFailureLine = "[App] dictation ended without insertion: ";

  platform::SimulatedDesktop desktop;
  std::shared_ptr<AppController> app;
  // Where this coordinator's history and the failures told began.
  std::size_t historyBefore = 0;
  std::size_t failuresBefore = 0;
  std::optional<DictationPreparedConnection> nextPrepared;
  // Held here so that none is let go on its own socket thread by a late
  // completion.
  std::vector<std::shared_ptr<test::LoopbackAlternateSpeechConnection>> made;
};

TEST_F(AppControllerAlternatePeerTest, SpeechWithAnEmptyTranscriptIsKeptAndRetriedAutomatically) {
  AlternateSpeechPeerScript script;
  script.afterCommand = {AlternateSpeechPeer::event("flush_done")};
  AlternateSpeechPeer peer(&authority, script);
  test::TempDir folder{"rz-alternate-recordings"};
  auto dictation = assemble([&folder](DictationController::Configuration& configuration) {
    configuration.alternateSpeechRecoveryRecordingFactory = recordingsWrittenTo(folder.path());
  });
  test::ControllerEngine engine(dictation);
  ASSERT_NO_FATAL_FAILURE(record(dictation, peer));
  // Half a second of the tone reaches the provider.
  ASSERT_EQ(engine.render(50), 50u);
  ASSERT_TRUE(loop().runUntil([&] { return peer.audioBytes() > 0; }, 5s));

  dictation->finish();  // the user stops with the start gesture
  ASSERT_TRUE(loop().runUntil(
      [&] { return !diagnostics.messages("[EmptyTranscriptRecovery] session=1 action=").empty(); }, 10s));
  loop().runUntilIdle();

  const auto measured = diagnostics.messages("[AudioSpeech] session=1 ");
  ASSERT_EQ(measured.size(), 1u);
  EXPECT_NE(measured.front().find("speechDetected=true"), std::string::npos) << measured.front();
  EXPECT_EQ(diagnostics.messages("[EmptyTranscriptRecovery] session=1 action="),
            std::vector<std::string>{
                "[EmptyTranscriptRecovery] session=1 action=retryAutomatically automaticRetryCount=0"});
  EXPECT_EQ(recordingsIn(folder.path()).size(), 1u) << "the recording that held speech is kept";
  EXPECT_EQ(dictation->state(), State::recovering);
  EXPECT_EQ(diagnostics.messages("[RecoveryPresentation] action=automatic_attempt attempt=1").size(), 1u);
  EXPECT_TRUE(failures().empty());
  dictation->discard("test");
}

TEST_F(AppControllerAlternatePeerTest, SpeechWhoseRecordingFileWentIsUnavailableAndNotRetried) {
  AlternateSpeechPeerScript script;
  script.afterCommand = {AlternateSpeechPeer::event("flush_done")};
  AlternateSpeechPeer peer(&authority, script);
  test::TempDir folder{"rz-alternate-recordings"};
  auto dictation = assemble([&folder](DictationController::Configuration& configuration) {
    configuration.alternateSpeechRecoveryRecordingFactory = recordingsWrittenTo(folder.path());
  });
  test::ControllerEngine engine(dictation);
  ASSERT_NO_FATAL_FAILURE(record(dictation, peer));
  ASSERT_EQ(engine.render(50), 50u);
  ASSERT_TRUE(loop().runUntil([&] { return peer.audioBytes() > 0; }, 5s));
  // The recording's file goes while the dictation records (a clean-up of
  // the folder, say); the writer still holds what it opened.
  const auto written = recordingsIn(folder.path());
  ASSERT_EQ(written.size(), 1u);
  ASSERT_TRUE(std::filesystem::remove(folder.path() / written.front()));

  // No word came, so the bubble offers only its close; the recording is
  // stopped as the finishing gesture stops it.
  dictation->start(DictationAttempt::startedWithoutGesture());
  ASSERT_TRUE(loop().runUntil(
      [&] { return !diagnostics.messages("[EmptyTranscriptRecovery] session=1 action=").empty(); }, 10s));
  loop().runUntilIdle();

  const auto measured = diagnostics.messages("[AudioSpeech] session=1 ");
  ASSERT_EQ(measured.size(), 1u);
  EXPECT_NE(measured.front().find("speechDetected=true"), std::string::npos) << measured.front();
  EXPECT_EQ(diagnostics.messages("[EmptyTranscriptRecovery] session=1 action="),
            std::vector<std::string>{
                "[EmptyTranscriptRecovery] session=1 action=failRecoveryUnavailable automaticRetryCount=0"});
  // The user is told the dictation failed; nothing is kept to retry.
  EXPECT_EQ(failures().size(), 1u);
  EXPECT_EQ(dictation->state(), State::idle);
  EXPECT_TRUE(diagnostics.messages("[RecoveryPresentation] action=automatic_attempt").empty())
      << "no batch attempt on a recording that is gone";
  EXPECT_EQ(recordingsIn(folder.path()), std::vector<std::string>{});
}

// The provider's error at the finish reaches the network-quality warning as
// the provider's error, with its status.
TEST_F(AppControllerAlternatePeerTest, AProvidersErrorAtTheFinishReachesTheNetworkWarningWithItsStatus) {
  AlternateSpeechPeerScript script;
  script.afterAudio = {{3200, {finalText("nearly there")}}};
  script.afterCommand = {R"({"type":"error","error_code":"overloaded","status_code":503})"};
  AlternateSpeechPeer peer(&authority, script);
  auto dictation = assemble([](DictationController::Configuration& configuration) {
    // The product dictation's own tracker, as the coordinator makes it.
    configuration.networkQualityTracker = std::make_shared<DictationNetworkQualityTracker>(
        platform::Runtime::scheduler(), platform::MainLoop::shared(), 2000, 2000, 450);
  });
  dictateIntoAComposer();
  test::ControllerEngine engine(dictation);
  ASSERT_NO_FATAL_FAILURE(record(dictation, peer));
  ASSERT_EQ(engine.render(20), 20u);
  ASSERT_TRUE(loop().runUntil([&] { return shown() == "nearly there"; }, 5s));

  ASSERT_NO_FATAL_FAILURE(finishWithTheSpaceKey());
  ASSERT_TRUE(loop().runUntil(
      [&] { return !diagnostics.messages("[NetworkQuality] session=1 phase=transport_failed").empty(); }, 5s))
      << recent();
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechTransport] session=1 phase=failed"),
            std::vector<std::string>{"[AlternateSpeechTransport] session=1 phase=failed provider_error "
                                     "code=overloaded status=503 encryptedRecovery=true"});
  const auto verdicts = diagnostics.messages("[NetworkQuality] session=1 phase=transport_failed");
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_TRUE(verdicts.front().starts_with("[NetworkQuality] session=1 phase=transport_failed "
                                           "attribution=remote_service confidence=high reason=provider_error "
                                           "warning=true"))
      << verdicts.front();
  EXPECT_TRUE(verdicts.front().ends_with(" signal=provider_error stage=provider_terminal code=503"))
      << verdicts.front();
  loop().runUntilIdle();
  if (dictation->state() != State::idle) dictation->discard("test");
  loop().runUntilIdle();
}

TEST_F(AppControllerAlternatePeerTest, ADroppedConnectionIsRepairedLiveAndTheNewOneHearsEveryChunkOnce) {
  AlternateSpeechPeerScript first;
  first.afterAudio = {{3200, {finalText("hello there")}}};
  first.dropAfterAudioBytes = 4 * 3200;
  AlternateSpeechPeerScript second;
  second.onOpen = {R"({"type":"connected","request_id":"request-2"})"};
  second.afterAudio = {{3200, {finalText("hello")}}, {4 * 3200, {finalText(" there")}},
                       {12 * 3200, {finalText(" general kenobi")}}};
  second.afterCommand = {AlternateSpeechPeer::event("flush_done")};
  AlternateSpeechPeer peer(&authority, {first, second});
  auto dictation = assemble([&](DictationController::Configuration& configuration) {
    configuration.alternateSpeechAccessToken = [](double,
                                                  DictationControllerConfiguration::AccessTokenCompletion done) {
      done(std::string("token"), nullptr);
    };
    configuration.alternateSpeechConnectionFactory = [&](const std::string& endpoint) {
      made.push_back(test::LoopbackAlternateSpeechConnection::open(peer.url(endpoint), vt.scheduler()));
      return std::shared_ptr<AlternateSpeechStreamingConnection>(made.back());
    };
  });
  test::ControllerEngine engine(dictation);
  ASSERT_NO_FATAL_FAILURE(record(dictation, peer));

  // The first connection hears some audio, then drops.
  ASSERT_EQ(engine.render(40), 40u);
  ASSERT_TRUE(loop().runUntil(
      [&] { return !diagnostics.messages("[AlternateSpeechLiveRepair] session=1 phase=started").empty(); }, 5s));
  ASSERT_TRUE(loop().runUntil([&] { return peer.server().connectionCount() == 2; }, 5s));

  // Live audio goes on after the replay, on the new connection only.
  ASSERT_EQ(engine.render(40), 40u);
  // Every whole chunk of the dictation's audio so far (16-bit samples), and
  // nothing twice.
  const auto wholeChunkBytes = [&] {
    return std::size_t(dictation->audioStreamerSpeechMetrics().sampleCount * 2 / 3200 * 3200);
  };
  ASSERT_TRUE(loop().runUntil([&] { return wholeChunkBytes() > 0 && peer.audioBytes(1) == wholeChunkBytes(); }, 5s));
  const std::string before = peer.audio(0);
  const std::string after = peer.audio(1);
  ASSERT_GE(before.size(), 4u * 3200);
  EXPECT_EQ(after.substr(0, before.size()), before) << "the new connection hears the dictation from its first chunk";
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechLiveRepair] session=1 phase=started").size(), 1u);
  EXPECT_GT(after.size(), before.size());
  const auto reconnecting = diagnostics.messages("[AlternateSpeechLiveRepair] session=1 phase=reconnecting");
  ASSERT_EQ(reconnecting.size(), 1u);
  EXPECT_NE(reconnecting.front().find("attempt=1 "), std::string::npos) << reconnecting.front();

  ASSERT_TRUE(loop().runUntil([&] { return shown() == "hello there general kenobi"; }, 5s));
  dictation->finish();  // the user stops with the start gesture
  ASSERT_TRUE(loop().runUntil([&] { return !transcripts().empty(); }, 10s));
  loop().runUntilIdle();
  EXPECT_EQ(transcripts(), std::vector<std::string>{"hello there general kenobi"});
  EXPECT_EQ(peer.server().connectionCount(), 2u);
  EXPECT_TRUE(failures().empty());
}

TEST_F(AppControllerAlternatePeerTest, AFinishedRecordingLeavesTheDiskWithTheDictationItBelongsTo) {
  struct Case {
    const char* name;
    bool speaks;  // the microphone hears the tone, and the service words
    std::string deletion;
    std::vector<std::string> transcripts;
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases{
      {"delivered", true, "reason=canonical_text_handoff", {"hello there"}, {}},
      {"nothing heard", false, "reason=cleanup", {}, {"No speech was recognized."}},
  };
  const std::string deletedLine = "[EncryptedRecovery] provider=alternateSpeech phase=deleted ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t deletedBefore = diagnostics.messages(deletedLine).size();
    if (!c.speaks) desktop.audioHardware().setMicrophoneSource(platform::audio::MicrophoneSource{});
    AlternateSpeechPeerScript script;
    if (c.speaks) script.afterAudio = {{3200, {finalText("hello there")}}};
    script.afterCommand = {AlternateSpeechPeer::event("flush_done")};
    AlternateSpeechPeer peer(&authority, script);
    // The encrypted recording the product writes, in a folder of the test's.
    test::TempDir folder{"rz-alternate-recordings"};
    auto dictation = assemble([&folder](DictationController::Configuration& configuration) {
      configuration.alternateSpeechRecoveryRecordingFactory = recordingsWrittenTo(folder.path());
    });
      test::ControllerEngine engine(dictation);
    ASSERT_NO_FATAL_FAILURE(record(dictation, peer));
    ASSERT_EQ(engine.render(20), 20u);
    ASSERT_TRUE(loop().runUntil([&] { return peer.audioBytes() > 0; }, 5s));
    if (c.speaks) {
      ASSERT_TRUE(loop().runUntil([&] { return shown() == "hello there"; }, 5s));
    }
    ASSERT_EQ(recordingsIn(folder.path()).size(), 1u) << "the dictation records into one file";

    dictation->finish();  // the user stops with the start gesture
    ASSERT_TRUE(loop().runUntil([&] { return !transcripts().empty() || !failures().empty(); }, 10s));
    loop().runUntilIdle();
    EXPECT_EQ(transcripts(), c.transcripts);
    EXPECT_EQ(failures(), c.failures);
    EXPECT_EQ(dictation->state(), State::idle);
    auto deleted = diagnostics.messages(deletedLine);
    deleted.erase(deleted.begin(), deleted.begin() + std::ptrdiff_t(deletedBefore));
    ASSERT_EQ(deleted.size(), 1u) << testing::PrintToString(deleted);
    EXPECT_NE(deleted.front().find(c.deletion), std::string::npos) << deleted.front();
    EXPECT_EQ(recordingsIn(folder.path()), std::vector<std::string>{}) << "nothing waits for the next launch";
  }
}

// Each dictation's local trace on one scratch log.
class ScratchLogTraces final : public DictationLocalTraceFactory {
 public:
  explicit ScratchLogTraces(LocalRecordingLog& log) : log_(log) {}
  std::shared_ptr<DictationLocalTrace> makeTrace(const std::string& recordingID) override {
    return std::make_shared<LocalRecordingTrace>(recordingID, log_);
  }

 private:
  LocalRecordingLog& log_;
};

TEST_F(AppControllerAlternatePeerTest, ADictationsEvidenceReachesTheArchiveOnceItCompletes) {
  // The dictation's trace goes to a scratch recording log whose evidence is
  // collected under a signed-in account and sent to the loopback archive.
  test::LogWorld world;
  test::TempDir pending{"rz-evidence-pending"};
  test::LoopbackEvidenceArchive archive(authority);
  auto environment = std::make_shared<test::LoopbackEvidenceEnvironment>(archive.origin());
  environment->setToken(std::string("kv_session_0123456789abcdef0123456789abcdef"));
  CentralEvidenceUploader::Settings settings;
  settings.directory = pending.path();
  settings.store = world.log.get();
  settings.environment = environment;
  auto uploader = CentralEvidenceUploader::make(std::move(settings), vt.scheduler());
  RecordingEvidence::install(*world.log, std::make_shared<UploadedRecordingEvidence>(uploader, environment, true));
  ScratchLogTraces traces(*world.log);
  DictationLocalTraceFactory::setShared(&traces);
  struct Uninstall {
    LocalRecordingLog& log;
    ~Uninstall() {
      DictationLocalTraceFactory::setShared(nullptr);
      RecordingEvidence::install(log, nullptr);
    }
  } uninstall{*world.log};

  AlternateSpeechPeerScript script;
  script.afterAudio = {{3200, {finalText("hello there")}}};
  script.afterCommand = {AlternateSpeechPeer::event("flush_done")};
  AlternateSpeechPeer peer(&authority, script);
  auto dictation = assemble();
  test::ControllerEngine engine(dictation);
  ASSERT_NO_FATAL_FAILURE(record(dictation, peer));
  ASSERT_NE(dictation->feedbackTrace(), nullptr);
  const std::string recording = platform::lowercased(dictation->feedbackTrace()->id());
  ASSERT_EQ(engine.render(20), 20u);
  ASSERT_TRUE(loop().runUntil([&] { return shown() == "hello there"; }, 5s));
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(archive.requests("checkpoint").empty()) << "nothing is sent while the dictation runs";

  dictation->finish();  // the user stops with the start gesture
  ASSERT_TRUE(loop().runUntil([&] { return !transcripts().empty(); }, 10s));
  loop().runUntilIdle();
  // The checkpoint's pass falls due 200 ms after the completion.
  for (int step = 0; step < 50 && archive.storedCheckpoints().empty(); ++step) {
    ASSERT_TRUE(uploader->waitUntilIdle());
    advance(std::chrono::milliseconds(100));
    loop().runUntilIdle();
  }
  ASSERT_TRUE(uploader->waitUntilIdle());

  // Read back from the archive: the dictation's own events, each once.
  const auto checkpoints = archive.requests("checkpoint");
  ASSERT_FALSE(checkpoints.empty());
  EXPECT_EQ(checkpoints[0].request.header("x-rirerezudu-dictation-id"), recording);
  std::vector<std::string> kinds;
  for (const auto& body : archive.storedCheckpoints()) {
    const auto batch = nlohmann::json::parse(body);
    for (const auto& event : batch["events"]) kinds.push_back(event["kind"]);
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "start");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "completion"), kinds.end()) << testing::PrintToString(kinds);
  const auto sequences = archive.storedSequences()[recording];
  ASSERT_EQ(sequences.size(), kinds.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], int64_t(i + 1)) << "stored once, in order";
  EXPECT_EQ(uploader->entries().at(recording).through, int64_t(sequences.size()));
  EXPECT_EQ(transcripts(), std::vector<std::string>{"hello there"});
}

}  // namespace
}  // namespace rz
