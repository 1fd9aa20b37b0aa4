// The account client against the loopback account service: the exchanges
// with their exact headers, each row of the error mapping through the wire,
// a sign-in that arrives after a sign-out (revoked, nothing stored), the
// roll-back of a session the store refuses, the status refresh with its
// 401 clean-up, and sign-out with its revocation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/coro.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceClient.h"
#include "services/BetaServiceError.h"
#include "services/TaskTestBootstrap.h"
#include "speechstream/connection_test_support.h"
#include "support/account_service.h"
#include "support/bundle_fixture.h"
#include "support/latch.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using Status = BetaServiceConnectionStatus;
using Kind = BetaServiceError::Kind;
using test::HTTPSTestReply;
using test::HTTPSTestRequest;

// Runs the account client's sign-in, status refresh and sign-out as tasks on the main loop, over
// HTTPS to a loopback service. Most outcomes are checked from several sides: the returned value or
// error, the session and profile files, the shared status cache, the diagnostics and the requests
// the service recorded. Tests either let the service answer by itself, script its replies, or hold
// a reply on a latch so that a sign-out can overtake it. The authorization generation shows
// whether an operation counted as a change of session.
const std::string kStoredToken = "kv_session_" + std::string(32, 's');

// An exception pointer cannot be inspected, so the error is rethrown and caught by type. With no
// error, or one of another type, the helper records a test failure and returns invalidResponse
// merely to have a value; a test that expects invalidResponse therefore still fails. An exception
// outside both handlers leaves the helper.
template <typename O>
BetaServiceError accountError(const O& outcome) {
  try {
    if (outcome.error) std::rethrow_exception(outcome.error);
  } catch (const BetaServiceError& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not an account error: " << other.what();
  }
  ADD_FAILURE() << "no error";
  return BetaServiceError::invalidResponse();
}

class AccountClientTest : public test::LoopbackTest {
 protected:
  // With this mask a file created with mode 0666 ends up as 0644, so private modes have to come
  // from the code that creates the files and not from the shell that started the tests. The mask
  // applies to the whole process.
  AccountClientTest() { ::umask(022); }

  // Returns the whole outcome and not just its value, so that callers can look at either the value
  // or the error. The check is an EXPECT because gtest's ASSERT macros need a function that
  // returns void.
  template <typename T>
  auto run(platform::Task<T> task) {
    auto outcome = test::startOnMain(std::move(task));
    EXPECT_TRUE(finish(outcome));
    return outcome;
  }
  // A session stored as by an earlier sign-in, known to the service.
  std::string signedIn() {
    // The token comes from the service, so that ending or revoking it there concerns the same
    // session the store holds.
    const auto token = service_.issueSession();
    store_.save(token);
    store_.profiles().save({std::string("Ada"), "ada@example.com", "google"});
    return token;
  }
  // Runs the main loop until the service has seen `count` requests of `route`.
  bool served(const std::string& route, std::size_t count = 1) {
    // The count covers all recorded requests of the route, not only new ones, so a route used
    // earlier in a test needs a higher count. Tests that hold a reply on a latch depend on a
    // request being recorded before it is answered.
    return loop().runUntil([&] { return service_.requests(route).size() >= count; });
  }
  std::vector<std::string> accountLines() { return diagnostics.messages("[AccountSession]"); }
  fs::path sessionFile() const { return folder_ / "account-session-v1"; }
  fs::path profileFile() const { return folder_ / "account-profile-v1.json"; }

  // Members are built in this order and the later ones need the earlier: the folder needs the
  // directory, the store its two caches, the configuration the service's address, and the client
  // the store and the status cache.
  test::TempDir dir_{"rz-account-client"};
  fs::path folder_ = dir_.path() / "account";
  BetaServiceStatusCache status_;
  BetaAccountProfileStore::ProfileCache profiles_;
  BetaAccountSessionStore store_{{folder_, "production", std::nullopt}, status_, profiles_};
  test::AccountService service_{authority, test::AccountService::Options{.basePath = "/api"}};
  std::optional<BetaServiceConfiguration> configuration_ =
      BetaServiceConfiguration{*BetaServiceConfiguration::validatedBaseURL(service_.baseURL() + "/", "production"),
                               "production"};
  // The client asks for its configuration through a function, so a test that resets configuration_
  // changes what an already built client sees. The store and the client are given the same status
  // cache.
  std::shared_ptr<BetaServiceClient> client_ = BetaServiceClient::make(
      std::make_shared<HTTPSBetaServiceTransport>(), [this] { return configuration_; },
      [] { return platform::Runtime::clock().wallNow(); }, std::make_shared<StoredBetaAccountCredentials>(store_),
      status_);
};

