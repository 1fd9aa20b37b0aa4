// The alternate provider's WebSocket connection against the loopback peer:
// how an opening ends (a close before opening, a refused upgrade, silence),
// a close code after opening as the next receive reports it, text and
// binary messages, the health ping answered and withheld (time-outs on
// virtual time), and our own close.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancellation_error.h"
#include "platform/caught_error.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "platform/transport_error.h"
#include "providers/AlternateSpeechEvent.h"
#include "providers/AlternateSpeechWebSocketConnection.h"
#include "speechstream/connection_test_support.h"
#include "support/alternate_speech_peer.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::AlternateSpeechPeer;
using test::AlternateSpeechPeerScript;
using ConnectionError = AlternateSpeechWebSocketConnectionError;

// Completions run on the connection's socket thread; what they carry is
// read on the main loop, so each is handed there.
template <typename Completion>
auto onMain(Completion completion) {
  // The arguments are copied into the posted closure, since the values the socket thread passed
  // may be gone by the time the main loop runs it. With the completion run on the main loop, the
  // tests can read its results there without a lock.
  return [completion](auto... arguments) {
    platform::MainLoop::shared().post([completion, arguments...]() mutable { completion(arguments...); });
  };
}

struct Received {
  // Tells a receive that has not come back yet from one that has, since text and error are both
  // empty at the start.
  bool done = false;
  std::optional<std::string> text;
  std::exception_ptr error;
};

class AlternateSpeechConnectionTest : public test::LoopbackTest {
 protected:
  // Time-outs run on the virtual scheduler, so a test reaches them through advance() and not by
  // waiting.
  std::shared_ptr<AlternateSpeechWebSocketConnection> connect(AlternateSpeechPeer& peer) {
    auto connection = AlternateSpeechWebSocketConnection::make({peer.url("/stt/turns/websocket"), {}}, vt.scheduler(),
                                                               platform::MainLoop::shared());
    // Kept so that TearDown can cancel the connection even when an ASSERT leaves the test early.
    connections.push_back(connection);
    return connection;
  }
  // How the opening ended; none while it has not.
  std::optional<std::exception_ptr> open(const std::shared_ptr<AlternateSpeechWebSocketConnection>& connection,
                                         std::chrono::milliseconds limit = 5s) {
    // Two levels of absence: an empty optional means no answer within the limit, a null pointer
    // inside it means the connection opened. It lives on the heap because the completion can still
    // arrive after this function has given up and returned.
    auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    connection->open(onMain([outcome](std::exception_ptr error) { *outcome = error; }));
    loop().runUntil([&] { return outcome->has_value(); }, limit);
    return *outcome;
  }
  Received receive(const std::shared_ptr<AlternateSpeechWebSocketConnection>& connection) {
    // Shared with the completion for the same reason; done stays false in the returned copy if
    // five seconds pass.
    auto received = std::make_shared<Received>();
    connection->receiveText(onMain([received](std::optional<std::string> text, std::exception_ptr error) {
      received->text = std::move(text);
      received->error = error;
      received->done = true;
    }));
    loop().runUntil([&] { return received->done; }, 5s);
    return *received;
  }
  void TearDown() override {
    for (auto& connection : connections) connection->cancel();
  }
  std::vector<std::shared_ptr<AlternateSpeechWebSocketConnection>> connections;
};

