// The realtime session against the loopback speech-stream peer over TLS:
// frame pacing as the peer's recorded arrival times show it, provider pacing
// with a slow or silent provider, the exact end-of-stream message, and how
// each end of the connection after it is classified.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "speechstream/SpeechStreamWebSocket.h"
#include "speechstream/session_test_support.h"
#include "support/sanitizer_room.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::PeerFrame;
using test::SessionHarness;
using test::SpeechStreamPeer;
using test::SpeechStreamPeerScript;
using Close = SpeechStreamPeerScript::EndStreamClose;
using SteadyTime = std::chrono::steady_clock::time_point;

std::shared_ptr<SpeechStreamWebSocketConnection> connectionTo(SpeechStreamPeer& peer) {
  return std::make_shared<SpeechStreamWebSocketConnection>(SpeechStreamWebSocketRequest{peer.url(), {}},
                                                           platform::Runtime::clock());
}

std::vector<PeerFrame> ofKind(const std::vector<PeerFrame>& frames, PeerFrame::Kind kind) {
  std::vector<PeerFrame> matching;
  for (const auto& frame : frames)
    if (frame.kind == kind) matching.push_back(frame);
  return matching;
}

int64_t millisecondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The finals of an endpointing provider that completes one turn.
std::vector<std::string> completedTurn(const std::string& text) {
  return {R"({"type":"speechStart","turnId":1})",
          nlohmann::json{{"type", "speechComplete"}, {"turnId", 1}, {"transcript", text}}.dump()};
}

// Real time: these tests measure pacing against the peer's clock. They send
// about a second of audio and allow for a loaded machine.
class SpeechStreamSessionRealTimeTest : public testing::Test {
 protected:
  test::CapturedDiagnostics diagnostics;
  test::TestCertificateAuthority authority{test::currentTmp() / "tls"};
  test::ScopedCertificateFile trust{authority.caCertificateFile()};
  SessionHarness harness;
};

TEST_F(SpeechStreamSessionRealTimeTest, FramesLeaveEveryEightyMillisecondsAndTheCleanCloseReturnsTheTranscript) {
  SpeechStreamPeerScript script;
  script.reportAudioProgress = true;
  script.finals = completedTurn("paced words");
  SpeechStreamPeer peer(&authority, script);

  auto session = harness.start(connectionTo(peer), SpeechStreamMode::endpointing, 0);
  ASSERT_TRUE(session);
  constexpr int kFrames = 12;  // 960 ms, all available at the start
  harness.feed.offer(kFrames);
  auto finished = test::startOnMain(session->finish());
  harness.feed.end();
  ASSERT_TRUE(SessionHarness::await(finished));
  EXPECT_EQ(finished->value, "paced words");

  const auto frames = peer.server().frames();
  const auto audio = ofKind(frames, PeerFrame::Kind::binary);
  ASSERT_EQ(audio.size(), static_cast<std::size_t>(kFrames));
  std::vector<int64_t> intervals;
  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(audio[k].payload.size(), 3840u);
    EXPECT_EQ(static_cast<uint8_t>(audio[k].payload[0]), k);
    // Never ahead of real time. A loaded machine may deliver any frame late,
    // the first included, so one frame's worth of slack is allowed.
    EXPECT_GE(millisecondsBetween(audio[0].arrivedAt, audio[k].arrivedAt), (k - 1) * 80);
    if (k > 0) intervals.push_back(millisecondsBetween(audio[k - 1].arrivedAt, audio[k].arrivedAt));
  }
  // Most frames arrive on their 80 ms beat; late ones do not move the median.
  std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
  EXPECT_GE(intervals[intervals.size() / 2], 60);
  EXPECT_LE(intervals[intervals.size() / 2], 100);
  EXPECT_LE(millisecondsBetween(audio[0].arrivedAt, audio.back().arrivedAt), (kFrames - 1) * 80 + 400);

  // The end-of-stream message, exactly, after the last frame.
  const auto texts = ofKind(frames, PeerFrame::Kind::text);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].payload, R"({"type":"endStream"})");
  EXPECT_GE(texts[1].arrivedAt, audio.back().arrivedAt);

  const auto m = session->audioSenderState()->snapshot();
  EXPECT_EQ(m.recoveryPacingActivationCount, 0);
  EXPECT_EQ(m.mainThreadSendCount, 0);
  EXPECT_EQ(m.latestProviderProcessedMilliseconds, kFrames * 80);
  EXPECT_EQ(diagnostics.messages("[SpeechStream] session=42 phase=normal_close ").size(), 1u);
}