TEST_F(AccountClientTest, ASignInStartsPollsAndStoresTheSessionWithExactHeaders) {
  auto begun = run(client_->beginGoogleSignIn());
  ASSERT_TRUE(begun->value) << accountError(*begun).what();
  const BetaGoogleSignInHandoff handoff = *begun->value;
  EXPECT_TRUE(handoff.authorizationURL.starts_with("https://accounts.google.com/"));
  EXPECT_EQ(handoff.handoffToken, service_.handoffTokens().at(0));

  auto pending = run(client_->completeGoogleSignIn(handoff.handoffToken));
  // False is a normal answer meaning the user has not finished yet, so the same hand-off token can
  // be polled again, as happens below.
  EXPECT_EQ(pending->value, false);
  EXPECT_FALSE(store_.cachedToken());

  // The address is handed over with two leading spaces; the profile compared below has it without
  // them.
  ASSERT_TRUE(service_.completeHandoff(handoff.authorizationURL, {"  ada@example.com", std::string("Ada"), "acct_9"}));
  auto completed = run(client_->completeGoogleSignIn(handoff.handoffToken));
  ASSERT_EQ(completed->value, true) << accountError(*completed).what();

  const std::string session = service_.sessionTokens().at(0);
  EXPECT_EQ(store_.cachedToken(), session);
  // The cached token and the one loaded from storage are checked separately, since either could be
  // right without the other.
  EXPECT_EQ(store_.storage().load(), session);
  EXPECT_EQ(store_.profiles().cachedProfile(), (BetaAccountProfile{std::string("Ada"), "ada@example.com", "google"}));
  EXPECT_EQ(status_.status(), Status::active);
  // The generation starts at 0 and the completed sign-in raises it to 1; the pending poll before
  // it did not count.
  EXPECT_EQ(client_->authorizationGenerationForTesting(), 1u);
  EXPECT_EQ(accountLines(), (std::vector<std::string>{"[AccountSession] signIn=started provider=google callback=live_https",
                                                      "[AccountSession] signIn=succeeded provider=google"}));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/auth/google/start");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("cache-control"), "no-store");
  // The start request comes before there is any token, so it must carry no authorization at all.
  EXPECT_FALSE(requests[0].header("authorization"));
  // Requests 1 and 2 are the pending and the successful poll. Both authorize with the hand-off
  // token, because the session token only arrives in the reply to the second.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/api/v1/auth/google/status");
    EXPECT_EQ(requests[i].header("authorization"), "Bearer " + handoff.handoffToken);
    EXPECT_EQ(requests[i].header("cache-control"), "no-store");
    EXPECT_EQ(requests[i].body, "");
  }
  for (const auto& request : requests) {
    EXPECT_FALSE(request.header("cookie"));
    for (const auto& [name, value] : request.headers) EXPECT_FALSE(name.starts_with("x-rirerezudu-")) << name;
  }
}