TEST_F(AlternateSpeechConnectionTest, AnOpeningEndsOnceWithHowItEnded) {
  struct Case {
    const char* name;
    test::PeerUpgradeAnswer answer;
    std::optional<ConnectionError::Case> error;
    std::string description;
  };
  // 1006 is WebSocket's code for an end without a close frame, so it is reported locally and not
  // sent by the peer. The 401 answer surfaces as the URL domain's -1011, the code transportError
  // gives for a declined upgrade.
  const std::vector<Case> cases = {
      {"opened", test::PeerUpgradeAnswer::accept(), std::nullopt, ""},
      {"closed before opening", test::PeerUpgradeAnswer::drop(), ConnectionError::Case::closedBeforeOpening,
       "The transcription connection closed before opening (code 1006)."},
      {"refused", test::PeerUpgradeAnswer::refuse(401), ConnectionError::Case::handshakeFailed,
       "The transcription connection failed to open (NSURLErrorDomain -1011)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlternateSpeechPeerScript script;
    script.upgrade = c.answer;
    AlternateSpeechPeer peer(&authority, script);
    auto connection = connect(peer);
    const auto outcome = open(connection);
    ASSERT_TRUE(outcome.has_value());
    if (!c.error) {
      EXPECT_EQ(*outcome, nullptr);
      continue;
    }
    const platform::CaughtError caught(*outcome);
    const auto* error = caught.as<ConnectionError>();
    ASSERT_NE(error, nullptr) << caught.message("?");
    EXPECT_EQ(error->errorCase(), *c.error);
    EXPECT_EQ(std::string(error->what()), c.description);
    if (*c.error == ConnectionError::Case::closedBeforeOpening) {
      EXPECT_EQ(*error, ConnectionError::closedBeforeOpening(1006));
    }
    // A later waiter hears the same outcome.
    const auto again = open(connection);
    ASSERT_TRUE(again.has_value());
    // Two exception pointers are equal when they refer to the same exception object, so a second
    // attempt that failed in the same way would not pass.
    EXPECT_EQ(*again, *outcome);
  }
}

TEST_F(AlternateSpeechConnectionTest, APeerThatNeverAnswersTheUpgradeTimesOutOnTheContinuousClock) {
  AlternateSpeechPeerScript script;
  script.upgrade = test::PeerUpgradeAnswer::silence();
  AlternateSpeechPeer peer(&authority, script);
  auto connection = connect(peer);
  auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
  // Without onMain the completion sets the outcome directly, so the checks right after an advance
  // need no further turn of the main loop.
  connection->open([outcome](std::exception_ptr error) { *outcome = error; });
  // The peer must have the connection before time moves, so that what times out is the missing
  // upgrade answer and not the connect.
  ASSERT_TRUE(loop().runUntil([&] { return peer.server().connectionCount() == 1; }, 5s));
  advance(AlternateSpeechWebSocketConnection::kOpenTimeout - 1ms);
  EXPECT_FALSE(outcome->has_value());
  advance(1ms);
  ASSERT_TRUE(outcome->has_value());
  const platform::CaughtError caught(**outcome);
  ASSERT_NE(caught.as<ConnectionError>(), nullptr);
  EXPECT_EQ(*caught.as<ConnectionError>(), ConnectionError::handshakeTimedOut());
  EXPECT_STREQ(caught.as<ConnectionError>()->what(), "The transcription connection did not open in time.");
}

TEST_F(AlternateSpeechConnectionTest, ACloseCodeAfterOpeningIsReportedByTheNextReceive) {
  struct Case {
    const char* name;
    std::function<void(test::PeerConnection&)> end;
    std::optional<int> closeCode;
    std::string diagnosticDomain;
  };
  const std::vector<Case> cases = {
      {"a close frame with its code", [](test::PeerConnection& c) { c.close(4000); }, 4000, platform::kPOSIXErrorDomain},
      {"the provider's normal end", [](test::PeerConnection& c) { c.close(1000); }, 1000, platform::kPOSIXErrorDomain},
      {"a cut without a close frame", [](test::PeerConnection& c) { c.cutTransport(); }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlternateSpeechPeerScript script;
    // c is captured by reference; it lives in cases, which outlasts the peer that runs this.
    script.custom = [&c](test::PeerConnection& peerConnection) {
      peerConnection.sendText(R"({"type":"connected"})");
      c.end(peerConnection);
    };
    AlternateSpeechPeer peer(&authority, script);
    auto connection = connect(peer);
    // An optional that holds a null pointer: the opening was answered, without an error. An empty
    // optional would compare unequal.
    ASSERT_EQ(open(connection), std::optional<std::exception_ptr>(nullptr));
    // The message that came before the close is still read first.
    const auto first = receive(connection);
    EXPECT_EQ(first.text, std::optional<std::string>(R"({"type":"connected"})"));
    const auto failed = receive(connection);
    ASSERT_TRUE(failed.done);
    const platform::CaughtError caught(failed.error);
    const auto* failure = caught.as<AlternateSpeechWebSocketReceiveFailure>();
    ASSERT_NE(failure, nullptr) << caught.message("?");
    // A cut brings no close frame, hence no code; 4000 and 1000 come through as the peer sent
    // them.
    EXPECT_EQ(failure->postOpenCloseCode(), c.closeCode);
    if (!c.diagnosticDomain.empty()) {
      const auto native = platform::nativeError(failure->underlyingError());
      EXPECT_EQ(native.domain, c.diagnosticDomain);
      EXPECT_EQ(native.code, platform::posix_error::kNotConnected);
    }
    // Every later receive fails the same way.
    EXPECT_EQ(receive(connection).error, failed.error);
  }
}

TEST_F(AlternateSpeechConnectionTest, APeerThatOutpacesTheReceiverIsHeldBackAndLosesNoMessage) {
  constexpr int kMessages = 1000;
  // Counted on the peer's side and read by the loop's predicate here, so it is atomic, and shared
  // so that the script can hold it.
  auto sent = std::make_shared<std::atomic<int>>(0);
  AlternateSpeechPeerScript script;
  script.custom = [sent](test::PeerConnection& c) {
    for (int n = 0; n < kMessages; ++n) {
      if (!c.sendText(R"({"type":"turn.update","transcript":")" + std::to_string(n) + R"("})")) return;
      ++*sent;
    }
    c.close(4000);
  };
  AlternateSpeechPeer peer(&authority, script);
  auto connection = connect(peer);
  ASSERT_EQ(open(connection), std::optional<std::exception_ptr>(nullptr));
  // Nobody receives while the peer sends everything it has.
  loop().runUntil([&] { return sent->load() == kMessages; }, 5s);
  // The wait before this may run its full five seconds, as the count can stall once the peer is
  // held back. This predicate is never true, so 200 ms pass in full and let messages under way
  // arrive before they are counted.
  loop().runUntil([] { return false; }, 200ms);
  EXPECT_LE(connection->waitingMessageCount(), AlternateSpeechWebSocketConnection::kMaximumWaitingMessages);
  // Shows that the limit was really in play: with all 1000 messages waiting in the connection,
  // nothing would have been held back.
  EXPECT_LT(connection->waitingMessageCount(), std::size_t{kMessages}) << "the rest waits in the transport";

  // The numbers run from 0 to 999 in order, so a lost, doubled or swapped message fails at its own
  // place.
  for (int n = 0; n < kMessages; ++n) {
    const auto received = receive(connection);
    ASSERT_TRUE(received.done) << n;
    ASSERT_EQ(received.text, R"({"type":"turn.update","transcript":")" + std::to_string(n) + R"("})");
  }
  const auto failed = receive(connection);
  const platform::CaughtError caught(failed.error);
  const auto* failure = caught.as<AlternateSpeechWebSocketReceiveFailure>();
  ASSERT_NE(failure, nullptr) << caught.message("?");
  EXPECT_EQ(failure->postOpenCloseCode(), std::optional<int>(4000)) << "the close after them is still reported";
}

TEST_F(AlternateSpeechConnectionTest, ABinaryMessageFailsTheReceiveAsAProtocolError) {
  AlternateSpeechPeerScript script;
  script.custom = [](test::PeerConnection& c) {
    c.sendBinary("\x01\x02");
    // Keeps the peer reading, so that the failure comes from the binary message and not from the
    // peer's end.
    c.readUntilEnded();
  };
  AlternateSpeechPeer peer(&authority, script);
  auto connection = connect(peer);
  ASSERT_EQ(open(connection), std::optional<std::exception_ptr>(nullptr));
  const auto received = receive(connection);
  const platform::CaughtError caught(received.error);
  const auto* error = caught.as<AlternateSpeechProtocolError>();
  ASSERT_NE(error, nullptr) << caught.message("?");
  EXPECT_EQ(error->errorCase(), AlternateSpeechProtocolError::Case::unexpectedBinaryResponse);
  EXPECT_STREQ(error->what(), "AlternateSpeech returned an unexpected binary response.");
  // A protocol error comes as its own type, not wrapped as a receive failure, so callers can tell
  // bad content from a lost connection.
  EXPECT_EQ(caught.as<AlternateSpeechWebSocketReceiveFailure>(), nullptr);
}

TEST_F(AlternateSpeechConnectionTest, APingIsAnsweredOrTimesOutAfterItsTimeOut) {
  AlternateSpeechPeerScript answering;
  // The peer that keeps reading answers the ping; the other one stays connected but sends no pong.
  answering.custom = [](test::PeerConnection& c) { c.readUntilEnded(); };
  AlternateSpeechPeerScript withholding;
  withholding.custom = [](test::PeerConnection& c) { c.holdUntilStopped(); };
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered" : "withheld");
    AlternateSpeechPeer peer(&authority, answers ? answering : withholding);
    auto connection = connect(peer);
    ASSERT_EQ(open(connection), std::optional<std::exception_ptr>(nullptr));
    auto result = std::make_shared<std::optional<AlternateSpeechStreamingConnection::PingResult>>();
    connection->sendPing(2s, onMain([result](AlternateSpeechStreamingConnection::PingResult answer) { *result = answer; }));
    if (answers) {
      ASSERT_TRUE(loop().runUntil([&] { return result->has_value(); }, 5s));
      ASSERT_TRUE((*result)->roundTripMilliseconds.has_value());
      EXPECT_EQ(*(*result)->roundTripMilliseconds, 0) << "virtual time stood still";
      EXPECT_EQ(peer.server().pingCount(), 1u);
      continue;
    }
    // Real time for a stray answer to arrive while the virtual clock stands still.
    loop().runUntil([&] { return false; }, 200ms);
    // 1999 ms and then 1 ms hit the two second limit exactly.
    advance(1999ms);
    EXPECT_FALSE(result->has_value());
    advance(1ms);
    ASSERT_TRUE(result->has_value());
    // A time-out is told by domain and code in the result, with no round trip, rather than by an
    // exception.
    EXPECT_FALSE((*result)->roundTripMilliseconds);
    EXPECT_EQ((*result)->errorDomain, AlternateSpeechWebSocketConnection::kErrorDomain);
    EXPECT_EQ((*result)->errorCode, AlternateSpeechWebSocketConnection::kPingTimedOutCode);
    EXPECT_STREQ(ConnectionError::pingTimedOut().what(),
                 "The open transcription connection did not answer its health check in time.");
  }
}

TEST_F(AlternateSpeechConnectionTest, TextAudioAndCommandsGoOutInOrderAndOurCloseIsGoingAway) {
  AlternateSpeechPeerScript script;
  script.custom = [](test::PeerConnection& c) {
    c.sendText(R"({"type":"connected","request_id":"r"})");
    c.readUntilEnded();
  };
  AlternateSpeechPeer peer(&authority, script);
  auto connection = connect(peer);
  ASSERT_EQ(open(connection), std::optional<std::exception_ptr>(nullptr));
  EXPECT_EQ(receive(connection).text, std::optional<std::string>(R"({"type":"connected","request_id":"r"})"));
  auto sent = std::make_shared<int>(0);
  // A success adds 1 and an error 100, so a sum of 2 means that both sends succeeded and nothing
  // else can reach it. The completions run on the main loop, hence the plain int.
  connection->sendBinary({1, 2, 3}, onMain([sent](std::exception_ptr error) { *sent += error ? 100 : 1; }));
  connection->sendCommand(R"({"type":"close"})", onMain([sent](std::exception_ptr error) { *sent += error ? 100 : 1; }));
  ASSERT_TRUE(loop().runUntil([&] { return *sent == 2; }, 5s));
  connection->cancel();
  ASSERT_TRUE(loop().runUntil([&] { return peer.ending().has_value(); }, 5s));
  // 1001 is WebSocket's code for going away; the peer has to see a proper close frame from
  // cancel(), not a cut.
  EXPECT_EQ(peer.ending()->closeCode, std::optional<int>(1001));
  const auto frames = peer.server().frames();
  // At least two, because the indexing below needs that many and the peer may record more.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, test::PeerFrame::Kind::binary);
  EXPECT_EQ(frames[0].payload, std::string("\x01\x02\x03"));
  EXPECT_EQ(frames[1].payload, R"({"type":"close"})");
  // A receive after our close is a cancellation, not a failure of the peer.
  EXPECT_TRUE(platform::isCancellationError(receive(connection).error));
}

}  // namespace
}  // namespace rz
