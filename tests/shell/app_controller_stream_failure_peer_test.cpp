// The assembled coordinator's product dictation recording into a loopback
// speech-stream peer that drops every connection: once the stream gives up,
// the coordinator passes this session's processing events on to the speech
// bubble, the end last, and the recording is offered for Retry. Sockets run
// in real time; timers on virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "platform/bundle.h"
#include "support/build_paths.h"
#include "dictation/DictationController.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "coordination/TranscriptPresentation.h"
#include "shell/AppController.h"
#include "platform/main_loop.h"
#include "platform/clock.h"
#include "speechstream/connection_test_support.h"
#include "support/engine_capture_starter.h"
#include "support/silent_reviewer.h"
#include "support/speech_stream_socket_preparation.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using Event = SpeechBubbleProcessingEvent;
using test::PeerConnection;
using test::PeerFrame;

class AppControllerStreamFailurePeerTest : public test::LoopbackTest {};

TEST_F(AppControllerStreamFailurePeerTest, AStreamThatGivesUpPassesTheSessionsProcessingToTheSpeechBubbleEndLast) {
  test::SpeechStreamPeerScript script;
  script.afterEvents = test::dropAfterAudioFrames(2);
  test::SpeechStreamPeer peer(&authority, script);
  platform::SimulatedDesktop desktop;
  desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);

  AppController::Arguments arguments;

  arguments.scheduler = &platform::Runtime::scheduler();

  arguments.mainThread = &platform::MainLoop::shared();
  arguments.runtimeMode = AppRuntimeMode::electronHelper;
  arguments.dictationReviewer = std::make_shared<test::SilentReviewer>();
  arguments.desktop = &desktop;
  const std::string url = peer.url();
  arguments.speechStreamPreparationFactory = [url](uint64_t generation, SpeechStreamMode mode,
                                                   DictationControllerConfiguration::PreparationCompletion done) {
    platform::spawnOnMain(test::prepareSpeechStreamOverSocket(url, generation, mode, std::move(done)));
  };
  // Capture begins only after the listening cue of the built bundle.
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle()));
  struct MainBundleBack {
    ~MainBundleBack() { platform::Bundle::overrideMainForTesting(std::nullopt); }
  } mainBundleBack;
  auto controller = AppController::make(arguments);
  controller->configureCallbacks();
  auto dictation = controller->dictation();
  test::ControllerEngine engine(dictation);

  dictation->start(DictationAttempt::startedWithoutGesture());
  // The listening cue sounds first; capture begins a moment after it.
  ASSERT_TRUE(loop().runUntil(
      [&] { return !diagnostics.messages("[ListeningCue] phase=started").empty(); }, 10s));
  advance(std::chrono::milliseconds(120));
  ASSERT_TRUE(loop().runUntil([&] { return dictation->state() == State::recording; }, 10s));
  const uint64_t session = dictation->currentSessionID();
  // The microphone keeps capturing while the stream fails and reconnects.
  for (int i = 0; i < 500 && dictation->state() == State::recording; ++i) {
    engine.render(2);
    loop().runUntil([] { return false; }, 5ms);
    advance(20ms);
  }

  ASSERT_EQ(dictation->state(), State::recoveryAvailable);
  EXPECT_EQ(peer.server().connectionCount(), 3u) << "the first connection and both reconnects";
  // The coordinator took each of the session's processing events (its
  // start, the failure and the end, in the order the dictation's own tests
  // show) and passed them on; the last it holds is the end.
  EXPECT_EQ(diagnostics.messages("[SpeechBubbleOutline] event=accepted session=" + std::to_string(session)).size(),
            3u);
  EXPECT_TRUE(diagnostics.messages("[SpeechBubbleOutline] event=ignored").empty());
  EXPECT_EQ(controller->transcript().lastProcessingEvent(), Event::ended(session));
  dictation->discard("test");
}

}  // namespace
}  // namespace rz