// Each row is played against both sign-in requests, so 14 replies make 28 exchanges. A complete
// HTTP reply leaves the status active whatever its code; only the dropped connection, the bytes
// that are not HTTP and the overlong reply turn it to unavailable.
TEST_F(AccountClientTest, EachFailedReplyOfASignInRequestMapsToItsError) {
  // The request id is expected back only in the rows that end as unavailable with a readable error
  // body; the rows with a code of their own expect a fixed error without it.
  auto body = [](const std::string& code) {
    return R"({"error":")" + code + R"(","message":"not for users","request_id":"req-42"})";
  };
  struct Case {
    const char* name;
    HTTPSTestReply reply;
    BetaServiceError error;
    Status status;  // after the failure; the test starts from active
  } cases[] = {
      {"429 without a body", HTTPSTestReply::with(429), BetaServiceError::quotaExceeded(), Status::active},
      {"429 rate limited", HTTPSTestReply::with(429, body("rate_limited")), BetaServiceError::signInRateLimited(),
       Status::active},
      {"429 other", HTTPSTestReply::with(429, body("too_many")), BetaServiceError::quotaExceeded(), Status::active},
      {"403 disabled", HTTPSTestReply::with(403, body("account_disabled")), BetaServiceError::accountDisabled(),
       Status::active},
      {"401 replayed", HTTPSTestReply::with(401, body("identity_replayed")), BetaServiceError::signInRejected(),
       Status::active},
      {"401 rejected", HTTPSTestReply::with(401, body("identity_rejected")), BetaServiceError::signInRejected(),
       Status::active},
      {"401 expired", HTTPSTestReply::with(401, body("session_expired")), BetaServiceError::revoked(), Status::active},
      {"401 not signed in", HTTPSTestReply::with(401, body("not_signed_in")), BetaServiceError::revoked(),
       Status::active},
      {"401 unknown code", HTTPSTestReply::with(401, body("mystery")),
       BetaServiceError::unavailable(std::nullopt, "req-42"), Status::active},
      {"500 with an error body", HTTPSTestReply::with(500, body("boom")),
       BetaServiceError::unavailable(std::nullopt, "req-42"), Status::active},
      {"a redirect is the reply", HTTPSTestReply::with(302, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}),
       BetaServiceError::unavailable(std::nullopt, std::nullopt), Status::active},
      {"a dropped connection", HTTPSTestReply::drop(), BetaServiceError::unavailable(std::nullopt, std::nullopt),
       Status::unavailable},
      {"bytes that are not HTTP", HTTPSTestReply::garbage(), BetaServiceError::unavailable(std::nullopt, std::nullopt),
       Status::unavailable},
      {"a reply longer than the client reads",
       HTTPSTestReply::with(201, std::string(HTTPSBetaServiceTransport::kMaximumReplyBytes + 1, ' ') + "{}"),
       BetaServiceError::unavailable(std::nullopt, std::nullopt), Status::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script([&](const HTTPSTestRequest&, const std::string&) { return std::optional(c.reply); });
    for (bool start : {true, false}) {
      SCOPED_TRACE(start ? "start" : "status");
      // Set again before each call, otherwise the unavailable left by a failed start would hide
      // what the status poll does.
      status_.set(Status::active);
      const auto before = service_.requests().size();
      const auto error = start ? accountError(*run(client_->beginGoogleSignIn()))
                               : accountError(*run(client_->completeGoogleSignIn("kv_handoff_abc")));
      EXPECT_EQ(error, c.error) << error.what() << " " << error.requestID().value_or("no request id");
      EXPECT_EQ(status_.status(), c.status);
      // Requests add up over the rows, hence the difference. Exactly one more also means that a
      // dropped connection is not tried a second time.
      EXPECT_EQ(service_.requests().size(), before + 1) << "one request, no redirect followed";
    }
  }
  EXPECT_FALSE(store_.cachedToken());
}

