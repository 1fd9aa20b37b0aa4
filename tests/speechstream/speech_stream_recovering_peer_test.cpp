// The recovering session against the loopback speech-stream peer over TLS,
// on virtual time: the peer drops the connection in the middle of a
// recording (a close frame with 1006, a TCP reset, TLS cut without
// close_notify); the session reconnects after 0.2 s, the new connection's
// frames replay the recording from byte 0, continuity is restored only by
// more words than were shown, and after the last failed attempt the audio is
// kept for a retry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "speechstream/SpeechStreamWebSocket.h"
#include "speechstream/recovering_session_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::PeerConnection;
using test::PeerFrame;
using test::RecoveringSessionRig;
using test::SpeechStreamPeer;
using test::SpeechStreamPeerScript;

// Replays go out paced by the provider (no real-time sleeps on the virtual
// clock) once this much audio waits at the start.
constexpr std::size_t kFrames = 10;

std::string partial(const std::string& text) {
  return nlohmann::json{{"type", "transcript"}, {"turnId", 1}, {"transcript", text}}.dump();
}

// Reads `frames` audio frames, then ends the connection as `fault` says.
enum class Fault { close1006, reset, tlsTruncation };
test::PeerScript faultAfter(std::size_t frames, Fault fault) {
  return [frames, fault](PeerConnection& connection) {
    std::size_t seen = 0;
    while (seen < frames) {
      auto frame = connection.read();
      if (!frame) return;
      if (frame->kind == PeerFrame::Kind::binary) ++seen;
    }
    switch (fault) {
      case Fault::close1006:
        connection.close(1006);
        return;
      case Fault::reset:
        connection.drop();
        return;
      case Fault::tlsTruncation:
        connection.cutTransport();
        return;
    }
  };
}

// The audio bytes connection `index` received, in order.
std::string audioOf(const std::vector<PeerFrame>& frames, std::size_t index) {
  std::string bytes;
  for (const auto& frame : frames)
    if (frame.connection == index && frame.kind == PeerFrame::Kind::binary) bytes += frame.payload;
  return bytes;
}

class SpeechStreamRecoveringPeerTest : public test::LoopbackTest {
 protected:
  SpeechStreamRecoveringSession::Factory factoryFor(SpeechStreamPeer& peer) {
    return [&peer](std::shared_ptr<SpeechStreamAudioInput> input, SpeechStreamRealtimeSession::Callbacks callbacks) {
      auto connection =
          std::make_shared<SpeechStreamWebSocketConnection>(SpeechStreamWebSocketRequest{peer.url(), {}},
                                                            platform::Runtime::clock());
      return test::startAttemptOver(connection, std::move(input), std::move(callbacks));
    };
  }
  // Runs the main loop until `done` (real time, bounded), letting virtual
  // time pass in 20 ms steps, as a recording would.
  bool settle(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (loop().runUntil(done, 20ms)) return true;
      advance(20ms);
    }
    return done();
  }
  std::vector<std::string> lines(const std::string& phase) {
    return diagnostics.messages("[PrimarySpeechRecovery] session=7 phase=" + phase);
  }
};

