// A request channel as the message connection a speech-stream session runs
// over, against the loopback dictation service: sends and receives in order,
// the service's close, cancellation with the first marked work outcome,
// cancellation racing the connect, preemption (a reconnect whose old
// channel is still ending) and a reader's token.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/latch.h"
#include "platform/coro.h"
#include "speechstream/connection_test_support.h"
#include "support/dictation_service.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationFrameQueue.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DictationRequestEvent;
using test::DictationService;
using test::DictationServiceConnection;
using test::DictationServiceScript;
using EventKind = DictationRequestEvent::Kind;
using Kind = SpeechStreamSessionError::Kind;
using Events = std::vector<DictationRequestEvent>;

const std::string kToken = "kv_session_" + std::string(32, 'a');
// The tests send this text and the first script compares payloads with it, so both sides must use
// the same constant.
constexpr const char* kStart = R"({"type":"session.start","capture":"manual"})";

// Returns copies in the order the service recorded them, or an empty list when nothing matches.
// Tests use the size both to wait for an event and to prove that there was exactly one.
Events eventsOf(const Events& events, EventKind kind, const std::string& requestID) {
  Events matching;
  for (const auto& event : events)
    if (event.kind == kind && event.requestID == requestID) matching.push_back(event);
  return matching;
}

// The flags are captured by value because the hello callback runs long after this function has
// returned. An empty audioReceipts gives a hello after which the channel reports no support for
// audio receipts.
DictationServiceScript helloScript(bool workReceipts, std::optional<int> audioReceipts) {
  DictationServiceScript script;
  script.hello = [=](const test::DictationConnectionAttempt& attempt) -> std::optional<std::string> {
    return DictationService::standardHello(attempt.connectionID, workReceipts, true, audioReceipts);
  };
  return script;
}

class ChannelTest : public test::LoopbackTest {
 protected:
  // The transports made within one test share this identity, which is stored below the test's
  // temporary folder.
  std::shared_ptr<DictationConnectionIdentity> identity = std::make_shared<DictationConnectionIdentity>(
      test::currentTmp() / "account" / "connection-identity");