TEST_F(AccountClientTest, HandOffsAndPayloadsThatFailTheirChecksAreRefused) {
  struct Case {
    const char* name;
    bool start;
    HTTPSTestReply reply;
    // Separates two kinds of refusal: a body that does not have the record's shape raises a
    // decoding error, while a well-formed record with an unacceptable value, such as the address
    // "ada", ends as invalidResponse.
    bool decodingError;  // else invalidResponse
  } cases[] = {
      {"hand-off expiring 601 s ahead", true,
       HTTPSTestReply::with(201, R"({"authorization_url":"https://accounts.google.com/a","handoff_token":"kv_handoff_1",)"
                                 R"("expires_at":"2100-01-01T00:00:00Z"})"),
       false},
      {"hand-off on another host", true,
       HTTPSTestReply::with(201, R"({"authorization_url":"https://evil.test/a","handoff_token":"kv_handoff_1",)"
                                 R"("expires_at":"2000-01-01T00:00:00Z"})"),
       false},
      {"201 that is not the record", true, HTTPSTestReply::with(201, R"({"authorization_url":1})"), true},
      {"200 whose address is invalid", false,
       HTTPSTestReply::with(200, R"({"session_token":"kv_session_0123456789abcdef0123456789","expires_at":)"
                                 R"("2100-01-01T00:00:00Z","account_id":"a","provider":"google","email":"ada"})"),
       false},
      {"200 that is not the record", false, HTTPSTestReply::with(200, "[]"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script([&](const HTTPSTestRequest&, const std::string&) { return std::optional(c.reply); });
    // The client is a parameter and not a capture, because a coroutine keeps copies of its
    // parameters while captures vanish with the temporary lambda. Wrapping both calls as
    // Task<void> gives the two branches one type, which the conditional expression needs.
    auto outcome = c.start ? test::startOnMain([](std::shared_ptr<BetaServiceClient> client) -> platform::Task<void> {
      (void)co_await client->beginGoogleSignIn();
    }(client_))
                           : test::startOnMain([](std::shared_ptr<BetaServiceClient> client) -> platform::Task<void> {
                               (void)co_await client->completeGoogleSignIn("kv_handoff_abc");
                             }(client_));
    ASSERT_TRUE(finish(outcome));
    ASSERT_TRUE(outcome->error);
    if (c.decodingError) {
      EXPECT_THROW(std::rethrow_exception(outcome->error), BetaServiceProtocol::DecodingError);
    } else {
      EXPECT_EQ(accountError(*outcome).kind(), Kind::invalidResponse);
    }
  }
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_TRUE(service_.revokedSessions().empty()) << "nothing was issued that needs revoking";

  // A hand-off token the service could never have issued is not sent.
  service_.script({});
  // Taken after the table has run, so that only requests caused by the two tokens below would
  // show.
  const auto before = service_.requests().size();
  // The first token has the session prefix in place of the hand-off prefix; the second has the
  // right prefix but is 11 + 246 = 257 characters long. Both must be refused before anything is
  // sent.
  for (const std::string& token : {std::string("kv_session_abc"), "kv_handoff_" + std::string(246, 'x')}) {
    EXPECT_EQ(accountError(*run(client_->completeGoogleSignIn(token))).kind(), Kind::invalidResponse);
  }
  EXPECT_EQ(service_.requests().size(), before);
}

TEST_F(AccountClientTest, ASignInThatArrivesAfterASignOutIsRevokedAndNothingIsStored) {
  auto handoff = run(client_->beginGoogleSignIn())->value.value();
  service_.completeHandoff(handoff.handoffToken);
  // Holds the poll's reply back until the sign-out is complete, which makes the order of the two
  // certain and not a matter of timing.
  test::Latch answer;
  service_.script([&](const HTTPSTestRequest&, const std::string& route) -> std::optional<HTTPSTestReply> {
    // Only the poll's route waits. The wait blocks the service's side, so the main loop stays free
    // to carry out the sign-out.
    if (route == "v1/auth/google/status") answer.wait();
    return std::nullopt;
  });
  // Started without run, which would wait for a reply that is released only further down.
  auto poll = test::startOnMain(client_->completeGoogleSignIn(handoff.handoffToken));
  ASSERT_TRUE(served("v1/auth/google/status"));
  // The user signs out while the poll's reply is on its way.
  auto signOut = run(client_->signOut([] {}));
  EXPECT_FALSE(signOut->error);
  answer.release();
  ASSERT_TRUE(finish(poll));

  // The poll reports that a sign-in is required, although the service did answer it with a
  // session.
  EXPECT_EQ(accountError(*poll).kind(), Kind::signInRequired);
  const std::string session = service_.sessionTokens().at(0);
  // Exactly one revocation is expected, and it is the late sign-in's: when the user signed out, no
  // session was stored that could be revoked.
  EXPECT_EQ(service_.revokedSessions(), std::vector<std::string>{session});
  EXPECT_FALSE(service_.sessionActive(session));
  EXPECT_FALSE(store_.cachedToken());
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_FALSE(fs::exists(profileFile()));
  EXPECT_EQ(status_.status(), Status::signInRequired);
  EXPECT_EQ(accountLines().back(), "[AccountSession] signIn=discarded reason=session_changed revocation=attempted");
}

// Both rows end with the same error, status and clean-up; whether the remote revocation succeeds
// only changes the remoteRevoked field and the level of the log line.
TEST_F(AccountClientTest, ASessionTheStoreRefusesIsRolledBackAndRevoked) {
  struct Case {
    const char* name;
    int revokeStatus;
    std::string line;
    DiagnosticLevel level;
  } cases[] = {
      {"revocation accepted", 200,
       "[AccountSession] signIn=rolled_back profileDeleted=true sessionDeleted=true remoteRevoked=true",
       DiagnosticLevel::info},
      {"revocation failing", 500,
       "[AccountSession] signIn=rolled_back profileDeleted=true sessionDeleted=true remoteRevoked=false",
       DiagnosticLevel::warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row, so that the single roll-back event counted below belongs to
    // this row.
    test::CapturedDiagnostics log;
    // Passes the payload's prefix check; the store wants 32 characters.
    const std::string shortSession = "kv_session_short";
    // The token used here is 11 + 5 = 16 characters long, under the 32 the store wants, so the
    // sign-in gets past the payload check and fails only when it is saved.
    service_.script([&](const HTTPSTestRequest&, const std::string& route) -> std::optional<HTTPSTestReply> {
      if (route == "v1/auth/google/status") {
        return HTTPSTestReply::with(200, R"({"session_token":")" + shortSession +
                                             R"(","expires_at":"2100-01-01T00:00:00Z","account_id":"a",)"
                                             R"("provider":"google","email":"ada@example.com"})");
      }
      if (route == "v1/session/revoke") return HTTPSTestReply::with(c.revokeStatus);
      return std::nullopt;
    });
    // Read again in each row because every roll-back raises the generation by one; comparing with
    // a fixed number would hold for one row only.
    const auto generation = client_->authorizationGenerationForTesting();
    EXPECT_EQ(accountError(*run(client_->completeGoogleSignIn("kv_handoff_abc"))).kind(), Kind::invalidResponse);

    const auto revoked = service_.requests("v1/session/revoke");
    ASSERT_FALSE(revoked.empty());
    // The store never accepted this session, so the revocation has to use the token from the
    // reply. The last entry is taken because the service keeps the requests of earlier rows.
    EXPECT_EQ(revoked.back().header("authorization"), "Bearer " + shortSession);
    EXPECT_EQ(revoked.back().method, "POST");
    EXPECT_EQ(revoked.back().header("cache-control"), "no-store");
    EXPECT_EQ(status_.status(), Status::signInRequired);
    EXPECT_EQ(client_->authorizationGenerationForTesting(), generation + 1);
    EXPECT_FALSE(fs::exists(sessionFile()));
    const auto events = log.events("[AccountSession] signIn=rolled_back");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.line);
    EXPECT_EQ(events[0].level, c.level);
  }
}

