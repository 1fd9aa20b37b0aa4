// The WebSocket message connection against the loopback speech-stream peer,
// and the two waits with time limits.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/coro.h"
#include "platform/network_thread.h"
#include "platform/transport_error.h"
#include "speechstream/SpeechStreamHandshake.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "speechstream/connection_test_support.h"
#include "support/socket_options.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::PeerFrame;
using test::PeerUpgradeAnswer;
using test::SpeechStreamPeer;
using test::SpeechStreamPeerScript;
using Kind = SpeechStreamSessionError::Kind;

// Part of the upgrade request's contract: a refusal counts as "update required" only when the
// request carried this header. The first test reads it back from the peer in lower case.
constexpr const char *kProtocolHeader = "X-Rirerezudu-Protocol";

// Tests start a connection coroutine with startOnMain, which gives back an outcome at once, and
// call finish on that outcome before reading its value or error. Opening limits run on the virtual
// clock `vt`, while socket traffic takes real time, so tests wait for the peer's record before
// they judge what arrived.
class SpeechStreamConnectionTest : public test::LoopbackTest {
protected:
  // Builds a connection without opening it, so a test can pick its own connect call and expected
  // failure. Passing false for `protocolHeader` leaves the header list empty, which the refusal
  // case WithoutProtocolHeader depends on.
  std::shared_ptr<SpeechStreamWebSocketConnection>
  connectionTo(const std::string &url, bool protocolHeader = true) {
    SpeechStreamWebSocketRequest request{url, {}};
    if (protocolHeader)
      request.headers.emplace_back(kProtocolHeader, "2");
    return std::make_shared<SpeechStreamWebSocketConnection>(request, vt.clock());
  }

  // Opens a connection to `peer`, failing the test if it does not open.
  std::shared_ptr<SpeechStreamWebSocketConnection>
  open(SpeechStreamPeer &peer) {
    auto connection = connectionTo(peer.url());
    auto opened = test::startOnMain(connection->connect(1));
    // The checks here are EXPECT rather than ASSERT because GoogleTest's fatal assertions return
    // void and cannot be used in a function that returns a value. A failed opening is therefore
    // reported, and the caller still gets the connection.
    EXPECT_TRUE(finish(opened));
    EXPECT_FALSE(opened->error)
        << (opened->error ? opened->sessionError().what() : "");
    return connection;
  }

  // Takes one text message and waits for it. Messages come out in the order the peer sent them, so
  // successive calls walk through a script.
  std::string receive(SpeechStreamWebSocketConnection &connection) {
    auto received = test::startOnMain(connection.receiveText());
    EXPECT_TRUE(finish(received));
    if (received->error) {
      // The failure is recorded without stopping the test, and the empty string returned next will
      // normally fail the caller's comparison as well. Returning here also keeps the line below
      // from reading a value that was never set.
      ADD_FAILURE() << "receive failed";
      return {};
    }
    return *received->value;
  }

  // Static, so the capture-free lambdas given to waitFor can call it. Both kind and code must
  // match: a close with another code, such as 1009 where 1001 is expected, does not count.
  static bool hasClose(const std::vector<PeerFrame> &frames, int code) {
    for (const auto &frame : frames) {
      if (frame.kind == PeerFrame::Kind::close && frame.closeCode == code)
        return true;
    }
    return false;
  }
};

// --- Opening, sending and receiving ---------------------------------------

TEST_F(SpeechStreamConnectionTest, OpensSendsAndReceivesEventsInOrder) {
  SpeechStreamPeerScript script;
  script.events = {R"({"type":"speechStart","turnId":1})",
                   R"({"type":"transcript","transcript":"hi"})",
                   R"({"type":"speechEnd","turnId":1})"};
  SpeechStreamPeer peer(&authority, script);
  auto connection = connectionTo(peer.url());
  EXPECT_FALSE(connection->preparationError());
  EXPECT_FALSE(connection->audioReceiptsSupported());

  auto opened = test::startOnMain(connection->connect(42));
  ASSERT_TRUE(finish(opened));
  ASSERT_FALSE(opened->error);
  vt.drain();
  // The virtual wall clock stands still, so the opening took 0 ms.
  EXPECT_EQ(
      diagnostics.messages("[SpeechStream]"),
      std::vector<std::string>{"[SpeechStream] session=42 phase=socket_open "
                               "durationMilliseconds=0"});

  auto sent = test::startOnMain(
      connection->sendText(R"({"type":"session.start","capture":"manual"})"));
  ASSERT_TRUE(finish(sent));
  ASSERT_FALSE(sent->error);
  // The peer's default script reads the session start first, then acknowledges it with a session
  // id, and only then plays its events. The acknowledgement therefore has to be taken before the
  // loop over the events.
  EXPECT_EQ(receive(*connection), R"({"sessionId":"peer-session-1"})");
  for (const auto &event : script.events)
    EXPECT_EQ(receive(*connection), event);

  std::vector<uint8_t> audio(3840, 0x7f);
  auto sentAudio = test::startOnMain(connection->sendBinary(audio));
  ASSERT_TRUE(finish(sentAudio));
  ASSERT_FALSE(sentAudio->error);
  // A finished send does not prove that the peer has read the frame, so the test waits for both
  // data frames to be recorded before it cancels the connection.
  ASSERT_TRUE(peer.server().waitFor(
      [](const auto &frames) { return frames.size() >= 2; }));

  connection->cancel();
  ASSERT_TRUE(peer.server().waitFor(
      [](const auto &frames) { return hasClose(frames, 1001); }));
  auto frames = peer.server().frames();
  // The peer records the close as a frame too, so the three are the text, the audio and the close
  // with 1001. The indexing below relies on this count.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, PeerFrame::Kind::text);
  EXPECT_EQ(frames[0].payload,
            R"({"type":"session.start","capture":"manual"})");
  EXPECT_EQ(frames[1].kind, PeerFrame::Kind::binary);
  EXPECT_EQ(frames[1].payload, std::string(3840, '\x7f'));
  EXPECT_LE(frames[0].arrivedAt, frames[1].arrivedAt);

  auto requests = peer.server().upgradeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/speech-stream");
  // Header names are looked up in lower case in the peer's record, although the client was given
  // the mixed-case name.
  EXPECT_EQ(requests[0].headers["x-rirerezudu-protocol"], "2");
}

