// The assembled coordinator's product dictation on the alternate provider,
// against the loopback peer: the microphone hears a tone, the provider's
// finish brings no words, and the recording that held speech is kept and
// re-transcribed automatically instead of being thrown away as "no speech".
// Sockets run in real time; timers on virtual time.
#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "support/build_paths.h"
#include "dictation/DictationController.h"
#include "dictation/DictationPendingOutcome.h"
#include "platform/audio_devices.h"
#include "platform/desktop.h"
#include "shell/AppController.h"
#include "speechstream/connection_test_support.h"
#include "support/alternate_speech_connection.h"
#include "support/alternate_speech_peer.h"
#include "support/engine_capture_starter.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using test::AlternateSpeechPeer;
using test::AlternateSpeechPeerScript;

class AppControllerAlternatePeerTest : public test::LoopbackTest {};

TEST_F(AppControllerAlternatePeerTest, SpeechWithAnEmptyTranscriptIsKeptAndRetriedAutomatically) {
  AlternateSpeechPeerScript script;
  script.afterCommand = {AlternateSpeechPeer::event("flush_done")};
  AlternateSpeechPeer peer(&authority, script);
  platform::SimulatedDesktop desktop;
  desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);
  platform::audio::MicrophoneSource tone;
  tone.kind = platform::audio::MicrophoneSource::Kind::tone;
  tone.toneFrequency = 440;
  tone.toneAmplitude = 0.5;
  desktop.audioHardware().setMicrophoneSource(tone);

  DictationController::Configuration configuration;
  configuration.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
  configuration.streamingConfiguration.mode = AlternateSpeechStreamingConfiguration::Mode::manual;
  configuration.trailingCaptureMilliseconds = 0;
  configuration.microphoneAuthorization = &desktop.microphoneAuthorization();
  configuration.audioHardware = &desktop.audioHardware();
  configuration.alternateSpeechAccessToken = [](double, DictationController::AccessTokenCompletion) {};
  AppController::Arguments arguments;
  arguments.runtimeMode = AppRuntimeMode::electronHelper;
  arguments.desktop = &desktop;
  arguments.dictationController = DictationController::make(std::move(configuration));
  // Capture begins only after the listening cue of the built bundle.
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle()));
  struct MainBundleBack {
    ~MainBundleBack() { platform::Bundle::overrideMainForTesting(std::nullopt); }
  } mainBundleBack;
  auto controller = AppController::make(arguments);
  controller->configureCallbacks();
  auto dictation = controller->dictation();
  std::vector<std::string> failures;
  auto failed = dictation->onFailure;
  dictation->onFailure = [&failures, failed](const std::string& text) {
    failures.push_back(text);
    failed(text);
  };
  test::ControllerEngine engine(dictation);

  auto connection = test::LoopbackAlternateSpeechConnection::open(peer.url());
  DictationController::PreparedConnection prepared;
  prepared.id = "peer";
  prepared.connection = connection;
  prepared.handshake = std::make_shared<DictationPendingOutcome>();
  connection->whenOpen([handshake = prepared.handshake](std::exception_ptr error) {
    if (error) {
      handshake->fail(error);
    } else {
      handshake->succeed();
    }
  });
  prepared.startedAt = platform::Runtime::clock().referenceDateSeconds();
  prepared.source = "prewarmed_connection";
  prepared.streamingConfiguration.mode = AlternateSpeechStreamingConfiguration::Mode::manual;
  dictation->setPreparedConnection(std::move(prepared));
  dictation->toggle();
  // The listening cue sounds first; capture begins a moment after it.
  ASSERT_TRUE(loop().runUntil(
      [&] { return !diagnostics.messages("[ListeningCue] phase=started").empty(); }, 5s));
  advance(std::chrono::milliseconds(120));
  ASSERT_TRUE(loop().runUntil([&] { return dictation->state() == State::recording; }, 5s));
  ASSERT_TRUE(loop().runUntil(
      [&] { return !diagnostics.messages("[AlternateSpeech] session=1 connected").empty(); }, 5s));
  // Half a second of the tone reaches the provider.
  ASSERT_EQ(engine.render(50), 50u);
  ASSERT_TRUE(loop().runUntil([&] { return peer.audioBytes() > 0; }, 5s));

  dictation->finish(false);
  ASSERT_TRUE(loop().runUntil(
      [&] { return !diagnostics.messages("[EmptyTranscriptRecovery] session=1 action=").empty(); }, 10s));
  loop().runUntilIdle();

  const auto measured = diagnostics.messages("[AudioSpeech] session=1 ");
  ASSERT_EQ(measured.size(), 1u);
  EXPECT_NE(measured.front().find("speechDetected=true"), std::string::npos) << measured.front();
  EXPECT_EQ(diagnostics.messages("[EmptyTranscriptRecovery] session=1 action="),
            std::vector<std::string>{
                "[EmptyTranscriptRecovery] session=1 action=retryAutomatically automaticRetryCount=0"});
  EXPECT_TRUE(dictation->recoveryRecording()) << "the recording that held speech is kept";
  EXPECT_EQ(dictation->state(), State::recovering);
  EXPECT_EQ(diagnostics.messages("[RecoveryPresentation] action=automatic_attempt attempt=1").size(), 1u);
  EXPECT_TRUE(failures.empty());
  dictation->discard("test");
}

}  // namespace
}  // namespace rz