  // Each call builds a new transport. Tests about channels competing for a place must therefore
  // call this once and hand the same transport to each channel. The token callback always has a
  // token, so these tests run signed in.
  std::shared_ptr<PersistentDictationTransport> transportFor(const std::string& origin) {
    DictationRelay relay(
        origin, [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation", "kv_stream_",
        "DictationRelay", std::string("123"));
    return PersistentDictationTransport::make(std::move(relay), identity, nullptr, 3s, platform::Runtime::clock(),
                                              PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                              platform::executorOf(loop()));
  }

  // Drives the loop until the task is done and hands back the outcome, error included, so callers
  // can check failures as well as values. It uses EXPECT because ASSERT needs a function that
  // returns void.
  template <typename T>
  auto run(platform::Task<T> task) {
    auto outcome = test::startOnMain(std::move(task));
    EXPECT_TRUE(finish(outcome));
    return outcome;
  }
  void connectOrFail(PersistentDictationChannel& channel) {
    auto connected = run(channel.connect(7));
    ASSERT_FALSE(connected->error) << connected->sessionError().what();
  }
  // Takes a fresh snapshot of the service's events on each check. Events arrive from other
  // threads, so a test has to wait for them this way before it looks at their contents.
  bool serviceSaw(DictationService& service, const std::function<bool(const Events&)>& condition) {
    return loop().runUntil([&] { return condition(service.requestEvents()); });
  }
  // Lets work on other threads run out (the service, the channel's lane).
  void settle() { loop().runUntil([] { return false; }, 100ms); }
};

// --- A request as a message connection -----------------------------------------

TEST_F(ChannelTest, SendsAndReceivesInOrderUntilTheServiceClosesTheRequest) {
  DictationServiceScript script = helloScript(true, 1);
  // The start message is answered with two texts; the audio frame with the
  // request's close.
  script.onRequest = [](DictationServiceConnection& connection, const DictationRequestEvent& event) {
    if (event.kind == EventKind::message && event.payload == kStart) {
      connection.message(event.requestID, R"({"type":"one"})");
      // The two escaped bytes are the UTF-8 form of one accented letter, which checks that text
      // beyond ASCII arrives unchanged. Escapes are not processed in a raw string, so this literal
      // is an ordinary one.
      connection.message(event.requestID, "{\"type\":\"two\",\"text\":\"\xC3\xA9\"}");
    } else if (event.kind == EventKind::audio) {
      connection.closeRequest(event.requestID, 4400);
    }
  };
  DictationService service(&authority, script);
  auto channel = PersistentDictationChannel::make(transportFor(service.origin()));

  EXPECT_FALSE(channel->audioReceiptsSupported()) << "known only once connected";
  EXPECT_EQ(channel->preparationError(), std::nullopt);
  connectOrFail(*channel);
  EXPECT_TRUE(channel->audioReceiptsSupported());

  ASSERT_FALSE(run(channel->sendText(kStart))->error);
  // The bytes 0xfe and 0xff never occur in valid UTF-8, so audio that was handled as text on the
  // way would not survive the comparison below.
  const std::vector<uint8_t> audio = {1, 2, 0xfe, 0xff};
  ASSERT_FALSE(run(channel->sendBinary(audio))->error);

  // Both sends are finished before the first read, so the replies and even the close may already
  // be waiting. The texts must still come first, in order, and the close last.
  EXPECT_EQ(run(channel->receiveText())->value, R"({"type":"one"})");
  EXPECT_EQ(run(channel->receiveText())->value, "{\"type\":\"two\",\"text\":\"\xC3\xA9\"}");
  auto closed = run(channel->receiveText());
  EXPECT_EQ(closed->sessionError(), SpeechStreamSessionError::connectionClosed(4400));
  // This was empty before connecting and now holds the close, so the reason stays available after
  // the read that reported it.
  EXPECT_EQ(channel->preparationError(), SpeechStreamSessionError::connectionClosed(4400));
  // Later sends fail with what the service's close recorded for the request.
  EXPECT_EQ(run(channel->sendText("{}"))->sessionError(), SpeechStreamSessionError::connectionClosed(4400));

  const Events events = service.requestEvents();
  // Prepare, message and audio make three. The "{}" that was refused after the close must not
  // appear.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, EventKind::prepare);
  EXPECT_EQ(events[0].requestID, channel->id());
  EXPECT_EQ(events[1].kind, EventKind::message);
  EXPECT_EQ(events[1].payload, kStart);
  EXPECT_EQ(events[2].kind, EventKind::audio);
  // An audio frame is the request id followed directly by the raw bytes. With a 36-character id
  // and four audio bytes that makes 40 bytes, with no separator between them.
  EXPECT_EQ(events[2].raw, channel->id() + std::string(audio.begin(), audio.end()));
}

TEST_F(ChannelTest, AudioReceiptsFollowTheConnectionTheRequestWasPreparedOn) {
  // Each round has its own service and transport, because the answer comes from the hello of the
  // connection that the request was prepared on.
  for (std::optional<int> version : {std::optional<int>(1), std::optional<int>()}) {
    SCOPED_TRACE(version ? "receipts" : "no receipts");
    DictationService service(&authority, helloScript(true, version));
    auto channel = PersistentDictationChannel::make(transportFor(service.origin()));
    connectOrFail(*channel);
    EXPECT_EQ(channel->audioReceiptsSupported(), version.has_value());
  }
}

TEST_F(ChannelTest, ChannelsHaveTheirOwnLowerCaseRequestIds) {
  // Nothing connects in this test, so the address is never contacted and no service is needed.
  auto transport = transportFor("https://127.0.0.1:9");
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto channel = PersistentDictationChannel::make(transport);
    // Converting the id to canonical form must give the same id back, so it is already canonical
    // when the channel is made.
    EXPECT_EQ(DictationRelay::canonicalUUID(channel->id()), channel->id());
    EXPECT_EQ(channel->owner(), transport);
    ids.insert(channel->id());
  }
  // A set drops duplicates, so eight entries mean that the eight ids all differ.
  EXPECT_EQ(ids.size(), 8u);
}