// A live word's audio and the finish are small frames each waited for:
// neither end holds one back for the acknowledgement of the one before.
TEST_F(SpeechStreamConnectionTest, BothEndsSendSmallFramesAtOnce) {
  SpeechStreamPeer peer(&authority, SpeechStreamPeerScript{});
  auto connection = open(peer);
  const auto sockets = test::connectedSocketsOnPort(peer.server().port());
  // Both ends live in this process, so one port finds two connected descriptors. The assertion
  // also keeps the loop below from passing on an empty list.
  ASSERT_EQ(sockets.size(), 2u) << "the helper's end and the service's";
  for (const auto &socket : sockets)
    EXPECT_TRUE(socket.noDelay) << "descriptor " << socket.descriptor;
  connection->cancel();
}

TEST_F(SpeechStreamConnectionTest, ManySendsArriveInCallOrder) {
  SpeechStreamPeerScript script;
  // With no session start to read and no acknowledgement to send, the peer simply records what
  // comes in, so the frame at index i is the i-th text sent.
  script.readSessionStart = false;
  script.acknowledgement.reset();
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);
  // Sends started together still go out one at a time, in call order.
  std::vector<std::shared_ptr<test::Outcome<std::monostate>>> sends;
  for (int i = 0; i < 20; ++i)
    sends.push_back(
        test::startOnMain(connection->sendText("m" + std::to_string(i))));
  // Waiting starts only after all the sends have been started. Waiting inside the loop above would
  // let each send finish before the next began, and the test would no longer show that overlapping
  // sends keep their order.
  for (auto &send : sends)
    ASSERT_TRUE(finish(send));
  ASSERT_TRUE(peer.server().waitFor(
      [](const auto &frames) { return frames.size() >= 20; }));
  auto frames = peer.server().frames();
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(frames[i].payload, "m" + std::to_string(i));
  connection->cancel();
}

// Audio and texts started together: each goes out whole, as the kind it
// was sent as, byte for byte (every byte of a frame differs from its
// neighbours, so a frame cut, shifted or sent from the wrong buffer shows),
// in call order. Some audio goes with a request id ahead of it, written
// from two buffers: the peer must still see one message, id first.
TEST_F(SpeechStreamConnectionTest, MixedAudioAndTextSendsArriveByteExactInCallOrder) {
  SpeechStreamPeerScript script;
  script.readSessionStart = false;
  script.acknowledgement.reset();
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);
  // What the peer should record for one send. For audio with a request id, `bytes` holds the id
  // followed by the audio, because the two buffers must arrive as a single message.
  struct Sent {
    bool text;
    std::string bytes;
  };
  std::vector<Sent> expected;
  std::vector<std::shared_ptr<test::Outcome<std::monostate>>> sends;
  // The kinds rotate by i % 3: 0 is plain audio, 1 is audio with an id ahead of it, 2 is text.
  // Twelve rounds give four of each, and each kind is followed by a different one.
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 2) {
      std::string text = R"({"type":"session.ack","bytes":)" + std::to_string(100 * i) + "}";
      expected.push_back({true, text});
      sends.push_back(test::startOnMain(connection->sendText(text)));
      continue;
    }
    // 3,840 bytes, the wire's frame; the last one shorter.
    const std::size_t size = i == 10 ? 1'001 : 3'840;
    std::vector<uint8_t> audio(size);
    // Neighbouring bytes differ by 7 modulo 251, and the i * 31 term gives each frame its own
    // starting value: frame 0 begins 0, 7, 14 and frame 1 begins 31, 38, 45. The modulus keeps the
    // values at 250 or below, so the cast to a byte loses nothing.
    for (std::size_t b = 0; b < size; ++b)
      audio[b] = static_cast<uint8_t>((b * 7 + static_cast<std::size_t>(i) * 31) % 251);
    if (i % 3 == 1) {
      // Adding i to a twelve-digit number keeps the id at 36 characters: i = 1 ends in
      // 100000000001 and i = 10 in 100000000010. The short frame, i = 10, also takes this path,
      // since 10 % 3 is 1.
      const std::string prefix = "0f4c2a9e-7b1d-4e3a-9c55-" + std::to_string(100'000'000'000 + i);
      // The expected bytes have to be copied before the next line moves `audio` away. The same
      // order holds for the plain audio below.
      expected.push_back({false, prefix + std::string(audio.begin(), audio.end())});
      sends.push_back(test::startOnMain(connection->sendPrefixedBinary(prefix, std::move(audio))));
      continue;
    }
    expected.push_back({false, std::string(audio.begin(), audio.end())});
    sends.push_back(test::startOnMain(connection->sendBinary(std::move(audio))));
  }
  for (auto &send : sends) {
    ASSERT_TRUE(finish(send));
    ASSERT_FALSE(send->error);
  }
  ASSERT_TRUE(peer.server().waitFor(
      [&](const auto &frames) { return frames.size() >= expected.size(); }));
  auto frames = peer.server().frames();
  // An exact count, so a message split in two or sent twice fails here. It also keeps the index in
  // the loop below within both vectors.
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(frames[i].kind, expected[i].text ? PeerFrame::Kind::text : PeerFrame::Kind::binary) << i;
    EXPECT_EQ(frames[i].payload, expected[i].bytes) << i;
  }
  connection->cancel();
}

