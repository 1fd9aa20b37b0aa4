// The per-recording path against a loopback HTTPS ticket route: the ticket
// request and its headers, busy retries on the virtual clock, reply bounds,
// refused redirects, the failure categories of the log lines, the reply
// decoding and the realtime socket request.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coro.h"
#include "platform/https_client.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "speechstream/connection_test_support.h"
#include "support/https_test_server.h"
#include "support/socket_options.h"
#include "transport/DictationRelay.h"
#include "transport/ServerDictationConnection.h"
#include "transport/RelayHTTP.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::HTTPSTestReply;
using test::HTTPSTestRequest;
using test::HTTPSTestServer;
using Kind = SpeechStreamSessionError::Kind;

const std::string kToken = "kv_session_" + std::string(32, 'a');
// The prefix is followed by 64 lowercase hex digits, 32 zeros and then 32 more. The socket request
// test below shows that 63 or 65 digits, a capital letter or a non-hex letter is refused, so a
// change here has to keep that form.
const std::string kTicket = "kv_stream_" + std::string(32, '0') + "0123456789abcdef0123456789abcdef";
constexpr const char* kTrace = "7D444840-9DC0-11D1-B245-5FFDCE74FAD2";
const std::string kBusy = R"({"error":"recording_busy"})";

// Both arguments are pasted in as raw JSON. expires has no quotes, so "30.0", "true" or "-5"
// arrive as a fraction, a boolean and a negative number, and extra must bring its own leading
// comma.
std::string ticketBody(const std::string& expires = "30", const std::string& extra = "") {
  return R"({"ticket":")" + kTicket + R"(","expires_in":)" + expires + extra + "}";
}

// A connection that opens at once (or fails as told), standing in for the
// realtime socket the adapt closure wraps.
class PrewarmConnection final : public SpeechStreamWebSocketConnecting {
 public:
  // Read when connect() runs, so a test sets it before it starts the preparation.
  std::optional<SpeechStreamSessionError> failure;
  // Stays empty until connect() succeeds, which tells a connection that was opened from one that
  // was only created.
  std::optional<uint64_t> connectedSession;
  bool cancelled = false;

  std::optional<SpeechStreamSessionError> preparationError() const override { return std::nullopt; }
  bool audioReceiptsSupported() const override { return false; }
  // The co_return makes this a coroutine, so the exception is handed to the task's promise and
  // reaches whoever awaits the task, as a real connection failure would.
  platform::Task<void> connect(uint64_t sessionID, platform::CancellationToken) override {
    if (failure) throw *failure;
    connectedSession = sessionID;
    co_return;
  }
  platform::Task<void> sendText(std::string) override { co_return; }
  platform::Task<void> sendBinary(std::vector<uint8_t>) override { co_return; }
  // There is no co_return, so this is an ordinary function and the exception leaves the call
  // itself, before any task exists.
  platform::Task<std::string> receiveText(platform::CancellationToken) override {
    throw SpeechStreamSessionError::connectionClosed();
  }
  void cancel() override { cancelled = true; }
};

class TicketExchangeTest : public test::LoopbackTest {
 protected:
  // The account session the relay reads; every read is counted, since each
  // ticket attempt reads it first.
  struct Session {
    // Guards both fields, since the relay's token closure and the test body each read and write
    // them.
    std::mutex lock;
    std::optional<std::string> token = kToken;
    int reads = 0;
  };
  // Held by shared_ptr because the closure given to the relay keeps its own reference and so does
  // not depend on the fixture's lifetime.
  std::shared_ptr<Session> account = std::make_shared<Session>();
  std::shared_ptr<PrewarmConnection> fake = std::make_shared<PrewarmConnection>();
  // The socket the relay handed to the adapt step. It stays null while that step has not run,
  // which is how tests prove that an exchange ended before a socket was built.
  std::shared_ptr<SpeechStreamWebSocketConnecting> adaptedFrom;

  void setToken(std::optional<std::string> token) {
    std::lock_guard guard(account->lock);
    account->token = std::move(token);
  }
  int tokenReads() {
    std::lock_guard guard(account->lock);
    return account->reads;
  }

  // The closure captures a copy of the shared session and not the fixture. It looks up the token
  // at each call, so a setToken() made during a busy pause is seen by the next attempt. The final
  // "123" is what the server later receives in the build header.
  DictationRelay relayFor(const std::string& origin, std::string route = "v1/dictation") {
    auto session = account;
    return DictationRelay(
        origin,
        [session] {
          std::lock_guard guard(session->lock);
          ++session->reads;
          return session->token;
        },
        [] {}, std::move(route), "kv_stream_", "DictationRelay", std::string("123"));
  }

  using Prepared = std::shared_ptr<SpeechStreamConnectionPreparation>;
  // Runs prepare() with session 42, endpointing mode and the kTrace recording. The adapt closure
  // keeps the relay's own socket in adaptedFrom and returns the fake, so the ticket request goes
  // over the network while the connect step ends in PrewarmConnection. The returned outcome is
  // filled in later; tests wait for it with finish().
  std::shared_ptr<test::Outcome<Prepared>> start(const DictationRelay& relay,
                                                 platform::CancellationToken cancel = {},
                                                 std::optional<std::string> handshake = std::nullopt) {
    DictationRelay::Adapt adapt = [this](std::shared_ptr<SpeechStreamWebSocketConnecting> socket) {
      adaptedFrom = std::move(socket);
      return std::static_pointer_cast<SpeechStreamWebSocketConnecting>(fake);
    };
    // With no handshake passed in, prepare() supplies its own, which the first test below checks.
    return test::startOnMain(relay.prepare(42, SpeechStreamMode::endpointing, std::move(handshake),
                                           std::move(adapt), platform::Runtime::scheduler(), std::string(kTrace), cancel));
  }