TEST_F(AccountClientTest, ATokenWithALineBreakNeverBecomesAHeaderOfItsOwn) {
  // CR LF ends a header line in HTTP/1.1, so a bearer value that contained it unchanged would be
  // read as one header followed by X-Injected.
  const std::string injected = "\r\nX-Injected: 1";
  // A session the payload check passes and the store refuses: the roll-back
  // would revoke it with the token as the reply gave it.
  service_.script([&](const HTTPSTestRequest&, const std::string& route) -> std::optional<HTTPSTestReply> {
    if (route == "v1/auth/google/status") {
      // In this raw string the \r\n stays a JSON escape and becomes a real line break only when
      // the client decodes the body. The hand-off token below uses the injected constant, which
      // already contains the real characters.
      return HTTPSTestReply::with(200, R"({"session_token":"kv_session_0123456789abcdef0123456789\r\nX-Injected: 1",)"
                                       R"("expires_at":"2100-01-01T00:00:00Z","account_id":"a","provider":"google",)"
                                       R"("email":"ada@example.com"})");
    }
    return std::nullopt;
  });
  EXPECT_EQ(accountError(*run(client_->completeGoogleSignIn("kv_handoff_abc"))).kind(), Kind::invalidResponse);
  const auto events = diagnostics.events("[AccountSession] signIn=rolled_back");
  ASSERT_EQ(events.size(), 1u);
  // Both local deletions are reported as done but the revocation as not: the token cannot be put
  // into a header, and the last checks confirm that no revoke request reached the service.
  EXPECT_EQ(events[0].message,
            "[AccountSession] signIn=rolled_back profileDeleted=true sessionDeleted=true remoteRevoked=false");
  EXPECT_EQ(events[0].level, DiagnosticLevel::warning);
  EXPECT_FALSE(fs::exists(sessionFile()));

  // A hand-off token with a line break fails as an unreachable service would.
  status_.set(Status::signingIn);
  // The status was set to signingIn just before, so the unavailable checked next must come from
  // this call and not from the roll-back above.
  const auto error = accountError(*run(client_->completeGoogleSignIn("kv_handoff_abc" + injected)));
  EXPECT_EQ(error, BetaServiceError::unavailable(std::nullopt, std::nullopt)) << error.what();
  EXPECT_EQ(status_.status(), Status::unavailable);

  EXPECT_TRUE(service_.requests("v1/session/revoke").empty());
  for (const auto& request : service_.requests()) EXPECT_FALSE(request.header("x-injected")) << request.target;
}

