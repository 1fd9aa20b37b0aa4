/*
 * Imitates an event capture endpoint: each request goes to the test's script first, and if that
 * gives no reply, through checks of route, content type, body shape and project token, in that
 * order. The first check that fails decides the error status. Only a request that passes them all
 * is added to the accepted bodies, which tests read back under the same lock.
 */
#include "support/analytics_service.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace rz::test {

namespace {

using nlohmann::json;

HTTPSTestReply jsonReply(int status, const json& body) {
  return HTTPSTestReply::with(status, body.dump(), {{"Content-Type", "application/json"}});
}

}  // namespace

// `lock` guards `script` and `accepted`, which change while requests are served; `projectToken` is
// set once, before the server exists.
struct AnalyticsService::State {
  mutable std::mutex lock;
  std::string projectToken;
  Script script;
  std::vector<std::string> accepted;
};

AnalyticsService::AnalyticsService(const TestCertificateAuthority& authority, std::string projectToken)
    : state_(std::make_shared<State>()) {
  state_->projectToken = std::move(projectToken);
  server_ = std::make_unique<HTTPSTestServer>(authority,
                                              [this](const HTTPSTestRequest& request, std::size_t) { return answer(request); });
}

// Stops the server while the state is still there, because its handler calls `answer` through
// `this`.
AnalyticsService::~AnalyticsService() { server_->stop(); }

std::string AnalyticsService::origin() const { return server_->origin(); }

void AnalyticsService::script(Script script) {
  std::lock_guard guard(state_->lock);
  state_->script = std::move(script);
}

std::vector<HTTPSTestRequest> AnalyticsService::requests() const { return server_->requests(); }

std::vector<std::string> AnalyticsService::acceptedBodies() const {
  std::lock_guard guard(state_->lock);
  return state_->accepted;
}

bool AnalyticsService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return server_->waitForRequests(count, timeout);
}

HTTPSTestReply AnalyticsService::answer(const HTTPSTestRequest& request) {
  Script script;
  {
    std::lock_guard guard(state_->lock);
    // The script is copied so that it runs without the lock. It may then call `acceptedBodies` or
    // `script` itself, which would otherwise deadlock, and replacing it doesn't disturb a call in
    // progress.
    script = state_->script;
  }
  if (script) {
    auto reply = script(request);
    // What the script read of the test's own state (its captures) comes
    // before the test's next look at the service, which takes this lock:
    // the reply the test waits for leaves only after it.
    std::lock_guard guard(state_->lock);
    if (reply) return *reply;
  }
  // The target is compared whole, so the same path with a query string gets 404.
  if (request.method != "POST" || request.target != "/i/v0/e/") {
    return jsonReply(404, {{"type", "not_found"}, {"detail", "unknown route"}});
  }
  // Also an exact match: "application/json; charset=utf-8" is refused with 400.
  if (request.header("content-type") != "application/json") {
    return jsonReply(400, {{"type", "validation_error"}, {"detail", "expected application/json"}});
  }
  // With exceptions turned off, invalid JSON yields a discarded value, which is not an object and
  // so ends in the 400 below.
  const json body = json::parse(request.body, nullptr, false);
  // Each `contains` must come before its lookup, since `[]` on a const object requires the key to
  // exist.
  const bool wellFormed = body.is_object() && body.contains("api_key") && body["api_key"].is_string() &&
                          body.contains("event") && body["event"].is_string() && body.contains("distinct_id") &&
                          body["distinct_id"].is_string() && body.contains("properties") &&
                          body["properties"].is_object();
  if (!wellFormed) return jsonReply(400, {{"type", "validation_error"}, {"detail", "malformed event"}});
  std::lock_guard guard(state_->lock);
  if (body["api_key"] != state_->projectToken) {
    return jsonReply(401, {{"type", "authentication_error"}, {"detail", "unknown project token"}});
  }
  // Keeps the received text rather than `body.dump()`, which could change spacing and key order.
  state_->accepted.push_back(request.body);
  return jsonReply(200, {{"status", "Ok"}});
}

}  // namespace rz::test