// --- Receiving ---------------------------------------------------------------

TEST_F(ChannelTest, ReaderTokenEndsTheWaitWithoutLosingTheText) {
  // Nothing here goes on the network: the frames are pushed into the
  // channel's queue as the transport would.
  auto channel = PersistentDictationChannel::make(transportFor("https://127.0.0.1:9"));

  platform::CancellationSource reader;
  auto waiting = test::startOnMain(channel->receiveText(reader.token()));
  // Lets the read start and settle into its wait on the empty queue. Without this, the cancel
  // could come before there was a wait to end.
  loop().runUntilIdle();
  EXPECT_FALSE(waiting->done);
  reader.cancel();
  ASSERT_TRUE(finish(waiting));
  EXPECT_TRUE(waiting->cancelled());

  channel->queue()->push("first");  // taken by the abandoned read, kept
  // Gives the abandoned read time to take the text, which is the case where it could get lost.
  settle();
  platform::CancellationSource cancelled;
  cancelled.cancel();
  // A token that is already cancelled wins even though a text is ready, and the read must leave
  // that text in place for the next one.
  EXPECT_TRUE(run(channel->receiveText(cancelled.token()))->cancelled());
  channel->queue()->push("second");
  // The text that passed through the abandoned read must come out ahead of the one pushed later,
  // so keeping it must not change the order.
  EXPECT_EQ(run(channel->receiveText())->value, "first");
  EXPECT_EQ(run(channel->receiveText())->value, "second");

  // A queue finished with the transport's error ends every later read with
  // it, after the texts still held.
  channel->queue()->push("third");
  channel->queue()->finish(SpeechStreamSessionError::connectionClosed(1006, "NSURLErrorDomain", -1005));
  EXPECT_EQ(run(channel->receiveText())->value, "third");
  const auto expected = SpeechStreamSessionError::connectionClosed(1006, "NSURLErrorDomain", -1005);
  EXPECT_EQ(run(channel->receiveText())->sessionError(), expected);
  EXPECT_EQ(run(channel->receiveText())->sessionError(), expected);
  // The channel never connected, yet it reports the error its queue was finished with.
  EXPECT_EQ(channel->preparationError(), expected);
}

// --- Cancelling ---------------------------------------------------------------

