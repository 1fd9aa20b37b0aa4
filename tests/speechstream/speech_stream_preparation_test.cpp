// Connection preparation: opened once, handed over once or cancelled, and the
// contextual session start message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/coro.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "speechstream/connection_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::PeerFrame;
using test::SpeechStreamPeer;
using test::SpeechStreamPeerScript;

// The keys stand in a different order from the rewritten message, which sorts them. A test can
// therefore tell a message passed through untouched from one that was parsed and written again.
constexpr const char *kManualStart =
    R"({"type":"session.start","capture":"manual"})";

// A message connection that records what is asked of it.
class RecordingConnection final : public SpeechStreamWebSocketConnecting {
public:
  // When set, connect throws this error instead of completing, but only after any wait on
  // holdConnect.
  std::optional<SpeechStreamSessionError> connectError;
  int connects = 0;
  int cancels = 0;
  // Set: connect waits for this token's cancellation before it returns.
  std::optional<platform::CancellationSource> holdConnect;

  // No error is reported ahead of connecting, so with this connection an opening fails only
  // through connectError or a cancellation.
  std::optional<SpeechStreamSessionError> preparationError() const override {
    return std::nullopt;
  }
  bool audioReceiptsSupported() const override { return false; }
  // The caller's cancellation token is ignored on purpose. The wait ends only through holdConnect,
  // so a test can cancel the preparing task while connect is still pending and then let connect
  // finish. The hour is in practice endless on the test clock.
  platform::Task<void> connect(uint64_t, platform::CancellationToken) override {
    ++connects;
    if (holdConnect)
      co_await platform::sleepFor(1h, holdConnect->token());
    if (connectError)
      throw *connectError;
  }
  platform::Task<void> sendText(std::string) override { co_return; }
  platform::Task<void> sendBinary(std::vector<uint8_t>) override { co_return; }
  platform::Task<std::string>
  receiveText(platform::CancellationToken) override {
    co_return std::string();
  }
  // Each call is counted and none is swallowed, so a count of 1 proves that the preparation itself
  // avoids cancelling twice.
  void cancel() override { ++cancels; }
};

class SpeechStreamPreparationTest : public test::LoopbackTest {
protected:
  // Opens a preparation with the fixed id 7 and a 5 second timeout, and expects that to succeed.
  // The checks here are EXPECT rather than ASSERT, because an ASSERT cannot return from a function
  // that yields a value. A failed opening therefore gives a null pointer. Tests in which the
  // opening must fail or be cancelled call prepareConnected themselves.
  std::shared_ptr<SpeechStreamConnectionPreparation>
  prepare(std::shared_ptr<SpeechStreamWebSocketConnecting> connection,
          SpeechStreamMode mode = SpeechStreamMode::pushToTalk) {
    auto prepared =
        test::startOnMain(SpeechStreamConnectionPreparation::prepareConnected(
            7, mode, "", std::string(kManualStart), std::move(connection), 5s, platform::Runtime::clock()));
    EXPECT_TRUE(finish(prepared));
    EXPECT_FALSE(prepared->error);
    return prepared->value.value_or(nullptr);
  }
  // The prefix picks out the preparation's own lines and leaves out the [TranscriptionContext]
  // ones, which are checked separately.
  std::vector<std::string> speechStreamLines() {
    return diagnostics.messages("[SpeechStream] preparation=");
  }
};