// The latest progress the peer had reported before `at`.
int64_t progressReportedBefore(const std::vector<PeerFrame>& sent, SteadyTime at) {
  int64_t progress = 0;
  for (const auto& frame : sent) {
    if (frame.kind != PeerFrame::Kind::text || frame.arrivedAt > at) continue;
    auto json = nlohmann::json::parse(frame.payload, nullptr, false);
    if (json.is_object() && json.contains("audioProcessedMs"))
      progress = std::max(progress, json["audioProcessedMs"].get<int64_t>());
  }
  return progress;
}

TEST_F(SpeechStreamSessionRealTimeTest, ABacklogCatchesUpAsFastAsASlowProviderAcknowledges) {
  SpeechStreamPeerScript script;
  script.reportAudioProgress = true;
  // About ten times real time; slower alike under a sanitizer, so that the
  // sender still outruns the provider.
  script.audioProgressDelay = 8ms * test::kSanitizerSlowdown;
  script.finals = completedTurn("caught up");
  SpeechStreamPeer peer(&authority, script);

  constexpr int kFrames = 75;  // 6 s of audio already buffered
  auto session = harness.start(connectionTo(peer), SpeechStreamMode::endpointing, kFrames * 3840);
  ASSERT_TRUE(session);
  harness.feed.offer(kFrames);
  auto finished = test::startOnMain(session->finish());
  harness.feed.end();
  ASSERT_TRUE(SessionHarness::await(finished));
  EXPECT_EQ(finished->value, "caught up");

  const auto audio = ofKind(peer.server().frames(), PeerFrame::Kind::binary);
  ASSERT_EQ(audio.size(), static_cast<std::size_t>(kFrames));
  const auto reports = peer.server().sentFrames();
  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    // The audio through this frame leads what the provider had acknowledged
    // by its arrival by at most 4,000 ms.
    EXPECT_LE((k + 1) * 80 - progressReportedBefore(reports, audio[k].arrivedAt), 4000);
  }
  // Faster than real time.
  EXPECT_LT(millisecondsBetween(audio[0].arrivedAt, audio.back().arrivedAt), 4000);

  const auto m = session->audioSenderState()->snapshot();
  EXPECT_TRUE(m.initialCatchUpActivated);
  EXPECT_EQ(m.initialBufferedAudioMilliseconds, 6000);
  EXPECT_EQ(m.recoveryPacingActivationCount, 1);
  EXPECT_GE(m.recoveryPacingWaitCount, 1);
  EXPECT_LE(m.maximumRecoveryAudioLeadMilliseconds, 4000);
  EXPECT_LT(m.latestSenderLagMilliseconds, 0);
  EXPECT_EQ(diagnostics.messages("[SpeechStream] phase=initial_audio_catch_up"),
            std::vector<std::string>{"[SpeechStream] phase=initial_audio_catch_up bufferedAudioMilliseconds=6000 "
                                     "maximumProviderLeadMilliseconds=4000"});
}

TEST_F(SpeechStreamSessionRealTimeTest, AProviderThatNeverAcknowledgesStallsTheUploadAtFourSeconds) {
  SpeechStreamPeer peer(&authority, SpeechStreamPeerScript{});
  auto session = harness.start(connectionTo(peer), SpeechStreamMode::endpointing, 60 * 3840);
  ASSERT_TRUE(session);
  harness.feed.offer(60);
  auto binaries = [&] { return ofKind(peer.server().frames(), PeerFrame::Kind::binary).size(); };
  ASSERT_TRUE(peer.server().waitFor(
      [](const std::vector<PeerFrame>& frames) { return ofKind(frames, PeerFrame::Kind::binary).size() >= 50; }));
  // Nothing more leaves while the provider stays silent: the sender waits in
  // its pacing stage, on its own clock, for as long as the test looks.
  SpeechStreamAudioSenderMetrics m;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    m = session->audioSenderState()->snapshot();
    if (m.senderStage == "pacing" && m.stageAgeMilliseconds >= 250) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(binaries(), 50u);
  EXPECT_EQ(m.senderStage, "pacing");
  EXPECT_EQ(m.recoveryPacingWaitCount, 1);
  EXPECT_EQ(m.sentChunks, 50);
  EXPECT_GE(m.stageAgeMilliseconds, 250);
  session->cancel();
}