  std::vector<std::string> lines() { return diagnostics.messages("[DictationRelay]"); }
  // The request id the ticket request line named.
  std::string loggedRequestID() { return loggedRequestID(diagnostics); }
  // Takes what follows the last '=' of the first matching line, so it relies on request= being the
  // line's final field. With no such line it returns an empty string.
  static std::string loggedRequestID(test::CapturedDiagnostics& log) {
    const auto requested = log.messages("[DictationRelay] phase=ticket_requested");
    if (requested.empty()) return {};
    return requested.front().substr(requested.front().rfind('=') + 1);
  }
};

// --- The exchange that succeeds ----------------------------------------------

TEST_F(TicketExchangeTest, ExchangesTheTokenForATicketAndPrewarmsTheAdaptedSocket) {
  // The rows separate two conditions for application context. The v3 route with the flag in the
  // ticket gives true, the same route without the flag gives false, and the v9 route gives false
  // even though the ticket carries the flag. The first row's "unknown" member also shows that
  // extra members of the ticket are tolerated.
  struct Case {
    std::string route;
    std::string extra;  // appended to the ticket body
    bool applicationContext;
  } cases[] = {
      {"v3/dictation", R"(,"supports_app_context":true,"unknown":1)", true},
      {"v3/dictation", "", false},
      {"v9/edge", R"(,"supports_app_context":true)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + c.extra);
    test::CapturedDiagnostics log;  // this case's records only
    // A new fake for each row, so that a connectedSession left by the previous row can't satisfy
    // the check below.
    fake = std::make_shared<PrewarmConnection>();
    HTTPSTestServer server(authority, [&](const HTTPSTestRequest&, std::size_t) {
      return HTTPSTestReply::with(201, ticketBody("60", c.extra));
    });
    const DictationRelay relay = relayFor(server.origin(), c.route);
    auto prepared = start(relay);
    ASSERT_TRUE(finish(prepared));
    ASSERT_FALSE(prepared->error) << prepared->sessionError().what();

    const Prepared& preparation = *prepared->value;
    EXPECT_EQ(preparation->connection(), fake);
    EXPECT_EQ(fake->connectedSession, 42u);
    // The preparation returns the fake, but what the relay passed to the adapt step must have been
    // the real websocket type.
    EXPECT_NE(std::dynamic_pointer_cast<SpeechStreamWebSocketConnection>(adaptedFrom), nullptr);
    // start() passed no handshake, so this text was derived from the endpointing mode.
    EXPECT_EQ(preparation->handshakeMessage(), R"({"type":"start","mode":"ENDPOINTING"})");
    EXPECT_EQ(preparation->handshakeTimeout(), 5s);
    EXPECT_EQ(preparation->supportsApplicationContext(), c.applicationContext);

    ASSERT_EQ(server.requestCount(), 1u);
    const HTTPSTestRequest request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/" + c.route + "/ticket");
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.header("authorization"), "Bearer " + kToken);
    EXPECT_EQ(request.header("x-rirerezudu-protocol"), "3");
    EXPECT_EQ(request.header("x-rirerezudu-build"), "123");
    EXPECT_EQ(request.header("x-rirerezudu-client-installation"), DictationRelay::installationID());
    EXPECT_EQ(request.header("x-rirerezudu-dictation-id"), DictationRelay::canonicalUUID(kTrace));
    EXPECT_EQ(request.header("x-rirerezudu-diagnostics-version"), "1");
    const std::string requestID = loggedRequestID(log);
    // Putting the logged id into canonical form must give the same string back, so the relay
    // already logs and sends it in that form.
    EXPECT_EQ(DictationRelay::canonicalUUID(requestID), requestID);
    EXPECT_EQ(request.header("x-rirerezudu-request-id"), requestID);
    // Comparing a header with false asks whether it is absent, since header() yields an optional.
    EXPECT_FALSE(request.header("cache-control"));
    EXPECT_FALSE(request.header("cookie"));

    // The whole list is compared, so an additional line would fail as well. elapsedMs is 0 because
    // the virtual clock is not advanced during the exchange.
    EXPECT_EQ(log.messages("[DictationRelay]"), (std::vector<std::string>{
                           "[DictationRelay] phase=ticket_requested route=edge preparation=42 request=" + requestID,
                           "[DictationRelay] phase=ticket_response request=" + requestID + " status=201 elapsedMs=0",
                       }));
  }
}

