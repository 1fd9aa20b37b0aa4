// Requests on the persistent connection against the loopback dictation
// service: registration and renewal, text envelopes and id-prefixed audio
// frames, the admission buffer and its bounds, cancellation with the work
// outcome, preemption, and the generation hand-off that replays recorded
// frames on a new signed connection (compared byte for byte by the service).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/latch.h"
#include "platform/coro.h"
#include "speechstream/connection_test_support.h"
#include "support/dictation_service.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationFrameQueue.h"
#include "transport/DictationRelay.h"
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
using Snapshot = PersistentDictationTransport::Snapshot;
using Events = std::vector<DictationRequestEvent>;

// The relay's first callback in transportFor hands out this session, so the transport has an
// account to connect with and the tests really reach the loopback service.
const std::string kToken = "kv_session_" + std::string(32, 'a');
// Upper case on purpose: the wire and the service see the lower-case form.
constexpr const char* kRequestUpper = "5F0C6F7E-3D1A-4C1B-9A57-2B8E0D6C4E11";
// Tests prepare with the upper-case form and send, cancel and look up with this one, so the
// transport has to treat both as the same request.
constexpr const char* kRequest = "5f0c6f7e-3d1a-4c1b-9a57-2b8e0d6c4e11";
constexpr const char* kSecondRequest = "0b9a3c1d-8e7f-4a6b-9c5d-4e3f2a1b0c9d";
constexpr const char* kStart = R"({"type":"session.start","capture":"manual"})";

// Byte i is seed + 7 * i modulo 256, so chunk(2, 3) holds 3 and 10. Frames made with different
// seeds differ from their first byte, which makes a swapped or repeated frame visible in a
// comparison.
std::vector<uint8_t> chunk(std::size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}
// Built from iterators rather than a C string, so zero bytes inside the audio survive and the
// result can be compared with what the service received.
std::string asText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Leaving out the connection counts across all of them; SIZE_MAX serves as that wildcard. The
// hand-off tests pass 1 to count what the second connection received.
std::size_t countOf(const Events& events, EventKind kind, std::size_t connection = SIZE_MAX) {
  std::size_t count = 0;
  for (const auto& event : events)
    if (event.kind == kind && (connection == SIZE_MAX || event.connection == connection)) ++count;
  return count;
}
// An empty result means the service understood all it received. Comparing the text with "" instead
// of testing a flag makes a failure print each problem with the first 80 characters of the frame
// behind it.
std::string malformed(const Events& events) {
  std::string problems;
  for (const auto& event : events)
    if (event.kind == EventKind::malformed) problems += event.problem + " [" + event.raw.substr(0, 80) + "]; ";
  return problems;
}

// The hello decides what the transport may do on a connection: write outcomes into cancels, renew
// idle requests, and use audio receipts, where nullopt offers none. The lambda captures by value
// because it is called long after this function has returned.
DictationServiceScript helloScript(bool workReceipts, bool renewal, std::optional<int> receipts) {
  DictationServiceScript script;
  script.hello = [=](const test::DictationConnectionAttempt& attempt) -> std::optional<std::string> {
    return DictationService::standardHello(attempt.connectionID, workReceipts, renewal, receipts);
  };
  return script;
}

using test::Latch;

// Each test starts its own loopback service, builds a transport against it and drives both by
// running the main loop. Two views are compared: the transport's snapshot of its own state, and
// the events the service recorded. A snapshot can be read at once, whereas events travel over a
// socket and have to be waited for.
class PersistentRequestsTest : public test::LoopbackTest {
 protected:
  // Has to stay above identity: members are initialized in the order of their declaration, and
  // identity is built from this path.
  std::filesystem::path identityFolder = test::currentTmp() / "account" / "connection-identity";
  std::shared_ptr<DictationConnectionIdentity> identity =
      std::make_shared<DictationConnectionIdentity>(identityFolder);

