/*
 * Accepts gzipped event-history uploads over HTTPS and acknowledges them by batch id. Each request
 * passes through answer, which unpacks it, records it, offers it to the test's script and, if the
 * script declines, applies the standard checks. State holds the script and both upload lists under
 * one lock, which server threads and the test's accessors take in turn.
 */
#include "support/event_history_collector.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace rz::test {

struct EventHistoryCollector::State {
  mutable std::mutex lock;
  Script script;
  std::vector<CollectedUpload> uploads;
  // Filled only by the standard path: an upload the script answers itself stays out, even when
  // that answer is a valid receipt. A batch sent twice is listed twice.
  std::vector<CollectedUpload> accepted;
};

EventHistoryCollector::EventHistoryCollector(const TestCertificateAuthority& authority)
    : state_(std::make_shared<State>()) {
  server_ = std::make_unique<HTTPSTestServer>(
      authority, [this](const HTTPSTestRequest& request, std::size_t index) { return answer(request, index); });
}

EventHistoryCollector::~EventHistoryCollector() { server_->stop(); }

std::string EventHistoryCollector::origin() const { return server_->origin(); }
std::string EventHistoryCollector::endpoint() const { return origin() + "/v1/event-history"; }

void EventHistoryCollector::script(Script script) {
  std::lock_guard guard(state_->lock);
  state_->script = std::move(script);
}

std::vector<CollectedUpload> EventHistoryCollector::uploads() const {
  std::lock_guard guard(state_->lock);
  return state_->uploads;
}

std::vector<CollectedUpload> EventHistoryCollector::accepted() const {
  std::lock_guard guard(state_->lock);
  return state_->accepted;
}

std::vector<std::string> EventHistoryCollector::acceptedEventLines() const {
  std::vector<std::string> events;
  for (const auto& upload : accepted()) {
    // Starts at 1 to skip the header line. The ordered JSON type keeps the members in the order
    // the client wrote them, where the plain one would sort them.
    for (std::size_t i = 1; i < upload.lines.size(); ++i) {
      auto line = nlohmann::ordered_json::parse(upload.lines[i], nullptr, false);
      if (line.is_object() && line.contains("event")) events.push_back(line["event"].dump());
    }
  }
  return events;
}

bool EventHistoryCollector::waitForUploads(std::size_t count, std::chrono::milliseconds timeout) const {
  return server_->waitForRequests(count, timeout);
}

HTTPSTestReply EventHistoryCollector::receipt(const std::string& batchID, bool accepted) {
  nlohmann::ordered_json body;
  body["batchID"] = batchID;
  body["accepted"] = accepted;
  return HTTPSTestReply::with(200, body.dump(), {{"Content-Type", "application/json"}});
}

HTTPSTestReply EventHistoryCollector::answer(const HTTPSTestRequest& request, std::size_t index) {
  CollectedUpload upload;
  upload.request = request;
  if (auto text = gunzipBytes(request.body)) {
    upload.gunzipped = true;
    std::size_t start = 0;
    // "a\nb\n" gives "a" and "b" with no empty line at the end, and a last line without a line
    // feed is still kept. Empty lines in between stay in the list.
    while (start < text->size()) {
      auto end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      upload.lines.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    if (!upload.lines.empty()) {
      auto header = nlohmann::json::parse(upload.lines.front(), nullptr, false);
      // The batch id stays empty unless all of this holds, and an empty id is what leads to the
      // 400 below.
      if (header.is_object() && header.value("schema", 0) == 2 && header.contains("batchID") &&
          header["batchID"].is_string()) {
        upload.batchID = header["batchID"].get<std::string>();
      }
    }
  }
  Script script;
  {
    std::lock_guard guard(state_->lock);
    state_->uploads.push_back(upload);
    // Copied so that it runs without the lock; a script that calls uploads() would otherwise block
    // on a mutex its own thread holds.
    script = state_->script;
  }
  if (script) {
    auto reply = script(upload, index);
    // What the script read of the test's own state (its captures) comes
    // before the test's next look at the service, which takes this lock:
    // the reply the test waits for leaves only after it.
    std::lock_guard guard(state_->lock);
    if (reply) return *reply;
  }
  if (request.method != "POST" || request.target != "/v1/event-history") {
    return HTTPSTestReply::with(404, R"({"error":"not_found"})");
  }
  // Whole values are compared, so a content type with a charset parameter is refused, as is a
  // missing header.
  if (request.header("content-type") != "application/x-ndjson" || request.header("content-encoding") != "gzip" ||
      upload.batchID.empty()) {
    return HTTPSTestReply::with(400, R"({"error":"invalid_body"})");
  }
  {
    std::lock_guard guard(state_->lock);
    state_->accepted.push_back(upload);
  }
  return receipt(upload.batchID);
}

}  // namespace rz::test