// Covers the whole life of a preparation: opened, aged, handed over, then refused. After the
// hand-over the preparation holds no connection, so the session is the sole side that may close
// it.
TEST_F(SpeechStreamPreparationTest,
       APreparedConnectionIsHandedOverExactlyOnce) {
  auto connection = std::make_shared<RecordingConnection>();
  auto preparation = prepare(connection);
  ASSERT_TRUE(preparation);
  EXPECT_EQ(preparation->preparationID(), 7u);
  EXPECT_EQ(preparation->mode(), SpeechStreamMode::pushToTalk);
  EXPECT_FALSE(preparation->supportsApplicationContext());
  EXPECT_FALSE(preparation->consumed());
  EXPECT_DOUBLE_EQ(preparation->preparedAt(),
                   platform::Runtime::clock().referenceDateSeconds());

  // Time moves only here, which makes the figures exact: the opening logs a duration of 0 ms, and
  // the hand-over reports an age of 1500 ms.
  advance(1500ms);
  auto transport =
      preparation->consume(9, SpeechStreamMode::pushToTalk, std::nullopt);
  EXPECT_EQ(transport.connection, connection);
  EXPECT_EQ(transport.preparationAgeMilliseconds, 1500);
  EXPECT_EQ(transport.handshakeMessage,
            std::optional<std::string>(kManualStart));
  EXPECT_EQ(transport.handshakeTimeout, 5s);
  EXPECT_EQ(transport.apiKey, "");
  EXPECT_TRUE(preparation->consumed());
  EXPECT_FALSE(preparation->connection());

  // EXPECT_THROW checks only the type of the exception. The inner catch compares the value as well
  // and then rethrows, because without the rethrow the outer check would see no exception and
  // fail.
  EXPECT_THROW(
      {
        try {
          (void)preparation->consume(10, SpeechStreamMode::pushToTalk,
                                     std::nullopt);
        } catch (const SpeechStreamSessionError &error) {
          EXPECT_EQ(error, SpeechStreamSessionError::connectionClosed());
          throw;
        }
      },
      SpeechStreamSessionError);
  // Cancelling after the hand-over leaves the session's connection alone.
  preparation->cancel("late");
  EXPECT_EQ(connection->cancels, 0);

  // The whole list is compared, so it also proves that the refused second consume and the late
  // cancel write no line.
  EXPECT_EQ(speechStreamLines(),
            (std::vector<std::string>{
                "[SpeechStream] preparation=7 phase=prewarm_requested "
                "mode=PUSH_TO_TALK authenticated=false "
                "microphoneStarted=false audioChunks=0",
                "[SpeechStream] preparation=7 phase=prewarm_ready "
                "durationMilliseconds=0 mode=PUSH_TO_TALK "
                "authenticated=false microphoneStarted=false audioChunks=0",
                "[SpeechStream] preparation=7 phase=prewarm_consumed session=9 "
                "mode=PUSH_TO_TALK "
                "ageMilliseconds=1500"}));
  EXPECT_EQ(diagnostics.messages("[TranscriptionContext]"),
            std::vector<std::string>{
                "[TranscriptionContext] session=9 supported=false "
                "destinationPresent=false attached=false"});
}

// A connection opened for one mode cannot serve another, so the first mismatch ends the
// preparation for good. Asking again with the right mode still throws, and consumed() stays false
// because nothing was handed over. The later cancel finds the connection already cancelled: the
// count stays at 1 and no fourth line is logged.
TEST_F(SpeechStreamPreparationTest,
       AModeMismatchRefusesAndCancelsTheConnection) {
  auto connection = std::make_shared<RecordingConnection>();
  auto preparation = prepare(connection, SpeechStreamMode::endpointing);
  EXPECT_THROW(
      (void)preparation->consume(9, SpeechStreamMode::pushToTalk, std::nullopt),
      SpeechStreamSessionError);
  EXPECT_EQ(connection->cancels, 1);
  EXPECT_FALSE(preparation->consumed());
  EXPECT_THROW((void)preparation->consume(9, SpeechStreamMode::endpointing,
                                          std::nullopt),
               SpeechStreamSessionError);
  preparation->cancel("user_stopped");
  EXPECT_EQ(connection->cancels, 1);
  auto lines = speechStreamLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "[SpeechStream] preparation=7 phase=prewarm_contract_mismatch "
            "preparedMode=ENDPOINTING "
            "expectedMode=PUSH_TO_TALK socketCancelled=true");
}

