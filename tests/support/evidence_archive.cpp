/*
 * Receives dictation checkpoints, ownership queries and audio, and answers them with receipts
 * built from the digest of the bytes received. Requests come either from its own HTTPS server or,
 * through answerServiceRoute, from the dictation service's plain routes, and both paths meet in
 * the two-argument answer. That method records the request, wakes waiters, asks the test's script
 * and only then applies the standard checks. State is shared by the serving threads and the
 * accessors under one lock, which is not held while a script runs.
 */
#include "support/evidence_archive.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "support/gzip_bytes.h"

namespace rz::test {
namespace {

using json = nlohmann::json;

std::string hexDigest(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : platform::sha256(bytes)) {
    // High half first: byte 0xAF gives 10 and 15, hence "af". The 32 bytes of a SHA-256 become 64
    // digits.
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// The archive names a batch by its digest: 32 digits, version and variant
// nibbles forced, grouped like a UUID.
std::string fileIdentifier(const std::string& digest) {
  std::string id = digest.substr(0, 32);
  // Positions 12 and 16 are the first digits of the third and fourth groups once the hyphens are
  // in. Forcing them replaces two digest digits, so the identifier is not a plain prefix of the
  // digest.
  id[12] = '4';
  id[16] = '8';
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20, 12);
}

// "YYYY-MM-DDTHH:MM:SS(.fff)Z" as milliseconds since 1970, or none.
std::optional<int64_t> startedMilliseconds(const std::string& text) {
  std::tm parts{};
  int milliseconds = 0;
  char zone = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &milliseconds, &zone) != 8 ||
      zone != 'Z')
    return std::nullopt;
  // tm counts years from 1900 and months from 0, and timegm reads the fields as UTC whatever the
  // local zone. "1970-01-01T00:00:01.250Z" becomes year 70, month 0, one second, and so 1 * 1000 +
  // 250 = 1250.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&parts)) * 1000 + milliseconds;
}

HTTPSTestReply jsonReply(int status, const json& body) { return HTTPSTestReply::with(status, body.dump()); }

}  // namespace

struct LoopbackEvidenceArchive::State {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  Script script;
  // Unset means every capture counts as owned; an empty set means none does.
  std::optional<std::set<std::string>> owned;
  std::vector<ArchivedRequest> requests;
  // Checkpoint bodies after gunzip, and only those that passed the standard checks.
  std::vector<std::string> stored;
  // By dictation id, in the order received. A checkpoint sent again appends its numbers again, so
  // repeats stay visible to the test.
  std::map<std::string, std::vector<int64_t>> sequences;
  std::vector<std::string> audio;
};

LoopbackEvidenceArchive::LoopbackEvidenceArchive(const TestCertificateAuthority& authority)
    : state_(std::make_shared<State>()) {
  server_ = std::make_unique<HTTPSTestServer>(
      authority, [this](const HTTPSTestRequest& request, std::size_t index) { return answer(request, index); });
}

LoopbackEvidenceArchive::~LoopbackEvidenceArchive() { server_->stop(); }

std::string LoopbackEvidenceArchive::origin() const { return server_->origin(); }

void LoopbackEvidenceArchive::script(Script script) {
  std::lock_guard guard(state_->lock);
  state_->script = std::move(script);
}

void LoopbackEvidenceArchive::setOwnedCaptures(std::set<std::string> hashes) {
  std::lock_guard guard(state_->lock);
  state_->owned = std::move(hashes);
}

std::vector<ArchivedRequest> LoopbackEvidenceArchive::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

std::vector<ArchivedRequest> LoopbackEvidenceArchive::requests(const std::string& route) const {
  std::vector<ArchivedRequest> found;
  for (auto& request : requests())
    if (request.route == route) found.push_back(request);
  return found;
}

std::vector<std::string> LoopbackEvidenceArchive::storedCheckpoints() const {
  std::lock_guard guard(state_->lock);
  return state_->stored;
}

std::map<std::string, std::vector<int64_t>> LoopbackEvidenceArchive::storedSequences() const {
  std::lock_guard guard(state_->lock);
  return state_->sequences;
}

std::vector<std::string> LoopbackEvidenceArchive::storedAudio() const {
  std::lock_guard guard(state_->lock);
  return state_->audio;
}

bool LoopbackEvidenceArchive::waitForRequests(const std::string& route, std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  // Counts requests as recorded, which happens before they are checked or answered. A return of
  // true therefore does not mean that a checkpoint or audio body is already stored.
  return state_->changed.wait_for(guard, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& request : state_->requests) seen += request.route == route;
    return seen >= count;
  });
}

HTTPSTestReply LoopbackEvidenceArchive::receipt(const std::string& body) {
  auto batch = json::parse(body, nullptr, false);
  // Without events the receipt repeats the batch's own starting point; otherwise the last event
  // decides, not the highest. With after 4 and events 5, 6, 7 it accepts through 7.
  int64_t through = batch.value("after", int64_t{0});
  if (batch.contains("events") && batch["events"].is_array() && !batch["events"].empty())
    through = batch["events"].back().value("sequence", through);
  const auto digest = hexDigest(body);
  return jsonReply(200, {{"schema", 1},
                         {"dictation_id", batch.value("dictation_id", "")},
                         {"accepted_through", through},
                         {"stores", {"archive"}},
                         {"sha256", digest},
                         {"file_id", fileIdentifier(digest)}});
}