TEST_F(ChannelTest, CancelReportsTheFirstMarkedOutcome) {
  struct Case {
    const char* name;
    bool workReceipts;
    std::vector<DictationWorkOutcome> marks;
    std::optional<std::string> outcome;  // what the envelope carries
  };
  // The third case marks twice to show that the first mark wins. The last keeps its mark locally,
  // but the service's hello offers no work receipts, so the envelope carries no outcome.
  const std::vector<Case> cases = {
      {"unmarked", true, {}, std::nullopt},
      {"completed", true, {DictationWorkOutcome::completed}, "completed"},
      {"discarded first", true, {DictationWorkOutcome::discarded, DictationWorkOutcome::completed}, "discarded"},
      {"no work receipts", false, {DictationWorkOutcome::completed}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationService service(&authority, helloScript(c.workReceipts, 1));
    auto channel = PersistentDictationChannel::make(transportFor(service.origin()));
    connectOrFail(*channel);
    for (auto mark : c.marks) {
      if (mark == DictationWorkOutcome::completed) channel->markWorkCompleted();
      else channel->markWorkDiscarded();
    }
    // The mark is readable on the channel whether or not the service supports receipts; support
    // affects just what is sent.
    EXPECT_EQ(channel->workOutcome(), c.marks.empty() ? std::nullopt : std::optional(c.marks.front()));

    channel->cancel();  // returns at once; the request ends behind it
    // The channel's own cancel reaches a reader as a cancellation, unlike a close by the service,
    // which arrives as a connectionClosed error.
    EXPECT_TRUE(run(channel->receiveText())->cancelled());
    ASSERT_TRUE(serviceSaw(service, [&](const Events& e) {
      return !eventsOf(e, EventKind::cancel, channel->id()).empty();
    }));
    const auto cancels = eventsOf(service.requestEvents(), EventKind::cancel, channel->id());
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].outcome, c.outcome);
    // With the completed mark the text ends in ,"outcome":"completed"}. Without an outcome the key
    // is left out altogether and not written as null, so the envelope closes right after the id.
    EXPECT_EQ(cancels[0].raw, R"({"type":"connection.cancel","id":")" + channel->id() + "\"" +
                                  (c.outcome ? R"(,"outcome":")" + *c.outcome + "\"" : "") + "}");
    // Marks after the cancel change nothing already sent, nor the first mark.
    channel->markWorkCompleted();
    // The unmarked case shows that a mark after the cancel is still recorded on the channel,
    // although the envelope has already gone out without it.
    EXPECT_EQ(channel->workOutcome(), c.marks.empty() ? std::optional(DictationWorkOutcome::completed)
                                                      : std::optional(c.marks.front()));
    // The request is gone: a send fails, nothing more reaches the service.
    EXPECT_EQ(run(channel->sendText("{}"))->sessionError().kind(), Kind::connectionClosed);
    settle();
    // The two events are the prepare and the cancel. The pause before this gives a wrongly sent
    // message time to show up.
    EXPECT_EQ(service.requestEvents().size(), 2u);
  }
}

using test::Latch;

TEST_F(ChannelTest, CancelBeforeOrDuringConnectWritesOneCancelAndConnectThrowsCancellation) {
  for (bool duringConnect : {false, true}) {
    SCOPED_TRACE(duringConnect ? "while the connection opens" : "before connect");
    // Holding back the hello keeps the connection half open for as long as the test needs. The
    // latch is shared because the service's callback uses it too.
    auto latch = std::make_shared<Latch>();
    DictationServiceScript script;
    script.hello = [latch](const test::DictationConnectionAttempt& attempt) -> std::optional<std::string> {
      latch->wait();
      return DictationService::standardHello(attempt.connectionID);
    };
    DictationService service(&authority, script);
    auto channel = PersistentDictationChannel::make(transportFor(service.origin()));
    // The mark is set so that the check below means something: the cancel of a request that never
    // finished connecting is expected to carry no outcome.
    channel->markWorkCompleted();

    // Cancelling first does not stop connect from opening the connection. The request is still
    // prepared and then cancelled, and the caller gets a cancellation.
    if (!duringConnect) channel->cancel();
    auto connected = test::startOnMain(channel->connect(7));
    // An attempt at the service proves that the connection is opening. It can't complete yet,
    // because the hello waits on the latch.
    ASSERT_TRUE(loop().runUntil([&] { return !service.attempts().empty(); }));
    if (duringConnect) {
      channel->cancel();
      settle();  // the cancel's own task finds nothing registered yet
    }
    // Released after the cancel in both rounds, so the hello always finds a channel that is
    // already cancelled.
    latch->release();
    ASSERT_TRUE(finish(connected));
    EXPECT_TRUE(connected->cancelled());

    ASSERT_TRUE(serviceSaw(service, [&](const Events& e) {
      return !eventsOf(e, EventKind::cancel, channel->id()).empty();
    }));
    // The first cancel has arrived by now. The extra time would let a second one show up, and the
    // count below allows just one.
    settle();
    const Events events = service.requestEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::prepare);
    EXPECT_EQ(events[1].kind, EventKind::cancel);
    EXPECT_EQ(events[1].outcome, std::nullopt);
    EXPECT_TRUE(run(channel->receiveText())->cancelled());
  }
}