  // The tests declare the service before the transport, so the transport is destroyed first and
  // never outlives its peer within a test. The clock is the runtime's, which lets a test move
  // renewal time with advance(), and the executor is the loop the test itself runs.
  std::shared_ptr<PersistentDictationTransport> transportFor(DictationService& service) {
    DictationRelay relay(
        service.origin(), [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation",
        "kv_stream_", "DictationRelay", std::string("123"));
    return PersistentDictationTransport::make(std::move(relay), identity, nullptr, 3s, platform::Runtime::clock(),
                                              PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                              platform::executorOf(loop()));
  }

  // The read is a task of its own, so the loop has to run before there is an answer. A read that
  // yields no value records a failure and returns a default Snapshot, which keeps the caller's
  // following checks free of an empty optional.
  Snapshot snapshot(PersistentDictationTransport& transport) {
    auto read = test::startOnMain(transport.snapshotForTesting());
    EXPECT_TRUE(finish(read));
    return read->value.value_or(Snapshot{});
  }
  // Takes a fresh snapshot for each check, because a Snapshot is a copy and does not change after
  // it was read.
  bool waitFor(PersistentDictationTransport& transport, const std::function<bool(const Snapshot&)>& done) {
    return loop().runUntil([&] { return done(snapshot(transport)); });
  }
  // Runs the main loop until the service has seen what `condition` asks.
  bool serviceSaw(DictationService& service, const std::function<bool(const Events&)>& condition) {
    return loop().runUntil([&] { return condition(service.requestEvents()); });
  }

  // Checks only that the task came to an end. Whether it ended with a value or an error is left to
  // the caller, since many tests expect the error.
  template <typename T>
  auto run(platform::Task<T> task) {
    auto outcome = test::startOnMain(std::move(task));
    EXPECT_TRUE(finish(outcome));
    return outcome;
  }
  // Registers the request as one that may not be preempted. On success prepare yields whether the
  // connection takes audio receipts, so a caller whose service sends a hello without them passes
  // false.
  std::shared_ptr<DictationFrameQueue> prepare(PersistentDictationTransport& transport,
                                               const std::string& id, bool expectReceipts = true) {
    auto queue = std::make_shared<DictationFrameQueue>();
    auto prepared = run(transport.prepare(id, queue, [] { return false; }));
    // The streamed part is evaluated only when the check fails, so sessionError() is not asked for
    // on a prepare that succeeded.
    EXPECT_FALSE(prepared->error) << prepared->sessionError().what();
    EXPECT_EQ(prepared->value, std::optional<bool>(expectReceipts));
    return queue;
  }
  // ASSERT_FALSE returns from this helper only; the calling test records the failure and goes on
  // with its next step.
  void sendOrFail(PersistentDictationTransport& transport, platform::Task<void> send) {
    auto sent = run(std::move(send));
    ASSERT_FALSE(sent->error) << sent->sessionError().what();
  }
  std::string nextFrame(DictationFrameQueue& queue) {
    auto frame = run(queue.next());
    return frame->value.value_or("<none>");
  }
  // No entry means the request was admitted, cancelled or never registered; an entry with no
  // frames means it is registered and nothing was sent yet. The map is searched with the
  // lower-case id, even for a request prepared in upper case.
  std::optional<PersistentDictationTransport::PendingAdmission> entry(PersistentDictationTransport& transport,
                                                                      const std::string& id = kRequest) {
    auto pending = snapshot(transport).pendingAdmission;
    auto found = pending.find(id);
    if (found == pending.end()) return std::nullopt;
    return found->second;
  }
};

// --- One request from prepare to cancel ---------------------------------------

TEST_F(PersistentRequestsTest, FullRequestIsPreparedFramedAdmittedAndCancelledWithItsOutcome) {
  DictationServiceScript script;
  // The service admits the request once two audio frames have arrived.
  auto audioSeen = std::make_shared<int>(0);
  // The counter lives behind a shared_ptr so that copies of the callback keep counting together.
  // Testing for exactly 2 after the increment admits the request once, although 300 more audio
  // frames follow.
  script.onRequest = [audioSeen](DictationServiceConnection& connection, const DictationRequestEvent& event) {
    if (event.kind == EventKind::audio && ++*audioSeen == 2) connection.admit(event.requestID);
  };
  DictationService service(&authority, script);
  auto transport = transportFor(service);

  auto queue = prepare(*transport, kRequestUpper);
  Snapshot prepared = snapshot(*transport);
  // Preparing alone opens the channel and starts its renewal, before any frame of the request was
  // sent.
  EXPECT_EQ(prepared.channelCount, 1u);
  EXPECT_EQ(prepared.renewalCount, 1u);
  ASSERT_TRUE(entry(*transport));
  EXPECT_TRUE(entry(*transport)->frames.empty());

  sendOrFail(*transport, transport->text(kStart, kRequest));
  EXPECT_EQ(snapshot(*transport).renewalCount, 0u) << "the first text ends the renewal";
  const auto first = chunk(2, 3);
  // The largest chunk the transport accepts, so this send also checks that the upper limit itself
  // is allowed.
  const auto second = chunk(PersistentDictationTransport::kMaximumAudioChunk, 9);
  sendOrFail(*transport, transport->audio(first, kRequest));
  sendOrFail(*transport, transport->audio(second, kRequest));

  // Admission arrives as the request's first inbound frame and empties the
  // admission buffer; from then on nothing is recorded and no bound applies.
  EXPECT_EQ(nextFrame(*queue), R"({"type":"session.ready","version":3})");
  // The frame just read from the queue is the admission, so the transport has handled it by now
  // and the entry must be gone.
  EXPECT_FALSE(entry(*transport));
  // Above both admission bounds: 300 frames against a limit of 256, and 300 * 3,840 = 1,152,000
  // bytes against 524,288. If either bound still applied after admission, one of these sends would
  // fail.
  constexpr int kAdmittedFrames = 300;
  for (int i = 0; i < kAdmittedFrames; ++i)
    sendOrFail(*transport, transport->audio(chunk(3840, static_cast<uint8_t>(i)), kRequest));
  EXPECT_FALSE(entry(*transport));

  auto cancelled = run(transport->cancel(kRequest, DictationWorkOutcome::discarded));
  EXPECT_FALSE(cancelled->error);
  // The reader of the queue learns of the cancel as a cancellation, not as a failure of the
  // request.
  EXPECT_TRUE(run(queue->next())->cancelled());
  EXPECT_EQ(snapshot(*transport).channelCount, 0u);

  // The cancel is the last thing written to this connection, so once the service has it, all
  // earlier frames have arrived too and the list can be compared as a whole.
  ASSERT_TRUE(serviceSaw(service, [](const Events& e) { return countOf(e, EventKind::cancel) == 1; }));
  const Events events = service.requestEvents();
  EXPECT_EQ(malformed(events), "");
  // Prepare and start text, two audio frames before admission, 300 after it, and the cancel: 305
  // events, which leaves no room for a renewal or a repeated frame.
  ASSERT_EQ(events.size(), 2u + 2u + kAdmittedFrames + 1u);
  EXPECT_EQ(events[0].kind, EventKind::prepare);
  EXPECT_EQ(events[0].requestID, kRequest);
  EXPECT_EQ(events[1].kind, EventKind::message);
  EXPECT_EQ(events[1].payload, kStart);
  // Audio: the 36-byte lower-case id, then the chunk untouched.
  EXPECT_EQ(events[2].raw.size(), 38u);
  EXPECT_EQ(events[2].raw, std::string(kRequest) + asText(first));
  // The 36 bytes of the id plus the 16,384 bytes of the largest chunk.
  EXPECT_EQ(events[3].raw.size(), 16'420u);
  EXPECT_EQ(events[3].payload, asText(second));
  EXPECT_EQ(events.back().raw, std::string(R"({"type":"connection.cancel","id":")") + kRequest +
                                   R"(","outcome":"discarded"})");
}

TEST_F(PersistentRequestsTest, CancelWritesTheOutcomeOnlyWhenTheConnectionTakesWorkReceipts) {
  // The suffix starts with the quote that closes the id, so prefix, id and suffix joined give the
  // entire envelope. The last case passes an outcome on a connection without work receipts: it is
  // left out and the cancel still succeeds.
  struct Case {
    bool workReceipts;
    std::optional<DictationWorkOutcome> outcome;
    std::string suffix;  // after the id
  };
  const std::vector<Case> cases = {
      {true, DictationWorkOutcome::completed, R"(","outcome":"completed"})"},
      {true, DictationWorkOutcome::discarded, R"(","outcome":"discarded"})"},
      {true, std::nullopt, R"("})"},
      {false, DictationWorkOutcome::completed, R"("})"},
  };
  // What the connection takes is settled by its hello, so each case needs its own service and
  // transport.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    DictationService service(&authority, helloScript(c.workReceipts, true, 1));
    auto transport = transportFor(service);
    prepare(*transport, kRequest);
    // Unregistered ids write nothing and return at once.
    EXPECT_FALSE(run(transport->cancel(kSecondRequest, DictationWorkOutcome::completed))->error);
    // The cancel of the unknown id left no write behind, so the one cancel counted below belongs
    // to the registered request.
    EXPECT_FALSE(snapshot(*transport).cancellationWritePending);
    run(transport->cancel(kRequest, c.outcome));
    ASSERT_TRUE(serviceSaw(service, [](const Events& e) { return countOf(e, EventKind::cancel) == 1; }));
    const Events events = service.requestEvents();
    EXPECT_EQ(malformed(events), "");
    EXPECT_EQ(events.back().raw, std::string(R"({"type":"connection.cancel","id":")") + kRequest + c.suffix);
  }
}