// --- A caller on the network thread ------------------------------------------

// What a task run on the network thread (where the persistent transport's
// actor lives) saw; read on the main thread once `done`.
struct NetworkTaskRecord {
  // Set last by the task. The atomic store and the main thread's load order the plain fields
  // around it, so `received` and `error` may be read without a lock, but only after `done` has
  // been seen as true.
  std::atomic<bool> done{false};
  std::vector<std::string> received;
  // Starts true and can only be turned false, so a single resumption on another thread is
  // remembered to the end.
  bool alwaysOnNetworkThread = true;
  std::exception_ptr error;

  // Called after a co_await, because that is where a coroutine could be resumed on a different
  // thread.
  void checkThread() {
    if (!platform::networkContext().get_executor().running_in_this_thread())
      alwaysOnNetworkThread = false;
  }
};

// Starts `body` on the network thread and returns at once. The record is shared by the caller and
// the coroutine, so it stays alive whichever of them lets go first.
std::shared_ptr<NetworkTaskRecord>
startOnNetwork(std::function<platform::Task<void>(NetworkTaskRecord &)> body) {
  auto record = std::make_shared<NetworkTaskRecord>();
  // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in the
  // coroutine's own frame, whereas captures would sit in the local `run` object, which is gone
  // once this function returns. Holding `body` there also keeps alive the captures that its own
  // coroutine uses while suspended.
  auto run = [](std::function<platform::Task<void>(NetworkTaskRecord &)> body,
                std::shared_ptr<NetworkTaskRecord> record) -> platform::Task<void> {
    try {
      co_await body(*record);
    } catch (...) {
      // An exception is kept for the main thread to inspect. It must be stored before `done` is
      // set, or the test could read `error` while it is still being written.
      record->error = std::current_exception();
    }
    record->done = true;
  };
  platform::spawnOn(platform::networkContext().get_executor(), run(std::move(body), record));
  return record;
}

// Operations that complete on the network thread resume such a caller
// there at once; sends and receives interleaved that way still keep their
// order, and a cancel made there stops the sends that follow it.
TEST_F(SpeechStreamConnectionTest, ACallerOnTheNetworkThreadKeepsOrderAndSeesItsCancel) {
  constexpr int kMessages = 20;
  SpeechStreamPeerScript script;
  script.readSessionStart = false;
  script.acknowledgement.reset();
  // Echoes each text until something other than text, here the client's close, arrives or reading
  // ends. The prefix shows that a message received by the client really went through the peer.
  script.afterEvents = [](test::PeerConnection &peer) {
    while (auto frame = peer.read()) {
      if (frame->kind != PeerFrame::Kind::text) break;
      peer.sendText("echo:" + frame->payload);
    }
    peer.readUntilEnded();
  };
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);

  // The reader and the sender are separate coroutines on the same executor and take turns at their
  // co_await points, so receives and sends overlap on one connection.
  auto reader = startOnNetwork([connection](NetworkTaskRecord &record) -> platform::Task<void> {
    for (int i = 0; i < kMessages; ++i) {
      record.received.push_back(co_await connection->receiveText());
      record.checkThread();
    }
  });
  auto sender = startOnNetwork([connection](NetworkTaskRecord &record) -> platform::Task<void> {
    for (int i = 0; i < kMessages; ++i) {
      co_await connection->sendText("m" + std::to_string(i));
      record.checkThread();
    }
  });
  ASSERT_TRUE(loop().runUntil([&] { return reader->done && sender->done; }, 10s));
  // Errors are checked before the counts, so that a task which ended early is reported by its
  // cause and not as a missing message.
  ASSERT_FALSE(sender->error);
  ASSERT_FALSE(reader->error);
  EXPECT_TRUE(sender->alwaysOnNetworkThread);
  EXPECT_TRUE(reader->alwaysOnNetworkThread);
  ASSERT_EQ(reader->received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(reader->received[i], "echo:m" + std::to_string(i));

  auto late = startOnNetwork([connection](NetworkTaskRecord &) -> platform::Task<void> {
    // Nothing is awaited between the cancel and the send, so the send must already see a cancel
    // made a moment earlier by the same caller on the same thread.
    connection->cancel();
    co_await connection->sendText("late");
  });
  ASSERT_TRUE(loop().runUntil([&] { return late->done.load(); }, 10s));
  // The network task stores a bare exception pointer. Putting it into an Outcome lets the test use
  // the same nativeError() decoding as tests started on the main thread.
  test::Outcome<std::monostate> outcome;
  outcome.error = late->error;
  ASSERT_TRUE(outcome.nativeError());
  EXPECT_EQ(outcome.nativeError()->code, platform::url_error::kCancelled);
  ASSERT_TRUE(peer.server().waitFor(
      [](const auto &frames) { return hasClose(frames, 1001); }));
  auto frames = peer.server().frames();
  // Twenty texts plus the close. An extra frame here would mean that "late" had still gone out
  // after the cancel.
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kMessages + 1));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(frames[i].payload, "m" + std::to_string(i));
  EXPECT_EQ(frames.back().kind, PeerFrame::Kind::close);
}