// The first cancel wins. Its reason is the one logged, and the second call neither reaches the
// connection nor writes a line. Cancelling does not count as consuming, yet a later consume is
// refused.
TEST_F(SpeechStreamPreparationTest, CancelClosesAnUnconsumedPreparationOnce) {
  auto connection = std::make_shared<RecordingConnection>();
  auto preparation = prepare(connection);
  preparation->cancel("gesture_abandoned");
  preparation->cancel("again");
  EXPECT_EQ(connection->cancels, 1);
  EXPECT_FALSE(preparation->consumed());
  EXPECT_THROW(
      (void)preparation->consume(9, SpeechStreamMode::pushToTalk, std::nullopt),
      SpeechStreamSessionError);
  auto lines = speechStreamLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[SpeechStream] preparation=7 phase=prewarm_cancelled "
                      "reason=gesture_abandoned authenticated=false "
                      "microphoneStarted=false audioChunks=0");
}

// The connection is cancelled even though connect itself failed, so a partly opened socket is not
// left behind. The caller gets the original error, here updateRequired, and not a general
// connection failure.
TEST_F(SpeechStreamPreparationTest,
       AFailedOpeningCancelsTheConnectionAndPassesItsError) {
  auto connection = std::make_shared<RecordingConnection>();
  connection->connectError = SpeechStreamSessionError::updateRequired();
  auto prepared =
      test::startOnMain(SpeechStreamConnectionPreparation::prepareConnected(
          7, SpeechStreamMode::pushToTalk, "", std::string(kManualStart),
          connection, 5s, platform::Runtime::clock()));
  ASSERT_TRUE(finish(prepared));
  EXPECT_EQ(prepared->sessionError(),
            SpeechStreamSessionError::updateRequired());
  EXPECT_EQ(connection->cancels, 1);
}

// Takes the two moments at which a cancellation could leak a socket: once connect is about to
// finish, and while the handshake is still waiting for its answer.
TEST_F(SpeechStreamPreparationTest, ACancelledPreparingTaskLeavesNoOpenSocket) {
  // Cancelled after the socket opened, before the preparation returned.
  auto connection = std::make_shared<RecordingConnection>();
  connection->holdConnect.emplace();
  platform::CancellationSource task;
  auto prepared =
      test::startOnMain(SpeechStreamConnectionPreparation::prepareConnected(
          7, SpeechStreamMode::pushToTalk, "", std::string(kManualStart),
          connection, 5s, platform::Runtime::clock(), task.token()));
  // Runs the task until it is suspended inside connect. Without this the cancellation could arrive
  // before connect was entered, and the test would cover a different path.
  loop().runUntilIdle();
  // The order matters. The task has to be cancelled before connect is released; the other way
  // round, the preparation could complete normally and hand back an open connection.
  task.cancel();
  connection->holdConnect->cancel();
  ASSERT_TRUE(finish(prepared));
  EXPECT_TRUE(prepared->cancelled());
  EXPECT_EQ(connection->cancels, 1);

  // Cancelled while a real socket opens.
  SpeechStreamPeerScript silent;
  // The peer accepts the request but does not answer the upgrade, which keeps the opening pending
  // for as long as the test needs.
  silent.upgrade = test::PeerUpgradeAnswer::silence();
  SpeechStreamPeer peer(&authority, silent);
  auto socket = std::make_shared<SpeechStreamWebSocketConnection>(
      SpeechStreamWebSocketRequest{peer.url(), {}}, platform::Runtime::clock());
  platform::CancellationSource opening;
  auto preparing =
      test::startOnMain(SpeechStreamConnectionPreparation::prepareConnected(
          8, SpeechStreamMode::pushToTalk, "", std::string(kManualStart),
          socket, 5s, platform::Runtime::clock(), opening.token()));
  // Once the peer has seen the upgrade request, the handshake is known to be under way, so the
  // cancellation falls in the middle of it.
  ASSERT_TRUE(loop().runUntil(
      [&] { return !peer.server().upgradeRequests().empty(); }));
  opening.cancel();
  ASSERT_TRUE(finish(preparing));
  EXPECT_TRUE(preparing->cancelled());
  // A real socket has no cancel counter, so a failing send is the evidence that it was closed.
  auto send = test::startOnMain(socket->sendText("after"));
  ASSERT_TRUE(finish(send));
  EXPECT_TRUE(send->error) << "the socket was cancelled";
}

