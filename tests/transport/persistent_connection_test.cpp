// The persistent signed connection against the loopback dictation service:
// signing seen from the service, the hello, keep-alive and dead-connection
// detection, back-off and replacement on the virtual clock, envelope routing
// and the faults that end the connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/coro.h"
#include "platform/network_thread.h"
#include "platform/random.h"
#include "speechstream/connection_test_support.h"
#include "support/child_process.h"
#include "support/dictation_service.h"
#include "transport/ConnectionBackoff.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationFrameQueue.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DictationConnectionAttempt;
using test::DictationService;
using test::DictationServiceConnection;
using test::DictationServiceScript;
using test::PeerUpgradeAnswer;
using Kind = SpeechStreamSessionError::Kind;
using Snapshot = PersistentDictationTransport::Snapshot;

// Two well-formed session tokens that differ only in their last 32 characters. The refusal cases
// further down change one property at a time: length, prefix or a trailing line break.
const std::string kTokenA = "kv_session_" + std::string(32, 'a');
const std::string kTokenB = "kv_session_" + std::string(32, 'b');
// Both ids are lower case, which lets the routing test send an upper-case spelling of the first
// and check that it still finds its request.
constexpr const char* kRequest = "5f0c6f7e-3d1a-4c1b-9a57-2b8e0d6c4e11";
constexpr const char* kOtherRequest = "0b9a3c1d-8e7f-4a6b-9c5d-4e3f2a1b0c9d";

// The account session the relay reads, switchable by the test.
struct AccountSession {
  // Some tests run the transport on the network thread while the test switches the account, so
  // reads and writes both take the lock, and get() returns a copy rather than a reference.
  std::mutex lock;
  std::optional<std::string> token;
  void set(std::optional<std::string> value) {
    std::lock_guard guard(lock);
    token = std::move(value);
  }
  std::optional<std::string> get() {
    std::lock_guard guard(lock);
    return token;
  }
};

// The closures share ownership of the session and the counter, so a relay that outlives the test's
// own pointers still reads valid objects. The token is fetched through the closure on every call,
// which is how a changed or ended account session reaches an existing transport.
DictationRelay relayFor(const std::string& origin, std::shared_ptr<AccountSession> session,
                        std::shared_ptr<int> updates) {
  return DictationRelay(
      origin, [session] { return session->get(); }, [updates] { ++*updates; }, "v3/dictation",
      "kv_stream_", "DictationRelay", std::string("123"));
}

// Runs transports on the main loop and the virtual clock by default, so time moves only when a
// test advances it. The helpers wrap each awaited call into start, run the loop, read the outcome.
// Tests that need the real network thread build their transport themselves.
class PersistentConnectionTest : public test::LoopbackTest {
 protected:
  // Starts signed in with the first token; tests that need another account or none change it
  // afterwards.
  std::shared_ptr<AccountSession> session = [] {
    auto session = std::make_shared<AccountSession>();
    session->set(kTokenA);
    return session;
  }();
  std::shared_ptr<int> updates = std::make_shared<int>(0);
  // Has to stay above identity, whose initialiser uses it: members are initialised in the order
  // they are declared.
  std::filesystem::path identityFolder = test::currentTmp() / "account" / "connection-identity";
  std::shared_ptr<DictationConnectionIdentity> identity =
      std::make_shared<DictationConnectionIdentity>(identityFolder);

  // Transports made by one test share the identity object and so its sequence. A second transport
  // therefore continues the count of the first, which the refusal tests use to show that no number
  // was spent.
  std::shared_ptr<PersistentDictationTransport> transportFor(const std::string& origin) {
    return PersistentDictationTransport::make(relayFor(origin, session, updates), identity, nullptr,
                                              3s, platform::Runtime::clock(),
                                              PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                              platform::executorOf(loop()));
  }
  std::shared_ptr<PersistentDictationTransport> transportFor(DictationService& service) {
    return transportFor(service.origin());
  }

  // Reads the transport's state through an awaited call instead of touching its fields. If that
  // yields nothing, the expectation fails and the caller goes on with a default snapshot.
  Snapshot snapshot(PersistentDictationTransport& transport) {
    auto read = test::startOnMain(transport.snapshotForTesting());
    EXPECT_TRUE(finish(read));
    return read->value.value_or(Snapshot{});
  }
  // Takes a fresh snapshot for each check, so the condition sees the state as it develops while
  // the loop runs.
  bool waitFor(PersistentDictationTransport& transport,
               const std::function<bool(const Snapshot&)>& done) {
    return loop().runUntil([&] { return done(snapshot(transport)); });
  }

  // Waits for the call to end but does not judge the outcome, so tests that expect a refusal can
  // use it and inspect the error.
  auto connect(PersistentDictationTransport& transport) {
    auto connected = test::startOnMain(transport.ensureConnected());
    EXPECT_TRUE(finish(connected));
    return connected;
  }
  // An ASSERT needs a function returning void, and it leaves only this helper: the calling test
  // carries on after a failed connection.
  void connectOrFail(PersistentDictationTransport& transport) {
    auto connected = connect(transport);
    ASSERT_FALSE(connected->error) << connected->sessionError().what();
  }

  // Puts a request into the transport's routing table without the rest of a dictation, so tests
  // can watch what reaches its queue.
  std::shared_ptr<DictationFrameQueue> registerRequest(PersistentDictationTransport& transport,
                                                       const std::string& id) {
    auto queue = std::make_shared<DictationFrameQueue>();
    auto registered = test::startOnMain(transport.registerRequestForTesting(id, queue));
    EXPECT_TRUE(finish(registered));
    return queue;
  }

  // The next frame of the queue, or its terminal error.
  auto next(DictationFrameQueue& queue) {
    auto frame = test::startOnMain(queue.next());
    EXPECT_TRUE(finish(frame));
    return frame;
  }
  // The queue's terminal error, after any frames still held.
  auto terminal(DictationFrameQueue& queue) {
    // Frames queued before the end come out first, so they are skipped until a read fails. It also
    // stops when a read does not complete, which keeps a queue that never ends from looping
    // forever.
    for (;;) {
      auto frame = next(queue);
      if (!frame->done || frame->error) return frame;
    }
  }

  // Starts maintenance and waits until its first pass went to sleep.
  void maintainUntilFirstSleep(PersistentDictationTransport& transport) {
    // Both conditions matter: the count shows that a pass has completed, and the wake-up time is
    // what the next step needs to move the clock by the right amount.
    transport.maintain();
    ASSERT_TRUE(waitFor(transport, [](const Snapshot& s) { return s.sleepCount >= 1 && s.sleepingUntil; }));
  }

  // Moves virtual time to the end of the maintenance loop's current sleep
  // and waits (real time, bounded) until the pass that follows has gone to
  // sleep again. Returns the delay that pass asked for.
  platform::Duration runNextPass(PersistentDictationTransport& transport) {
    // The sleep count taken here tells the next sleep from the current one, since a wake-up time
    // alone might still belong to the sleep being ended. For example, with 10 seconds left and a
    // count of 1, the clock moves by 10 seconds and the helper waits for a count of at least 2.
    Snapshot before = snapshot(transport);
    EXPECT_TRUE(before.sleepingUntil);
    // Without a current sleep there is nothing to advance to, and dereferencing the empty optional
    // would be undefined behaviour. The expectation above has already recorded the failure.
    if (!before.sleepingUntil) return {};
    const auto now = platform::Runtime::clock().continuous();
    advance(*before.sleepingUntil - now);
    EXPECT_TRUE(waitFor(transport, [&](const Snapshot& s) {
      return s.sleepCount > before.sleepCount && s.sleepingUntil;
    }));
    return snapshot(transport).sleepDelay;
  }

  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  bool waitForLine(const std::string& prefix) {
    return loop().runUntil([&] { return !lines(prefix).empty(); });
  }
};