// --- Opening failures -------------------------------------------------------

struct RefusalCase {
  // Becomes the suffix of the generated test's name, so it has to be unique within the suite and
  // made of letters and digits.
  const char *name;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  // Whether the client sends the protocol header. The peer's answer alone does not decide the
  // outcome.
  bool requestCarriesProtocol;
  bool updateRequired;
};

class SpeechStreamRefusalTest
    : public SpeechStreamConnectionTest,
      public testing::WithParamInterface<RefusalCase> {};

TEST_P(SpeechStreamRefusalTest, UpgradeRefusalsAreClassified) {
  const RefusalCase &c = GetParam();
  SpeechStreamPeerScript script;
  script.upgrade = PeerUpgradeAnswer::refuse(c.status, c.headers);
  SpeechStreamPeer peer(&authority, script);
  auto connection = connectionTo(peer.url(), c.requestCarriesProtocol);
  auto opened = test::startOnMain(connection->connect(1));
  ASSERT_TRUE(finish(opened));
  if (c.updateRequired) {
    EXPECT_EQ(opened->sessionError(),
              SpeechStreamSessionError::updateRequired());
  } else {
    // The refusal itself: the server's answer was not an upgrade.
    EXPECT_EQ(opened->sessionError(),
              SpeechStreamSessionError::handshakeFailed(
                  platform::kURLErrorDomain,
                  platform::url_error::kBadServerResponse));
  }
  connection->cancel();
}

// The first row meets the conditions for "update required": status 426, a header value of exactly
// "true", and a request that carried the protocol header. Each later row breaks just one of them
// and must come out as an ordinary failed handshake.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SpeechStreamRefusalTest,
    testing::Values(RefusalCase{"UpdateRequired",
                                426,
                                {{"X-Rirerezudu-Update-Required", "true"}},
                                true,
                                true},
                    RefusalCase{"WithoutProtocolHeader",
                                426,
                                {{"X-Rirerezudu-Update-Required", "true"}},
                                false,
                                false},
                    RefusalCase{"OtherHeaderValue",
                                426,
                                {{"X-Rirerezudu-Update-Required", "TRUE"}},
                                true,
                                false},
                    RefusalCase{"WithoutUpdateHeader", 426, {}, true, false},
                    RefusalCase{"OtherStatus",
                                503,
                                {{"X-Rirerezudu-Update-Required", "true"}},
                                true,
                                false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SpeechStreamConnectionTest,
       APeerThatNeverAnswersTimesOutAfterFiveSeconds) {
  SpeechStreamPeerScript script;
  script.upgrade = PeerUpgradeAnswer::silence();
  SpeechStreamPeer peer(&authority, script);
  auto connection = connectionTo(peer.url());
  auto opened = test::startOnMain(connection->connect(1));
  // The connection and the upgrade request travel over a real socket. Waiting until the peer has
  // the request makes sure that only its answer is missing before virtual time moves.
  ASSERT_TRUE(loop().runUntil(
      [&] { return !peer.server().upgradeRequests().empty(); }));
  vt.drain();

  // Checks the limit from both sides: still waiting at 4,999 ms, and failed once the last
  // millisecond brings the total to 5,000.
  advance(4999ms);
  EXPECT_FALSE(opened->done);
  advance(1ms);
  ASSERT_TRUE(finish(opened));
  EXPECT_EQ(opened->sessionError(),
            SpeechStreamSessionError::handshakeTimedOut());
  connection->cancel();
}

TEST_F(SpeechStreamConnectionTest,
       CancellingTheWaitingTaskIsACancellationNotAFailure) {
  SpeechStreamPeerScript script;
  script.upgrade = PeerUpgradeAnswer::silence();
  SpeechStreamPeer peer(&authority, script);
  auto connection = connectionTo(peer.url());
  platform::CancellationSource task;
  // This token belongs to the task that waits for the opening and is separate from the
  // connection's own cancel(). Cancelling it must come out as a cancellation, not as a session
  // error that would look like a fault of the peer.
  auto opened = test::startOnMain(connection->connect(1, task.token()));
  ASSERT_TRUE(loop().runUntil(
      [&] { return !peer.server().upgradeRequests().empty(); }));
  task.cancel();
  ASSERT_TRUE(finish(opened));
  EXPECT_TRUE(opened->cancelled());
  connection->cancel();
}

TEST_F(SpeechStreamConnectionTest, ADroppedUpgradeIsAFailedHandshake) {
  SpeechStreamPeerScript script;
  script.upgrade = PeerUpgradeAnswer::drop();
  SpeechStreamPeer peer(&authority, script);
  auto connection = connectionTo(peer.url());
  auto opened = test::startOnMain(connection->connect(1));
  ASSERT_TRUE(finish(opened));
  EXPECT_EQ(opened->sessionError(),
            SpeechStreamSessionError::handshakeFailed(
                platform::kURLErrorDomain,
                platform::url_error::kNetworkConnectionLost));
}

TEST_F(SpeechStreamConnectionTest, AnUntrustedServerIsRefused) {
  // A second authority in its own directory, different from the fixture's `authority` that the
  // other tests sign with. The peer itself works normally; only the issuer of its certificate
  // differs.
  test::TestCertificateAuthority stranger(test::currentTmp() / "stranger");
  SpeechStreamPeer peer(&stranger, SpeechStreamPeerScript{});
  auto connection = connectionTo(peer.url());
  auto opened = test::startOnMain(connection->connect(1));
  ASSERT_TRUE(finish(opened));
  EXPECT_EQ(opened->sessionError(),
            SpeechStreamSessionError::handshakeFailed(
                platform::kURLErrorDomain,
                platform::url_error::kServerCertificateUntrusted));
  // The refusal happens during the TLS handshake, before the HTTP upgrade is sent, so the peer
  // never sees the request or its headers.
  EXPECT_TRUE(peer.server().upgradeRequests().empty());
}

TEST_F(SpeechStreamConnectionTest, OnlySecureSocketURLsAreOpened) {
  // A server that really listens, so the zero connection count at the end shows that its URL was
  // turned down before any socket was opened, and not that nobody answered.
  test::WebSocketTestServer plain({});
  for (const std::string &url : {plain.url(), std::string("https://127.0.0.1/"),
                                 std::string("wss://")}) {
    auto connection = connectionTo(url);
    auto opened = test::startOnMain(connection->connect(1));
    ASSERT_TRUE(finish(opened));
    EXPECT_EQ(opened->sessionError(),
              SpeechStreamSessionError::handshakeFailed(
                  platform::kURLErrorDomain, platform::url_error::kBadURL))
        << url;
  }
  EXPECT_EQ(plain.connectionCount(), 0u);
}

// --- Receive failures -------------------------------------------------------

struct ReceiveFailureCase {
  const char *name;
  // Runs on the peer as the script's last step and decides how the connection ends.
  std::function<void(test::PeerConnection &)> peerEnds;
  SpeechStreamSessionError expected;
  // The receipt that recognizeTerminalReceipt should derive from the same error; empty when this
  // ending must not be taken for a regular end.
  std::optional<SpeechStreamTerminalReceipt> receipt;
};

class SpeechStreamReceiveFailureTest
    : public SpeechStreamConnectionTest,
      public testing::WithParamInterface<ReceiveFailureCase> {};

TEST_P(SpeechStreamReceiveFailureTest, TheEndOfTheConnectionIsClassified) {
  const ReceiveFailureCase &c = GetParam();
  SpeechStreamPeerScript script;
  // With the opening exchange switched off, the ending in `peerEnds` is the first thing the
  // client's receive meets.
  script.readSessionStart = false;
  script.acknowledgement.reset();
  script.afterEvents = c.peerEnds;
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);
  auto received = test::startOnMain(connection->receiveText());
  ASSERT_TRUE(finish(received));
  auto error = received->sessionError();
  EXPECT_EQ(error, c.expected) << error.what();
  EXPECT_EQ(recognizeTerminalReceipt(error), c.receipt);
  connection->cancel();
}