// Only a 401 removes the local credentials. A 503 or a lost connection says nothing about the
// session, so both files stay and a later refresh can use them.
TEST_F(AccountClientTest, TheStatusRefreshAnswersForTheStoredSession) {
  struct Case {
    const char* name;
    std::optional<HTTPSTestReply> reply;  // none: the service's own answer
    bool endSession;
    Status status;
    bool filesKept;
  } cases[] = {
      {"active", std::nullopt, false, Status::active, true},
      {"401 deletes the local credentials", std::nullopt, true, Status::revoked, false},
      {"503 keeps them", HTTPSTestReply::with(503), false, Status::unavailable, true},
      {"no network", HTTPSTestReply::drop(), false, Status::unavailable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row signs in anew, because the 401 row deletes the files the next one needs.
    const auto token = signedIn();
    // Ending the session makes the service produce the 401 by itself, which is why that row has no
    // scripted reply.
    if (c.endSession) service_.endSession(token);
    service_.script([&](const HTTPSTestRequest&, const std::string&) { return c.reply; });
    const auto before = service_.requests("v1/status").size();
    EXPECT_EQ(run(client_->refreshStatus())->value, c.status);
    EXPECT_EQ(status_.status(), c.status);
    EXPECT_EQ(fs::exists(sessionFile()), c.filesKept);
    EXPECT_EQ(fs::exists(profileFile()), c.filesKept);
    const auto requests = service_.requests("v1/status");
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("authorization"), "Bearer " + token);
    EXPECT_EQ(requests.back().header("cache-control"), "no-store");
    EXPECT_TRUE(service_.requests("v1/session/revoke").empty()) << "a 401 revokes nothing";
    service_.script({});
  }
  // Four refreshes, one of them with a clean-up after a 401, leave the generation at 0: it does
  // not move for what a refresh does.
  EXPECT_EQ(client_->authorizationGenerationForTesting(), 0u);
}

// The two refreshes lack different things: the first has a service but no session, the second a
// session but no configuration. The status tells them apart, and neither contacts the service.
TEST_F(AccountClientTest, AStatusRefreshWithoutSessionOrServiceSendsNothing) {
  EXPECT_EQ(run(client_->refreshStatus())->value, Status::signInRequired);
  signedIn();
  configuration_.reset();
  EXPECT_EQ(run(client_->refreshStatus())->value, Status::unconfigured);
  EXPECT_EQ(status_.status(), Status::unconfigured);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccountClientTest, A401WhoseCleanUpFailsLeavesTheStatusUnavailableForAnotherTry) {
  const auto token = signedIn();
  service_.endSession(token);
  ::chmod(profileFile().c_str(), 0644);  // no longer private: cannot be removed
  // The profile's mode keeps it from being removed, so the result is unavailable and not revoked.
  // The session file stays as well, which leaves the sign-out named in the log line something to
  // work with.
  EXPECT_EQ(run(client_->refreshStatus())->value, Status::unavailable);
  EXPECT_EQ(status_.status(), Status::unavailable);
  EXPECT_TRUE(fs::exists(sessionFile()));
  const auto events = diagnostics.events("[AccountSession]");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "[AccountSession] expiryCleanup=failed retry=sign_out");
  EXPECT_EQ(events.back().level, DiagnosticLevel::error);
}