// A server dictation connection made by the adapt step files its evidence
// under the request that opened its socket.
TEST_F(TicketExchangeTest, AServerDictationConnectionCarriesTheRequestIDOfItsSocket) {
  HTTPSTestServer server(authority, [&](const HTTPSTestRequest&, std::size_t) {
    return HTTPSTestReply::with(201, ticketBody("60", ""));
  });
  const DictationRelay relay = relayFor(server.origin());
  auto records = std::make_shared<std::vector<std::map<std::string, std::string>>>();
  // This test needs its own adapt step and so calls prepare() directly instead of start(). The
  // closure ignores the relay's socket and wraps the fake in a ServerDictationConnection.
  DictationRelay::Adapt adapt = [&](std::shared_ptr<SpeechStreamWebSocketConnecting>) {
    auto wrapped = ServerDictationConnection::make(fake, SpeechStreamMode::endpointing, false, nullptr,
                                                   std::nullopt, platform::Runtime::scheduler(), loop());
    // The observer is attached before the connection is handed back, because the relay connects it
    // afterwards and the "connected" record has to be the first one seen. The closure shares
    // ownership of the vector.
    wrapped->setObservation([records](const std::map<std::string, std::string>& r) { records->push_back(r); });
    return std::static_pointer_cast<SpeechStreamWebSocketConnecting>(wrapped);
  };
  auto prepared = test::startOnMain(relay.prepare(42, SpeechStreamMode::endpointing, std::nullopt, std::move(adapt),
                                                  platform::Runtime::scheduler(), std::string(kTrace)));
  ASSERT_TRUE(finish(prepared));
  ASSERT_FALSE(prepared->error) << prepared->sessionError().what();
  const std::string requestID = loggedRequestID();
  ASSERT_FALSE(requestID.empty());
  ASSERT_FALSE(records->empty());
  EXPECT_EQ(records->front().at("phase"), "connected");
  // The relay alone knows this id, and the adapt step never passes it on, so the match shows that
  // the preparation gave it to the wrapped connection.
  EXPECT_EQ(records->front().at("server_request_id"), requestID);
  (*prepared->value)->connection()->cancel();
}

// The product composition's path for a route of its own per recording:
// the feedback trace current for the caller that asks for a preparation is
// the recording the ticket request and the socket request name, and with
// none current neither names one.
TEST_F(TicketExchangeTest, TheCompositionNamesTheCallersFeedbackTraceAsTheRecording) {
  const auto trace = std::make_shared<DictationFeedbackTrace>(65'536);
  struct Case {
    const char* name;
    std::shared_ptr<DictationFeedbackTrace> current;
    std::optional<std::string> recording;
  } cases[] = {
      {"a current trace", trace, DictationRelay::canonicalUUID(trace->id())},
      {"no current trace", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ticket is issued; the socket's upgrade is refused, which ends the
    // preparation once both requests are in.
    HTTPSTestServer server(authority, [&](const HTTPSTestRequest& request, std::size_t) {
      // The two requests are told apart by their path: the ticket route gets its ticket, and the
      // upgrade that follows gets 404.
      if (request.target.ends_with("/ticket")) return HTTPSTestReply::with(201, ticketBody("60", ""));
      return HTTPSTestReply::with(404);
    });
    auto relay = std::make_shared<DictationRelay>(relayFor(server.origin(), "v1/dictation"));
    auto outcome = std::make_shared<test::Outcome<bool>>();
    {
      // The trace is current only inside this block. finish() runs after it has closed, so the
      // recording has to be picked up during the prepare() call itself; reading it later, when the
      // requests go out, would find no trace.
      const DictationFeedbackTrace::Binding bound(c.current);
      DictationProductComposition::prepare(
          relay, 7, SpeechStreamMode::pushToTalk,
          [outcome](std::shared_ptr<void> prepared, std::exception_ptr error) {
            // The outcome keeps only whether a preparation arrived, plus the error; done is set
            // last, once both are in place.
            outcome->value = prepared != nullptr;
            outcome->error = error;
            outcome->done = true;
          },
          platform::Runtime::scheduler(), loop());
    }
    ASSERT_TRUE(finish(outcome));
    EXPECT_TRUE(outcome->error) << "the refused upgrade ends the preparation";

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/dictation/ticket");
    // header() is compared as an optional, so in the row without a trace this demands that the
    // header be missing, not merely blank.
    EXPECT_EQ(requests[0].header("x-rirerezudu-dictation-id"), c.recording);
    EXPECT_EQ(requests[1].target, "/v1/dictation/realtime");
    // The ticket takes the place of the session token: the first request is authorized by kToken,
    // the second by what that request returned.
    EXPECT_EQ(requests[1].header("authorization"), "Bearer " + kTicket);
    EXPECT_EQ(requests[1].header("x-rirerezudu-dictation-id"), c.recording);
    // Both requests of one preparation share one id, which is what ties the ticket to its socket
    // in the records.
    EXPECT_EQ(requests[1].header("x-rirerezudu-request-id"), requests[0].header("x-rirerezudu-request-id"));
  }
}

// The request and its reply go out at once from both ends, never held back
// for the acknowledgement of an earlier segment.
TEST_F(TicketExchangeTest, BothEndsOfTheRequestSendSmallSegmentsAtOnce) {
  // The handler has to exist before the server has a port, so it reads the port through this
  // variable, which is set before the first request is sent.
  std::atomic<uint16_t> port{0};
  std::mutex seenLock;
  std::vector<test::ConnectedSocket> seen;
  HTTPSTestServer server(authority, [&](const HTTPSTestRequest&, std::size_t) {
    std::lock_guard guard(seenLock);
    // The sockets are listed while the request is being answered, when both ends are still
    // connected; after the exchange either one could be gone.
    seen = test::connectedSocketsOnPort(port);
    return HTTPSTestReply::with(201, ticketBody());
  });
  port = server.port();
  // The relay outlives the exchange it starts.
  const DictationRelay relay = relayFor(server.origin());
  auto prepared = start(relay);
  ASSERT_TRUE(finish(prepared));
  std::lock_guard guard(seenLock);
  // The client and the test server live in one process, so a single connection on this port shows
  // up as two sockets.
  ASSERT_EQ(seen.size(), 2u) << "the helper's end and the service's";
  for (const auto& socket : seen) EXPECT_TRUE(socket.noDelay) << "descriptor " << socket.descriptor;
}

TEST_F(TicketExchangeTest, WithoutASessionNothingIsSent) {
  HTTPSTestServer server(authority, [](const HTTPSTestRequest&, std::size_t) { return HTTPSTestReply::with(201); });
  // The server would answer any request, so a request count of zero below can only mean that the
  // relay stopped on its own.
  setToken(std::nullopt);
  const DictationRelay relay = relayFor(server.origin());
  auto prepared = start(relay);
  ASSERT_TRUE(finish(prepared));
  EXPECT_EQ(prepared->sessionError().kind(), Kind::notConfigured);
  EXPECT_EQ(server.requestCount(), 0u);
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1], "[DictationRelay] phase=ticket_denied reason=no_local_session");
}