// Builds the complete line, so callers compare the connection id and the order of the fields, not
// just single values. A shorter rest turns it into a prefix to search for.
std::string disconnectLine(const std::string& connectionID, const std::string& rest) {
  return "[PersistentDictation] phase=connection_disconnected connectionID=" + connectionID + " " + rest;
}

// --- Opening: the signed request and the hello -------------------------------

TEST_F(PersistentConnectionTest, OpensOneSignedConnectionWithTheHeadersOfTheParts) {
  DictationService service(&authority);
  auto transport = transportFor(service);
  // Counts changes in either direction: one when the connection opens and a second when stop()
  // closes it. The reused connection in between must not add one.
  int observed = 0;
  transport->observeConnectionChanges([&] { ++observed; });
  EXPECT_FALSE(transport->connectionConfirmed());

  connectOrFail(*transport);
  Snapshot opened = snapshot(*transport);
  EXPECT_TRUE(opened.socketPresent);
  EXPECT_EQ(opened.openCount, 1);
  EXPECT_TRUE(opened.supportsWorkReceipts);
  EXPECT_TRUE(opened.supportsPreparationRenewal);
  EXPECT_TRUE(opened.supportsAudioReceipts);
  EXPECT_TRUE(transport->connectionConfirmed());
  EXPECT_EQ(observed, 1);

  auto attempts = service.attempts();
  ASSERT_EQ(attempts.size(), 1u);
  const DictationConnectionAttempt& attempt = attempts[0];
  EXPECT_TRUE(attempt.proofVerified) << attempt.proofFailure;
  EXPECT_EQ(attempt.sequence, 1u);
  // One id has to appear in four places: the signed request, the header, the snapshot's generation
  // and the log lines. That is what lets a log entry be matched to a connection.
  EXPECT_EQ(attempt.connectionID, opened.generation);
  EXPECT_EQ(attempt.request.target, "/v4/dictation/connection");
  // A copy that can be changed, because the attempt is const and the lookups with [] need a
  // mutable map. A header that was not sent reads as an empty string and fails its comparison.
  auto headers = attempt.request.headers;
  EXPECT_EQ(headers["x-rirerezudu-build"], "123");
  EXPECT_EQ(headers["x-rirerezudu-protocol"], "4");
  EXPECT_EQ(headers["x-rirerezudu-client-installation"], DictationRelay::installationID());
  EXPECT_EQ(headers["authorization"], "Bearer " + kTokenA);
  EXPECT_EQ(headers["x-rirerezudu-generation-handoff"], "1");
  EXPECT_EQ(headers["x-rirerezudu-diagnostics-version"], "1");
  EXPECT_EQ(headers["x-rirerezudu-audio-receipts-version"], "1");
  EXPECT_EQ(headers["x-rirerezudu-trace-origin"], "app");
  EXPECT_EQ(headers["x-rirerezudu-connection-version"], "5");
  EXPECT_EQ(headers["x-rirerezudu-connection-sequence"], "1");
  EXPECT_EQ(headers["x-rirerezudu-connection-id"], opened.generation);
  // Absence is tested with count(), since a lookup with [] could not tell an absent header from an
  // empty one.
  EXPECT_EQ(headers.count("x-rirerezudu-dictation-id"), 0u);
  EXPECT_EQ(headers.count("cache-control"), 0u);

  // A second call reuses the open connection.
  connectOrFail(*transport);
  EXPECT_EQ(service.attempts().size(), 1u);

  // Lets pending work finish first, so the exact comparison below also catches a line that would
  // only have been logged late.
  loop().runUntilIdle();
  EXPECT_EQ(lines("[PersistentDictation]"),
            (std::vector<std::string>{
                "[PersistentDictation] phase=connection_attempt connectionID=" + opened.generation,
                "[PersistentDictation] phase=connection_open count=1 connectionID=" + opened.generation}));

  auto stopped = test::startOnMain(transport->stop());
  ASSERT_TRUE(finish(stopped));
  EXPECT_FALSE(transport->connectionConfirmed());
  EXPECT_EQ(observed, 2);
}

TEST_F(PersistentConnectionTest, ConcurrentCallersShareOneOpeningAndOneSequenceNumber) {
  DictationService service(&authority);
  auto transport = transportFor(service);
  // Both calls are started before either is waited for, so the second arrives while the first is
  // still opening. It has to join that opening: a separate one would show as a second attempt with
  // sequence 2.
  auto first = test::startOnMain(transport->ensureConnected());
  auto second = test::startOnMain(transport->ensureConnected());
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(second));
  EXPECT_FALSE(first->error);
  EXPECT_FALSE(second->error);
  ASSERT_EQ(service.attempts().size(), 1u);
  EXPECT_EQ(service.attempts()[0].sequence, 1u);
  loop().runUntilIdle();
  EXPECT_EQ(lines("[PersistentDictation] phase=connection_attempt").size(), 1u);
}

TEST_F(PersistentConnectionTest, EachOpeningIsSignedWithTheNextSequence) {
  DictationService service(&authority);
  auto transport = transportFor(service);
  for (int i = 0; i < 3; ++i) {
    connectOrFail(*transport);
    // Without the disconnect the next call would simply reuse the open connection and sign
    // nothing.
    auto ended = test::startOnMain(
        transport->disconnect(std::make_exception_ptr(SpeechStreamSessionError::invalidHandshake())));
    ASSERT_TRUE(finish(ended));
  }
  auto attempts = service.attempts();
  ASSERT_EQ(attempts.size(), 3u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_TRUE(attempts[i].proofVerified) << attempts[i].proofFailure;
    EXPECT_TRUE(attempts[i].sequenceRoseByOne);
    EXPECT_EQ(attempts[i].sequence, i + 1);
    EXPECT_EQ(attempts[i].installation, attempts[0].installation);
    ids.insert(attempts[i].connectionID);
  }
  EXPECT_EQ(ids.size(), 3u);  // a fresh connection id for every opening
}

// One hello the service may send and what the client has to make of it. The capability flags count
// only when the case opens; the disconnect fields count only when it does not.
struct HelloCase {
  const char* name;
  // The hello for connection id `id`; nothing sends a binary frame instead.
  std::function<std::optional<std::string>(const std::string& id)> hello;
  // Capabilities on success, or the failure's log fields.
  bool opens;
  bool workReceipts = false, preparationRenewal = false, audioReceipts = false;
  std::string disconnectFields = {};
};

// GoogleTest finds this by argument lookup and prints the name, instead of dumping the bytes of a
// struct full of functions and strings.
void PrintTo(const HelloCase& c, std::ostream* out) { *out << c.name; }

class PersistentConnectionHelloTest : public PersistentConnectionTest,
                                      public testing::WithParamInterface<HelloCase> {};

TEST_P(PersistentConnectionHelloTest, HelloIsValidatedAndCapabilitiesRead) {
  const HelloCase& c = GetParam();
  DictationServiceScript script;
  // The client picks a new id for each opening, so the hello can only be built once the attempt
  // has arrived with the id it has to echo.
  script.hello = [&c](const DictationConnectionAttempt& attempt) {
    return c.hello(attempt.connectionID);
  };
  // A case without a text hello sends a binary frame at the point where the client is still
  // waiting for the hello. Serving goes on afterwards in all cases, so the client and not the
  // service decides how the opening ends.
  script.afterHello = [&c](DictationServiceConnection& connection) {
    if (!c.hello(connection.connectionID())) connection.peer().sendBinary("\x01\x02");
    connection.serve();
  };
  DictationService service(&authority, script);
  auto transport = transportFor(service);
  // Registered before the opening, so a rejected hello has a request to end. In the successful
  // cases the queue is not read.
  auto queue = registerRequest(*transport, kRequest);

  auto connected = connect(*transport);
  Snapshot after = snapshot(*transport);
  if (c.opens) {
    ASSERT_FALSE(connected->error) << connected->sessionError().what();
    EXPECT_EQ(after.supportsWorkReceipts, c.workReceipts);
    EXPECT_EQ(after.supportsPreparationRenewal, c.preparationRenewal);
    EXPECT_EQ(after.supportsAudioReceipts, c.audioReceipts);
    EXPECT_TRUE(transport->connectionConfirmed());
    return;
  }
  ASSERT_TRUE(connected->error);
  EXPECT_FALSE(after.socketPresent);
  EXPECT_FALSE(transport->connectionConfirmed());
  // The socket itself was accepted, but an opening counts only after a valid hello.
  EXPECT_EQ(after.openCount, 0);
  // The request registered before the opening ends with the same cause.
  EXPECT_TRUE(next(*queue)->error);
  loop().runUntilIdle();
  const std::string id = service.attempts().at(0).connectionID;
  EXPECT_EQ(lines("[PersistentDictation] phase=connection_disconnected"),
            std::vector<std::string>{disconnectLine(id, c.disconnectFields)});
}