// Only two endings give a receipt: a WebSocket close with 1000, and a TLS close that was properly
// announced. Close 4000, a cut or reset connection and a wrong frame kind must give none, even
// where the error kind is the same.
INSTANTIATE_TEST_SUITE_P(
    Ends, SpeechStreamReceiveFailureTest,
    testing::Values(
        ReceiveFailureCase{"Close1000",
                           [](test::PeerConnection &peer) { peer.close(1000); },
                           SpeechStreamSessionError::connectionClosed(
                               1000, platform::kPOSIXErrorDomain, 57),
                           SpeechStreamTerminalReceipt::webSocketNormal},
        ReceiveFailureCase{"Close4000",
                           [](test::PeerConnection &peer) { peer.close(4000); },
                           SpeechStreamSessionError::connectionClosed(
                               4000, platform::kPOSIXErrorDomain, 57),
                           std::nullopt},
        ReceiveFailureCase{
            "TLSCloseWithoutWebSocketClose",
            [](test::PeerConnection &peer) { peer.closeTransportGracefully(); },
            SpeechStreamSessionError::connectionClosed(
                std::nullopt, platform::kOSStatusErrorDomain,
                platform::ssl_status::kClosedGraceful),
            SpeechStreamTerminalReceipt::secureTransportGracefulEOF},
        // Cut without close_notify: a lost connection, like a reset.
        ReceiveFailureCase{
            "TLSTruncated",
            [](test::PeerConnection &peer) { peer.cutTransport(); },
            SpeechStreamSessionError::connectionClosed(
                std::nullopt, platform::kPOSIXErrorDomain, 57),
            std::nullopt},
        ReceiveFailureCase{"Reset",
                           [](test::PeerConnection &peer) { peer.drop(); },
                           SpeechStreamSessionError::connectionClosed(
                               std::nullopt, platform::kPOSIXErrorDomain, 54),
                           std::nullopt},
        ReceiveFailureCase{"BinaryWhereTextIsExpected",
                           [](test::PeerConnection &peer) {
                             peer.sendBinary("\x01\x02");
                             // The peer stays connected after sending, so the client fails because
                             // of the frame's kind and not because the connection ended.
                             peer.readUntilEnded();
                           },
                           SpeechStreamSessionError::unexpectedBinaryResponse(),
                           std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SpeechStreamConnectionTest, AHugeFrameGetsACleanCloseFromTheClient) {
  SpeechStreamPeerScript script;
  script.readSessionStart = false;
  script.acknowledgement.reset();
  script.afterEvents = [](test::PeerConnection &peer) {
    // One byte over the limit, the smallest message that must be refused.
    peer.sendText(std::string(
        SpeechStreamWebSocketConnection::kMaximumMessageBytes + 1, 'a'));
    // The peer goes on reading so that it can record the client's close frame, which the last
    // check waits for.
    peer.readUntilEnded();
  };
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);
  auto received = test::startOnMain(connection->receiveText());
  ASSERT_TRUE(finish(received));
  // The client closes with 1009 itself.
  EXPECT_EQ(received->sessionError(),
            SpeechStreamSessionError::connectionClosed(
                1009, platform::kPOSIXErrorDomain, 40));
  EXPECT_TRUE(peer.server().waitFor(
      [](const auto &frames) { return hasClose(frames, 1009); }));
}

TEST_F(SpeechStreamConnectionTest,
       AFloodIsHeldBackByTheSocketNotBufferedByTheClient) {
  // 4,000 frames of 16 KiB come to 62.5 MiB, meant to be far more than the socket buffers on both
  // sides take in.
  constexpr std::size_t kFrames = 4000;
  SpeechStreamPeerScript script;
  script.readSessionStart = false;
  script.acknowledgement.reset();
  script.afterEvents = [](test::PeerConnection &peer) {
    const std::string frame(16 * 1024, 'f');
    // Also stops when sendText reports failure, so the peer does not go on writing once the
    // connection is gone.
    for (std::size_t i = 0; i < kFrames && peer.sendText(frame); ++i) {
    }
    peer.readUntilEnded();
  };
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);
  EXPECT_EQ(receive(*connection).size(), 16u * 1024);

  // The client reads only when asked: the peer's writes stall once the
  // socket buffers are full, far short of the whole flood.
  std::size_t sent = 0;
  // Waits until the peer's count has stopped moving: four readings in a row, 50 ms apart, must
  // equal the one before. Readings of 300, 700, 700, 700, 700, 700 end the loop at the last. The
  // cap of 100 rounds limits the wait to about five seconds.
  for (int stable = 0, i = 0; stable < 4 && i < 100; ++i) {
    std::this_thread::sleep_for(50ms); // real socket I/O, not a time limit
    std::size_t now = peer.server().sentFrameCount();
    stable = now == sent ? stable + 1 : 0;
    sent = now;
  }
  // Fewer than 2,000 frames, or 31.25 MiB. A client that read ahead into its own memory would let
  // the count climb past this.
  EXPECT_LT(sent, kFrames / 2);

  // The next receive still gets the next frame, in order.
  EXPECT_EQ(receive(*connection).size(), 16u * 1024);
  connection->cancel();
}