TEST_F(PersistentRequestsTest, OneRequestAtATimeUnlessTheRegisteredOneMayBePreempted) {
  DictationService service(&authority);
  auto transport = transportFor(service);
  auto first = prepare(*transport, kRequest);

  // Not preemptible: 429, nothing registered, nothing announced.
  auto refused = run(transport->prepare(kSecondRequest, std::make_shared<DictationFrameQueue>(), [] { return false; }));
  ASSERT_TRUE(refused->error);
  // The refusal is made by the transport itself but carries the kind and status of a refused
  // admission, so callers can handle it like one from the service.
  EXPECT_EQ(refused->sessionError().kind(), Kind::relayAdmission);
  EXPECT_EQ(refused->sessionError().status(), 429);
  EXPECT_EQ(snapshot(*transport).channelCount, 1u);

  // A request that only drains diagnostics makes room; it is cancelled
  // with no outcome.
  run(transport->cancel(kRequest));
  auto draining = std::make_shared<DictationFrameQueue>();
  // The same id can be registered again once its cancel is through. This time the callback answers
  // true, which allows a later prepare to push the request out.
  auto prepared = run(transport->prepare(kRequest, draining, [] { return true; }));
  ASSERT_FALSE(prepared->error);
  auto second = std::make_shared<DictationFrameQueue>();
  auto preempting = run(transport->prepare(kSecondRequest, second, [] { return false; }));
  ASSERT_FALSE(preempting->error) << preempting->sessionError().what();
  // The owner of the preempted request sees the same cancellation as after its own cancel.
  EXPECT_TRUE(run(draining->next())->cancelled());

  // The third prepare is the preempting one: the first request, its second registration, then the
  // second request. The refused attempt is not among them, since it was never announced.
  ASSERT_TRUE(serviceSaw(service, [](const Events& e) { return countOf(e, EventKind::prepare) == 3; }));
  const Events events = service.requestEvents();
  EXPECT_EQ(malformed(events), "");
  // The preempted cancel was handed to the socket before the new prepare.
  ASSERT_GE(events.size(), 2u);
  // No outcome is written although the default hello takes work receipts, because preemption says
  // nothing about how the work ended.
  EXPECT_EQ(events[events.size() - 2].raw, std::string(R"({"type":"connection.cancel","id":")") + kRequest + R"("})");
  EXPECT_EQ(events.back().kind, EventKind::prepare);
  EXPECT_EQ(events.back().requestID, kSecondRequest);
}

TEST_F(PersistentRequestsTest, SendsForARequestTheServiceClosedFailWithTheRecordedError) {
  DictationServiceScript script;
  // The first text makes the service close this one request with code 4403; the connection itself
  // is not what is being closed.
  script.onRequest = [](DictationServiceConnection& connection, const DictationRequestEvent& event) {
    if (event.kind == EventKind::message) connection.closeRequest(event.requestID, 4403);
  };
  DictationService service(&authority, script);
  auto transport = transportFor(service);
  auto queue = prepare(*transport, kRequest);
  sendOrFail(*transport, transport->text(kStart, kRequest));
  // Waiting for the queue to end makes sure the close was handled before the next send, which
  // could otherwise still go out normally.
  auto ended = run(queue->next());
  ASSERT_TRUE(ended->error);

  auto text = run(transport->text("{}", kRequest));
  ASSERT_TRUE(text->error);
  EXPECT_EQ(text->sessionError().kind(), Kind::connectionClosed);
  EXPECT_EQ(text->sessionError().closeCode(), std::optional<int>(4403));
  // An id that was never registered fails with the same kind but has no close code to report, as
  // only the closed request has a recorded error.
  auto audio = run(transport->audio(chunk(2), kSecondRequest));
  ASSERT_TRUE(audio->error);
  EXPECT_EQ(audio->sessionError().kind(), Kind::connectionClosed);
  EXPECT_EQ(audio->sessionError().closeCode(), std::nullopt);
}

// --- Renewal on the virtual clock ---------------------------------------------

TEST_F(PersistentRequestsTest, IdlePreparedRequestIsRenewedEveryThreeSecondsUntilItsFirstText) {
  // The second round uses a hello without renewal, where the same steps must produce no renew at
  // all.
  for (bool renewal : {true, false}) {
    SCOPED_TRACE(renewal);
    DictationService service(&authority, helloScript(true, renewal, 1));
    auto transport = transportFor(service);
    prepare(*transport, kRequest);
    auto renews = [&] { return countOf(service.requestEvents(), EventKind::renew); };

    // One millisecond short of the interval. The 1 ms after the audio completes it, so the first
    // renewal is due at 3,000 ms only if the audio neither stopped nor restarted the timer.
    advance(2999ms);
    // Audio does not stop the renewal; only a text does.
    sendOrFail(*transport, transport->audio(chunk(2), kRequest));
    advance(1ms);
    if (renewal) {
      ASSERT_TRUE(loop().runUntil([&] { return renews() == 1; }));
      // Renewal repeats: the second falls due at 6,000 ms.
      advance(3s);
      ASSERT_TRUE(loop().runUntil([&] { return renews() == 2; }));
    }
    sendOrFail(*transport, transport->text(kStart, kRequest));
    // Three more intervals. A timer that survived the text would add three renewals to the count
    // checked below.
    advance(9s);
    run(transport->cancel(kRequest));
    // Any renewal written earlier would arrive ahead of the cancel on the same connection, so the
    // count is final here.
    ASSERT_TRUE(serviceSaw(service, [](const Events& e) { return countOf(e, EventKind::cancel) == 1; }));
    EXPECT_EQ(renews(), renewal ? 2u : 0u);
    EXPECT_EQ(malformed(service.requestEvents()), "");
  }
}

// --- The admission buffer ------------------------------------------------------

TEST_F(PersistentRequestsTest, AudioChunksOutsideTheirSizeRulesFailAndAreNeitherRecordedNorSent) {
  DictationService service(&authority);
  auto transport = transportFor(service);
  prepare(*transport, kRequest);
  // Nothing at all, one byte above the maximum of 16,384, and an odd length within the limits.
  for (std::size_t size : {std::size_t{0}, std::size_t{16'385}, std::size_t{3}}) {
    SCOPED_TRACE(size);
    auto sent = run(transport->audio(chunk(size), kRequest));
    ASSERT_TRUE(sent->error);
    EXPECT_EQ(sent->sessionError().kind(), Kind::invalidHandshake);
  }
  // The entry itself is still there: a refused chunk does not end the request, and later sends may
  // go on.
  EXPECT_TRUE(entry(*transport)->frames.empty());
  run(transport->cancel(kRequest));
  // Used as a marker: audio sent before the cancel would have reached the service before it.
  ASSERT_TRUE(serviceSaw(service, [](const Events& e) { return countOf(e, EventKind::cancel) == 1; }));
  EXPECT_EQ(countOf(service.requestEvents(), EventKind::audio), 0u);
}

// Each table of steps runs right up to one bound, and then shows that a refusal changes neither
// the record nor the wire.
TEST_F(PersistentRequestsTest, FramesBeyondTheAdmissionBoundsFailLocallyAndAreNotSent) {
  using Transport = PersistentDictationTransport;
  struct Step {
    bool audio;
    std::size_t size;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // each {audio?, size, accepted?}; repeated runs expanded below
  };
  // The byte bound: 31 full chunks plus 16,382 bytes leave 2 bytes of room.
  std::vector<Step> bytes(31, Step{true, Transport::kMaximumAudioChunk, true});
  // 31 * 16,384 = 507,904, and this chunk brings the total to 524,286. The refused 3-byte text
  // must not be counted, or the 2-byte text after it would no longer fit. Text and audio draw on
  // the same byte budget.
  bytes.push_back({true, 16'382, true});
  bytes.push_back({false, 3, false});  // would reach 524,289
  bytes.push_back({false, 2, true});   // reaches exactly 524,288
  bytes.push_back({true, 2, false});
  // The frame bound: 256 frames, then nothing.
  std::vector<Step> frames(Transport::kAdmissionFrameLimit, Step{true, 2, true});
  // 256 frames of 2 bytes make only 512 bytes, so what refuses these two is the number of frames
  // and not their size.
  frames.push_back({false, 2, false});
  frames.push_back({true, 2, false});
  const std::vector<Case> cases = {{"bytes", bytes}, {"frames", frames}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationService service(&authority);
    auto transport = transportFor(service);
    prepare(*transport, kRequest);
    std::vector<std::string> expected;
    int64_t expectedBytes = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::string text(step.size, 'x');
      // Seeding with the step number gives neighbouring frames different bytes, so a frame missing
      // from the middle shows up in the comparison.
      auto data = chunk(step.size, static_cast<uint8_t>(i));
      auto sent = step.audio ? run(transport->audio(data, kRequest)) : run(transport->text(text, kRequest));
      ASSERT_EQ(!sent->error, step.accepted) << "step " << i;
      if (sent->error) {
        EXPECT_EQ(sent->sessionError().kind(), Kind::invalidHandshake);
        continue;
      }
      // The "A:" and "T:" prefixes follow the form in which requestFrames lists what the service
      // received.
      expected.push_back(step.audio ? "A:" + asText(data) : "T:" + text);
      expectedBytes += static_cast<int64_t>(step.size);
    }
    // The service has not admitted the request, so the entry still holds every accepted frame.
    auto pending = entry(*transport);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->frames.size(), expected.size()) << "a refused frame leaves the entry unchanged";
    EXPECT_EQ(pending->bytes, expectedBytes);

    run(transport->cancel(kRequest));
    ASSERT_TRUE(serviceSaw(service, [](const Events& e) { return countOf(e, EventKind::cancel) == 1; }));
    EXPECT_EQ(service.requestFrames(kRequest, 0), expected);
    EXPECT_EQ(malformed(service.requestEvents()), "");
  }
}

// --- Generation hand-off -------------------------------------------------------

class GenerationHandoffTest : public PersistentRequestsTest {
 protected:
  // Shared because the hello callback keeps its own reference and does not depend on the fixture
  // object.
  std::shared_ptr<Latch> secondHello = std::make_shared<Latch>();

  // Connection 0 asks to migrate the request once its third audio frame
  // arrived; connection 1 (without audio receipts) says hello only when the
  // test releases it, and never admits the request.
  std::vector<DictationServiceScript> scripts() {
    DictationServiceScript first;
    auto audioSeen = std::make_shared<int>(0);
    // Migrates on exactly the third audio frame, so the request is asked to move once; a second
    // migrate would be a protocol failure.
    first.onRequest = [audioSeen](DictationServiceConnection& connection, const DictationRequestEvent& event) {
      if (event.kind == EventKind::audio && ++*audioSeen == 3) connection.migrate(event.requestID);
    };
    // The helper supplies the script, but its hello is replaced below by one that first waits on
    // the latch and then sends the same answer.
    DictationServiceScript second = helloScript(true, true, std::nullopt);
    auto latch = secondHello;
    second.hello = [latch](const test::DictationConnectionAttempt& attempt) -> std::optional<std::string> {
      latch->wait();
      return DictationService::standardHello(attempt.connectionID, true, true, std::nullopt);
    };
    return {first, second};
  }
  // Lets go of a hello callback that is still waiting when a test stopped before its own release.
  ~GenerationHandoffTest() override { secondHello->release(); }
};

TEST_F(GenerationHandoffTest, NewSignedConnectionCarriesEveryRecordedFrameAgainInOrder) {
  DictationService service(&authority, scripts());
  auto transport = transportFor(service);
  auto queue = prepare(*transport, kRequest);
  const std::string firstGeneration = snapshot(*transport).generation;

  // Carries the receipts member because the first connection takes audio receipts. The second does
  // not, so this is the one text that has to change when it is replayed.
  const std::string begin =
      R"({"type":"draft.begin","checkpoint":null,"finishing":false,"audio_receipts_version":1})";
  sendOrFail(*transport, transport->text(kStart, kRequest));
  sendOrFail(*transport, transport->text(begin, kRequest));
  for (uint8_t i = 0; i < 3; ++i) sendOrFail(*transport, transport->audio(chunk(3840, i), kRequest));

  // While the new connection waits for its hello, frames are recorded only.
  ASSERT_TRUE(waitFor(*transport, [](const Snapshot& s) { return s.migrating; }));
  // The second attempt has reached the service, whose hello is held back by the latch. The
  // transport stays in the migrating state for as long as the test needs.
  ASSERT_TRUE(loop().runUntil([&] { return service.attempts().size() >= 2; }));
  const std::string late = R"({"type":"session.ack","bytes":12})";
  sendOrFail(*transport, transport->text(late, kRequest));
  sendOrFail(*transport, transport->audio(chunk(3840, 40), kRequest));
  // Two texts and three chunks from before the migration, plus the two frames just recorded.
  EXPECT_EQ(entry(*transport)->frames.size(), 7u);
  secondHello->release();

  ASSERT_TRUE(waitFor(*transport, [](const Snapshot& s) { return !s.migrating; }));
  ASSERT_TRUE(serviceSaw(service, [](const Events& e) {
    return countOf(e, EventKind::message, 1) + countOf(e, EventKind::audio, 1) == 7;
  }));
  const Events events = service.requestEvents();
  EXPECT_EQ(malformed(events), "");

  // Old connection: exactly what was sent before the hand-off, nothing after.
  const std::vector<std::string> before = service.requestFrames(kRequest, 0);
  ASSERT_EQ(before.size(), 5u);
  // New connection: prepare first, then every recorded frame in order; the
  // draft begin loses only the receipts member this connection does not take.
  std::vector<std::string> expected = before;
  // Taking the member out rewrites the text, and the remaining members come out in alphabetical
  // order. The other texts are replayed byte for byte.
  expected[1] = "T:" + std::string(R"({"checkpoint":null,"finishing":false,"type":"draft.begin"})");
  expected.push_back("T:" + late);
  expected.push_back("A:" + asText(chunk(3840, 40)));
  EXPECT_EQ(service.requestFrames(kRequest, 1), expected);
  // requestFrames lists texts and audio only, so the place of the prepare is checked through the
  // kinds of the events.
  std::vector<EventKind> onNew;
  for (const auto& event : events)
    if (event.connection == 1) onNew.push_back(event.kind);
  ASSERT_FALSE(onNew.empty());
  EXPECT_EQ(onNew.front(), EventKind::prepare);

  // The new connection is signed afresh, with the next sequence.
  auto attempts = service.attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_TRUE(attempts[1].proofVerified) << attempts[1].proofFailure;
  EXPECT_TRUE(attempts[1].sequenceRoseByOne);
  const Snapshot moved = snapshot(*transport);
  // The generation is the id of the current connection, so it changes with the hand-off and
  // matches the second attempt.
  EXPECT_NE(moved.generation, firstGeneration);
  EXPECT_EQ(attempts[1].connectionID, moved.generation);
  EXPECT_FALSE(moved.supportsAudioReceipts);
  EXPECT_EQ(entry(*transport)->frames.size(), 7u) << "still unadmitted: frames stay recorded";
  EXPECT_TRUE(entry(*transport)->moved);

  ASSERT_TRUE(loop().runUntil([&] { return !diagnostics.messages("[PersistentDictation] phase=generation_handoff").empty(); }));
  EXPECT_EQ(diagnostics.messages("[PersistentDictation] phase=generation_handoff").front(),
            "[PersistentDictation] phase=generation_handoff replayed_frames=7 requestID=" + std::string(kRequest) +
                " connectionID=" + moved.generation);

  // A second migrate of the same request is a protocol failure.
  service.whenNextFrame(1, [](DictationServiceConnection& connection) { connection.migrate(kRequest); });
  // Serves only to give the service a next frame to answer with the second migrate. Its own result
  // does not matter; the failure is read from the queue.
  run(transport->audio(chunk(2), kRequest));
  // This is the first read from the queue in this test, so the successful hand-off before it
  // passed without the reader noticing.
  auto ended = run(queue->next());
  ASSERT_TRUE(ended->error);
  EXPECT_EQ(ended->sessionError().kind(), Kind::invalidHandshake);
}

TEST_F(GenerationHandoffTest, CancelDuringTheHandOffTearsTheConnectionDownWithoutACancelEnvelope) {
  DictationService service(&authority, scripts());
  auto transport = transportFor(service);
  auto queue = prepare(*transport, kRequest);
  sendOrFail(*transport, transport->text(kStart, kRequest));
  for (uint8_t i = 0; i < 3; ++i) sendOrFail(*transport, transport->audio(chunk(4, i), kRequest));
  ASSERT_TRUE(waitFor(*transport, [](const Snapshot& s) { return s.migrating; }));

  // The request is between two connections here. Its outcome is accepted and dropped, since no
  // envelope is written that could carry it.
  auto cancelled = run(transport->cancel(kRequest, DictationWorkOutcome::completed));
  EXPECT_FALSE(cancelled->error);
  Snapshot after = snapshot(*transport);
  EXPECT_FALSE(after.migrating);
  // The connection goes as well, not just the request, so the next prepare has to open a new one.
  EXPECT_FALSE(after.socketPresent);
  EXPECT_EQ(after.channelCount, 0u);
  EXPECT_TRUE(run(queue->next())->cancelled());
  secondHello->release();

  // Something later on a fresh connection proves nothing else was written.
  auto next = prepare(*transport, kSecondRequest, false);
  run(transport->cancel(kSecondRequest));
  ASSERT_TRUE(serviceSaw(service, [](const Events& e) { return countOf(e, EventKind::cancel) == 1; }));
  // The later request uses the same service, so a cancel written for the first one would appear in
  // this list ahead of its own.
  for (const auto& event : service.requestEvents()) {
    if (event.kind == EventKind::cancel) {
      EXPECT_EQ(event.requestID, kSecondRequest);
    }
  }
}

}  // namespace
}  // namespace rz
