// The speech-stream preparation lane against loopback peers: the plain
// speech-stream provider (through a factory over the connection
// preparation) and the dictation service (through the product composition
// over a persistent transport).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "support/loopback_controller_fixture.h"
#include "dictation/DictationProviderPreparation.h"
#include "platform/coro.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "speechstream/connection_test_support.h"
#include "support/dictation_service.h"
#include "support/loopback_draft_dictation.h"
#include "support/speech_stream_socket_preparation.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::PeerFrame;
using test::SpeechStreamPeer;
using test::SpeechStreamPeerScript;
using PrepState = DictationController::PreparationState;
using Completion = DictationControllerConfiguration::PreparationCompletion;

// Sample credential that the relay in transportFor hands out: the prefix followed by 32 letters,
// so its length is fixed and no real account is needed.
const std::string kToken = "kv_session_" + std::string(32, 'a');

// Either a close or an ended record counts, so the tests do not depend on how a cancelled socket
// goes down. The connection argument is a zero-based index in the order the peer accepted its
// sockets: the first lease test asks for 0, then for 1 after a second socket was opened.
bool ended(const std::vector<PeerFrame>& frames, std::size_t connection) {
  return std::any_of(frames.begin(), frames.end(), [&](const PeerFrame& frame) {
    return frame.connection == connection &&
           (frame.kind == PeerFrame::Kind::close || frame.kind == PeerFrame::Kind::ended);
  });
}

// Looks at text and binary frames on any connection. Close records do not count, so this can still
// be asserted false after a cancel, when a plain check for an empty frame list would fail.
bool carriedData(const std::vector<PeerFrame>& frames) {
  return std::any_of(frames.begin(), frames.end(), [](const PeerFrame& frame) {
    return frame.kind == PeerFrame::Kind::text || frame.kind == PeerFrame::Kind::binary;
  });
}

class ProviderPreparationPeerTest : public test::LoopbackControllerFixture {
 protected:
  // Fixes the provider and the push-to-talk mode, so a test varies just the factory. The mode set
  // here is the one a likely start asks for, which is why a later take for endpointing is a
  // mismatch.
  std::shared_ptr<DictationController> make(DictationControllerConfiguration::SpeechStreamPreparationFactory factory) {
    DictationController::Configuration c;
    c.transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
    c.speechStreamMode = SpeechStreamMode::pushToTalk;
    c.speechStreamPreparationFactory = std::move(factory);
    return makeController(std::move(c));
  }
  // The factory copies the URL because it is called long after this function returns. It merely
  // spawns the opening on the main loop and returns; the result arrives later through done, so a
  // controller is still connecting right after a likely start.
  static DictationControllerConfiguration::SpeechStreamPreparationFactory overSocket(std::string url) {
    return [url](uint64_t generation, SpeechStreamMode mode, Completion done) {
      platform::spawnOnMain(test::prepareSpeechStreamOverSocket(url, generation, mode, std::move(done)));
    };
  }
  // Runs the loop until the state is reached and returns false if it gives up first. Callers use
  // ASSERT_TRUE, since their next steps need a lane in that state.
  bool becomes(DictationController& controller, PrepState state) {
    return loop().runUntil([&] { return controller.preparationState() == state; });
  }
  // Real time for the peer's threads to show anything the client sent.
  void settle() { loop().runUntil([] { return false; }, 150ms); }
  // Turns the callback into a return value by running the loop until it fires. A null result is a
  // miss; the expectation on done tells a miss apart from a take that was not answered at all.
  std::shared_ptr<void> take(DictationController& controller, SpeechStreamMode mode) {
    bool done = false;
    std::shared_ptr<void> taken;
    controller.providerPreparation().takePreparedSpeechStreamConnection(mode, [&](std::shared_ptr<void> value) {
      taken = std::move(value);
      done = true;
    });
    EXPECT_TRUE(loop().runUntil([&] { return done; }));
    return taken;
  }
};