TEST_F(AccountClientTest, AStatusReplyForASessionSignedOutMeanwhileIsDiscarded) {
  signedIn();
  // Keeps the status reply waiting until the sign-out below has finished, so that it arrives for a
  // session the store no longer holds.
  test::Latch answer;
  service_.script([&](const HTTPSTestRequest&, const std::string& route) -> std::optional<HTTPSTestReply> {
    if (route == "v1/status") answer.wait();
    return std::nullopt;
  });
  auto refresh = test::startOnMain(client_->refreshStatus());
  ASSERT_TRUE(served("v1/status"));
  EXPECT_FALSE(run(client_->signOut([] {}))->error);
  answer.release();
  ASSERT_TRUE(finish(refresh));
  // The refresh returns the status the sign-out left behind and not one derived from the late
  // reply.
  EXPECT_EQ(refresh->value, Status::signInRequired);
  EXPECT_EQ(status_.status(), Status::signInRequired);
  EXPECT_EQ(accountLines().back(), "[AccountSession] status=discarded reason=session_changed");
}

TEST_F(AccountClientTest, SignOutDeletesLocallyFirstThenRevokes) {
  const auto token = signedIn();
  std::vector<std::string> order;
  // The callback runs on the main thread between the two halves of a sign-out: the session file is
  // already gone, but no revocation has reached the service. The caller thus learns of the local
  // sign-out without waiting for the network.
  auto outcome = run(client_->signOut([&] {
    EXPECT_TRUE(platform::MainLoop::shared().isMainThread());
    order.push_back(fs::exists(sessionFile()) ? "callback before deletion" : "callback");
    order.push_back("revocations so far: " + std::to_string(service_.revokedSessions().size()));
  }));
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(order, (std::vector<std::string>{"callback", "revocations so far: 0"}));
  EXPECT_EQ(service_.revokedSessions(), std::vector<std::string>{token});
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_FALSE(fs::exists(profileFile()));
  EXPECT_FALSE(store_.cachedToken());
  EXPECT_EQ(status_.status(), Status::signInRequired);
  // A sign-out counts as a change of session and raises the generation from 0 to 1, which a status
  // refresh does not.
  EXPECT_EQ(client_->authorizationGenerationForTesting(), 1u);
}

TEST_F(AccountClientTest, SignOutBeforeTheSessionWasEverReadRevokesNothing) {
  // The files are written directly and not through the store, so no token is cached. The modes
  // 0700 and 0600 make folder and files private, which the store requires before it will delete
  // them.
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0700);
  std::ofstream(profileFile()) << R"({"email":"a@b.c","provider":"google"})";
  ::chmod(profileFile().c_str(), 0600);
  std::ofstream(sessionFile()) << kStoredToken;
  ::chmod(sessionFile().c_str(), 0600);
  // The empty callback is accepted. Sign-out goes by the cached token, so with none read it
  // removes the profile, leaves the session file where it is and has nothing to revoke.
  EXPECT_FALSE(run(client_->signOut({}))->error);
  EXPECT_FALSE(fs::exists(profileFile()));
  EXPECT_TRUE(fs::exists(sessionFile())) << "the unread session file is not touched";
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(status_.status(), Status::signInRequired);
}