// Virtual time: how the end of the connection after the end-of-stream
// message is classified, up to the finish limit.
class SpeechStreamSessionPeerTest : public test::LoopbackTest {
 protected:
  SessionHarness harness;
};

TEST_F(SpeechStreamSessionPeerTest, EveryEndOfTheConnectionIsClassified) {
  struct Case {
    const char* name;
    Close close;
    int closeCode;
    bool acknowledges;
    std::vector<std::string> finals;
    std::optional<std::string> text;
    std::optional<SpeechStreamSessionError::Kind> error;
    std::optional<int> errorCloseCode;
  };
  using Kind = SpeechStreamSessionError::Kind;
  const std::vector<Case> cases = {
      {"close 1000", Close::webSocket1000, 1000, true, completedTurn("one"), "one", std::nullopt, std::nullopt},
      {"TLS close, audio acknowledged", Close::transportGraceful, 0, true, completedTurn("two"), "two", std::nullopt,
       std::nullopt},
      {"TLS close, too little acknowledged", Close::transportGraceful, 0, false, completedTurn("x"), std::nullopt,
       Kind::connectionClosed, std::nullopt},
      {"close 1000 with an open turn", Close::webSocket1000, 1000, true, {R"({"type":"speechStart","turnId":1})"},
       std::nullopt, Kind::missingSpeechComplete, std::nullopt},
      {"close 4000", Close::webSocketCode, 4000, true, completedTurn("x"), std::nullopt, Kind::connectionClosed,
       4000},
      {"connection cut", Close::cutTransport, 0, true, completedTurn("x"), std::nullopt, Kind::connectionClosed,
       std::nullopt},
      {"no close", Close::none, 0, true, completedTurn("x"), std::nullopt, Kind::finalizationTimedOut, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechStreamPeerScript script;
    script.reportAudioProgress = c.acknowledges;
    script.finals = c.finals;
    script.endStreamClose = c.close;
    script.endStreamCloseCode = c.closeCode;
    SpeechStreamPeer peer(&authority, script);
    SessionHarness local;
    // Buffered audio: provider-paced from the start, so no real-time sleeps.
    auto session = local.start(connectionTo(peer), SpeechStreamMode::endpointing, 7 * 3840);
    ASSERT_TRUE(session);
    local.feed.offer(7);
    auto finished = test::startOnMain(session->finish());
    local.feed.end();
    if (c.close == Close::none) {
      ASSERT_TRUE(loop().runUntil([&] {
        const auto frames = peer.server().frames();
        return session->endStreamSent() && !frames.empty() && frames.back().payload == R"({"type":"endStream"})";
      }));
      advance(12s);
    }
    ASSERT_TRUE(finish(finished));
    const auto audio = ofKind(peer.server().frames(), PeerFrame::Kind::binary);
    EXPECT_EQ(audio.size(), 7u);
    if (c.text) {
      EXPECT_EQ(finished->value, c.text);
      EXPECT_TRUE(local.reports->failures.empty());
      continue;
    }
    const auto error = finished->sessionError();
    EXPECT_EQ(error.kind(), *c.error) << error.what();
    EXPECT_EQ(error.closeCode(), c.errorCloseCode) << error.what();
    if (c.close == Close::transportGraceful) {
      EXPECT_EQ(error.transportDomain(), std::optional<std::string>("NSOSStatusErrorDomain"));
      EXPECT_EQ(error.transportCode(), std::optional<int64_t>(-9805));
    }
    if (c.close == Close::cutTransport) {
      EXPECT_NE(error.transportCode(), std::optional<int64_t>(-9805));
    }
    ASSERT_EQ(local.reports->failures.size(), 1u);
    EXPECT_EQ(local.reports->failures[0], error);
  }
  const auto normal = diagnostics.messages("[SpeechStream] session=42 phase=normal_close ");
  ASSERT_EQ(normal.size(), 3u);
  EXPECT_NE(normal[0].find(" closeCode=1000 terminalClose=websocket_1000 fullAudioAcknowledged=true "),
            std::string::npos);
  EXPECT_NE(normal[1].find(" closeCode=-1 terminalClose=tls_graceful_eof fullAudioAcknowledged=true "),
            std::string::npos);
  EXPECT_EQ(diagnostics.messages("[SpeechStream] session=42 phase=failed").size(), 5u);
}

}  // namespace
}  // namespace rz