// Follows three ends of a lease: a release undone by a new likely start, a release whose grace
// runs out, and an idle expiry. advance moves the controller's time, while settle lets real time
// pass for the peer's threads. Each limit is tested one millisecond before it and then exactly on
// it.
TEST_F(ProviderPreparationPeerTest, APreparedSocketStaysOpenWithoutAudioUntilItsLeaseEnds) {
  SpeechStreamPeer peer(&authority, SpeechStreamPeerScript{});
  auto controller = make(overSocket(peer.url()));

  controller->providerPreparation().prepareForLikelyStart();
  // The state is already connecting although the loop has not run since the call, because the
  // factory has just spawned its task.
  EXPECT_EQ(controller->preparationState(), PrepState::connecting);
  ASSERT_TRUE(becomes(*controller, PrepState::ready));
  settle();
  EXPECT_EQ(peer.server().connectionCount(), 1u);
  EXPECT_TRUE(peer.server().frames().empty()) << "no session start, no audio, no close";

  // A dismissal followed by a new likely start within the grace keeps it.
  controller->providerPreparation().releasePreparation("prepared target dismissed");
  // Two seconds is inside the 2500 ms grace, so the likely start below finds the first socket
  // still held. The connection count staying at 1 shows that no second one was opened.
  advance(2s);
  controller->providerPreparation().prepareForLikelyStart();
  settle();
  EXPECT_EQ(peer.server().connectionCount(), 1u);
  EXPECT_TRUE(peer.server().frames().empty());
  EXPECT_EQ(diagnostics.messages("[SpeechStream] preparation=1 phase=retained_reused").size(), 1u);

  // Without one, the grace ends in a cancel the peer sees.
  controller->providerPreparation().releasePreparation("prepared target dismissed");
  // The grace counts anew from this second release: 2499 ms leaves the socket open and the next
  // millisecond completes 2500. Calling settle in between gives a cancel sent too early time to
  // show up at the peer.
  advance(2499ms);
  settle();
  EXPECT_FALSE(ended(peer.server().frames(), 0));
  advance(1ms);
  // The cancel has to cross to the peer's threads, so its arrival is waited for and not checked
  // straight after advance.
  ASSERT_TRUE(loop().runUntil([&] {
    const auto frames = peer.server().frames();
    return ended(frames, 0);
  }));
  EXPECT_FALSE(carriedData(peer.server().frames()));
  EXPECT_EQ(controller->preparationState(), PrepState::idle);

  // The next one lives 5 s idle, then the peer sees its cancel too.
  controller->providerPreparation().prepareForLikelyStart();
  ASSERT_TRUE(becomes(*controller, PrepState::ready));
  // The cancelled socket is not reused. The peer counts a second connection, whose frames carry
  // index 1 in the checks below.
  EXPECT_EQ(peer.server().connectionCount(), 2u);
  // No release is pending this time, so the idle lease of 5000 ms decides: 4999 ms here plus the
  // one below.
  advance(4999ms);
  settle();
  EXPECT_FALSE(ended(peer.server().frames(), 1));
  advance(1ms);
  ASSERT_TRUE(loop().runUntil([&] {
    const auto frames = peer.server().frames();
    return ended(frames, 1);
  }));
  EXPECT_EQ(controller->preparationState(), PrepState::idle);
  // The number is 3 because a cancel moves the generation on as well as a request does: the first
  // request was 1, the cancel at the end of its grace made it 2, and this request took 3.
  EXPECT_EQ(diagnostics.messages("[SpeechStream] preparation=3 phase=prewarm_lease_expired"),
            std::vector<std::string>{"[SpeechStream] preparation=3 phase=prewarm_lease_expired reason=Dictation "
                                     "connection idle timeout"});
  EXPECT_FALSE(carriedData(peer.server().frames()));
}