// Cancelling the caller's token differs from cancelling the channel. The channel's cancel leaves a
// prepare and a cancel at the service, while a token cancelled this early leaves no event at all.
TEST_F(ChannelTest, CallerTokenCancelledBeforeRegistrationAnnouncesNothing) {
  for (bool whileOpening : {false, true}) {
    SCOPED_TRACE(whileOpening ? "while the connection opens" : "before connect");
    auto latch = std::make_shared<Latch>();
    DictationServiceScript script;
    script.hello = [latch](const test::DictationConnectionAttempt& attempt) -> std::optional<std::string> {
      latch->wait();
      return DictationService::standardHello(attempt.connectionID);
    };
    DictationService service(&authority, script);
    auto channel = PersistentDictationChannel::make(transportFor(service.origin()));
    platform::CancellationSource caller;
    if (!whileOpening) caller.cancel();
    auto connected = test::startOnMain(channel->connect(7, caller.token()));
    if (whileOpening) {
      ASSERT_TRUE(loop().runUntil([&] { return !service.attempts().empty(); }));
      caller.cancel();
    }
    // Released in both rounds, so a hello that is waiting can't hold up the service when it is
    // taken down.
    latch->release();
    ASSERT_TRUE(finish(connected));
    EXPECT_TRUE(connected->cancelled());
    // That nothing arrives can't be waited for directly, so the test gives stray events time to
    // land before it checks for none.
    settle();
    EXPECT_TRUE(service.requestEvents().empty()) << "nothing was announced";
  }
}

// --- Sharing one transport ------------------------------------------------------

TEST_F(ChannelTest, NewRequestPreemptsOnlyADiagnosticOnlyOrReleasedChannel) {
  DictationService service(&authority);
  auto transport = transportFor(service.origin());

  auto first = PersistentDictationChannel::make(transport);
  connectOrFail(*first);
  auto second = PersistentDictationChannel::make(transport);
  // The first channel is live and held, so the transport refuses the second with 429. The count of
  // prepares at the end confirms that this refusal never reached the service.
  auto refused = run(second->connect(7));
  EXPECT_EQ(refused->sessionError(), SpeechStreamSessionError::relayAdmission(429));

  // The first dictation ended and only drains its diagnostics now: it is
  // preempted with no outcome, whatever it was marked with.
  first->markWorkCompleted();
  first->markDiagnosticOnly();
  EXPECT_TRUE(first->isDiagnosticOnly());
  // This is the same channel that was refused above, so a refusal must leave it able to connect
  // later.
  connectOrFail(*second);
  EXPECT_TRUE(run(first->receiveText())->cancelled());

  // A channel nobody holds any more makes room too, with no outcome.
  const std::string secondID = second->id();
  // The weak pointer shows that the test held the last reference. If the transport kept its own
  // strong one, an abandoned channel would never expire and would keep its place.
  std::weak_ptr<PersistentDictationChannel> weakSecond = second;
  second.reset();
  EXPECT_TRUE(weakSecond.expired());
  auto third = PersistentDictationChannel::make(transport);
  connectOrFail(*third);

  // Once the third prepare has arrived, the cancels of both earlier channels must already be in
  // the same snapshot, since each made room for its successor.
  ASSERT_TRUE(serviceSaw(service, [&](const Events& e) {
    return !eventsOf(e, EventKind::prepare, third->id()).empty();
  }));
  const Events events = service.requestEvents();
  const auto firstCancel = eventsOf(events, EventKind::cancel, first->id());
  ASSERT_EQ(firstCancel.size(), 1u);
  EXPECT_EQ(firstCancel[0].outcome, std::nullopt);
  const auto secondCancel = eventsOf(events, EventKind::cancel, secondID);
  ASSERT_EQ(secondCancel.size(), 1u);
  EXPECT_EQ(secondCancel[0].outcome, std::nullopt);
  EXPECT_EQ(eventsOf(events, EventKind::prepare, secondID).size(), 1u) << "the refused connect announced nothing";
}

