// A speech-stream dictation whose recovering session gave up against the
// loopback peer: every connection is dropped, the session keeps the audio,
// and the dictation's finish offers the recording for Retry instead of
// failing; a recording whose stream gives up tells its owner that this
// session's processing failed before the recording is offered. Sockets run
// in real time; timers on virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "speechstream/recovering_session_test_support.h"
#include "support/engine_capture_starter.h"
#include "support/loopback_controller_fixture.h"
#include "support/silent_reviewer.h"
#include "support/speech_stream_socket_preparation.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using test::PeerConnection;
using test::PeerFrame;

using SpeechStreamGiveUpPeerTest = test::LoopbackControllerFixture;

TEST_F(SpeechStreamGiveUpPeerTest, AFinishAfterTheSessionGaveUpOffersTheKeptRecording) {
  test::SpeechStreamPeerScript failing;
  failing.afterEvents = test::dropAfterAudioFrames(2);
  test::SpeechStreamPeer peer(&authority, failing);
  test::RecoveringSessionRig rig(world.scheduler());
  auto session = rig.make([&peer](std::shared_ptr<SpeechStreamAudioInput> input,
                                  SpeechStreamRealtimeSession::Callbacks callbacks) {
    auto connection = std::make_shared<SpeechStreamWebSocketConnection>(SpeechStreamWebSocketRequest{peer.url(), {}},
                                                                        platform::Runtime::clock());
    return test::startAttemptOver(connection, std::move(input), std::move(callbacks));
  });
  ASSERT_TRUE(rig.record(10));
  auto opened = test::startOnMain(session->openAttempt());
  ASSERT_TRUE(finish(opened));
  // The first connection and both reconnects are dropped.
  ASSERT_TRUE(settle([&] { return !rig.reports->failures.empty(); }));
  ASSERT_EQ(peer.server().connectionCount(), 3u);
  ASSERT_TRUE(session->hasRetainedAudioForRetry());

  // The recording's stream is the session that gave up.
  DictationController::Configuration c;
  c.transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
  c.speechStreamSessionFactory = [&session](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                            DictationSpeechStreamReports) { return session; };
  auto controller = makeController(std::move(c));
  test::ControllerEngine engine(controller);
  std::vector<std::string> failures, offers;
  observerOf(controller).onFailure = [&](const std::string& text) { failures.push_back(text); };
  observerOf(controller).onRecoveryAvailable = [&](const std::string& text) { offers.push_back(text); };
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  ASSERT_EQ(controller->speechStreamSession(), session);
  // The microphone's stream ends with the stop.
  rig.feed.end();
  controller->finishRecording(false);
  ASSERT_TRUE(settle([&] { return controller->state() != State::recording && controller->state() != State::finishing; }));
  EXPECT_EQ(controller->state(), State::recoveryAvailable);
  EXPECT_EQ(offers, std::vector<std::string>{"Your recording is saved. Try again when you’re ready, or choose Discard."});
  EXPECT_TRUE(failures.empty());
  // The finish opened no fourth connection.
  EXPECT_EQ(peer.server().connectionCount(), 3u);
  controller->cleanUp();
  session->cancel();
}

TEST_F(SpeechStreamGiveUpPeerTest, AStreamThatGivesUpTellsTheOwnerItsProcessingFailedBeforeTheOffer) {
  using Event = SpeechBubbleProcessingEvent;
  test::SpeechStreamPeerScript script;
  script.afterEvents = test::dropAfterAudioFrames(2);
  test::SpeechStreamPeer peer(&authority, script);
  DictationController::Configuration c;
  c.transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
  c.dictationReviewer = std::make_shared<test::SilentReviewer>();
  const std::string url = peer.url();
  c.speechStreamPreparationFactory = [url](uint64_t generation, SpeechStreamMode mode,
                                           DictationControllerConfiguration::PreparationCompletion done) {
    platform::spawnOnMain(test::prepareSpeechStreamOverSocket(url, generation, mode, std::move(done)));
  };
  auto controller = makeController(std::move(c));
  std::vector<Event> events;
  observerOf(controller).onSpeechBubbleProcessingEvent = [&](const Event& event) { events.push_back(event); };
  test::ControllerEngine engine(controller);

  controller->start(DictationAttempt::startedWithoutGesture());
  ASSERT_TRUE(settle([&] { return controller->state() == State::recording; }));
  const uint64_t session = controller->currentSessionID();
  // The microphone keeps capturing while the stream fails and reconnects.
  for (int i = 0; i < 500 && controller->state() == State::recording; ++i) {
    engine.render(2);
    loop().runUntil([] { return false; }, 5ms);
    advance(20ms);
  }

  ASSERT_EQ(controller->state(), State::recoveryAvailable);
  EXPECT_EQ(peer.server().connectionCount(), 3u) << "the first connection and both reconnects";
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), Event::started(session));
  EXPECT_EQ(events[events.size() - 2], Event::failed(session, 0));
  EXPECT_EQ(events.back(), Event::ended(session));
  controller->discard("test");
}

}  // namespace
}  // namespace rz
