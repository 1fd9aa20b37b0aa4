// The alternate provider's transport session over a fake host: the
// connection it takes, the generation its lanes report under across a
// repair, and reports that stop with the owner.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictation/AlternateSpeechProviderSession.h"
#include "fake_alternate_connection.h"
#include "foundation/captured_diagnostics.h"
#include "platform/audio_buffer.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechEvent.h"
#include "speechstream/SpeechStreamErrors.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Mode = AlternateSpeechStreamingConfiguration::Mode;
using Session = AlternateSpeechProviderSession;

// What the session told its host, one line per report.
class RecordingHost final : public Session::Host {
 public:
  // Session and generation both go into the line, because an event from a replaced connection
  // differs from a current one only in the second number: "event 1/1 transcript" comes from the
  // first transport, "event 1/2 speech_complete" from the one after a repair.
  void consumeEvent(uint64_t sessionID, uint64_t generation, const AlternateSpeechSTTEvent& event) override {
    reports.push_back("event " + std::to_string(sessionID) + "/" + std::to_string(generation) + " " + event.type);
  }
  // The line puts the stage before the message, the reverse of the parameter order. The unnamed
  // arguments are dropped, so a change in one of them goes unnoticed here.
  void consumeFailure(uint64_t sessionID, uint64_t generation, const std::string& message, const std::string&,
                      const std::string& stage, bool, bool, const NetworkFailureSignal*) override {
    reports.push_back("failure " + std::to_string(sessionID) + "/" + std::to_string(generation) + " " + stage + " " +
                      message);
  }
  // Keeps the chunk count and drops the last argument. A test compares the count with what the
  // fake connection saw itself.
  void consumeSendReceipt(uint64_t sessionID, uint64_t generation, int64_t chunks, int64_t) override {
    reports.push_back("sent " + std::to_string(sessionID) + "/" + std::to_string(generation) + " chunks=" +
                      std::to_string(chunks));
  }
  // Being live needs the flag as well as the matching number, so a test can end a session with
  // `live = false` while it is still the current one.
  bool sessionIsLive(uint64_t sessionID) const override { return live && sessionID == current; }
  bool isCurrentSession(uint64_t sessionID) const override { return sessionID == current; }
  bool automaticTurns() const override { return false; }
  void recordStartupPhase(const std::string& phase, const std::string& detail) override {
    reports.push_back(phase + " " + detail);
  }
  void preparedConnectionReleased() override { reports.push_back("prepared released"); }
  void connectionFailed(uint64_t sessionID, const std::string& message, const std::string& stage,
                        const NetworkFailureSignal&) override {
    reports.push_back("connect failed " + std::to_string(sessionID) + " " + stage + " " + message);
  }
  void connectionOpened(uint64_t sessionID, int64_t waited, const std::string& source) override {
    reports.push_back("opened " + std::to_string(sessionID) + " " + source + " " + std::to_string(waited));
  }

  // Must equal the session number the tests pass to `connect` and `startLanes`, which is 1
  // throughout.
  uint64_t current = 1;
  bool live = true;
  // Some tests compare the whole vector, so the order of reports and the absence of extra ones are
  // checked too.
  std::vector<std::string> reports;
};

// The recording as the repair ladder sees it: these tests make no repair.
class IdleRepairHost final : public AlternateSpeechRepairLadder::Host {
 public:
  // The answers describe a session that is neither current nor recording and has no streamer,
  // which gives a ladder asking this host nothing to repair.
  bool isCurrentSession(uint64_t) const override { return false; }
  bool isRecording(uint64_t) const override { return false; }
  bool runsOnAlternateSpeech() const override { return true; }
  std::shared_ptr<AlternateSpeechAudioStreamer> repairAudioStreamer() const override { return nullptr; }
  AlternateSpeechStreamingConfiguration repairStreamingConfiguration() const override { return {}; }
  void repairStarted() override {}
  void repairWaitEnded() override {}
  void replacementStarting(bool) override {}
  void transportDegraded(bool) override {}
};

