/*
 * Plays the account backend for tests over HTTPS, with handoffs and sessions kept in memory. Each
 * request is logged, offered to the test's script if there is one, and otherwise answered from the
 * stored state. A sign-in begins with a start request, is polled as pending until the test calls
 * completeHandoff, and then yields a session token exactly once. Requests and the test's own calls
 * share one State under one mutex, and a condition variable wakes tests waiting for a request to
 * arrive.
 */
#include "support/account_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/random.h"

namespace rz::test {

namespace {

using nlohmann::json;
using namespace std::chrono;

// Splits the time into a date and a time of day in UTC. For example, 90,061.5 seconds after the
// epoch is one whole day plus 3,661.5 seconds, written 1970-01-02T01:01:01.500Z.
std::string internetDateTime(platform::WallTime time) {
  const auto since = time.time_since_epoch();
  // Rounds down rather than towards zero, so the rest of the day is never negative, even before
  // 1970.
  const auto wholeDays = floor<days>(since);
  const year_month_day date{sys_days(wholeDays)};
  // Cut to milliseconds so that the subseconds fit the three digits of the format.
  const hh_mm_ss clock{floor<milliseconds>(since - wholeDays)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

// The UUID makes each token distinct, which matters because tokens are the map keys.
std::string hexToken(const std::string& prefix) {
  std::string id = platform::makeUUID();
  std::string hex;
  for (char c : id) {
    if (c != '-') hex += c;
  }
  return prefix + hex;
}

HTTPSTestReply jsonReply(int status, const json& body) {
  return HTTPSTestReply::with(status, body.dump(), {{"Content-Type", "application/json"}});
}

HTTPSTestReply errorReply(int status, const std::string& code) {
  return jsonReply(status, {{"error", code}, {"message", "refused by the loopback account service"},
                            {"request_id", platform::makeUUID()}});
}

// A missing header or another scheme gives nullopt, which the routes treat like an unknown token.
// The match is exact, including case and the single space; 7 is the length of "Bearer ".
std::optional<std::string> bearer(const HTTPSTestRequest& request) {
  const auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

}  // namespace

struct AccountService::State {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  Script script;
  struct Handoff {
    std::string authorizationURL;
    platform::WallTime expiresAt;
    // Empty while the sign-in is pending; completeHandoff fills it.
    std::optional<AccountIdentity> completedAs;
    // Set when the session is handed out, so one handoff cannot yield two sessions.
    bool spent = false;
  };
  std::map<std::string, Handoff> handoffs;
  // The map sorts by token, so the order of issue has to be kept separately.
  std::vector<std::string> handoffOrder;
  struct Session {
    AccountIdentity identity;
    // Ended sessions stay in the map with this false, so a second revoke still finds its session
    // while status and renew refuse it.
    bool active = true;
  };
  std::map<std::string, Session> sessions;
  std::vector<std::string> sessionOrder;
  // Tokens as presented, including unknown and repeated ones.
  std::vector<std::string> revoked;
  std::vector<std::pair<std::string, HTTPSTestRequest>> requests;  // route, request
};

AccountService::AccountService(const TestCertificateAuthority& authority) : AccountService(authority, Options{}) {}

AccountService::AccountService(const TestCertificateAuthority& authority, Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  // Created in the body, after the options and state are initialised, because the handler reaches
  // both through this.
  server_ = std::make_unique<HTTPSTestServer>(
      authority, [this](const HTTPSTestRequest& request, std::size_t) { return answer(request); });
}

// The handler holds a plain this, so the server is stopped before any member is destroyed.
AccountService::~AccountService() { server_->stop(); }

std::string AccountService::baseURL() const { return server_->origin() + options_.basePath; }

void AccountService::script(Script script) {
  std::lock_guard guard(state_->lock);
  state_->script = std::move(script);
}

HTTPSTestReply AccountService::answer(const HTTPSTestRequest& request) {
  // Reduces the target to a bare route: with a base path of "/api", "/api/v1/status?x=1" becomes
  // "v1/status". Without a query, find returns npos and the whole target is kept. A target lacking
  // the base path is still matched.
  std::string route = request.target.substr(0, request.target.find('?'));
  if (route.starts_with(options_.basePath)) route = route.substr(options_.basePath.size());
  while (route.starts_with("/")) route.erase(0, 1);

  // Copied under the lock but called outside it, so a script may call back into the service
  // without deadlocking, and replacing the script does not disturb a call in progress.
  Script script;
  {
    std::lock_guard guard(state_->lock);
    // Logged before any reply is made, so a waiting test sees the request even while its script
    // holds the answer back.
    state_->requests.emplace_back(route, request);
    script = state_->script;
  }
  state_->changed.notify_all();
  if (script) {
    auto reply = script(request, route);
    // What the script read of the test's own state (its captures) comes
    // before the test's next look at the service, which takes this lock:
    // the reply the test waits for leaves only after it.
    std::lock_guard guard(state_->lock);
    // A script that returns nothing lets the request go on to the standard answers below.
    if (reply) return *reply;
  }

  // Read once, so a request is judged and its reply dated by the same moment.
  const auto now = platform::Runtime::clock().wallNow();
  std::lock_guard guard(state_->lock);
  if (request.method == "POST" && route == "v1/auth/google/start") {
    const std::string token = hexToken("kv_handoff_");
    State::Handoff handoff;
    // The token is also the state parameter, which makes the URL unique to its handoff;
    // completeHandoff accepts either.
    handoff.authorizationURL =
        "https://accounts.google.com/o/oauth2/v2/auth?client_id=rirerezudu-loopback&response_type=code&state=" +
        token;
    handoff.expiresAt = now + options_.handoffLifetime;
    state_->handoffs[token] = handoff;
    state_->handoffOrder.push_back(token);
    return jsonReply(201, {{"authorization_url", handoff.authorizationURL},
                           {"handoff_token", token},
                           {"expires_at", internetDateTime(handoff.expiresAt)}});
  }
  if (request.method == "GET" && route == "v1/auth/google/status") {
    const auto token = bearer(request);
    auto found = token ? state_->handoffs.find(*token) : state_->handoffs.end();
    // Unknown, spent and expired handoffs get the same refusal. The moment of expiry itself
    // already counts as expired.
    if (found == state_->handoffs.end() || found->second.spent || found->second.expiresAt <= now) {
      return errorReply(401, "identity_rejected");
    }
    auto& handoff = found->second;
    // Pending changes nothing, so the client may poll again.
    if (!handoff.completedAs) return HTTPSTestReply::with(202, R"({"status":"pending"})");
    // From here on another poll with this token gets 401, even if the client never received the
    // reply.
    handoff.spent = true;
    const std::string session = hexToken("kv_session_");
    state_->sessions[session] = State::Session{*handoff.completedAs, true};
    state_->sessionOrder.push_back(session);
    const auto& identity = *handoff.completedAs;
    // The expiry is only reported to the client: the session stores no end time, and only its
    // active flag ends it.
    json body = {{"session_token", session},
                 {"expires_at", internetDateTime(now + options_.sessionLifetime)},
                 {"account_id", identity.accountID},
                 {"provider", "google"},
                 {"email", identity.email}};
    // The key is present either way, with null when there is no name.
    body["display_name"] = identity.displayName ? json(*identity.displayName) : json(nullptr);
    return jsonReply(200, body);
  }
  if (request.method == "POST" && route == "v1/session/revoke") {
    const auto token = bearer(request);
    // Recorded before the lookup, so tests also see tokens that match no session.
    if (token) state_->revoked.push_back(*token);
    auto found = token ? state_->sessions.find(*token) : state_->sessions.end();
    if (found == state_->sessions.end()) return errorReply(401, "not_signed_in");
    found->second.active = false;
    return jsonReply(200, {{"revoked", true}});
  }
  // Both routes need an active session. Renewing reports a new expiry counted from now and stores
  // nothing.
  if ((request.method == "GET" && route == "v1/status") || (request.method == "POST" && route == "v1/session/renew")) {
    const auto token = bearer(request);
    auto found = token ? state_->sessions.find(*token) : state_->sessions.end();
    if (found == state_->sessions.end() || !found->second.active) return errorReply(401, "session_expired");
    if (route == "v1/status") return jsonReply(200, {{"status", "active"}});
    return jsonReply(200, {{"status", "active"}, {"expires_at", internetDateTime(now + options_.sessionLifetime)}});
  }
  return errorReply(404, "not_found");
}

// Only records who signed in; the session is created by the next status poll, which also checks
// expiry. Returns false when nothing matches. A second call before that poll replaces the
// identity.
bool AccountService::completeHandoff(const std::string& authorizationURLOrToken, AccountIdentity identity) {
  std::lock_guard guard(state_->lock);
  for (auto& [token, handoff] : state_->handoffs) {
    if (token == authorizationURLOrToken || handoff.authorizationURL == authorizationURLOrToken) {
      handoff.completedAs = std::move(identity);
      return true;
    }
  }
  return false;
}

// Creates an active session without a handoff, for tests that begin signed in.
std::string AccountService::issueSession(AccountIdentity identity) {
  const std::string session = hexToken("kv_session_");
  std::lock_guard guard(state_->lock);
  state_->sessions[session] = State::Session{std::move(identity), true};
  state_->sessionOrder.push_back(session);
  return session;
}

// Ends the session from the service's side: the token is not listed as revoked, and an unknown one
// is ignored.
void AccountService::endSession(const std::string& sessionToken) {
  std::lock_guard guard(state_->lock);
  if (auto found = state_->sessions.find(sessionToken); found != state_->sessions.end()) found->second.active = false;
}

std::vector<HTTPSTestRequest> AccountService::requests() const {
  std::lock_guard guard(state_->lock);
  std::vector<HTTPSTestRequest> all;
  for (const auto& [route, request] : state_->requests) all.push_back(request);
  return all;
}

std::vector<HTTPSTestRequest> AccountService::requests(const std::string& route) const {
  std::lock_guard guard(state_->lock);
  std::vector<HTTPSTestRequest> matching;
  for (const auto& [name, request] : state_->requests) {
    if (name == route) matching.push_back(request);
  }
  return matching;
}

// Counts all requests for the route since the service was created, not since this call, so earlier
// ones can satisfy it at once. The wait releases the lock so that new requests can be logged.
// Returns false on timeout.
bool AccountService::waitForRequests(const std::string& route, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& [name, request] : state_->requests) seen += name == route;
    return seen >= count;
  });
}

std::vector<std::string> AccountService::handoffTokens() const {
  std::lock_guard guard(state_->lock);
  return state_->handoffOrder;
}

std::vector<std::string> AccountService::sessionTokens() const {
  std::lock_guard guard(state_->lock);
  return state_->sessionOrder;
}

std::vector<std::string> AccountService::revokedSessions() const {
  std::lock_guard guard(state_->lock);
  return state_->revoked;
}

// False for an unknown token as well as for an ended session.
bool AccountService::sessionActive(const std::string& sessionToken) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->sessions.find(sessionToken);
  return found != state_->sessions.end() && found->second.active;
}

}  // namespace rz::test