// The closing fields of a disconnect line when the cause has neither a system transport error nor
// a close code behind it.
const std::string kNoTransport = "transportDomain=none transportCode=0 closeCode=-1";

// The first four cases open: capabilities may be absent, of another version or of the wrong JSON
// type, and then merely count as unsupported. The others break the type, version, id or format of
// the hello itself and end the opening. Well-formed JSON with wrong content is logged as a
// protocol error, while text that is no JSON and binary frames are logged as transport errors.
INSTANTIATE_TEST_SUITE_P(
    Hellos, PersistentConnectionHelloTest,
    testing::Values(
        HelloCase{"AllCapabilities",
                  [](const std::string& id) { return DictationService::standardHello(id); }, true,
                  true, true, true},
        HelloCase{"NoCapabilities",
                  [](const std::string& id) {
                    return DictationService::standardHello(id, false, false, std::nullopt);
                  },
                  true},
        HelloCase{"AudioReceiptsVersionTwo",
                  [](const std::string& id) { return DictationService::standardHello(id, true, false, 2); },
                  true, true, false, false},
        HelloCase{"CapabilitiesAsTexts",
                  [](const std::string& id) {
                    // The values look true but have the wrong JSON types: texts where a boolean
                    // and a number belong, and a number where a boolean belongs. None may switch a
                    // capability on, yet the hello is still accepted.
                    return R"({"type":"connection.ready","version":5,"id":")" + id +
                           R"(","work_receipts":"true","preparation_renewal":1,"audio_receipts_version":"1"})";
                  },
                  true},
        HelloCase{"VersionFour",
                  [](const std::string& id) {
                    return R"({"type":"connection.ready","version":4,"id":")" + id + R"("})";
                  },
                  false, false, false, false, "category=protocol errorCode=8 heartbeatAgeMilliseconds=0 " + kNoTransport},
        HelloCase{"UpperCaseID",
                  [](const std::string& id) {
                    // The id in the hello must match exactly, case included. Envelopes are treated
                    // differently: their routing accepts either case.
                    std::string upper = id;
                    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
                    return DictationService::standardHello(upper);
                  },
                  false, false, false, false, "category=protocol errorCode=8 heartbeatAgeMilliseconds=0 " + kNoTransport},
        HelloCase{"MissingID",
                  [](const std::string&) { return std::string(R"({"type":"connection.ready","version":5})"); },
                  false, false, false, false, "category=protocol errorCode=8 heartbeatAgeMilliseconds=0 " + kNoTransport},
        HelloCase{"OtherType",
                  [](const std::string& id) {
                    return R"({"type":"connection.replaced","version":5,"id":")" + id + R"("})";
                  },
                  false, false, false, false, "category=protocol errorCode=8 heartbeatAgeMilliseconds=0 " + kNoTransport},
        HelloCase{"NotJSON", [](const std::string&) { return std::string("hello there"); }, false, false,
                  false, false, "category=transport errorCode=3840 heartbeatAgeMilliseconds=0 " + kNoTransport},
        HelloCase{"Binary", [](const std::string&) { return std::optional<std::string>(); }, false, false,
                  false, false,
                  "category=transport errorCode=10 heartbeatAgeMilliseconds=0 " + kNoTransport}),
    [](const testing::TestParamInfo<HelloCase>& info) { return std::string(info.param.name); });

TEST_F(PersistentConnectionTest, NoHelloWithinFiveSecondsTimesOut) {
  DictationServiceScript script;
  // Returning nothing suppresses the hello, and with no follow-up step in the script the service
  // stays silent after the upgrade.
  script.hello = [](const DictationConnectionAttempt&) { return std::optional<std::string>(); };
  DictationService service(&authority, script);
  auto transport = transportFor(service);
  auto connected = test::startOnMain(transport->ensureConnected());
  // The socket is open once its line is logged; the hello wait runs from then.
  ASSERT_TRUE(waitForLine("[SpeechStream] session=0 phase=socket_open"));
  // Lets the transport get as far as waiting for the hello before virtual time moves; time
  // advanced earlier would not count towards the limit.
  loop().runUntilIdle();
  // Checks the limit from both sides: still waiting at 4,999 ms, ended at 5,000 ms.
  advance(5s - 1ms);
  EXPECT_FALSE(connected->done);
  advance(1ms);
  ASSERT_TRUE(finish(connected));
  EXPECT_EQ(connected->sessionError(), SpeechStreamSessionError::handshakeTimedOut());
  loop().runUntilIdle();
  auto logged = lines("[PersistentDictation] phase=connection_disconnected");
  ASSERT_EQ(logged.size(), 1u);
  // The age equals the whole wait, 5,000 ms, as no sign of life arrived after the socket opened.
  // The rest of the line is left out of the comparison.
  EXPECT_NE(logged[0].find("category=handshake errorCode=9 heartbeatAgeMilliseconds=5000 "),
            std::string::npos)
      << logged[0];
}

// --- Refusals before anything is sent -------------------------------------------

struct LocalRefusalCase {
  // One origin or token that has to be turned down on the client's side, with the kind of error
  // the caller sees.
  const char* name;
  std::string origin;  // "{}" stands for the service's host and port
  std::optional<std::string> token;
  Kind error;
};

class PersistentConnectionRefusalTest : public PersistentConnectionTest,
                                        public testing::WithParamInterface<LocalRefusalCase> {};

TEST_P(PersistentConnectionRefusalTest, BadOriginOrTokenIsRefusedLocally) {
  const LocalRefusalCase& c = GetParam();
  DictationService service(&authority);
  std::string origin = c.origin;
  origin.replace(origin.find("{}"), 2, "127.0.0.1:" + std::to_string(service.server().port()));
  session->set(c.token);
  auto transport = transportFor(origin);
  auto connected = connect(*transport);
  EXPECT_EQ(connected->sessionError().kind(), c.error);
  EXPECT_FALSE(snapshot(*transport).socketPresent);
  // Counts accepted sockets rather than upgrade requests, so even a connection closed before its
  // first byte would be noticed.
  EXPECT_EQ(service.server().connectionCount(), 0u);

  // Nothing was signed either: the next good opening still carries sequence 1.
  session->set(kTokenA);
  // A new transport is needed because the origin belongs to the relay. It shares the identity, so
  // a number spent on the refused attempt would show here as sequence 2.
  auto good = transportFor(service);
  connectOrFail(*good);
  EXPECT_EQ(service.attempts().at(0).sequence, 1u);
}