// Only a readable record that names this very token spares it from revocation. Another token, a
// record without one, a truncated record and no record at all lead to the usual revocation; the
// local files are deleted in every row.
TEST_F(AccountClientTest, SignOutRevokesEverySessionButTheOneSeededIntoATestRun) {
  struct Case {
    const char* name;
    std::optional<std::string> bootstrap;  // "{token}" stands for the stored session; none: no record
    bool revoked;
  } cases[] = {
      {"the run seeded this session", R"({"version":3,"run":"RUN","signedIn":true,"onboardingComplete":true,)"
                                      R"("sessionToken":"{token}"})",
       false},
      {"the run seeded another session", R"({"version":3,"run":"RUN","signedIn":true,"onboardingComplete":true,)"
                                         R"("sessionToken":"kv_session_0123456789abcdef0123456789"})",
       true},
      {"the run seeded none", R"({"version":3,"run":"RUN","signedIn":false,"onboardingComplete":true})", true},
      {"the run's record is unreadable", std::string("{\"version\":3,"), true},
      {"the run has no record", std::nullopt, true},
  };
  const std::string runName = "0123456789abcdef0123456789abcdef";
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = signedIn();
    // The counter gives each row a directory of its own, such as 0/.build/task-tests/ and then
    // 1/.build/task-tests/, so the row without a record cannot pick up an earlier one.
    const fs::path named = dir_.path() / std::to_string(runs++) / ".build/task-tests" / runName;
    fs::create_directories(named);
    // Replaces the mode outright, so the directory is open to its owner only, whatever the umask
    // left.
    fs::permissions(named, fs::perms::owner_all, fs::perm_options::replace);
    if (c.bootstrap) {
      std::string text = *c.bootstrap;
      // Each placeholder is replaced once, where it first occurs. The search is case-sensitive, so
      // "RUN" finds the value and not the key "run"; the truncated record has neither placeholder
      // and is written as it stands.
      if (const auto at = text.find("{token}"); at != std::string::npos) text.replace(at, 7, token);
      if (const auto at = text.find("RUN"); at != std::string::npos) text.replace(at, 3, runName);
      std::ofstream(named / "bootstrap.json") << text;
      fs::permissions(named / "bootstrap.json", fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
    // The bundle's property list is what ties the process to this row's directory: it names the
    // task-test channel and the path where bootstrap.json lies.
    const auto layout = test::makeBundle(named.parent_path(), "Helper.app",
                                         {{"CFBundleIdentifier", platform::PlistValue(TaskTestRuntime::kBundleIdentifier)},
                                          {"RirerezuduBuildChannel", platform::PlistValue("task-test")},
                                          {"RirerezuduTaskTestDirectory", platform::PlistValue(named.string())}});
    // The override comes before the two resets, so that the runtime and the bootstrap are worked
    // out again from this bundle and not kept from the previous row.
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(layout.bundlePath));
    TaskTestRuntime::resetForTesting();
    TaskTestBootstrap::resetForTesting();

    const auto before = service_.revokedSessions().size();
    EXPECT_FALSE(run(client_->signOut({}))->error);
    EXPECT_FALSE(fs::exists(sessionFile()));
    EXPECT_FALSE(fs::exists(profileFile()));
    EXPECT_EQ(status_.status(), Status::signInRequired);
    EXPECT_EQ(service_.revokedSessions().size(), before + (c.revoked ? 1 : 0));
    // The seeded session stays active on the service even though its local copy is gone; all the
    // others must be inactive by now.
    EXPECT_EQ(service_.sessionActive(token), !c.revoked);

    // Undone in the same order at the end of the row, so that neither the next sign-in nor later
    // tests in this process still see the test bundle.
    platform::Bundle::overrideMainForTesting(std::nullopt);
    TaskTestRuntime::resetForTesting();
    TaskTestBootstrap::resetForTesting();
  }
}

TEST_F(AccountClientTest, ASignOutThatCannotDeleteStillRevokesAndFails) {
  const auto token = signedIn();
  ::chmod(sessionFile().c_str(), 0644);
  // The session file has just been made readable to others, which stops its deletion. The callback
  // stands for a finished local sign-out, so it must not run here.
  bool called = false;
  auto outcome = run(client_->signOut([&] { called = true; }));
  ASSERT_TRUE(outcome->error);
  EXPECT_THROW(std::rethrow_exception(outcome->error), SecureCredentialStorageError);
  EXPECT_FALSE(called);
  // The revocation goes ahead despite the local failure, so the token left on disk no longer opens
  // a session at the service.
  EXPECT_EQ(service_.revokedSessions(), std::vector<std::string>{token});
  EXPECT_EQ(status_.status(), Status::unavailable);
  EXPECT_EQ(accountLines().back(), "[AccountSession] signOut=cleanup_failed revocation=attempted retry=available");
}

TEST_F(AccountClientTest, TheAlternateProvidersTokenIsNeverIssued) {
  signedIn();
  auto outcome = run(client_->accessToken(60));
  // The request fails as unconfigured even though a session is stored and the service is
  // configured, and it is decided locally, without a request.
  EXPECT_EQ(accountError(*outcome).kind(), Kind::unconfigured);
  EXPECT_EQ(diagnostics.messages("[BetaService]"),
            std::vector<std::string>{"[BetaService] token=not_required route=first_party"});
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace rz