HTTPSTestReply LoopbackEvidenceArchive::answer(const HTTPSTestRequest& request) {
  // These requests bring no index of their own, so the number already recorded serves as one.
  // requests() has released the lock by the time answer takes it.
  return answer(request, requests().size());
}

std::optional<PeerPlainReply> LoopbackEvidenceArchive::answerServiceRoute(const PeerUpgradeRequest& request,
                                                                         const std::string& body) {
  if (!request.target.starts_with("/v3/dictation/archive/")) return std::nullopt;
  HTTPSTestRequest forwarded;
  forwarded.method = request.method;
  forwarded.target = request.target;
  forwarded.headers = request.headers;
  forwarded.body = body;
  const auto reply = answer(forwarded);
  PeerPlainReply plain;
  // A scripted silence holds the request until the service stops.
  if (reply.action == HTTPSTestReply::Action::silence) plain.delay = std::chrono::hours(1);
  plain.status = reply.status;
  plain.headers = reply.headers;
  plain.body = reply.body;
  return plain;
}

HTTPSTestReply LoopbackEvidenceArchive::answer(const HTTPSTestRequest& request, std::size_t index) {
  ArchivedRequest archived{request, "", std::nullopt};
  // Without a query find gives npos, and substr then keeps the whole target.
  const auto path = request.target.substr(0, request.target.find('?'));
  if (request.method == "POST" && path == "/v3/dictation/archive/checkpoint") {
    archived.route = "checkpoint";
    archived.body = gunzipBytes(request.body);
  } else if (request.method == "GET" && path == "/v3/dictation/archive/owner") {
    archived.route = "owner";
  } else if (request.method == "POST" && path == "/v3/dictation/archive/audio") {
    archived.route = "audio";
  }
  Script script;
  {
    std::lock_guard guard(state_->lock);
    // Recorded ahead of the script and the checks, so refused requests and unknown routes, whose
    // route is empty, are listed too.
    state_->requests.push_back(archived);
    script = state_->script;
  }
  state_->changed.notify_all();
  if (script) {
    auto reply = script(archived, index);
    // What the script read of the test's own state (its captures) comes
    // before the test's next look at the service, which takes this lock:
    // the reply the test waits for leaves only after it.
    std::lock_guard guard(state_->lock);
    if (reply) return *reply;
  }

  if (archived.route == "owner") {
    std::lock_guard guard(state_->lock);
    const auto hash = request.header("x-rirerezudu-capture-session").value_or("");
    // A missing authorization header is refused even when no owned set was given. A missing
    // session header is looked up as the empty string.
    if (!request.header("authorization") || (state_->owned && !state_->owned->count(hash)))
      return jsonReply(403, {{"error", "capture_owner_mismatch"}});
    return jsonReply(200, {{"owner_matches", true}});
  }
  if (archived.route == "audio") {
    const auto digest = hexDigest(request.body);
    // An absent header compares unequal to the digest, so it is refused like a wrong one.
    if (request.header("x-rirerezudu-sha256") != digest) return jsonReply(400, {{"error", "checksum_mismatch"}});
    std::lock_guard guard(state_->lock);
    state_->audio.push_back(request.body);
    return jsonReply(200, {{"dictation_id", request.header("x-rirerezudu-dictation-id").value_or("")},
                           {"file_id", request.header("x-rirerezudu-file-id").value_or("")},
                           {"sha256", digest}});
  }
  if (archived.route != "checkpoint") return HTTPSTestReply::with(404, "{}");
  if (!archived.body || request.header("content-encoding") != "gzip")
    return jsonReply(400, {{"error", "invalid_encoding"}});
  auto batch = json::parse(*archived.body, nullptr, false);
  // Unparsable text ends here as well, since the discarded value is not an object. The value()
  // calls below need an object, or they throw.
  if (!batch.is_object()) return jsonReply(400, {{"error", "invalid_json"}});
  // Taken over the unpacked text, so the client's compression settings do not affect the digest or
  // the file identifier.
  const auto digest = hexDigest(*archived.body);
  const auto started = startedMilliseconds(batch.value("started_at", ""));
  // The headers must repeat what the body says. An absent header does not match even an empty
  // default, so a batch without a dictation id passes only if the header is present and empty.
  const bool agrees = request.header("x-rirerezudu-sha256") == digest &&
                      request.header("x-rirerezudu-file-id") == fileIdentifier(digest) &&
                      request.header("x-rirerezudu-dictation-id") == batch.value("dictation_id", "") &&
                      request.header("x-rirerezudu-capture-session") == batch.value("capture_session_hash", "") &&
                      started && request.header("x-rirerezudu-started-at") == std::to_string(*started) &&
                      request.header("authorization").value_or("").starts_with("Bearer ");
  if (!agrees) return jsonReply(400, {{"error", "checksum_mismatch"}});
  {
    std::lock_guard guard(state_->lock);
    state_->stored.push_back(*archived.body);
    auto& sequences = state_->sequences[batch.value("dictation_id", "")];
    // A batch without an events array is still stored and acknowledged but adds no numbers; an
    // event without a sequence counts as 0.
    if (batch["events"].is_array())
      for (const auto& event : batch["events"]) sequences.push_back(event.value("sequence", int64_t{0}));
  }
  return receipt(*archived.body);
}

}  // namespace rz::test