// The first four cases vary only the origin and the next three only the token. Having no token at
// all is reported differently, as not configured, because there is no credential that could be
// invalid.
INSTANTIATE_TEST_SUITE_P(
    Refusals, PersistentConnectionRefusalTest,
    testing::Values(
        LocalRefusalCase{"PlainHTTPOrigin", "http://{}", kTokenA, Kind::invalidCredential},
        LocalRefusalCase{"OriginWithUser", "https://user@{}", kTokenA, Kind::invalidCredential},
        LocalRefusalCase{"OriginWithPassword", "https://user:secret@{}", kTokenA, Kind::invalidCredential},
        LocalRefusalCase{"OriginWithQuery", "https://{}?route=1", kTokenA, Kind::invalidCredential},
        LocalRefusalCase{"ShortToken", "https://{}", std::string("kv_session_short"), Kind::invalidCredential},
        LocalRefusalCase{"TokenWithLineBreak", "https://{}", kTokenA + "\n", Kind::invalidCredential},
        LocalRefusalCase{"ForeignToken", "https://{}", "sk_" + std::string(40, 'x'), Kind::invalidCredential},
        LocalRefusalCase{"NoAccountSession", "https://{}", std::nullopt, Kind::notConfigured}),
    [](const testing::TestParamInfo<LocalRefusalCase>& info) { return std::string(info.param.name); });

TEST_F(PersistentConnectionTest, UpgradeRefusedAsOutdatedCallsTheUpdateHook) {
  DictationServiceScript script;
  // The status and the header are sent together. The service still checks the proof of a request
  // it refuses, so the test can tell this refusal from one caused by a bad signature.
  script.upgrade = PeerUpgradeAnswer::refuse(426, {{"X-Rirerezudu-Update-Required", "true"}});
  DictationService service(&authority, script);
  auto transport = transportFor(service);
  auto connected = connect(*transport);
  EXPECT_EQ(connected->sessionError(), SpeechStreamSessionError::updateRequired());
  // The hook has to run once for the refusal, not again while the connection is being torn down.
  EXPECT_EQ(*updates, 1);
  EXPECT_TRUE(service.attempts().at(0).proofVerified);
  loop().runUntilIdle();
  auto logged = lines("[PersistentDictation] phase=connection_disconnected");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("category=update_required errorCode=6 "), std::string::npos) << logged[0];
}

TEST_F(PersistentConnectionTest, ChangedAccountEndsTheOldConnectionAndOpensANewOne) {
  DictationService service(&authority);
  auto transport = transportFor(service);
  connectOrFail(*transport);
  const std::string firstID = snapshot(*transport).generation;
  // Belongs to the first account's connection. It has to end with that connection and must not be
  // carried over to the new account.
  auto queue = registerRequest(*transport, kRequest);

  session->set(kTokenB);
  // Turns false as soon as the token differs, before the loop has run and while the old socket is
  // still open, so nobody relies on a connection of the previous account.
  EXPECT_FALSE(transport->connectionConfirmed());
  connectOrFail(*transport);
  EXPECT_EQ(next(*queue)->sessionError(), SpeechStreamSessionError::invalidCredential());
  EXPECT_TRUE(transport->connectionConfirmed());

  auto attempts = service.attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].sessionToken, kTokenB);
  EXPECT_TRUE(attempts[1].proofVerified) << attempts[1].proofFailure;  // bound to the new token
  EXPECT_EQ(attempts[1].sequence, 2u);
  loop().runUntilIdle();
  auto logged = lines("[PersistentDictation] phase=connection_disconnected");
  ASSERT_EQ(logged.size(), 1u);
  // A result of 0 means that the line starts with this text; the heartbeat and transport fields
  // after it are left open.
  EXPECT_EQ(logged[0].find(disconnectLine(firstID, "category=credential errorCode=5 ")), 0u) << logged[0];
}

// --- Keep-alive, dead connections and back-off on the virtual clock -----------

TEST_F(PersistentConnectionTest, PingsEveryTenSecondsAndPongsKeepTheConnection) {
  DictationService service(&authority);
  auto transport = transportFor(service);
  // The first pass both opens the connection and sends the first ping, so ping 1 is already on its
  // way when the clock starts to move.
  maintainUntilFirstSleep(*transport);
  EXPECT_EQ(snapshot(*transport).sleepDelay, 10s);
  ASSERT_TRUE(service.waitForPings(0, 1));

  for (int pass = 2; pass <= 6; ++pass) {
    EXPECT_EQ(runNextPass(*transport), 10s);
    ASSERT_TRUE(service.waitForPings(0, static_cast<std::size_t>(pass)));
    const double now = platform::Runtime::clock().systemUptimeSeconds();
    // Virtual time stands still between passes, so the pong carries exactly the time read above
    // and the two doubles can be compared directly. Waiting for it also matters: advancing first
    // would let the pong be stamped with a later time.
    ASSERT_TRUE(waitFor(*transport, [&](const Snapshot& s) { return s.lastPong == now; }));
  }
  // Sixty seconds with answered pings: still the first connection.
  EXPECT_EQ(service.attempts().size(), 1u);
  EXPECT_EQ(snapshot(*transport).openCount, 1);
  EXPECT_TRUE(lines("[PersistentDictation] phase=connection_disconnected").empty());
  // One ping from the first pass and one from each of the five later ones. An extra frame of any
  // kind would change the number.
  EXPECT_EQ(service.server().frames().size(), 6u);  // nothing but the pings
}

TEST_F(PersistentConnectionTest, ConnectionWithoutPongsForMoreThanThirtyFiveSecondsIsReopened) {
  DictationServiceScript silent;
  silent.answerPings = false;
  // Scripts apply to connections in order: the first never answers a ping, while its replacement
  // behaves normally.
  DictationService service(&authority, {silent, DictationServiceScript{}});
  auto transport = transportFor(service);
  auto queue = registerRequest(*transport, kRequest);
  maintainUntilFirstSleep(*transport);
  const std::string firstID = snapshot(*transport).generation;

  // Passes at 10, 20 and 30 seconds still find the connection young enough.
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(runNextPass(*transport), 10s);
  // The opening pass and the three after it sent one ping each. Seeing all four arrive shows that
  // the client did its part and that only the answers were absent.
  ASSERT_TRUE(service.waitForPings(0, 4));
  EXPECT_EQ(service.pongsSent(0), 0u);
  EXPECT_TRUE(snapshot(*transport).socketPresent);

  // At 40 seconds the last sign of life is 40 seconds old: disconnect, and
  // wait 20 seconds (the delay after healthy passes, doubled).
  EXPECT_EQ(runNextPass(*transport), 20s);
  EXPECT_FALSE(snapshot(*transport).socketPresent);
  // The request ends with the timeout that ended its connection, not with a general close.
  EXPECT_EQ(next(*queue)->sessionError(), SpeechStreamSessionError::handshakeTimedOut());
  loop().runUntilIdle();
  EXPECT_EQ(lines("[PersistentDictation] phase=connection_disconnected"),
            std::vector<std::string>{disconnectLine(
                firstID, "category=handshake errorCode=9 heartbeatAgeMilliseconds=40000 " + kNoTransport)});

  // The next pass opens a new connection, which pongs.
  EXPECT_EQ(runNextPass(*transport), 10s);
  auto attempts = service.attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].sequence, 2u);
  EXPECT_TRUE(attempts[1].sequenceRoseByOne);
  EXPECT_TRUE(snapshot(*transport).socketPresent);
}

TEST_F(PersistentConnectionTest, StartUpFailuresBackOffFourEightSixteenThenThirty) {
  DictationServiceScript refusing;
  refusing.upgrade = PeerUpgradeAnswer::refuse(503);
  DictationService service(&authority, refusing);
  auto transport = transportFor(service);
  maintainUntilFirstSleep(*transport);
  EXPECT_EQ(snapshot(*transport).sleepDelay, 4s);
  std::vector<platform::Duration> delays;
  // Failures double a starting delay of 2 seconds: 4 after the first pass, then 8 and 16. The next
  // value would be 32 and is held at 30, where it stays.
  for (int pass = 0; pass < 5; ++pass) delays.push_back(runNextPass(*transport));
  EXPECT_EQ(delays, (std::vector<platform::Duration>{8s, 16s, 30s, 30s, 30s}));
  // One signed attempt per pass, each with the next number.
  auto attempts = service.attempts();
  // The first pass and the five run here make six. The sequence goes up on refused openings as
  // well, because each was signed and sent.
  ASSERT_EQ(attempts.size(), 6u);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i].sequence, i + 1);
    EXPECT_TRUE(attempts[i].proofVerified);
  }
}