class AlternateSpeechProviderSessionTest : public ::testing::Test {
 protected:
  // Both callbacks capture the fixture. The connection factory notes the path it was asked for and
  // answers from `replacements`; the token callback parks its completion, so a token stays
  // outstanding until a test calls it.
  std::shared_ptr<Session> make() {
    return std::make_shared<Session>(
        host, repairHost, owner, world.scheduler(), world.mainThread(),
        [this](const std::string& path) {
          paths.push_back(path);
          // The front entry is handed out but stays in the list. A test that wants the factory to
          // come back empty has to clear `replacements` first.
          return replacements.empty() ? nullptr : replacements.front();
        },
        [this](double, DictationControllerConfiguration::AccessTokenCompletion done) {
          tokenRequests.push_back(std::move(done));
        });
  }
  Session::PreparedConnection prepared(std::shared_ptr<test::FakeAlternateConnection> connection, Mode mode) {
    Session::PreparedConnection value;
    value.id = "p1";
    value.connection = std::move(connection);
    // Dated 1.5 seconds back on the test world's clock, as a connection opened before the
    // recording would be.
    value.startedAt = world.clock().referenceDateSeconds() - 1.5;
    value.source = "prewarmed_connection";
    value.streamingConfiguration.mode = mode;
    return value;
  }
  // A streamer of 48 kHz microphone audio holding `chunks` whole chunks
  // (100 ms each).
  std::shared_ptr<AlternateSpeechAudioStreamer> streamerWith(int chunks) {
    // 4800 frames at 48000 frames a second are 0.1 s, so one buffer makes one chunk of the count
    // asked for, and three calls of `append` hold 300 ms.
    const platform::AudioFormat format{48000, 1, platform::AudioCommonFormat::float32, false};
    auto streamer = std::make_shared<AlternateSpeechAudioStreamer>(format, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < chunks; ++i) {
      auto buffer = platform::PCMBuffer::make(format, 4800);
      buffer->frameLength = 4800;
      streamer->append(*buffer);
    }
    return streamer;
  }
  // A recording's session whose lanes run over `connection`, prepared for
  // it, sending `streamer`'s audio.
  std::shared_ptr<Session> recordingOver(const std::shared_ptr<test::FakeAlternateConnection>& connection,
                                         const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer) {
    // The order matters: the prepared connection has to be in place before `connect` looks for
    // one, and the lanes start last because they run over the connection that `connect` took. Its
    // mode is manual to fit the default configuration passed to `connect`; another mode would be
    // cancelled and a token requested instead.
    auto session = make();
    session->beginRecording();
    session->setPreparedConnection(prepared(connection, Mode::manual));
    session->connect(1, AlternateSpeechStreamingConfiguration{});
    session->startLanes(1, streamer);
    return session;
  }
  void drain() { world.drain(); }
  bool eventually(const std::function<bool()>& done) {
    return world.eventually(done);
  }
  // Polls instead of looking once, since a report can reach the host some time after the fake
  // connection was given its answer.
  bool reported(const std::string& line) {
    return eventually([&] { return std::find(host.reports.begin(), host.reports.end(), line) != host.reports.end(); });
  }

  // Declared first and therefore destroyed last: the scheduler and main loop that sessions are
  // given outlive the hosts and connections below.
  test::TestWorld world;
  RecordingHost host;
  IdleRepairHost repairHost;
  // What counts is its lifetime, not the number in it. Resetting this pointer is how a test makes
  // the owner go away while the session still exists.
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::vector<std::shared_ptr<test::FakeAlternateConnection>> replacements;
  std::vector<std::string> paths;
  // Completions in the order they were asked for. The size tells how often a session wanted a
  // fresh connection, and calling an entry answers that request.
  std::vector<DictationControllerConfiguration::AccessTokenCompletion> tokenRequests;
  test::CapturedDiagnostics diagnostics;
};