// --- Cancelling -------------------------------------------------------------

// The wait for the peer's answer to the close frame is real time: a test (or
// a suspended machine's clock) moving the process clock on while a large
// send is still going out must not drop the socket before the close frame.
TEST_F(SpeechStreamConnectionTest, TheCloseFrameGoesOutWhenTheClockJumpsDuringAClose) {
  SpeechStreamPeerScript script;
  script.readSessionStart = false;
  script.acknowledgement.reset();
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);
  auto sending = test::startOnMain(connection->sendBinary(std::vector<uint8_t>(16u << 20, 0x5a)));
  // Lets the 16 MiB send get under way, so that the cancel below meets a send in progress.
  vt.drain();

  connection->cancel();
  // The clock keeps moving while the close is on its way, as it does in a
  // test that advances time for waits of its own.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool closed = false;
  // The deadline is on the real clock, while each pass moves the virtual clock by a second and
  // waits at most 5 ms for the peer. Many virtual seconds can thus pass during a short real wait,
  // which would trip a close wait tied to the virtual clock.
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    advance(1s);
    closed = peer.server().waitFor([](const auto &frames) { return hasClose(frames, 1001); }, 5ms);
  }
  EXPECT_TRUE(closed);
  // Only the end of the send is required. Whether it succeeded or failed is left open, since the
  // cancel may reach it at any point.
  EXPECT_TRUE(finish(sending));
}


TEST_F(SpeechStreamConnectionTest,
       CancelClosesWith1001AndFailsPendingAndLaterOperations) {
  SpeechStreamPeerScript script;
  script.readSessionStart = false;
  script.acknowledgement.reset();
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);
  auto pending = test::startOnMain(connection->receiveText());
  vt.drain();

  connection->cancel();
  // The second cancel must change nothing. The frame count at the end of the test would be 2 if it
  // sent another close.
  connection->cancel();
  ASSERT_TRUE(finish(pending));
  EXPECT_EQ(pending->sessionError().kind(), Kind::connectionClosed);
  // The pending receive reports the client's own close code. After a cancel, receives fail with a
  // session error of kind connectionClosed, while sends fail with the native "cancelled" error
  // checked below.
  EXPECT_EQ(pending->sessionError().closeCode(), 1001);
  ASSERT_TRUE(peer.server().waitFor(
      [](const auto &frames) { return hasClose(frames, 1001); }));

  auto send = test::startOnMain(connection->sendText("late"));
  ASSERT_TRUE(finish(send));
  ASSERT_TRUE(send->nativeError());
  EXPECT_EQ(send->nativeError()->domain, platform::kURLErrorDomain);
  EXPECT_EQ(send->nativeError()->code, platform::url_error::kCancelled);
  auto later = test::startOnMain(connection->receiveText());
  ASSERT_TRUE(finish(later));
  EXPECT_EQ(later->sessionError().kind(), Kind::connectionClosed);
  EXPECT_EQ(peer.server().frames().size(), 1u) << "nothing after the close";
}