TEST_F(PersistentConnectionTest, DroppedConnectionIsReopenedAtTheNextPass) {
  DictationService service(&authority);
  auto transport = transportFor(service);
  maintainUntilFirstSleep(*transport);
  // Registered once the connection is open, so the drop has a request to end.
  auto queue = registerRequest(*transport, kRequest);
  EXPECT_EQ(runNextPass(*transport), 10s);

  // The service drops the connection right after answering the next ping.
  // (Whether that pass counts as healthy depends on which the client sees
  // first, the completed ping or the reset.)
  service.whenNextFrame(0, [](DictationServiceConnection& connection) { connection.drop(); });
  // The returned delay is deliberately not checked, since it depends on which of the two events
  // the client notices first.
  runNextPass(*transport);
  ASSERT_TRUE(waitFor(*transport, [](const Snapshot& s) { return !s.socketPresent; }));
  EXPECT_EQ(terminal(*queue)->sessionError().kind(), Kind::connectionClosed);
  loop().runUntilIdle();
  auto logged = lines("[PersistentDictation] phase=connection_disconnected");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("category=transport errorCode=3 "), std::string::npos) << logged[0];
  // Losing the socket does not trigger an opening by itself: the maintenance loop keeps its sleep
  // and reconnects on its next pass.
  EXPECT_EQ(service.attempts().size(), 1u);  // not reopened at once

  runNextPass(*transport);
  ASSERT_EQ(service.attempts().size(), 2u);
  EXPECT_EQ(service.attempts()[1].sequence, 2u);
  EXPECT_TRUE(snapshot(*transport).socketPresent);
}

TEST_F(PersistentConnectionTest, SignOutDisconnectsAtTheNextPassAndBacksOff) {
  DictationService service(&authority);
  auto transport = transportFor(service);
  maintainUntilFirstSleep(*transport);
  auto queue = registerRequest(*transport, kRequest);
  // Nothing tells the transport about this. connectionConfirmed() notices at once because it reads
  // the session, but the socket stays until the next pass.
  session->set(std::nullopt);
  EXPECT_FALSE(transport->connectionConfirmed());
  // A failure after healthy passes waits 20, then 30 seconds.
  EXPECT_EQ(runNextPass(*transport), 20s);
  EXPECT_FALSE(snapshot(*transport).socketPresent);
  EXPECT_EQ(next(*queue)->sessionError(), SpeechStreamSessionError::notConfigured());
  EXPECT_EQ(runNextPass(*transport), 30s);
  // Passes without a session fail before anything is signed or sent, so the service still counts
  // only the first connection.
  EXPECT_EQ(service.attempts().size(), 1u);

  session->set(kTokenA);
  EXPECT_EQ(runNextPass(*transport), 10s);
  EXPECT_EQ(service.attempts().size(), 2u);
  EXPECT_TRUE(transport->connectionConfirmed());
}

TEST(ConnectionBackoffTest, DelaysFollowThePolicyFromTheInjectedClock) {
  // Captured by reference, so changing this variable is the whole clock. Starting at 100 seconds
  // makes release times easy to tell from delays.
  platform::Duration now = 100s;
  ConnectionBackoff backoff(ConnectionBackoff::persistentConnectionPolicy(), [&] { return now; });
  // Before any outcome is reported the delay is the policy's starting value, and the release time
  // is 100 + 2 = 102 seconds.
  EXPECT_EQ(backoff.currentDelay(), 2s);
  EXPECT_EQ(backoff.releaseTime(), 102s);

  std::vector<platform::Duration> delays;
  for (int i = 0; i < 5; ++i) {
    // The first failure already doubles the starting value, so the list begins at 4 and not at 2.
    // After 16 the doubled value of 32 is cut to the maximum of 30.
    backoff.informOfFailure();
    delays.push_back(backoff.currentDelay());
  }
  EXPECT_EQ(delays, (std::vector<platform::Duration>{4s, 8s, 16s, 30s, 30s}));

  // A success sets the delay to 10 seconds rather than back to 2. The release is then at 110, so 6
  // seconds remain at 104 and none at 164.
  backoff.informOfSuccess();
  EXPECT_EQ(backoff.currentDelay(), 10s);
  EXPECT_EQ(backoff.timeUntilRelease(), 10s);
  now += 4s;
  EXPECT_EQ(backoff.timeUntilRelease(), 6s);
  now += 60s;
  EXPECT_EQ(backoff.timeUntilRelease(), 0s);  // never negative

  // Doubling goes on from the healthy delay: 10 becomes 20, with the release at 164 + 20 = 184.
  // The next failure would make it 40 and is held at 30.
  backoff.informOfFailure();
  EXPECT_EQ(backoff.currentDelay(), 20s);
  EXPECT_EQ(backoff.releaseTime(), now + 20s);
  backoff.informOfFailure();
  EXPECT_EQ(backoff.currentDelay(), 30s);
}

// --- Replacement ---------------------------------------------------------------

struct ReplacementCase {
  const char* name;
  std::function<void(DictationServiceConnection&)> replace;
  std::string transportFields;
};

void PrintTo(const ReplacementCase& c, std::ostream* out) { *out << c.name; }

class PersistentConnectionReplacementTest : public PersistentConnectionTest,
                                            public testing::WithParamInterface<ReplacementCase> {};

TEST_P(PersistentConnectionReplacementTest, ReplacedConnectionIsNeverReopened) {
  const ReplacementCase& c = GetParam();
  DictationService service(&authority);
  auto transport = transportFor(service);
  maintainUntilFirstSleep(*transport);
  auto queue = registerRequest(*transport, kRequest);
  const std::string id = snapshot(*transport).generation;

  // The replacement is armed for the next frame the service receives, which is the ping sent by
  // the pass started below.
  service.whenNextFrame(0, c.replace);
  // Time is moved by hand because runNextPass() waits for another sleep, and a replaced transport
  // stops its maintenance and never sleeps again.
  advance(*snapshot(*transport).sleepingUntil - platform::Runtime::clock().continuous());
  ASSERT_TRUE(waitFor(*transport, [](const Snapshot& s) { return s.superseded; }));
  const SpeechStreamSessionError ended = next(*queue)->sessionError();
  EXPECT_EQ(ended.kind(), Kind::connectionClosed) << ended.what();
  // Both forms have to reach the request as close code 4001, although only one of them arrives as
  // a real close frame.
  EXPECT_EQ(ended.closeCode(), 4001);
  Snapshot after = snapshot(*transport);
  EXPECT_FALSE(after.maintaining);
  EXPECT_FALSE(after.socketPresent);
  EXPECT_FALSE(transport->connectionConfirmed());
  auto superseded = test::startOnMain(transport->isSupersededForTesting());
  ASSERT_TRUE(finish(superseded));
  EXPECT_TRUE(*superseded->value);

  // Ten minutes later: no further attempt, and asking for a connection is refused.
  transport->maintain();
  advance(600s);
  EXPECT_EQ(connect(*transport)->sessionError(), SpeechStreamSessionError::invalidCredential());
  EXPECT_EQ(service.attempts().size(), 1u);
  EXPECT_EQ(service.server().connectionCount(), 1u);
  loop().runUntilIdle();
  // The service's pong to the ping that triggered the replacement races the
  // replacement itself, so the heartbeat is either just answered or one ping old.
  const auto disconnected = lines("[PersistentDictation] phase=connection_disconnected");
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_THAT(disconnected[0],
              testing::AnyOf(disconnectLine(id, "category=transport errorCode=3 heartbeatAgeMilliseconds=0 " +
                                                    c.transportFields),
                             disconnectLine(id, "category=transport errorCode=3 heartbeatAgeMilliseconds=10000 " +
                                                    c.transportFields)));
}