TEST_F(TicketExchangeTest, AFailedPrewarmIsLoggedWithItsCategory) {
  HTTPSTestServer server(authority, [](const HTTPSTestRequest&, std::size_t) {
    return HTTPSTestReply::with(201, ticketBody());
  });
  // The ticket exchange itself succeeds; the failure comes from connect() on the adapted
  // connection.
  fake->failure = SpeechStreamSessionError::handshakeTimedOut();
  const DictationRelay relay = relayFor(server.origin());
  auto prepared = start(relay);
  ASSERT_TRUE(finish(prepared));
  EXPECT_EQ(prepared->sessionError().kind(), Kind::handshakeTimedOut);
  // The relay must cancel the connection that failed to open and not just drop it.
  EXPECT_TRUE(fake->cancelled);
  EXPECT_EQ(lines().back(), "[DictationRelay] phase=handshake_failed request=" + loggedRequestID() +
                                " category=timeout");
}

// --- Busy retries on the virtual clock ---------------------------------------

TEST_F(TicketExchangeTest, BusyRepliesAreRetriedAQuarterSecondApartAtMostEightTimes) {
  struct Case {
    const char* name;
    std::vector<HTTPSTestReply> replies;  // the last one repeats
    // All attempts count, the first included: eight retries after it make nine.
    std::size_t requests;
    std::optional<Kind> error;  // none: a ticket
  } cases[] = {
      {"nine busy replies", {HTTPSTestReply::with(429, kBusy)}, 9, Kind::relayAdmission},
      {"busy, then a ticket", {HTTPSTestReply::with(429, kBusy), HTTPSTestReply::with(201, ticketBody())}, 2,
       std::nullopt},
      {"another refusal word", {HTTPSTestReply::with(429, R"({"error":"rate_limited"})")}, 1, Kind::relayAdmission},
      {"a body that is no JSON", {HTTPSTestReply::with(429, "recording_busy")}, 1, Kind::relayAdmission},
      {"busy with another status", {HTTPSTestReply::with(503, kBusy)}, 1, Kind::relayAdmission},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics log;  // this case's records only
    HTTPSTestServer server(authority, [&](const HTTPSTestRequest&, std::size_t index) {
      // The index is held at the last reply, so a list of one answers every request: for the ninth
      // request, min(8, 0) picks reply 0.
      return c.replies[std::min(index, c.replies.size() - 1)];
    });
    const DictationRelay relay = relayFor(server.origin());
    const auto startedAt = platform::Runtime::clock().continuous();
    auto prepared = start(relay);
    std::size_t paused = 0;
    // Each pass waits for the end of the exchange or for one more "awaiting" line than were
    // handled so far. The clock moves only inside the loop, so the exchange can't run ahead of the
    // checks.
    for (;;) {
      ASSERT_TRUE(loop().runUntil([&] {
        return prepared->done || log.messages("[DictationRelay] phase=awaiting").size() > paused;
      }));
      if (prepared->done) break;
      ++paused;
      // The next attempt starts after the whole pause, not before.
      const int reads = tokenReads();
      // The pause is 250 ms, so 249 ms must not start an attempt and the last millisecond must.
      // Token reads stand for attempts, since each attempt reads the token before it sends
      // anything.
      advance(DictationRelay::kBusyRetryPause - 1ms);
      EXPECT_EQ(tokenReads(), reads);
      advance(1ms);
      EXPECT_EQ(tokenReads(), reads + 1);
    }
    if (c.error) {
      EXPECT_EQ(prepared->sessionError(), SpeechStreamSessionError::relayAdmission(c.replies.back().status));
    } else {
      EXPECT_FALSE(prepared->error);
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Arrival is measured on the virtual clock and must match exactly: request 0 at 0 ms,
      // request 1 at 250 ms, and in the nine-reply row request 8 at 2000 ms.
      EXPECT_EQ(requests[i].arrivedAt - startedAt, i * DictationRelay::kBusyRetryPause) << i;
      // A retry is the same request tried again, so it keeps the id of the first attempt.
      EXPECT_EQ(requests[i].header("x-rirerezudu-request-id"), requests[0].header("x-rirerezudu-request-id"));
    }
    std::vector<std::string> expected;
    // There is one line per pause, numbered from 1: eight lines for nine requests, none for a
    // single request.
    for (std::size_t attempt = 1; attempt < c.requests; ++attempt) {
      expected.push_back("[DictationRelay] phase=awaiting_previous_recording_release attempt=" +
                         std::to_string(attempt));
    }
    EXPECT_EQ(log.messages("[DictationRelay] phase=awaiting"), expected);
    const auto response = log.messages("[DictationRelay] phase=ticket_response");
    // Busy replies that lead to a retry get no response line; only the final reply does. Its
    // elapsed time spans all the pauses, so nine requests give 8 * 250 = 2000 ms.
    ASSERT_EQ(response.size(), 1u);
    const int status = c.replies[std::min(c.requests - 1, c.replies.size() - 1)].status;
    EXPECT_NE(response[0].find(" status=" + std::to_string(status) + " elapsedMs=" +
                               std::to_string((c.requests - 1) * 250)),
              std::string::npos)
        << response[0];
    // Being refused by the service is an answer and not a failed exchange, so it must not be
    // logged as ticket_failed.
    EXPECT_TRUE(log.messages("[DictationRelay] phase=ticket_failed").empty());
  }
}