TEST_F(SpeechStreamConnectionTest, ACancelledReceiveLosesNoMessage) {
  SpeechStreamPeerScript script;
  // Only the acknowledgement is switched off; the peer still waits for a session start before it
  // sends. No message can therefore arrive before the first receive is cancelled, and the "start"
  // text below releases both.
  script.acknowledgement.reset();
  script.afterEvents = [](test::PeerConnection &peer) {
    peer.sendText("first");
    peer.sendText("second");
    peer.readUntilEnded();
  };
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);
  platform::CancellationSource task;
  auto abandoned = test::startOnMain(connection->receiveText(task.token()));
  vt.drain(); // the read is under way
  // Cancels the caller's wait but not the connection. The read already under way must keep its
  // result for the next receive, or "first" would be lost.
  task.cancel();
  ASSERT_TRUE(finish(abandoned));
  EXPECT_TRUE(abandoned->cancelled());

  auto sent = test::startOnMain(connection->sendText("start"));
  ASSERT_TRUE(finish(sent));
  EXPECT_EQ(receive(*connection), "first");
  EXPECT_EQ(receive(*connection), "second");
  connection->cancel();
}

// --- The handshake wait ------------------------------------------------------

TEST_F(SpeechStreamConnectionTest, TheHandshakeWaitReturnsTheFirstMessage) {
  SpeechStreamPeer peer(&authority, SpeechStreamPeerScript{});
  auto connection = open(peer);
  auto sent = test::startOnMain(connection->sendText(
      R"({"type":"session.start","capture":"continuous"})"));
  ASSERT_TRUE(finish(sent));
  // The wait passes its own token to this callable, which lets it call off the receive when the
  // time limit wins. The captured pointer keeps the connection alive for as long as the callable
  // exists.
  SpeechStreamHandshakeObserver::Receive receive =
      [connection](platform::CancellationToken token) {
        return connection->receiveText(token);
      };
  auto acknowledged =
      test::startOnMain(SpeechStreamHandshakeObserver::wait(5s, receive));
  ASSERT_TRUE(finish(acknowledged));
  EXPECT_EQ(acknowledged->value, R"({"sessionId":"peer-session-1"})");
  EXPECT_EQ(vt.scheduler().pendingTimers(), 0u) << "the time limit was called off";
  connection->cancel();
}

TEST_F(SpeechStreamConnectionTest, ASilentPeerFailsTheHandshakeWaitAtItsLimit) {
  SpeechStreamPeerScript script;
  script.acknowledgement.reset();
  SpeechStreamPeer peer(&authority, script);
  auto connection = open(peer);
  SpeechStreamHandshakeObserver::Receive receive =
      [connection](platform::CancellationToken token) {
        return connection->receiveText(token);
      };
  auto acknowledged =
      test::startOnMain(SpeechStreamHandshakeObserver::wait(5s, receive));
  // Gets the wait going before time moves, so that its five seconds are counted from here.
  vt.drain();
  advance(4999ms);
  EXPECT_FALSE(acknowledged->done);
  advance(1ms);
  ASSERT_TRUE(finish(acknowledged));
  EXPECT_EQ(acknowledged->sessionError(),
            SpeechStreamSessionError::handshakeTimedOut());
  connection->cancel();
}

// These tests use no sockets. All the waiting is in virtual time, so draining or advancing the
// world is enough to settle an operation, and `done` can be checked directly afterwards.
class HandshakeObserverTest : public testing::Test {
protected:
  test::TestWorld world;
};

// A receive that answers after `delay` of virtual time (or throws), noting
// whether it was cancelled.
struct ScriptedReceive {
  platform::Duration delay;
  bool throws = false;
  // Shared with the running coroutine, so the test can read the flag through its own
  // ScriptedReceive after the operation has ended.
  std::shared_ptr<bool> sawCancel = std::make_shared<bool>(false);

  // Copies the settings into the callable instead of capturing `this`, so the callable does not
  // depend on the struct's lifetime.
  SpeechStreamHandshakeObserver::Receive operation() const {
    return [delay = delay, throws = throws,
            sawCancel = sawCancel](platform::CancellationToken token) {
      return run(delay, throws, sawCancel, token);
    };
  }
  // A static coroutine whose inputs are all by-value parameters. They live in its frame and stay
  // valid while it sleeps, even if the callable that started it is gone.
  static platform::Task<std::string> run(platform::Duration delay, bool throws,
                                         std::shared_ptr<bool> sawCancel,
                                         platform::CancellationToken token) {
    auto slept = co_await platform::sleepFor(delay, token,
                                             platform::TimerClock::continuous);
    if (slept == platform::SleepResult::cancelled) {
      *sawCancel = true;
      // The sleep reports cancellation as a result, not as an exception, so it is turned into one
      // here, after the flag has been set.
      throw platform::CancellationError();
    }
    if (throws)
      throw SpeechStreamSessionError::connectionClosed(1006);
    co_return "ack";
  }
};