// The envelope is an ordinary message, so no transport error is logged with it. The close frame
// makes the socket itself report an error, which appears next to the same close code.
INSTANTIATE_TEST_SUITE_P(
    Replacements, PersistentConnectionReplacementTest,
    testing::Values(ReplacementCase{"Envelope", [](DictationServiceConnection& connection) { connection.replace(); },
                                    "transportDomain=none transportCode=0 closeCode=4001"},
                    ReplacementCase{"CloseCode4001",
                                    [](DictationServiceConnection& connection) { connection.close(4001); },
                                    // The socket's own close error.
                                    "transportDomain=NSPOSIXErrorDomain transportCode=57 closeCode=4001"}),
    [](const testing::TestParamInfo<ReplacementCase>& info) { return std::string(info.param.name); });

// --- Routing of the service's envelopes -------------------------------------------

std::string envelope(const std::string& type, const std::string& id, const std::string& extra = "") {
  return R"({"type":")" + type + R"(","id":")" + id + "\"" + extra + "}";
}

TEST_F(PersistentConnectionTest, EnvelopesReachTheRequestTheyNameAndUnknownRequestsAreIgnored) {
  // A valid id that nobody registered. It and the script are declared before the service and so
  // outlive it, which matters because the script's closure refers to this variable.
  const std::string stranger = platform::makeUUID();
  DictationServiceScript script;
  script.afterHello = [&](DictationServiceConnection& connection) {
    // Whatever they say, envelopes for requests nobody registered are ignored.
    connection.message(stranger, R"({"type":"session.ready","version":3})");
    connection.sendText(envelope("connection.closed", stranger));  // even without a code
    connection.sendText(envelope("connection.teleport", stranger));
    connection.migrate(stranger);
    connection.requireUpdate(stranger);
    // Routing ignores the case of the id; the inner text arrives unchanged.
    std::string upper = kRequest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // In this raw string the escape stays six plain characters. The test expects the same six
    // back, which shows that the inner text is passed on and not decoded and written anew.
    connection.message(upper, R"({"type":"transcript.updated","text":"h\u00e9"})");
    connection.message(kRequest, R"({"type":"session.ready","version":3})");
    // Ends just the second request and runs the update hook. The same envelope sent to the
    // stranger above must not run it, so the counter below has to read 1 and not 2.
    connection.requireUpdate(kOtherRequest);
    connection.closeRequest(kRequest, 1000);
    connection.serve();
  };
  DictationService service(&authority, script);
  auto transport = transportFor(service);
  // Both requests are registered before connecting because the service sends its envelopes
  // straight after the hello; a later registration would turn them into unknown requests.
  auto queue = registerRequest(*transport, kRequest);
  auto other = registerRequest(*transport, kOtherRequest);
  EXPECT_EQ(snapshot(*transport).pendingAdmissionCount, 2u);
  connectOrFail(*transport);

  EXPECT_EQ(*next(*queue)->value, R"({"type":"transcript.updated","text":"h\u00e9"})");
  EXPECT_EQ(*next(*queue)->value, R"({"type":"session.ready","version":3})");
  // The close arrives behind the two messages and is delivered behind them, so no text is lost
  // when a request ends.
  EXPECT_EQ(next(*queue)->sessionError(), SpeechStreamSessionError::connectionClosed(1000));
  EXPECT_EQ(next(*other)->sessionError(), SpeechStreamSessionError::updateRequired());
  EXPECT_EQ(*updates, 1);

  Snapshot after = snapshot(*transport);
  EXPECT_TRUE(after.socketPresent);  // the connection stays open
  EXPECT_EQ(after.channelCount, 0u);
  // One request was admitted and then closed, the other was ended before its admission. Neither
  // may leave an entry behind in either table.
  EXPECT_EQ(after.pendingAdmissionCount, 0u);
  EXPECT_EQ(after.lastClosedChannel, std::optional<std::string>(kRequest));
  EXPECT_EQ(after.lastClosedError, SpeechStreamSessionError::connectionClosed(1000));
  loop().runUntilIdle();
  // Only the request that was closed with a code gets this line; the one ended by the update
  // notice does not.
  EXPECT_EQ(lines("[SpeechStream] phase=connection_closed"),
            std::vector<std::string>{"[SpeechStream] phase=connection_closed requestID=" + std::string(kRequest) +
                                     " closeCode=1000"});
  EXPECT_TRUE(lines("[PersistentDictation] phase=connection_disconnected").empty());
}

// Something the service sends that cannot be put down to one request alone, or that breaks the
// order of the protocol, and the error and log fields it has to produce.
struct FaultCase {
  const char* name;
  std::function<void(DictationServiceConnection&)> send;
  Kind error;  // ignored when `parserError`
  // For text that is not JSON the requests receive the parser's own error instead of a session
  // error, so the test looks at its code.
  bool parserError = false;
  std::string fields;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class PersistentConnectionFaultTest : public PersistentConnectionTest,
                                      public testing::WithParamInterface<FaultCase> {};

TEST_P(PersistentConnectionFaultTest, FaultEndsTheWholeConnectionAndEveryRequest) {
  const FaultCase& c = GetParam();
  DictationServiceScript script;
  script.afterHello = [&c](DictationServiceConnection& connection) {
    c.send(connection);
    connection.serve();
  };
  // Only the first connection misbehaves; the second script is there for the reconnection at the
  // end.
  DictationService service(&authority, {script, DictationServiceScript{}});
  auto transport = transportFor(service);
  auto queue = registerRequest(*transport, kRequest);
  auto other = registerRequest(*transport, kOtherRequest);
  // The fault follows directly after the hello, so the connection may already be gone when the
  // first pass goes to sleep. The id is therefore taken from the service's record and not from the
  // snapshot.
  maintainUntilFirstSleep(*transport);
  const std::string id = service.attempts().at(0).connectionID;

  // One case delivers a valid frame before its fault, so frames are skipped until the error. Both
  // requests are checked because a fault ends the whole connection, including the request it never
  // named.
  auto ended = terminal(*queue);
  auto otherEnded = terminal(*other);
  if (c.parserError) {
    // If there is no native error, the default value makes the comparison fail, where reading the
    // empty optional directly would throw.
    EXPECT_EQ(ended->nativeError().value_or(platform::NativeError{}).code, 3840);
    EXPECT_EQ(otherEnded->nativeError().value_or(platform::NativeError{}).code, 3840);
  } else {
    EXPECT_EQ(ended->sessionError().kind(), c.error);
    EXPECT_EQ(otherEnded->sessionError().kind(), c.error);
  }
  ASSERT_TRUE(waitFor(*transport, [](const Snapshot& s) { return !s.socketPresent; }));
  loop().runUntilIdle();
  EXPECT_EQ(lines("[PersistentDictation] phase=connection_disconnected"),
            std::vector<std::string>{disconnectLine(id, c.fields)});
  // The client closed its side as going away.
  ASSERT_TRUE(service.server().waitFor([](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const test::PeerFrame& frame) {
      return frame.kind == test::PeerFrame::Kind::close && frame.closeCode == 1001;
    });
  }));

  // The next pass reopens.
  runNextPass(*transport);
  EXPECT_EQ(service.attempts().size(), 2u);
  EXPECT_TRUE(snapshot(*transport).socketPresent);
}

// Shared by all the fault cases, transport ones included. The age is 0 because the faults arrive
// without the virtual clock having moved.
const std::string kProtocolFault = "heartbeatAgeMilliseconds=0 " + kNoTransport;