TEST_F(TicketExchangeTest, SigningOutOrCancellingDuringTheBusyPauseEndsTheExchange) {
  HTTPSTestServer server(authority, [](const HTTPSTestRequest&, std::size_t) {
    return HTTPSTestReply::with(429, kBusy);
  });
  const DictationRelay relay = relayFor(server.origin());
  // The rows share one server and one relay. That is why each pass first restores the token and
  // then measures its requests from the count before it.
  struct Case {
    const char* name;
    std::function<void(platform::CancellationSource&)> duringPause;
    std::string category;
  } cases[] = {
      {"signed out", [&](platform::CancellationSource&) { setToken(std::nullopt); }, "authentication"},
      {"signed in as someone else",
       [&](platform::CancellationSource&) { setToken("kv_session_" + std::string(32, 'b')); }, "authentication"},
      {"cancelled", [](platform::CancellationSource& source) { source.cancel(); }, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics log;
    setToken(kToken);
    const std::size_t before = server.requestCount();
    platform::CancellationSource source;
    auto prepared = start(relay, source.token());
    // Waits until the pause has begun, so that the change falls between two attempts and not
    // before the first.
    ASSERT_TRUE(loop().runUntil([&] { return !log.messages("[DictationRelay] phase=awaiting").empty(); }));
    c.duringPause(source);
    advance(DictationRelay::kBusyRetryPause);
    ASSERT_TRUE(finish(prepared));
    if (c.category == "cancelled") {
      EXPECT_TRUE(prepared->cancelled());
    } else {
      EXPECT_EQ(prepared->sessionError().kind(), Kind::invalidCredential);
    }
    // Only the attempt before the pause reached the server. The change is noticed before a second
    // request is sent.
    EXPECT_EQ(server.requestCount(), before + 1);
    const auto failed = log.messages("[DictationRelay] phase=ticket_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(" category=" + c.category + " elapsedMs="), std::string::npos) << failed[0];
  }
}

// --- Reply bounds and redirects ----------------------------------------------

TEST_F(TicketExchangeTest, RepliesLongerThanTheLimitAreRefused) {
  auto sized = [](std::size_t bytes, HTTPSTestReply::Framing framing, std::size_t announced = 0) {
    HTTPSTestReply reply = HTTPSTestReply::with(201, std::string(bytes, 'x'));
    reply.framing = framing;
    // Used only with the announced framing, where the header may promise more bytes than the body
    // has.
    reply.announcedLength = announced;
    return reply;
  };
  using Framing = HTTPSTestReply::Framing;
  struct Case {
    const char* name;
    HTTPSTestReply reply;
    bool accepted;
  } cases[] = {
      {"exactly the limit", sized(4096, Framing::length), true},
      {"exactly the limit, chunked", sized(4096, Framing::chunked), true},
      {"empty", sized(0, Framing::length), true},
      {"one byte over", sized(4097, Framing::length), false},
      {"one byte over, chunked", sized(4097, Framing::chunked), false},
      // Only 10 bytes follow: refused on the announced length alone.
      {"announcing 5000 bytes", sized(10, Framing::announced, 5000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPSTestServer server(authority, [&](const HTTPSTestRequest&, std::size_t) { return c.reply; });
    RelayURLRequest request;
    request.method = "POST";
    request.url = server.origin() + "/v1/dictation/ticket";
    platform::HTTPSSession session;
    // Calls the reader directly, so the bodies need not be tickets and the result shows the bound
    // alone.
    auto read = test::startOnMain(RelayHTTP::read(request, session, DictationRelay::kMaximumTicketReplyBytes));
    ASSERT_TRUE(finish(read));
    if (c.accepted) {
      ASSERT_FALSE(read->error);
      EXPECT_EQ(read->value->status, 201);
      EXPECT_EQ(read->value->body, c.reply.body);
    } else {
      auto native = read->nativeError();
      ASSERT_TRUE(native);
      EXPECT_EQ(native->domain, platform::kURLErrorDomain);
      EXPECT_EQ(native->code, platform::url_error::kDataLengthExceedsMaximum);
    }
  }

  // Through the exchange: the read fails, and nothing is decoded.
  HTTPSTestServer server(authority, [&](const HTTPSTestRequest&, std::size_t) {
    // Trailing spaces are legal in JSON, so this body would parse as a valid ticket; only its size
    // can make the exchange fail.
    return HTTPSTestReply::with(201, ticketBody() + std::string(4097, ' '));
  });
  const DictationRelay relay = relayFor(server.origin());
  auto prepared = start(relay);
  ASSERT_TRUE(finish(prepared));
  ASSERT_TRUE(prepared->nativeError());
  EXPECT_EQ(prepared->nativeError()->code, platform::url_error::kDataLengthExceedsMaximum);
  EXPECT_EQ(lines().back(), "[DictationRelay] phase=ticket_failed request=" + loggedRequestID() +
                                " category=transport_other elapsedMs=0");
  EXPECT_FALSE(adaptedFrom);
}

TEST_F(TicketExchangeTest, RedirectsAreNotFollowed) {
  // The handler refers to this string, whose value depends on the server's port, so it is filled
  // in after the server exists and before the request is made.
  std::string target;
  HTTPSTestServer server(authority, [&](const HTTPSTestRequest& request, std::size_t) {
    // Any other path hands out a good ticket. If the redirect were followed, the exchange would
    // succeed and the server would count two requests, so both checks below would fail.
    if (request.target != "/v1/dictation/ticket") return HTTPSTestReply::with(201, ticketBody());
    return HTTPSTestReply::with(302, "", {{"Location", target}});
  });
  target = server.origin() + "/elsewhere/ticket";
  const DictationRelay relay = relayFor(server.origin());
  auto prepared = start(relay);
  ASSERT_TRUE(finish(prepared));
  EXPECT_EQ(prepared->sessionError().kind(), Kind::invalidHandshake);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(lines().back(), "[DictationRelay] phase=ticket_response request=" + loggedRequestID() +
                                " status=302 elapsedMs=0");
}

// --- Failure categories ------------------------------------------------------

TEST_F(TicketExchangeTest, TransportFailuresAreLoggedWithTheirCategory) {
  // A second authority that did not sign the test server's certificate.
  test::TestCertificateAuthority stranger(test::currentTmp() / "stranger");
  struct Case {
    const char* name;
    std::function<HTTPSTestReply()> reply;  // null: no server at the origin
    std::string origin;  // overrides the server's when set
    // The error code expected in the URL domain; 0 leaves the code unchecked, which only the
    // unknown host row does.
    int64_t code;
    std::string category;
    bool untrusted = false;
    // How far to move the clock for the failure to occur; zero means that it occurs without
    // waiting.
    platform::Duration advanceBy{};
  } cases[] = {
      {"silent service", [] { return HTTPSTestReply::silence(); }, "", platform::url_error::kTimedOut, "timeout",
       false, DictationRelay::kRequestTimeout},
      {"dropped connection", [] { return HTTPSTestReply::drop(); }, "", platform::url_error::kNetworkConnectionLost,
       "connection_lost"},
      {"not HTTP", [] { return HTTPSTestReply::garbage(); }, "", platform::url_error::kBadServerResponse,
       "transport_other"},
      {"untrusted certificate", [] { return HTTPSTestReply::with(201, ticketBody()); }, "",
       platform::url_error::kServerCertificateUntrusted, "tls", true},
      {"nothing listening", nullptr, "", platform::url_error::kCannotConnectToHost, "connect"},
      {"unknown host", nullptr, "https://ticket-host.invalid", 0, "dns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics log;
    std::string origin = c.origin;
    std::unique_ptr<HTTPSTestServer> server;
    // The origin comes from one of three places: a running server when the row has a reply, the
    // row's own text, or a server that is created only to learn a port and is gone by the end of
    // that statement.
    if (c.reply) {
      server = std::make_unique<HTTPSTestServer>(authority,
                                                 [&](const HTTPSTestRequest&, std::size_t) { return c.reply(); });
      origin = server->origin();
    } else if (origin.empty()) {
      // A port that was just free.
      origin = HTTPSTestServer(authority, {}).origin();
    }
    // The other authority's file is in force for this pass only; the optional is destroyed with
    // the pass, so later rows trust the test server again.
    std::optional<test::ScopedCertificateFile> distrust;
    if (c.untrusted) distrust.emplace(stranger.caCertificateFile());
    const DictationRelay relay = relayFor(origin);
    auto prepared = start(relay);
    if (c.advanceBy > platform::Duration::zero()) {
      // The request must have reached the server and the loop must be idle before the clock moves,
      // so that what expires is the wait for a reply and not an earlier step. One millisecond
      // short of the timeout the exchange must still be open.
      ASSERT_TRUE(loop().runUntil([&] { return server->requestCount() == 1; }));
      loop().runUntilIdle();
      advance(c.advanceBy - 1ms);
      EXPECT_FALSE(prepared->done);
      advance(1ms);
    }
    ASSERT_TRUE(finish(prepared, 30s));
    const auto native = prepared->nativeError();
    ASSERT_TRUE(native) << (prepared->error ? "other error" : "no error");
    EXPECT_EQ(native->domain, platform::kURLErrorDomain);
    if (c.code != 0) {
      EXPECT_EQ(native->code, c.code);
    }
    const auto failed = log.messages("[DictationRelay] phase=ticket_failed");
    // Unlike a refusal with a status, a transport failure has to leave exactly one ticket_failed
    // line.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(" category=" + c.category + " elapsedMs="), std::string::npos) << failed[0];
    if (server) server->stop();
  }
}

TEST_F(TicketExchangeTest, RefusalsAreDecodedAfterTheResponseLine) {
  struct Case {
    int status;
    std::string body;
    SpeechStreamSessionError error;
  } cases[] = {
      {401, "", SpeechStreamSessionError::invalidCredential()},
      {403, R"({"error":"forbidden"})", SpeechStreamSessionError::invalidCredential()},
      {426, R"({"error":"update_required"})", SpeechStreamSessionError::updateRequired()},
      {426, "", SpeechStreamSessionError::invalidHandshake()},
      {500, "", SpeechStreamSessionError::relayAdmission(500)},
      {200, ticketBody(), SpeechStreamSessionError::invalidHandshake()},
      {201, ticketBody("61"), SpeechStreamSessionError::malformedEvent()},
      // A ticket of the wrong form is never sent as a credential.
      {201, R"({"ticket":"kv_stream_ABC","expires_in":30})", SpeechStreamSessionError::invalidCredential()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    test::CapturedDiagnostics log;
    HTTPSTestServer server(authority, [&](const HTTPSTestRequest&, std::size_t) {
      return HTTPSTestReply::with(c.status, c.body);
    });
    // The fixture outlives the rows, so the field is cleared here to keep the check at the end
    // about this row.
    adaptedFrom.reset();
    const DictationRelay relay = relayFor(server.origin());
    auto prepared = start(relay);
    ASSERT_TRUE(finish(prepared));
    EXPECT_EQ(prepared->sessionError(), c.error);
    const auto logged = log.messages("[DictationRelay]");
    ASSERT_FALSE(logged.empty());
    // The response line must be the last one: an error found while decoding adds no failure line
    // after it.
    EXPECT_NE(logged.back().find("phase=ticket_response"), std::string::npos) << logged.back();
    EXPECT_NE(logged.back().find(" status=" + std::to_string(c.status) + " "), std::string::npos);
    EXPECT_FALSE(adaptedFrom);
  }
}

TEST_F(TicketExchangeTest, InvalidatingTheSessionCancelsItsRequests) {
  HTTPSTestServer server(authority, [](const HTTPSTestRequest&, std::size_t) { return HTTPSTestReply::silence(); });
  platform::HTTPSSession session;
  RelayURLRequest request;
  request.url = server.origin() + "/slow";
  auto read = test::startOnMain(RelayHTTP::read(request, session, 4096));
  // The request must be in flight before the session is invalidated; otherwise this would test the
  // refusal of a later request, which the second half covers.
  ASSERT_TRUE(loop().runUntil([&] { return server.requestCount() == 1; }));
  session.invalidateAndCancel();
  ASSERT_TRUE(finish(read));
  ASSERT_TRUE(read->nativeError());
  EXPECT_EQ(read->nativeError()->code, platform::url_error::kCancelled);
  EXPECT_EQ(RelayConnectionFailure::category(read->error), "cancelled");

  // Later requests on it are refused the same way, without being sent.
  auto later = test::startOnMain(RelayHTTP::read(request, session, 4096));
  ASSERT_TRUE(finish(later));
  ASSERT_TRUE(later->nativeError());
  EXPECT_EQ(later->nativeError()->code, platform::url_error::kCancelled);
  // Still the one request from before, so the second read failed without reaching the server.
  EXPECT_EQ(server.requestCount(), 1u);
}

// --- Pure pieces ---------------------------------------------------------------

TEST(TicketDecoding, StatusAndBodyDecideTheOutcome) {
  struct Case {
    int status;
    std::string body;
    std::optional<SpeechStreamSessionError> error;  // none: a ticket
  } cases[] = {
      {201, ticketBody("60"), std::nullopt},
      {201, ticketBody("1", R"(,"supports_app_context":null)"), std::nullopt},
      {201, ticketBody("0"), SpeechStreamSessionError::malformedEvent()},
      {201, ticketBody("61"), SpeechStreamSessionError::malformedEvent()},
      {201, ticketBody("-5"), SpeechStreamSessionError::malformedEvent()},
      {201, ticketBody("18446744073709551615"), SpeechStreamSessionError::malformedEvent()},
      {201, ticketBody("30.0"), SpeechStreamSessionError::malformedEvent()},
      {201, ticketBody("true"), SpeechStreamSessionError::malformedEvent()},
      {201, ticketBody("30", R"(,"supports_app_context":"yes")"), SpeechStreamSessionError::malformedEvent()},
      {201, R"({"expires_in":30})", SpeechStreamSessionError::malformedEvent()},
      {201, "[]", SpeechStreamSessionError::malformedEvent()},
      {201, ticketBody("30") + std::string(4097, ' '), SpeechStreamSessionError::malformedEvent()},
      {429, kBusy + std::string(5000, ' '), SpeechStreamSessionError::malformedEvent()},
      {401, "", SpeechStreamSessionError::invalidCredential()},
      {403, "", SpeechStreamSessionError::invalidCredential()},
      {426, R"({"error":"update_required"})", SpeechStreamSessionError::updateRequired()},
      {426, R"({"error":"other"})", SpeechStreamSessionError::invalidHandshake()},
      {429, kBusy, SpeechStreamSessionError::relayAdmission(429)},
      {599, "", SpeechStreamSessionError::relayAdmission(599)},
      {200, ticketBody(), SpeechStreamSessionError::invalidHandshake()},
      {302, "", SpeechStreamSessionError::invalidHandshake()},
      {600, "", SpeechStreamSessionError::invalidHandshake()},
  };
  for (const auto& c : cases) {
    // Some bodies carry thousands of spaces, so the trace shows only the first 80 characters.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
    try {
      const auto ticket = DictationRelay::decodeTicket(c.status, c.body);
      // Reached only when decoding did not throw, so a row that expects an error fails here; a row
      // that expects a ticket fails in the catch block instead.
      EXPECT_FALSE(c.error) << "decoded";
      EXPECT_EQ(ticket.ticket, kTicket);
    } catch (const SpeechStreamSessionError& error) {
      ASSERT_TRUE(c.error) << error.what();
      EXPECT_EQ(error, *c.error);
    }
  }
}

TEST(TicketSocketRequest, CarriesTheTicketAndOnlyTheHistoryHeaders) {
  const DictationRelay relay("https://dictation.example.test:8443", [] { return std::optional<std::string>(kToken); },
                             [] {}, "v1/dictation", "kv_stream_", "DictationRelay", std::string("123"));
  const std::string id = "5F0C6F7E-3D1A-4C1B-9A57-2B8E0D6C4E11";
  const RelayURLRequest request = relay.socketRequest(kTicket, id, std::string(kTrace));
  // The scheme changes from https to wss, while host, port and route are kept and "/realtime" is
  // added.
  EXPECT_EQ(request.url, "wss://dictation.example.test:8443/v1/dictation/realtime");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.timeout, 60s);
  // Guards the indexing below. The first four headers are checked by position, so their order is
  // part of what this test fixes.
  ASSERT_GE(request.headers.size(), 6u);
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(request.headers[0], Header("X-Rirerezudu-History-Version", "1"));
  EXPECT_EQ(request.headers[1], Header("Authorization", "Bearer " + kTicket));
  EXPECT_EQ(request.headers[2], Header("X-Rirerezudu-Request-ID", *DictationRelay::canonicalUUID(id)));
  EXPECT_EQ(request.headers[3], Header("X-Rirerezudu-Dictation-ID", *DictationRelay::canonicalUUID(kTrace)));
  // The build, protocol and installation headers belong to the ticket request and must not be
  // repeated on the socket.
  EXPECT_FALSE(request.value("X-Rirerezudu-Build"));
  EXPECT_FALSE(request.value("X-Rirerezudu-Protocol"));
  EXPECT_FALSE(request.value("X-Rirerezudu-Client-Installation"));
  // Without an id the header is left out altogether.
  EXPECT_FALSE(relay.socketRequest(kTicket, std::nullopt, std::nullopt).value("X-Rirerezudu-Request-ID"));

  const std::string hex(64, 'a');
  // Starting from a good form of 64 lowercase hex digits, the rows try 63 digits, 65 digits, a
  // capital letter, another prefix and the letter g, which is no hex digit.
  for (const std::string& bad : {"kv_stream_" + hex.substr(1), "kv_stream_" + hex + "a",
                                 "kv_stream_" + std::string(63, 'a') + "A", "kv_ticket_" + hex,
                                 "kv_stream_" + std::string(63, 'a') + "g", std::string()}) {
    SCOPED_TRACE(bad);
    try {
      (void)relay.socketRequest(bad, std::nullopt, std::nullopt);
      ADD_FAILURE() << "accepted";
    } catch (const SpeechStreamSessionError& error) {
      // The error is raised while the request is being built, so a malformed ticket never gets as
      // far as an Authorization header.
      EXPECT_EQ(error.kind(), Kind::invalidCredential);
    }
  }
}

TEST(RelayFailureCategory, NamesEachFailureWithOneWord) {
  using platform::NativeError;
  using platform::NativeErrorException;
  // Wraps a bare code in the URL error domain as an exception pointer, the form in which
  // category() takes its input.
  auto url = [](int64_t code) {
    return std::make_exception_ptr(NativeErrorException(NativeError{platform::kURLErrorDomain, code, "", nullptr}));
  };
  struct Case {
    std::exception_ptr error;
    std::string word;
  } cases[] = {
      {std::make_exception_ptr(platform::CancellationError()), "cancelled"},
      {std::make_exception_ptr(SpeechStreamSessionError::relayAdmission(429)), "http_rejected"},
      {std::make_exception_ptr(SpeechStreamSessionError::invalidCredential()), "authentication"},
      {std::make_exception_ptr(SpeechStreamSessionError::handshakeTimedOut()), "timeout"},
      {std::make_exception_ptr(SpeechStreamSessionError::handshakeFailed(platform::kURLErrorDomain, -1202)), "tls"},
      {std::make_exception_ptr(SpeechStreamSessionError::transportFailed(platform::kURLErrorDomain, -1009)),
       "offline"},
      {std::make_exception_ptr(SpeechStreamSessionError::transportFailed(platform::kPOSIXErrorDomain, 57)), "other"},
      {std::make_exception_ptr(SpeechStreamSessionError::connectionClosed(1000)), "protocol"},
      {std::make_exception_ptr(SpeechStreamSessionError::malformedEvent()), "protocol"},
      {url(-1200), "tls"},
      {url(-1206), "tls"},
      {url(-1009), "offline"},
      {url(-1003), "dns"},
      {url(-1006), "dns"},
      {url(-1005), "connection_lost"},
      {url(-1004), "connect"},
      {url(-1001), "timeout"},
      {url(-999), "cancelled"},
      {url(-1103), "transport_other"},
      {url(-1207), "transport_other"},
      {std::make_exception_ptr(NativeErrorException(NativeError::posix(ECONNRESET))), "other"},
      {std::make_exception_ptr(std::runtime_error("boom")), "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayConnectionFailure::category(c.error), c.word) << c.word;
  }
}

}  // namespace
}  // namespace rz