// Runs four takes in a row on one controller, so the generation numbers in the last expectation
// depend on the order of the steps before it.
TEST_F(ProviderPreparationPeerTest, TakesHandOverTheOpenSocketOrCancelIt) {
  SpeechStreamPeer peer(&authority, SpeechStreamPeerScript{});
  auto controller = make(overSocket(peer.url()));

  // Nothing prepared: a miss at once.
  EXPECT_EQ(take(*controller, SpeechStreamMode::pushToTalk), nullptr);

  // Taken while the socket still opens: the take waits for it.
  controller->providerPreparation().prepareForLikelyStart();
  // The take is made while the lane is still connecting. The helper runs the loop, the opening
  // finishes, and the waiting take gets that same preparation.
  auto taken = SpeechStreamConnectionPreparation::fromOpaque(take(*controller, SpeechStreamMode::pushToTalk));
  ASSERT_TRUE(taken);
  // Consuming the preparation yields the open connection together with the handshake message.
  // Preparing did not send that message, so the test has to send it as a session would.
  auto transport = taken->consume(1, SpeechStreamMode::pushToTalk, std::nullopt);
  auto sent = test::startOnMain(transport.connection->sendText(*transport.handshakeMessage));
  ASSERT_TRUE(finish(sent));
  ASSERT_TRUE(loop().runUntil([&] {
    const auto frames = peer.server().frames();
    return !frames.empty();
  }));
  // Being the first frame, this also shows that nothing went out before the start. Push to talk
  // appears on the wire as a manual capture.
  EXPECT_EQ(peer.server().frames()[0].payload, R"({"type":"session.start","capture":"manual"})");
  // The lane gave this connection away with the take, so the test ends it itself.
  transport.connection->cancel();

  // Prepared for another mode: refused, and the peer sees its socket end.
  controller->providerPreparation().prepareForLikelyStart();
  ASSERT_TRUE(becomes(*controller, PrepState::ready));
  // The socket is open and ready, yet the caller gets null: a connection prepared for one mode is
  // not handed to a start in another.
  EXPECT_EQ(take(*controller, SpeechStreamMode::endpointing), nullptr);
  ASSERT_TRUE(loop().runUntil([&] {
    const auto frames = peer.server().frames();
    return ended(frames, 1);
  }));
  // The prefix matches lines of several generations, so the last one is compared. It is number 3
  // because the first request was 1 and its successful take moved the generation to 2.
  EXPECT_EQ(diagnostics.messages("[SpeechStream] preparation=").back(),
            "[SpeechStream] preparation=3 phase=prewarm_contract_mismatch preparedMode=PUSH_TO_TALK "
            "expectedMode=ENDPOINTING prewarm=miss");
}