// Follows the message over a real socket to the peer, which shows that the text built by consume
// is also the text received, byte for byte.
TEST_F(SpeechStreamPreparationTest,
       TheContextualSessionStartReachesThePeerExactly) {
  SpeechStreamPeer peer(&authority, SpeechStreamPeerScript{});
  auto socket = std::make_shared<SpeechStreamWebSocketConnection>(
      SpeechStreamWebSocketRequest{peer.url(),
                                   {{"X-Rirerezudu-Protocol", "2"}}}, platform::Runtime::clock());
  auto preparation = prepare(socket);
  ASSERT_TRUE(preparation);
  // This must come before consume, since that is where the message is built from the flag and the
  // application id. Set afterwards, it would be too late for the message already returned.
  preparation->setSupportsApplicationContext(true);
  auto transport = preparation->consume(11, SpeechStreamMode::pushToTalk,
                                        "com.apple.TextEdit");
  ASSERT_TRUE(transport.handshakeMessage);
  // The keys come out in alphabetical order, with application_id first, although the prepared
  // message began with type.
  const std::string expected =
      R"({"application_id":"com.apple.TextEdit","capture":"manual","type":"session.start"})";
  EXPECT_EQ(*transport.handshakeMessage, expected);
  EXPECT_EQ(diagnostics.messages("[TranscriptionContext]"),
            std::vector<std::string>{
                "[TranscriptionContext] session=11 supported=true "
                "destinationPresent=true attached=true"});

  // consume only returns the start message; sending it is up to whoever receives the transport.
  // That this text is frame 0 at the peer also shows that the preparation sent nothing before it.
  auto sent = test::startOnMain(
      transport.connection->sendText(*transport.handshakeMessage));
  ASSERT_TRUE(finish(sent));
  auto acknowledged = test::startOnMain(transport.connection->receiveText());
  ASSERT_TRUE(finish(acknowledged));
  EXPECT_EQ(acknowledged->value,
            std::optional<std::string>(R"({"sessionId":"peer-session-1"})"));
  auto frames = peer.server().frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].kind, PeerFrame::Kind::text);
  EXPECT_EQ(frames[0].payload, expected);
  transport.connection->cancel();
}

// The name becomes the last part of the test name, and GoogleTest accepts only letters, digits and
// underscores there, so a new case cannot use spaces or hyphens.
struct ContextCase {
  const char *name;
  std::optional<std::string> message;
  std::optional<std::string> applicationID;
  bool supported;
  std::optional<std::string> expected; // nothing: the message unchanged
};

class ContextualHandshakeTest : public testing::TestWithParam<ContextCase> {};

// The application is added only if it is supported, its id is well formed, and the message is a
// JSON object with exactly the keys type and capture, where type is session.start and capture is
// manual or continuous. Any failed check returns the message as it came, without an error. That is
// why a row with nothing expected is compared with its own message, and why a missing message
// stays missing.
TEST_P(ContextualHandshakeTest, AddsTheApplicationOnlyWhenEveryCheckPasses) {
  const ContextCase &c = GetParam();
  auto result = SpeechStreamConnectionPreparation::contextualHandshake(
      c.message, c.applicationID, c.supported);
  EXPECT_EQ(result, c.expected ? c.expected : c.message);
}

const std::string kContinuousStart =
    R"({"capture":"continuous","type":"session.start"})";

