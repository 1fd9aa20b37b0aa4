#pragma once
// A loopback stand-in for the product's account service, on the loopback
// HTTPS server (TLS with the test certificate authority), speaking the
// account service's protocol:
//   POST <base>/v1/auth/google/start   201 {"authorization_url" (on Google's
//        sign-in host, naming the hand-off), "handoff_token", "expires_at"}
//   GET  <base>/v1/auth/google/status  (Bearer hand-off) 202 until the user
//        has finished in the browser (`completeHandoff`), then once 200
//        {"session_token", "expires_at", "account_id", "provider",
//        "display_name", "email"}; an unknown, expired or spent hand-off
//        401 "identity_rejected"
//   POST <base>/v1/session/revoke      (Bearer session) 200; the session ends
//   GET  <base>/v1/status              (Bearer session) 200 while it is
//        active, 401 "session_expired" otherwise
//   POST <base>/v1/session/renew       (Bearer session) 200 {"status":
//        "active", "expires_at"} while it is active, 401 otherwise
// Anything else answers 404 with an error body. Every request is recorded
// as it arrived (method, target, headers, body).
//
// Scripting: `script` puts a reply of the test's own in front of the
// service's logic for the requests it chooses (a status with a body, a
// redirect, garbage, silence, a dropped connection); a request it passes on
// is answered as above. Sessions can be issued or ended directly.
//
// Times (hand-off and session expiries) are read from the runtime clock, so
// a test on virtual time sees them move with it.
//
// Threading: requests are served on the server's threads; every member may
// be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/https_test_server.h"
#include "support/test_tls.h"
#include "support/sanitizer_room.h"

namespace rz::test {

// Who the user signs in as.
struct AccountIdentity {
  std::string email = "ada@example.com";
  std::optional<std::string> displayName = std::string("Ada Lovelace");
  std::string accountID = "acct_0123456789";
};

class AccountService {
 public:
  struct Options {
    // A path in front of every route, e.g. "/api" (none by default).
    std::string basePath;
    std::chrono::seconds handoffLifetime{300};
    std::chrono::seconds sessionLifetime{30 * 86'400};
  };
  // Answers a request itself, or passes it on (none) to the service.
  using Script = std::function<std::optional<HTTPSTestReply>(const HTTPSTestRequest& request, const std::string& route)>;

  explicit AccountService(const TestCertificateAuthority& authority);
  AccountService(const TestCertificateAuthority& authority, Options options);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // "https://127.0.0.1:<port>" and the base path: what "RirerezuduServiceURL" names.
  std::string baseURL() const;
  void script(Script script);

  // The user finished in the browser for the hand-off this authorization
  // URL (or hand-off token) belongs to: its next poll gets a session for
  // `identity`. False for a hand-off the service never issued.
  bool completeHandoff(const std::string& authorizationURLOrToken, AccountIdentity identity = {});
  // A session the service knows, as if issued by an earlier sign-in.
  std::string issueSession(AccountIdentity identity = {});
  // Ends a session at the service (status and renewal answer 401).
  void endSession(const std::string& sessionToken);

  // Every request so far, or those of one route ("v1/status").
  std::vector<HTTPSTestRequest> requests() const;
  std::vector<HTTPSTestRequest> requests(const std::string& route) const;
  bool waitForRequests(const std::string& route, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;
  // Hand-off and session tokens handed out, in order.
  std::vector<std::string> handoffTokens() const;
  std::vector<std::string> sessionTokens() const;
  // Session tokens whose revocation was asked for, in order.
  std::vector<std::string> revokedSessions() const;
  bool sessionActive(const std::string& sessionToken) const;

 private:
  struct State;
  HTTPSTestReply answer(const HTTPSTestRequest& request);

  Options options_;
  std::shared_ptr<State> state_;
  std::unique_ptr<HTTPSTestServer> server_;
};

}  // namespace rz::test