TEST_F(AlternateSpeechProviderSessionTest, APreparedConnectionIsTakenOnlyForItsOwnStreamingConfiguration) {
  // `cancels` and `tokenRequests` go together: a connection that fits is kept and needs no token,
  // one that does not is closed and replaced by a token request.
  struct Case {
    const char* name;
    Mode prepared;
    std::vector<std::string> reports;
    int cancels;
    std::size_t tokenRequests;
  };
  // The session is asked for a default configuration in both rows, so the mode of the prepared
  // connection alone decides the outcome. Both rows report "prepared released", because the
  // prepared slot is emptied whether the connection is used or not.
  const std::vector<Case> cases = {
      {"same mode", Mode::manual, {"prepared released", "credential_ready source=prewarmed_connection"}, 0, 0},
      {"other mode", Mode::automaticTurns, {"prepared released"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host and the token list are shared by the rows and compared whole, so what the row
    // before left behind has to go.
    host.reports.clear();
    tokenRequests.clear();
    auto session = make();
    auto connection = std::make_shared<test::FakeAlternateConnection>();
    session->setPreparedConnection(prepared(connection, c.prepared));
    session->connect(1, AlternateSpeechStreamingConfiguration{});
    // Checked without draining: the choice between the prepared connection and a fresh one is made
    // within `connect` itself.
    EXPECT_EQ(host.reports, c.reports);
    EXPECT_EQ(connection->cancels, c.cancels);
    EXPECT_EQ(tokenRequests.size(), c.tokenRequests);
    // One expression covers both rows: with no cancel the session must hold this very connection,
    // with one cancel it must not.
    EXPECT_EQ(session->connection() == connection, c.cancels == 0);
    EXPECT_FALSE(session->preparedConnection());
    // Either way the session has a connection task until it is cancelled.
    EXPECT_TRUE(session->hasTransportTasks());
    session->cancel();
    EXPECT_FALSE(session->hasTransportTasks());
    EXPECT_FALSE(session->connection());
  }
}

// Even a granted token ends in a failure here, since the fresh connection is reported as not
// configured. The rows differ in whether the host still calls the session live when the token
// comes back.
TEST_F(AlternateSpeechProviderSessionTest, AFreshConnectionEndsAsNotConfiguredOnlyForALiveSession) {
  struct Case {
    const char* name;
    bool live;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"live", true,
       {"credential_ready source=beta_service_parallel",
        "connect failed 1 handshake Could not connect to transcription: " +
            SpeechStreamSessionError::notConfigured().userText()}},
      // The session moved on: the task is called off, which is no failure.
      {"ended", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.reports.clear();
    tokenRequests.clear();
    // Set before `connect` while `current` stays 1, so the second row is a session that is current
    // but no longer live.
    host.live = c.live;
    auto session = make();
    session->connect(1, AlternateSpeechStreamingConfiguration{});
    // Follows `connect`, because it waits for the connection task that `connect` began. Without a
    // waiter there would be nobody to turn the task's end into a "connect failed" report.
    session->awaitConnection(1, world.clock().referenceDateSeconds());
    ASSERT_EQ(tokenRequests.size(), 1u);
    // A null error with a token means the request was granted. The outcome is looked at after the
    // drain, when the work this set off on the main loop has run.
    tokenRequests[0]("token", nullptr);
    drain();
    EXPECT_EQ(host.reports, c.reports);
  }
}

TEST_F(AlternateSpeechProviderSessionTest, AReplacementReportsUnderItsGenerationAndTheOldConnectionFallsSilent) {
  auto first = std::make_shared<test::FakeAlternateConnection>();
  // No audio at all, so the receiving side can be followed without sends in between.
  auto streamer = streamerWith(0);
  auto session = recordingOver(first, streamer);
  // An answer is addressed to a receive by its index, so the test waits until receive 0 has been
  // asked for before answering it.
  ASSERT_TRUE(eventually([&] { return first->receiverCount() == 1; }));
  first->answer(0, R"({"type":"transcript","text":"hello"})");
  ASSERT_TRUE(reported("event 1/1 transcript"));
  // Handling the first event makes the lane ask again. Receive 1 is now pending, and the test
  // answers it after the teardown to play a late delivery.
  ASSERT_TRUE(eventually([&] { return first->receiverCount() == 2; }));

  // A repair: the old lanes stop and the connection closes as going away.
  EXPECT_EQ(session->advanceGeneration(), 2u);
  session->tearDown();
  EXPECT_EQ(first->cancels, 1);
  auto second = std::make_shared<test::FakeAlternateConnection>();
  // Queued before `openReplacement`, which asks the factory during the call.
  replacements.push_back(second);
  std::vector<std::string> opened;
  session->openReplacement(1, 2, streamer, streamer->outgoing(), AlternateSpeechStreamingConfiguration{},
                           [&](std::exception_ptr error) { opened.push_back(error ? "failed" : "opened"); });
  // No drain comes before this check: the completion has run by the time `openReplacement`
  // returns. A null error stands for success.
  EXPECT_EQ(opened, std::vector<std::string>{"opened"});
  // One path although two connections were used, since the first came in as a prepared connection
  // and did not pass through the factory.
  EXPECT_EQ(paths, std::vector<std::string>{"/stt/websocket"});
  EXPECT_EQ(session->connection(), second);
  ASSERT_TRUE(eventually([&] { return second->receiverCount() == 1; }));
  // Receive 0 again, as each fake connection counts its receives from zero. The report must carry
  // generation 2.
  second->answer(0, R"({"type":"speech_complete"})");
  ASSERT_TRUE(reported("event 1/2 speech_complete"));

  // What the torn-down connection still hands over is not reported.
  const auto before = host.reports;
  // Answers the receive left pending at the teardown. The event is well formed, so it is kept from
  // the host because of where it came from, not because of what it holds.
  first->answer(1, R"({"type":"transcript","text":"late"})");
  drain();
  EXPECT_EQ(host.reports, before);

  // Without a connection from the factory the repair fails at once.
  replacements.clear();
  // With the list empty the factory returns null. The error goes to the same completion, again
  // within the call, so a caller need not wait for a connection that will not come.
  session->openReplacement(1, 3, streamer, streamer->outgoing(), AlternateSpeechStreamingConfiguration{},
                           [&](std::exception_ptr error) { opened.push_back(error ? "failed" : "opened"); });
  EXPECT_EQ(opened.back(), "failed");
  session->cancel();
}

// Covers both ends of `awaitInputSent`: with no lanes there is nothing to wait for and the
// callback runs at once; with lanes it is held until the stream has ended and its last chunk is
// out.
TEST_F(AlternateSpeechProviderSessionTest, TheFinishResumesOnceEveryChunkWasSent) {
  auto session = make();
  std::vector<std::string> resumed;
  session->awaitInputSent([&] { resumed.push_back("without lanes"); });
  EXPECT_EQ(resumed, std::vector<std::string>{"without lanes"});

  auto connection = std::make_shared<test::FakeAlternateConnection>();
  auto streamer = streamerWith(3);
  // Replaces the session without lanes from above. `resumed` already holds one entry from it,
  // which is why the counts below go from one to two.
  session = recordingOver(connection, streamer);
  session->awaitInputSent([&] { resumed.push_back("sent"); });
  // Two and not three: the last of the 300 ms may still sit in the converter while the stream is
  // open.
  ASSERT_TRUE(eventually([&] { return connection->sentCount() >= 2; }));
  drain();
  // Sending what is at hand is not enough to resume, because more audio could still be appended.
  EXPECT_EQ(resumed.size(), 1u) << "the stream has not ended";
  // The rest of the audio goes out with the stream's end, then the receipt.
  streamer->finish();
  ASSERT_TRUE(eventually([&] { return resumed.size() == 2; }));
  EXPECT_EQ(resumed.back(), "sent");
  // After `finish` the held-back audio has gone out too, so the three chunks put in are the least
  // that must have arrived.
  EXPECT_GE(connection->sentCount(), 3u);
  // By the time the finish resumes, the receipt is already the latest report. Its count is
  // compared with the connection's own, not with a fixed number, as the converter's tail can add a
  // chunk.
  EXPECT_EQ(host.reports.back(), "sent 1/1 chunks=" + std::to_string(connection->sentCount()));
  session->cancel();
}

// The session object itself stays alive here, so it is the owner's end and not the session's that
// silences the reports.
TEST_F(AlternateSpeechProviderSessionTest, NothingReachesTheHostOnceTheOwnerIsGone) {
  auto connection = std::make_shared<test::FakeAlternateConnection>();
  auto session = recordingOver(connection, streamerWith(0));
  ASSERT_TRUE(eventually([&] { return connection->receiverCount() == 1; }));
  // Connecting has already written reports, which must not be mistaken for something that arrived
  // after the owner went.
  host.reports.clear();
  // Comes before the answer while a receive is pending, so the event is delivered to a lane whose
  // owner is gone.
  owner.reset();
  connection->answer(0, R"({"type":"transcript","text":"hello"})");
  drain();
  EXPECT_TRUE(host.reports.empty());
  session->cancel();
}

}  // namespace
}  // namespace rz