TEST_F(SpeechStreamRecoveringPeerTest, ADroppedConnectionIsReplayedFromTheOriginOnANewOne) {
  const std::vector<std::pair<const char*, Fault>> faults = {
      {"close 1006", Fault::close1006}, {"TCP reset", Fault::reset}, {"TLS truncation", Fault::tlsTruncation}};
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    SpeechStreamPeerScript failing;
    failing.events = {R"({"type":"speechStart","turnId":1})", partial("hello there")};
    failing.afterEvents = faultAfter(4, fault);
    SpeechStreamPeerScript replaying;
    replaying.reportAudioProgress = true;
    replaying.events = {R"({"type":"speechStart","turnId":1})", partial("Hello there"), partial("hello there world")};
    replaying.finals = {nlohmann::json{{"type", "speechComplete"}, {"turnId", 1}, {"transcript", "hello there world"}}.dump()};
    SpeechStreamPeer peer(&authority, {failing, replaying});

    const std::size_t reconnectsBefore = lines("reconnecting").size();
    RecoveringSessionRig rig(vt.scheduler());
    auto session = rig.make(factoryFor(peer));
    ASSERT_TRUE(rig.record(kFrames));
    auto opened = test::startOnMain(session->openAttempt());
    ASSERT_TRUE(finish(opened));
    // The opening itself succeeds; the attempt it made may already be gone
    // when it returns, as the peer drops after four of the ten frames waiting.
    ASSERT_FALSE(opened->error);
    ASSERT_TRUE(settle([&] { return !rig.reports->recovery.empty(); }));
    // Each fault closes a socket that still holds audio the peer never read,
    // which resets the connection: a reset throws away what reached the
    // client's socket but was not read yet, so the failed connection's
    // partial may never arrive.
    const bool partialArrived = !rig.reports->partials.empty();
    if (partialArrived) {
      EXPECT_EQ(rig.reports->partials, std::vector<std::string>{"hello there"});
    }
    EXPECT_TRUE(session->isRecoveryPending());
    EXPECT_EQ(peer.server().connectionCount(), 1u);

    // The reconnect waits 0.2 s on the virtual clock.
    advance(199ms);
    EXPECT_EQ(peer.server().connectionCount(), 1u);
    advance(1ms);
    ASSERT_TRUE(peer.server().waitForUpgradeRequests(2));
    auto finished = test::startOnMain(session->finish());
    rig.feed.end();
    ASSERT_TRUE(settle([&] { return finished->done; }));
    EXPECT_EQ(finished->value, "hello there world") << (finished->error ? finished->sessionError().what() : "");

    // Connection 1 received the whole recording from byte 0, exactly once.
    const auto frames = peer.server().frames();
    const std::string recording = rig.offeredBytes();
    EXPECT_EQ(audioOf(frames, 1), recording);
    const std::string first = audioOf(frames, 0);
    EXPECT_GE(first.size(), 4 * test::kWireFrameBytes);
    EXPECT_EQ(first, recording.substr(0, first.size()));

    // Continuity came back with the first partial showing more words, not
    // with the replay of the words already shown.
    // (finish publishes the final text once more.)
    // Without the first partial, the replay's own first words are news.
    EXPECT_EQ(rig.reports->partials,
              (std::vector<std::string>{partialArrived ? "hello there" : "Hello there", "hello there world",
                                        "hello there world"}));
    EXPECT_EQ(rig.reports->recovery, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(rig.reports->failures.empty());
    const auto reconnecting = lines("reconnecting");
    ASSERT_EQ(reconnecting.size(), reconnectsBefore + 1);
    EXPECT_TRUE(reconnecting.back().starts_with("[PrimarySpeechRecovery] session=7 phase=reconnecting attempt=1 category="));
    EXPECT_TRUE(reconnecting.back().ends_with(" retainedBytes=38400 capturePreserved=true"));
    EXPECT_EQ(lines("replay_started").back(),
              "[PrimarySpeechRecovery] session=7 phase=replay_started generation=3 bytes=38400 "
              "cursor=recording_origin");
    EXPECT_EQ(lines("continuity_restored").back(),
              "[PrimarySpeechRecovery] session=7 phase=continuity_restored generation=3 prefixCorroborated=true "
              "newWords=true");
    session->cancel();
  }
  EXPECT_EQ(lines("reconnecting").size(), 3u);
}

TEST_F(SpeechStreamRecoveringPeerTest, AfterTheLastFailedAttemptTheAudioIsKeptForARetry) {
  SpeechStreamPeerScript failing;
  failing.afterEvents = faultAfter(2, Fault::close1006);
  SpeechStreamPeer peer(&authority, failing);

  RecoveringSessionRig rig(vt.scheduler());
  auto session = rig.make(factoryFor(peer));
  ASSERT_TRUE(rig.record(kFrames));
  auto opened = test::startOnMain(session->openAttempt());
  ASSERT_TRUE(finish(opened));
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(settle([&] { return rig.reports->recovery.size() == attempt; }));
    advance(200ms);
    ASSERT_TRUE(peer.server().waitForUpgradeRequests(attempt + 1));
  }
  ASSERT_TRUE(settle([&] { return !rig.reports->failures.empty(); }));
  ASSERT_EQ(rig.reports->failures.size(), 1u);
  // The peer ends the connection while frames are still going out: the last
  // attempt reads either the close or the failed write, whichever comes first.
  EXPECT_THAT(rig.reports->failures[0].kind(),
              testing::AnyOf(SpeechStreamSessionError::Kind::connectionClosed,
                             SpeechStreamSessionError::Kind::transportFailed));
  EXPECT_TRUE(rig.reports->failures[0].mayBeRetried());

  const auto reconnecting = lines("reconnecting");
  ASSERT_EQ(reconnecting.size(), 2u);
  EXPECT_NE(reconnecting[0].find(" attempt=1 "), std::string::npos);
  EXPECT_NE(reconnecting[1].find(" attempt=2 "), std::string::npos);
  ASSERT_EQ(lines("retry_available").size(), 1u);
  EXPECT_TRUE(lines("retry_available")[0].ends_with(" retainedBytes=38400 audioDiscarded=false"));
  // Every connection heard the recording from its origin.
  const auto frames = peer.server().frames();
  for (std::size_t connection = 0; connection < 3; ++connection) {
    const std::string audio = audioOf(frames, connection);
    EXPECT_EQ(audio, rig.offeredBytes().substr(0, audio.size()));
  }
  // No fourth connection; the audio is kept.
  advance(5s);
  EXPECT_EQ(peer.server().connectionCount(), 3u);
  EXPECT_TRUE(session->isRecoveryPending());
  EXPECT_TRUE(session->hasRetainedAudioForRetry());
  EXPECT_DOUBLE_EQ(session->retainedAudioSeconds(), 0.8);
  EXPECT_EQ(rig.journal->byteCount(), 38400);
  session->cancel();
}

}  // namespace
}  // namespace rz