// Covers an opening that fails quickly and one that hangs. The two controllers share the captured
// diagnostics and both start at preparation 1, so the checks tell them apart by phase:
// prewarm_failed for the first, stale_prewarm for the second.
TEST_F(ProviderPreparationPeerTest, PeersThatCloseOrStallDuringPreparationLeaveNothingPrepared) {
  // Closed before the upgrade: the request fails.
  SpeechStreamPeerScript dropping;
  dropping.upgrade = test::PeerUpgradeAnswer::drop();
  SpeechStreamPeer closing(&authority, dropping);
  auto controller = make(overSocket(closing.url()));
  controller->providerPreparation().prepareForLikelyStart();
  ASSERT_TRUE(becomes(*controller, PrepState::idle));
  // The prefix stops at the category, leaving its value open; what matters is that exactly one
  // failure was logged and that it is a warning.
  const auto failed = diagnostics.events("[SpeechStream] preparation=1 phase=prewarm_failed category=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, DiagnosticLevel::warning);
  // A request left behind here would block the lane, since a likely start asks for nothing while
  // one is in flight.
  EXPECT_FALSE(controller->providerPreparation().hasSpeechStreamRequest());

  // Silent after the request: the lane stays requested; a take waits, and a
  // cancel releases it with a miss. The late failure is stale.
  SpeechStreamPeerScript silent;
  silent.upgrade = test::PeerUpgradeAnswer::silence();
  SpeechStreamPeer stalling(&authority, silent);
  auto stalled = make(overSocket(stalling.url()));
  stalled->providerPreparation().prepareForLikelyStart();
  // Waits until the peer has seen the upgrade request, so the stall being tested is the missing
  // answer and not a connection still on its way.
  ASSERT_TRUE(loop().runUntil([&] { return !stalling.server().upgradeRequests().empty(); }));
  bool done = false;
  // Starts out non-null so that the null check further down proves the callback delivered a miss.
  // A variable that began as null would pass without any delivery.
  std::shared_ptr<void> taken = std::make_shared<int>(0);
  // Called directly and not through the take helper, which would run the loop until an answer
  // came, while this test needs to see the take still waiting.
  stalled->providerPreparation().takePreparedSpeechStreamConnection(SpeechStreamMode::pushToTalk,
                                                                    [&](std::shared_ptr<void> value) {
                                                                      taken = std::move(value);
                                                                      done = true;
                                                                    });
  settle();
  EXPECT_FALSE(done);
  EXPECT_EQ(stalled->preparationState(), PrepState::connecting);
  // The cancel has to answer the waiting take as well as clear the lane; otherwise a start would
  // hang on an opening that nobody wants any more.
  stalled->providerPreparation().cancelPreparation("active Space changed");
  ASSERT_TRUE(loop().runUntil([&] { return done; }));
  EXPECT_EQ(taken, nullptr);
  advance(10s);  // the opening's own limit passes
  ASSERT_TRUE(loop().runUntil([&] {
    return !diagnostics.messages("[SpeechStream] preparation=1 phase=stale_prewarm_").empty();
  }));
  EXPECT_EQ(stalled->preparationState(), PrepState::idle);
  EXPECT_FALSE(stalled->providerPreparation().preparedSpeechStreamConnection());
}

class ProviderPreparationServiceTest : public ProviderPreparationPeerTest {
 protected:
  // Builds the transport from the same classes the product uses, with the service's origin and a
  // fixed token in place of an account. The executor belongs to the fixture's loop, the one that
  // runUntil drives.
  std::shared_ptr<PersistentDictationTransport> transportFor(const std::string& origin) {
    DictationRelay relay(
        origin, [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation", "kv_stream_",
        "DictationRelay", std::string("123"));
    return PersistentDictationTransport::make(std::move(relay), identity, nullptr, 3s, platform::Runtime::clock(),
                                              PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                              platform::executorOf(loop()));
  }
  // The factory shares ownership of the transport. The tests pass a temporary, so this capture is
  // what keeps the transport alive between one likely start and the next.
  static DictationControllerConfiguration::SpeechStreamPreparationFactory composed(
      std::shared_ptr<PersistentDictationTransport> transport) {
    return [transport](uint64_t generation, SpeechStreamMode mode, Completion done) {
      platform::spawnOnMain(test::prepareOverDictationTransport(transport, generation, mode, std::move(done)));
    };
  }
  // Returns a filtered copy of the events logged so far, in their order. Because it is a snapshot,
  // a wait has to call it again on each pass of the loop.
  static std::vector<test::DictationRequestEvent> eventsOf(const test::DictationService& service,
                                                           test::DictationRequestEvent::Kind kind) {
    std::vector<test::DictationRequestEvent> matching;
    for (const auto& event : service.requestEvents())
      if (event.kind == kind) matching.push_back(event);
    return matching;
  }

  // A member, so transports made within one test share an identity, while the next test builds its
  // own under currentTmp().
  std::shared_ptr<DictationConnectionIdentity> identity = std::make_shared<DictationConnectionIdentity>(
      test::currentTmp() / "account" / "connection-identity");
};

TEST_F(ProviderPreparationServiceTest, TheProductCompositionPreparesARequestTheStartTakes) {
  using Kind = test::DictationRequestEvent::Kind;
  test::DictationService service(&authority);
  auto controller = make(composed(transportFor(service.origin())));
  controller->providerPreparation().prepareForLikelyStart();
  ASSERT_TRUE(becomes(*controller, PrepState::ready));
  // The client can count the request as ready before the service has logged it, so the first event
  // is waited for before anything is counted.
  ASSERT_TRUE(loop().runUntil([&] { return !service.requestEvents().empty(); }));
  // Gives an unwanted audio or message event time to arrive; without it the two emptiness checks
  // below could pass too early.
  settle();
  EXPECT_EQ(eventsOf(service, Kind::prepare).size(), 1u);
  EXPECT_TRUE(eventsOf(service, Kind::audio).empty());
  EXPECT_TRUE(eventsOf(service, Kind::message).empty()) << "the session start waits for the recording";

  auto taken = SpeechStreamConnectionPreparation::fromOpaque(take(*controller, SpeechStreamMode::pushToTalk));
  ASSERT_TRUE(taken);
  // The object taken carries the generation of the request that made it, which ties it to the
  // preparation lines in the diagnostics.
  EXPECT_EQ(taken->preparationID(), 1u);
  EXPECT_TRUE(taken->supportsApplicationContext());
  EXPECT_EQ(controller->preparationState(), PrepState::idle);
  // After the take the controller holds nothing, so the cancel goes through the taken object. It
  // must still reach the service as a cancel of the request.
  taken->cancel("test done");
  ASSERT_TRUE(loop().runUntil([&] { return !eventsOf(service, Kind::cancel).empty(); }));
}

// Here the connection fails after it was accepted as ready. The controller keeps it until the take
// looks at it, and the take must then report a miss and not hand over a dead request.
TEST_F(ProviderPreparationServiceTest, ARequestTheServiceClosesWhileItWaitsIsDiscardedBeforeTheTake) {
  test::DictationServiceScript script;
  script.onRequest = [](test::DictationServiceConnection& connection, const test::DictationRequestEvent& event) {
    // The script sees other kinds of event too; closing on those would disturb the count of
    // cancels and failures.
    if (event.kind != test::DictationRequestEvent::Kind::prepare) return;
    connection.peer().pause(300ms);  // after the client counts it prepared
    connection.closeRequest(event.requestID, 4400);
  };
  test::DictationService service(&authority, script);
  auto controller = make(composed(transportFor(service.origin())));
  controller->providerPreparation().prepareForLikelyStart();
  ASSERT_TRUE(becomes(*controller, PrepState::ready));
  const auto& lanes = controller->providerPreparation();
  // Waits on the error reported by the connection, since the controller's summary does not show
  // the moment the close arrives. The lane must still hold the preparation here, because the
  // predicate reads through it on each pass.
  ASSERT_TRUE(loop().runUntil([&] {
    auto prepared = SpeechStreamConnectionPreparation::fromOpaque(lanes.preparedSpeechStreamConnection()->preparation);
    return prepared->connection()->preparationError().has_value();
  }));

  EXPECT_EQ(take(*controller, SpeechStreamMode::pushToTalk), nullptr);
  EXPECT_FALSE(lanes.preparedSpeechStreamConnection());
  // The failure is logged under the old generation 1. Discarding moves the lane to 2, so the miss
  // that follows is logged as preparation 2.
  EXPECT_EQ(diagnostics.messages("[SpeechStream] preparation=1 phase=prewarm_failed"),
            std::vector<std::string>{"[SpeechStream] preparation=1 phase=prewarm_failed category=transport "
                                     "microphoneStarted=false"});
  EXPECT_EQ(diagnostics.messages("[SpeechStream] preparation=2 phase=prewarm_consumed"),
            std::vector<std::string>{"[SpeechStream] preparation=2 phase=prewarm_consumed prewarm=miss"});
  // Exactly one line: the discarded preparation is cancelled once, not again by the take that
  // found it.
  EXPECT_EQ(diagnostics.messages("[SpeechStream] preparation=1 phase=prewarm_cancelled reason=closed_preparation")
                .size(),
            1u);
}

}  // namespace
}  // namespace rz
