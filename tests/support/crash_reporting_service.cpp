/*
 * Answers crash-report uploads over HTTPS on the loopback address and keeps the bodies it accepts.
 * The server hands each request to `answer`, which asks the test's script first and, if that
 * declines, checks target, key, content type and body in that order. `parseEnvelope` does the body
 * check and can also be used by tests on what `acceptedEnvelopes` returns. The script and the
 * accepted list are shared between server threads and the test under the state's lock.
 */
#include "support/crash_reporting_service.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace rz::test {

namespace {

using nlohmann::json;

HTTPSTestReply jsonReply(int status, const json& body) {
  return HTTPSTestReply::with(status, body.dump(), {{"Content-Type", "application/json"}});
}

// Moves `at` past the line feed. For "ab\ncd" the first call gives "ab" and leaves 3, the second
// gives "cd" and leaves 5, the size, and a third gives nothing.
std::optional<std::string> takeLine(const std::string& body, std::size_t& at) {
  if (at >= body.size()) return std::nullopt;
  const auto end = body.find('\n', at);
  std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
  at = end == std::string::npos ? body.size() : end + 1;
  return line;
}

}  // namespace

std::optional<ParsedEnvelope> parseEnvelope(const std::string& body) {
  ParsedEnvelope envelope;
  std::size_t at = 0;
  auto header = takeLine(body, at);
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is not an
  // object either.
  if (!header || !json::parse(*header, nullptr, false).is_object()) return std::nullopt;
  envelope.header = *header;
  // A header alone is a valid result with no items; `answer` is what refuses it.
  while (at < body.size()) {
    auto itemHeader = takeLine(body, at);
    const json parsed = json::parse(itemHeader.value_or(""), nullptr, false);
    if (!parsed.is_object() || !parsed.contains("length") || !parsed["length"].is_number_unsigned()) {
      return std::nullopt;
    }
    const auto length = parsed["length"].get<std::size_t>();
    if (at + length > body.size()) return std::nullopt;
    // The payload is cut by count, so it may contain line feeds. In {}, {"length":2} and hi on
    // three lines, the item header starts at 3, the payload at 16, and the body ends at 18.
    envelope.items.push_back({*itemHeader, body.substr(at, length)});
    at += length;
    if (at < body.size()) {
      if (body[at] != '\n') return std::nullopt;
      ++at;
      if (at == body.size()) return std::nullopt;  // a line feed with no item after it
    }
  }
  return envelope;
}

// The lock guards `script` and `accepted`. The project and key are set before the server exists
// and not changed afterwards, so they are read without it.
struct CrashReportingService::State {
  mutable std::mutex lock;
  std::string project;
  std::string publicKey;
  Script script;
  std::vector<std::string> accepted;
};

CrashReportingService::CrashReportingService(const TestCertificateAuthority& authority, std::string project,
                                             std::string publicKey)
    : state_(std::make_shared<State>()) {
  state_->project = std::move(project);
  state_->publicKey = std::move(publicKey);
  // Created after the state is filled, because the handler reads it from the server's threads.
  server_ = std::make_unique<HTTPSTestServer>(
      authority, [this](const HTTPSTestRequest& request, std::size_t) { return answer(request); });
}

// The handler holds a plain `this`, so the server is stopped while all members still exist.
CrashReportingService::~CrashReportingService() { server_->stop(); }

std::string CrashReportingService::origin() const { return server_->origin(); }

std::string CrashReportingService::dsn(const std::string& pathPrefix) const {
  return "https://" + state_->publicKey + "@127.0.0.1:" + std::to_string(server_->port()) + "/" + pathPrefix +
         state_->project;
}

void CrashReportingService::script(Script script) {
  std::lock_guard guard(state_->lock);
  state_->script = std::move(script);
}

std::vector<HTTPSTestRequest> CrashReportingService::requests() const { return server_->requests(); }

std::vector<std::string> CrashReportingService::acceptedEnvelopes() const {
  std::lock_guard guard(state_->lock);
  return state_->accepted;
}

HTTPSTestReply CrashReportingService::answer(const HTTPSTestRequest& request) {
  Script script;
  {
    std::lock_guard guard(state_->lock);
    // Copied so that the script runs without the lock; it may then call members such as
    // `acceptedEnvelopes`, which would otherwise deadlock on this mutex.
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
  const std::string suffix = "/api/" + state_->project + "/envelope/";
  // Only the end of the target is compared, so a path prefix as in `dsn` is accepted: for project
  // 7, "/pre/api/7/envelope/" passes. Anything after the last slash, such as a query, gives 404.
  if (request.method != "POST" || request.target.size() < suffix.size() ||
      request.target.compare(request.target.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return jsonReply(404, {{"detail", "unknown project"}});
  }
  const auto auth = request.header("x-sentry-auth").value_or("");
  if (auth.rfind("Sentry sentry_version=7, ", 0) != 0 ||
      auth.find("sentry_key=" + state_->publicKey) == std::string::npos) {
    return jsonReply(401, {{"detail", "missing or foreign key"}});
  }
  // An exact comparison: a content type with a parameter added is refused, as is a missing one.
  if (request.header("content-type") != "application/x-sentry-envelope") {
    return jsonReply(400, {{"detail", "expected an envelope"}});
  }
  auto envelope = parseEnvelope(request.body);
  if (!envelope || envelope->items.empty()) return jsonReply(400, {{"detail", "malformed envelope"}});
  // Cannot fail here, since `parseEnvelope` has already found this text to be a JSON object.
  const json header = json::parse(envelope->header);
  std::lock_guard guard(state_->lock);
  state_->accepted.push_back(request.body);
  return jsonReply(200, {{"id", header.value("event_id", "")}});
}

}  // namespace rz::test