// The first six are envelopes with wrong content and end as malformed events. An unknown type or a
// close without a code counts as a fault here because the id is registered; the routing test shows
// both being ignored for a stranger.
INSTANTIATE_TEST_SUITE_P(
    Faults, PersistentConnectionFaultTest,
    testing::Values(
        FaultCase{"IdNotAUUID", [](auto& c) { c.sendText(envelope("connection.message", "request-1", R"(,"message":"{}")")); },
                  Kind::malformedEvent, false, "category=protocol errorCode=11 " + kProtocolFault},
        FaultCase{"NoType", [](auto& c) { c.sendText(R"({"id":")" + std::string(kRequest) + R"("})"); },
                  Kind::malformedEvent, false, "category=protocol errorCode=11 " + kProtocolFault},
        FaultCase{"NotAnObject", [](auto& c) { c.sendText(R"(["connection.message"])"); }, Kind::malformedEvent,
                  false, "category=protocol errorCode=11 " + kProtocolFault},
        FaultCase{"UnknownType", [](auto& c) { c.sendText(envelope("connection.teleport", kRequest)); },
                  Kind::malformedEvent, false, "category=protocol errorCode=11 " + kProtocolFault},
        FaultCase{"MessageWithoutText",
                  [](auto& c) { c.sendText(envelope("connection.message", kRequest, R"(,"message":{"type":"x"})")); },
                  Kind::malformedEvent, false, "category=protocol errorCode=11 " + kProtocolFault},
        FaultCase{"ClosedWithoutCode", [](auto& c) { c.sendText(envelope("connection.closed", kRequest, R"(,"code":"1000")")); },
                  Kind::malformedEvent, false, "category=protocol errorCode=11 " + kProtocolFault},
        FaultCase{"MigrateAfterAdmission",
                  [](auto& c) {
                    // This message admits the request. Moving it to another connection is
                    // acceptable only before that point, so the migration that follows is a fault
                    // of the whole connection.
                    c.message(kRequest, R"({"type":"session.ready","version":3})");
                    c.migrate(kRequest);
                  },
                  Kind::invalidHandshake, false, "category=protocol errorCode=8 " + kProtocolFault},
        FaultCase{"NotJSON", [](auto& c) { c.sendText("connection.ping"); }, Kind::malformedEvent, true,
                  "category=transport errorCode=3840 " + kProtocolFault},
        FaultCase{"BinaryFrame", [](auto& c) { c.peer().sendBinary(std::string(36, 'x') + "\x01\x02"); },
                  Kind::unexpectedBinaryResponse, false, "category=transport errorCode=10 " + kProtocolFault}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// --- The identity behind the proof ---------------------------------------------

TEST_F(PersistentConnectionTest, DamagedIdentityIsKeptAsideAndANewKeyProvesTheConnection) {
  std::filesystem::create_directories(identityFolder);
  // The folder has to be private to its owner, or the identity would refuse it before ever reading
  // the damaged file.
  std::filesystem::permissions(identityFolder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  {
    // The inner block closes the stream, so the text is on disk before the permissions are set and
    // the transport reads the file.
    std::ofstream damaged(identityFolder / "identity.json");
    // The key cannot be decoded, so the stored number is given up together with it: the
    // replacement key starts at sequence 1 and not at 42.
    damaged << R"({"key":"not base64","sequence":41})";
  }
  std::filesystem::permissions(identityFolder / "identity.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  DictationService service(&authority);
  auto transport = transportFor(service);
  connectOrFail(*transport);
  auto attempts = service.attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(attempts[0].proofVerified) << attempts[0].proofFailure;
  EXPECT_EQ(attempts[0].sequence, 1u);
  EXPECT_TRUE(std::filesystem::exists(identityFolder / "identity.json.damaged"));
  loop().runUntilIdle();
  EXPECT_EQ(lines("[PersistentDictation] phase=quarantined").size(), 1u);
}

TEST_F(PersistentConnectionTest, IdentityThatCannotSignFailsEachAttemptLoudlyAndSendsNothing) {
  // A folder others may read is not ours to trust or to move.
  std::filesystem::create_directories(identityFolder);
  // Open to everyone, the opposite of what the identity requires. The folder is neither used nor
  // put aside as a damaged file would be, so signing fails until its permissions change.
  std::filesystem::permissions(identityFolder, std::filesystem::perms::all,
                               std::filesystem::perm_options::replace);
  DictationService service(&authority);
  auto transport = transportFor(service);
  // The first pass already fails and sleeps for 4 seconds; the one run below fails as well and
  // doubles that to 8. Together they account for the two log lines expected further down.
  maintainUntilFirstSleep(*transport);
  EXPECT_EQ(runNextPass(*transport), 8s);
  EXPECT_EQ(service.server().connectionCount(), 0u);
  loop().runUntilIdle();
  // Every failed attempt says why.
  EXPECT_EQ(lines("[PersistentDictation] phase=rejected").size(), 2u);

  // Once the folder is private again, the next pass connects.
  std::filesystem::permissions(identityFolder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  // The failure is not remembered by the identity: the same transport signs successfully as soon
  // as the folder is acceptable.
  EXPECT_EQ(runNextPass(*transport), 10s);
  ASSERT_EQ(service.attempts().size(), 1u);
  EXPECT_TRUE(service.attempts()[0].proofVerified);
}

// --- The transport on the network thread --------------------------------------------

TEST_F(PersistentConnectionTest, RunsOnTheNetworkThreadAndResumesCallersOnTheirs) {
  DictationService service(&authority);
  // Leaves out the socket factory and the executor, so the transport runs on its defaults instead
  // of the main loop. The calls below are still awaited from the main loop and have to resume
  // there.
  auto transport = PersistentDictationTransport::make(relayFor(service.origin(), session, updates),
                                                      identity, nullptr, 3s, platform::Runtime::clock());
  connectOrFail(*transport);
  EXPECT_TRUE(transport->connectionConfirmed());
  auto count = test::startOnMain(transport->openCount());
  ASSERT_TRUE(finish(count));
  EXPECT_EQ(*count->value, 1);
  EXPECT_TRUE(service.attempts().at(0).proofVerified);
  // Awaited so that the work on the other thread has ended before the fixture and the service are
  // torn down.
  auto stopped = test::startOnMain(transport->stop());
  ASSERT_TRUE(finish(stopped));
}

// The identity's lock held as another process would hold it: the signature
// the opening needs waits for it.
class HeldIdentityLock {
 public:
  // Runs before the identity has created anything, so it makes the folder itself, with the private
  // permissions the identity insists on.
  explicit HeldIdentityLock(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Created if it does not exist yet, because the lock may be taken before the first signature.
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs started later.
    fd_ = ::open((folder / DictationConnectionIdentity::kLockFileName).c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    // An flock belongs to the open file description, not to the process. The identity opens the
    // file on its own and is therefore blocked even though both live in this process.
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldIdentityLock() { release(); }
  void release() {
    // Makes a second call harmless: a test releases the lock midway and the destructor calls this
    // again. Without the check it would close a descriptor number that may have been reused by
    // then.
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(PersistentConnectionTest, ASignatureWaitingForItsLockStallsNeitherTheNetworkThreadNorTheActor) {
  DictationService service(&authority);
  auto transport = PersistentDictationTransport::make(relayFor(service.origin(), session, updates),
                                                      identity, nullptr, 3s, platform::Runtime::clock());
  // Taken before the first call so that the signature cannot slip through. It is declared after
  // the transport and destroyed before it, so an early return from the test also lets the waiting
  // signature go on.
  HeldIdentityLock held(identityFolder);
  auto first = test::startOnMain(transport->ensureConnected());
  // The snapshot is answered by the transport itself, so getting one while the signature waits
  // shows that the transport still serves other calls.
  ASSERT_TRUE(waitFor(*transport, [](const Snapshot& s) { return s.opening; }));
  auto second = test::startOnMain(transport->ensureConnected());

  // Other sockets' work still runs on the network thread meanwhile.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared with the posted closure, so a closure that runs late, after a failed test
  // has returned, still writes to valid memory.
  platform::networkRunner().post([ran] { *ran = true; });
  EXPECT_TRUE(loop().runUntil([&] { return ran->load(); }, 2s));
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);
  // The request is signed before the socket is opened, so the service has seen nothing while the
  // lock is held.
  EXPECT_EQ(service.server().connectionCount(), 0u);

  held.release();
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(second));
  EXPECT_FALSE(first->error);
  EXPECT_FALSE(second->error);
  // Both callers waited for the one opening.
  EXPECT_EQ(snapshot(*transport).openCount, 1);
  ASSERT_EQ(service.attempts().size(), 1u);
  EXPECT_TRUE(service.attempts()[0].proofVerified);
  auto stopped = test::startOnMain(transport->stop());
  ASSERT_TRUE(finish(stopped));
}

TEST_F(PersistentConnectionTest, ADisconnectWhileTheRequestIsSignedEndsTheOpeningWithoutASocket) {
  DictationService service(&authority);
  auto transport = PersistentDictationTransport::make(relayFor(service.origin(), session, updates),
                                                      identity, nullptr, 3s, platform::Runtime::clock());
  HeldIdentityLock held(identityFolder);
  auto opening = test::startOnMain(transport->ensureConnected());
  ASSERT_TRUE(waitFor(*transport, [](const Snapshot& s) { return s.opening; }));
  // Has to complete while the lock is still held: disconnecting must not wait for the signature it
  // makes useless.
  auto disconnected = test::startOnMain(
      transport->disconnect(std::make_exception_ptr(SpeechStreamSessionError::notConfigured())));
  ASSERT_TRUE(finish(disconnected));

  held.release();
  ASSERT_TRUE(finish(opening));
  // The signature does become available after the release, but the opening it was meant for is
  // over. The caller therefore sees a cancellation, and no socket may appear behind the
  // disconnect.
  EXPECT_TRUE(opening->cancelled());
  const Snapshot after = snapshot(*transport);
  EXPECT_FALSE(after.socketPresent);
  EXPECT_FALSE(after.opening);
  EXPECT_EQ(after.openCount, 0);
  EXPECT_EQ(service.server().connectionCount(), 0u);

  // The next caller opens afresh.
  connectOrFail(*transport);
  EXPECT_EQ(snapshot(*transport).openCount, 1);
  auto stopped = test::startOnMain(transport->stop());
  ASSERT_TRUE(finish(stopped));
}

// --- Across processes ---------------------------------------------------------------

constexpr const char* kChildOrigin = "RZ_TEST_DICTATION_ORIGIN";
// The child runs the same test binary, and environment variables carry its inputs. Their presence
// is also what tells the child test that it was started on purpose.
constexpr const char* kChildIdentity = "RZ_TEST_DICTATION_IDENTITY";
constexpr const char* kChildOpenings = "RZ_TEST_DICTATION_OPENINGS";

// Run by the tests below in a child process: opens and closes the connection
// a given number of times with the identity folder it is handed.
TEST(PersistentConnectionChild, OpensConnections) {
  const char* origin = std::getenv(kChildOrigin);
  const char* folder = std::getenv(kChildIdentity);
  const char* openings = std::getenv(kChildOpenings);
  // In a normal run of the binary the variables are not set and the test skips itself. Only a
  // child started by the process tests gets beyond this point.
  if (!origin || !folder || !openings) GTEST_SKIP() << "only run as a child of the process tests";
  // This test has no fixture to do it, and the awaited calls below are started on the main loop.
  platform::MainLoop::shared().bindToCurrentThread();
  auto session = std::make_shared<AccountSession>();
  session->set(kTokenA);
  auto transport = PersistentDictationTransport::make(
      relayFor(origin, session, std::make_shared<int>(0)),
      std::make_shared<DictationConnectionIdentity>(std::filesystem::path(folder)), nullptr, 3s,
      platform::Runtime::clock());
  for (int i = 0; i < std::atoi(openings); ++i) {
    // Each round disconnects again, because an open connection would be reused and no further
    // number would be signed.
    auto connected = test::startOnMain(transport->ensureConnected());
    ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return connected->done; }));
    // Prints the error's description, since the parent shows the child's output when its exit
    // status is not zero.
    ASSERT_FALSE(connected->error) << platform::nativeError(connected->error).description;
    auto ended = test::startOnMain(
        transport->disconnect(std::make_exception_ptr(platform::CancellationError())));
    ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return ended->done; }));
  }
}

class PersistentConnectionProcessTest : public PersistentConnectionTest {
 protected:
  // Starts the running executable again, found through its own /proc link, with a filter that
  // leaves only the child test. The parent and its children then share nothing but the service and
  // the identity folder, so the files in that folder are all that can keep the sequence in step.
  std::unique_ptr<test::ChildProcess> startChild(DictationService& service, int openings) {
    return std::make_unique<test::ChildProcess>(
        std::filesystem::read_symlink("/proc/self/exe"),
        std::vector<std::string>{"--gtest_filter=PersistentConnectionChild.OpensConnections"},
        std::map<std::string, std::optional<std::string>>{
            {kChildOrigin, service.origin()},
            {kChildIdentity, identityFolder.string()},
            {kChildOpenings, std::to_string(openings)}});
  }
  static void expectExitedCleanly(test::ChildProcess& child) {
    // Limited to a minute, so a child that hangs on the identity's lock fails the test instead of
    // blocking the run.
    auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << child.standardOutput() << child.standardError();
  }
  static void expectOneKeyAndSequences(const std::vector<DictationConnectionAttempt>& attempts,
                                       uint64_t count) {
    ASSERT_EQ(attempts.size(), count);
    std::vector<uint64_t> sequences;
    for (const auto& attempt : attempts) {
      EXPECT_TRUE(attempt.proofVerified) << attempt.proofFailure;
      // The same installation throughout means that the processes used one identity and did not
      // each create their own.
      EXPECT_EQ(attempt.installation, attempts[0].installation);
      // An attempt without a number becomes 0, which the expected list never contains, as it
      // starts at 1.
      sequences.push_back(attempt.sequence.value_or(0));
    }
    // Processes that race may reach the service in another order than the one they signed in.
    // Sorting removes that, and equality with 1 to count still reveals a duplicate or a gap.
    std::sort(sequences.begin(), sequences.end());
    std::vector<uint64_t> expected(count);
    for (uint64_t i = 0; i < count; ++i) expected[i] = i + 1;
    EXPECT_EQ(sequences, expected);  // every number once, none skipped
  }
};

TEST_F(PersistentConnectionProcessTest, SequenceRisesByOneAcrossProcessesOneAfterTheOther) {
  DictationService service(&authority);
  auto first = startChild(service, 2);
  // Waiting for the first child before starting the second makes the order certain, which allows
  // the stricter check below that each attempt follows directly on the one before.
  expectExitedCleanly(*first);
  auto second = startChild(service, 2);
  expectExitedCleanly(*second);
  auto attempts = service.attempts();
  expectOneKeyAndSequences(attempts, 4);
  for (const auto& attempt : attempts) EXPECT_TRUE(attempt.sequenceRoseByOne);

  // And this process continues the same count.
  auto transport = transportFor(service);
  connectOrFail(*transport);
  // The two children used the numbers 1 to 4, so the attempt at index 4 is this process's first
  // and has to carry 5, read from the folder and not from its own memory.
  EXPECT_EQ(service.attempts().at(4).sequence, 5u);
  EXPECT_TRUE(service.attempts().at(4).sequenceRoseByOne);
}

TEST_F(PersistentConnectionProcessTest, ProcessesRacingForTheIdentityNeverShareANumber) {
  DictationService service(&authority);
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  // All three are started before any is waited for, so their signatures compete for the lock: 3
  // children with 4 openings each make 12 attempts. The rise by one between arrivals is not
  // checked here, since the order of arrival is open.
  for (int i = 0; i < 3; ++i) children.push_back(startChild(service, 4));
  for (auto& child : children) expectExitedCleanly(*child);
  expectOneKeyAndSequences(service.attempts(), 12);
}

}  // namespace
}  // namespace rz