// A reconnect cancels the old channel and connects a new one at once; the
// old channel's ending runs on its own lane and may reach the transport only
// after the new prepare. Here it always does.
TEST_F(ChannelTest, ReconnectIsAdmittedWhenTheOldChannelsCancelArrivesAfterItsPrepare) {
  struct Case {
    const char* name;
    bool cancelFirst;  // false: the first dictation goes on, a genuine second one
    std::optional<DictationWorkOutcome> mark;
  };
  // The last case is the counterpart: without a cancel the old channel keeps its place, so a
  // transport that simply let each newcomer in would fail here.
  const std::vector<Case> cases = {
      {"cancelled, unmarked", true, std::nullopt},
      {"cancelled, marked completed", true, DictationWorkOutcome::completed},
      {"still running", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationService service(&authority, helloScript(true, 1));
    // Both channels must share this transport, or there would be no place for them to compete for.
    auto transport = transportFor(service.origin());
    auto first = PersistentDictationChannel::make(transport);
    connectOrFail(*first);
    if (c.mark == DictationWorkOutcome::completed) first->markWorkCompleted();

    // The cancel and the new connect run in one turn of the main loop, so
    // the old channel's ending, which its lane hands to the transport's
    // queue, comes after the prepare.
    auto reconnect = [](std::shared_ptr<PersistentDictationChannel> old, bool cancelOld,
                        std::shared_ptr<PersistentDictationChannel> channel) -> platform::Task<void> {
      // Nothing suspends between this cancel and the start of the connect. The channels are
      // parameters taken by value, so the coroutine keeps them alive across its wait.
      if (cancelOld) old->cancel();
      co_await channel->connect(7);
    };
    auto second = PersistentDictationChannel::make(transport);
    auto connected = test::startOnMain(reconnect(first, c.cancelFirst, second));
    ASSERT_TRUE(finish(connected));

    if (!c.cancelFirst) {
      EXPECT_EQ(connected->sessionError(), SpeechStreamSessionError::relayAdmission(429));
      // Leaves time for a wrong prepare or cancel to arrive before the next two checks expect
      // none.
      settle();
      EXPECT_TRUE(eventsOf(service.requestEvents(), EventKind::prepare, second->id()).empty());
      EXPECT_TRUE(eventsOf(service.requestEvents(), EventKind::cancel, first->id()).empty());
      ASSERT_FALSE(run(first->sendText(kStart))->error) << "the running dictation is untouched";
      continue;
    }
    ASSERT_FALSE(connected->error) << connected->sessionError().what();
    EXPECT_TRUE(run(first->receiveText())->cancelled());
    ASSERT_FALSE(run(second->sendText(kStart))->error);
    ASSERT_TRUE(serviceSaw(service, [&](const Events& e) {
      return !eventsOf(e, EventKind::message, second->id()).empty();
    }));
    settle();  // the old channel's own cancel lands too, and finds nothing left
    const Events events = service.requestEvents();
    const auto cancels = eventsOf(events, EventKind::cancel, first->id());
    // Two paths could end the old request, the new prepare making room and the old channel's own
    // cancel. The service must still see a single cancel.
    ASSERT_EQ(cancels.size(), 1u);
    // A channel that was cancelled keeps its mark when the newcomer displaces it, so "completed"
    // travels with the cancel. A channel marked diagnostic-only is displaced without an outcome
    // instead.
    EXPECT_EQ(cancels[0].outcome,
              c.mark ? std::optional<std::string>(std::string(rawValue(*c.mark))) : std::nullopt);
    // The old request's cancel reaches the service before the new prepare.
    auto at = [&](EventKind kind, const std::string& id) {
      // Finds the first matching event, and positions in the list follow the order of arrival. An
      // event that is missing would give end(), but the size check above has already shown that
      // the cancel is there.
      return std::find_if(events.begin(), events.end(), [&](const DictationRequestEvent& event) {
        return event.kind == kind && event.requestID == id;
      });
    };
    EXPECT_LT(at(EventKind::cancel, first->id()), at(EventKind::prepare, second->id()));
  }
}

}  // namespace
}  // namespace rz