// An id needs at least two non-empty labels, joined by dots and made of ASCII letters, digits and
// hyphens, so "1.23" and even "-.-" pass. The limit is 200 bytes: "a." plus 198 letters is exactly
// 200 and passes, while 199 letters make 201 and fail. The InnerNul row gives its length, 10,
// explicitly; built from the bare literal, the string would stop at the NUL and become "com.ap",
// which is a valid id.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextualHandshakeTest,
    testing::Values(
        ContextCase{
            "Manual", kManualStart, "com.apple.TextEdit", true,
            R"({"application_id":"com.apple.TextEdit","capture":"manual","type":"session.start"})"},
        ContextCase{
            "Continuous", kContinuousStart, "org.example.my-editor", true,
            R"({"application_id":"org.example.my-editor","capture":"continuous","type":"session.start"})"},
        ContextCase{"NotSupported", kManualStart, "com.apple.TextEdit", false,
                    std::nullopt},
        ContextCase{"NoApplication", kManualStart, std::nullopt, true,
                    std::nullopt},
        ContextCase{"SingleLabel", kManualStart, "TextEdit", true,
                    std::nullopt},
        ContextCase{"Space", kManualStart, "com.apple.Text Edit", true,
                    std::nullopt},
        ContextCase{"TrailingNewline", kManualStart, "com.apple.TextEdit\n",
                    true, std::nullopt},
        ContextCase{"Underscore", kManualStart, "com.apple.Text_Edit", true,
                    std::nullopt},
        ContextCase{"EmptyLabel", kManualStart, "com..TextEdit", true,
                    std::nullopt},
        ContextCase{"NonASCII", kManualStart, "com.apple.Téxt", true,
                    std::nullopt},
        ContextCase{"Digits", kManualStart, "1.23", true,
                    R"({"application_id":"1.23","capture":"manual","type":"session.start"})"},
        ContextCase{"HyphenLabels", kManualStart, "-.-", true,
                    R"({"application_id":"-.-","capture":"manual","type":"session.start"})"},
        ContextCase{"LeadingDot", kManualStart, ".com.apple", true,
                    std::nullopt},
        ContextCase{"TrailingDot", kManualStart, "com.apple.", true,
                    std::nullopt},
        ContextCase{"OnlyDots", kManualStart, "..", true, std::nullopt},
        ContextCase{"LeadingSpace", kManualStart, " com.apple", true,
                    std::nullopt},
        ContextCase{"CarriageReturn", kManualStart, "com.apple\r", true,
                    std::nullopt},
        ContextCase{"InnerNul", kManualStart, std::string("com.ap\0ple", 10),
                    true, std::nullopt},
        ContextCase{"Slash", kManualStart, "com.apple/TextEdit", true,
                    std::nullopt},
        ContextCase{"At200Bytes", kManualStart, "a." + std::string(198, 'b'),
                    true,
                    R"({"application_id":"a.)" + std::string(198, 'b') +
                        R"(","capture":"manual","type":"session.start"})"},
        ContextCase{"Over200Bytes", kManualStart, "a." + std::string(199, 'b'),
                    true, std::nullopt},
        ContextCase{"ExtraKey",
                    R"({"type":"session.start","capture":"manual","x":"y"})",
                    "com.a.b", true, std::nullopt},
        ContextCase{"OtherCapture",
                    R"({"type":"session.start","capture":"auto"})", "com.a.b",
                    true, std::nullopt},
        ContextCase{"NonStringValue", R"({"type":"session.start","capture":1})",
                    "com.a.b", true, std::nullopt},
        ContextCase{"OtherType",
                    R"({"type":"session.begin","capture":"manual"})", "com.a.b",
                    true, std::nullopt},
        ContextCase{"NotJSON", "session.start", "com.a.b", true, std::nullopt},
        ContextCase{"NotAnObject", R"(["session.start"])", "com.a.b", true,
                    std::nullopt},
        ContextCase{"NoMessage", std::nullopt, "com.apple.TextEdit", true,
                    std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace rz