TEST_F(HandshakeObserverTest,
       TheFirstOfReceiveAndLimitWinsAndTheOtherIsCancelled) {
  // Answers at 1 s against a limit of 5 s, so the receive wins. The empty timer list afterwards
  // shows that the limit was called off and not left to fire later.
  ScriptedReceive early{1s};
  auto quick = test::startOnMain(
      SpeechStreamHandshakeObserver::wait(5s, early.operation()));
  world.advance(1s);
  ASSERT_TRUE(quick->done);
  EXPECT_EQ(quick->value, "ack");
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);

  // Would answer at 10 s, so the 5 s limit wins. `sawCancel` then proves that the receive was
  // stopped and not merely ignored.
  ScriptedReceive late{10s};
  auto slow = test::startOnMain(
      SpeechStreamHandshakeObserver::wait(5s, late.operation()));
  world.advance(5s);
  ASSERT_TRUE(slow->done);
  EXPECT_EQ(slow->sessionError(),
            SpeechStreamSessionError::handshakeTimedOut());
  EXPECT_TRUE(*late.sawCancel);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);

  // Throws at 1 s, before the limit. The receive's own error must reach the caller unchanged and
  // not be reported as a timeout.
  ScriptedReceive failing{1s, true};
  auto failed = test::startOnMain(
      SpeechStreamHandshakeObserver::wait(5s, failing.operation()));
  world.advance(1s);
  ASSERT_TRUE(failed->done);
  EXPECT_EQ(failed->sessionError(),
            SpeechStreamSessionError::connectionClosed(1006));
}

TEST_F(HandshakeObserverTest, CancellingTheWaitingTaskCancelsBoth) {
  // Virtual time is never advanced in this test, so neither the hour nor the five-second limit can
  // run out and only the cancellation can end the wait.
  ScriptedReceive never{1h};
  platform::CancellationSource task;
  auto waiting = test::startOnMain(
      SpeechStreamHandshakeObserver::wait(5s, never.operation(), task.token()));
  // Both the receive and the limit have to be under way before the cancel, or the test would not
  // show that the two are stopped.
  world.drain();
  task.cancel();
  world.drain();
  ASSERT_TRUE(waiting->done);
  EXPECT_TRUE(waiting->cancelled());
  EXPECT_TRUE(*never.sawCancel);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
}

TEST_F(HandshakeObserverTest,
       TheOpenObserverKeepsTheFirstReportAndTheLastCloseCode) {
  struct Case {
    const char *name;
    std::function<void(SpeechStreamWebSocketOpenObserver &)> reports;
    // Tells what waitForOpen should give: an error to be thrown, or nothing when the opening
    // counts as successful.
    std::optional<SpeechStreamSessionError> expected; // nothing: opened
    std::optional<int> closeCode;
  };
  const std::vector<Case> cases = {
      {"opened", [](auto &o) { o.reportOpened(); }, std::nullopt, std::nullopt},
      {"closed before opening",
       [](auto &o) {
         // The close comes first, so it decides the result and the later opening report is
         // ignored.
         o.reportClosed(4001);
         o.reportOpened();
       },
       SpeechStreamSessionError::connectionClosed(4001), 4001},
      {"failed",
       [](auto &o) {
         // The expected 54 is Darwin's number for ECONNRESET, the same one the Reset case above
         // expects. No close frame was involved, so no close code is kept.
         o.reportFailed(platform::NativeError::posix(ECONNRESET));
       },
       SpeechStreamSessionError::handshakeFailed(platform::kPOSIXErrorDomain,
                                                 54),
       std::nullopt},
      {"close after opening only updates the code",
       [](auto &o) {
         // The opening stays successful although two closes follow it. Each close replaces the
         // kept code, so 1000 gives way to 1011.
         o.reportOpened();
         o.reportClosed(1000);
         o.reportClosed(1011);
       },
       std::nullopt, 1011},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto observer = SpeechStreamWebSocketOpenObserver::make(world.clock());
    // The reports are made before anyone waits, so waitForOpen has to find the stored result. Time
    // is not advanced either, which means the answer cannot come from the five-second limit.
    c.reports(*observer);
    auto opened = test::startOnMain(observer->waitForOpen(5s));
    world.drain();
    ASSERT_TRUE(opened->done);
    if (c.expected) {
      EXPECT_EQ(opened->sessionError(), *c.expected);
    } else {
      EXPECT_FALSE(opened->error);
    }
    EXPECT_EQ(observer->retainedCloseCode(), c.closeCode);
    EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
  }
}

TEST_F(HandshakeObserverTest, TheCloseCodeWaitEndsAtItsLimitOrAtTheFirstCode) {
  auto observer = SpeechStreamWebSocketOpenObserver::make(world.clock());
  auto waited = test::startOnMain(observer->waitForCloseCode(250ms));
  world.advance(100ms);
  EXPECT_FALSE(waited->done);
  // The code arrives 100 ms into a 250 ms wait. Another 10 ms brings the total to 110 ms, well
  // short of the limit, so it is the report that ends the wait.
  observer->reportClosed(1006);
  world.advance(10ms);
  ASSERT_TRUE(waited->done);
  EXPECT_EQ(waited->value, std::optional<int>(1006));

  auto empty = SpeechStreamWebSocketOpenObserver::make(world.clock());
  auto nothing = test::startOnMain(empty->waitForCloseCode(250ms));
  world.advance(250ms);
  ASSERT_TRUE(nothing->done);
  // Two layers of optional: the outer one says that the wait returned normally, the inner one that
  // no close code was known by the limit. Running out of time is an ordinary result here, not an
  // error.
  ASSERT_TRUE(nothing->value);
  EXPECT_FALSE(*nothing->value);
}

} // namespace
} // namespace rz
