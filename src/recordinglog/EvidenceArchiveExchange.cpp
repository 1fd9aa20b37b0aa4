/*
 * Sends checkpoints, capture-owner checks and recorded audio to the service and turns each reply
 * into a value or an exception. Every request passes through one helper that gives it a session of
 * its own and caps the reply. The two owner checks send the same request and differ only in how
 * they judge the answer: one separates a proven refusal from an unclear reply, the other folds
 * both into false. Nothing is kept between calls except the origin, so no call depends on an
 * earlier one.
 */
#include "recordinglog/EvidenceArchiveExchange.h"

#include <nlohmann/json.hpp>

#include "platform/coro.h"
#include "platform/https_client.h"
#include "platform/url.h"

namespace rz {
namespace {

using json = nlohmann::json;

// A JSON object whose every member has the given type.
std::optional<json> uniformObject(const std::string& body, json::value_t type) {
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so it ends in the same nullopt as an array or a bare number.
  auto parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  // One member of another type rejects the whole reply: asked for booleans,
  // {"owner_matches":true,"code":7} gives nullopt. An empty object passes, so callers still need a
  // default for the key they read.
  for (const auto& [key, value] : parsed.items())
    if (value.type() != type) return std::nullopt;
  return parsed;
}

platform::Task<platform::HTTPSResponse> exchange(platform::HTTPSRequest request, platform::CancellationToken cancel) {
  // The session lives in this coroutine's frame, so it outlasts the send that is awaited on it.
  platform::HTTPSSession session;
  co_return co_await session.send(std::move(request), EvidenceArchiveExchange::kMaximumReplyBytes, cancel);
}

// The strings are taken by reference and must outlive the task. Callers await it at once, with
// strings held in their own frames or in the exchange object.
platform::Task<platform::HTTPSResponse> ownerCheck(const std::string& origin, const std::string& hash,
                                                   const std::string& token, platform::CancellationToken cancel) {
  platform::HTTPSRequest request;
  request.method = "GET";
  request.url = platform::appendingPathComponent(origin, EvidenceArchiveExchange::kOwnerPath);
  request.headers = {{"Authorization", "Bearer " + token}, {"X-Rirerezudu-Capture-Session", hash}};
  request.timeout = std::chrono::seconds(10);
  co_return co_await exchange(std::move(request), cancel);
}

platform::Task<EvidenceReply> sendCheckpoint(platform::HTTPSRequest request, platform::CancellationToken cancel) {
  auto response = co_await exchange(std::move(request), cancel);
  if (auto delay = ArchiveWire::retryAfter(response.status, response.header("Retry-After")))
    throw EvidenceUploadFailure(EvidenceUploadFailure::Kind::retryAfter, *delay);
  co_return EvidenceReply{response.status, std::move(response.body)};
}

}  // namespace

platform::Task<EvidenceReply> EvidenceArchiveExchange::checkpoint(std::string body, std::string token,
                                                                  platform::CancellationToken cancel) const {
  co_return co_await sendCheckpoint(ArchiveWire::checkpointRequest(body, token, origin_), cancel);
}

platform::Task<EvidenceReply> EvidenceArchiveExchange::checkpoint(std::string body,
                                                                  ArchiveWire::CheckpointHeading heading,
                                                                  std::string token,
                                                                  platform::CancellationToken cancel) const {
  co_return co_await sendCheckpoint(ArchiveWire::checkpointRequest(body, heading, token, origin_), cancel);
}

platform::Task<bool> EvidenceArchiveExchange::authorizeSession(std::string captureSessionHash, std::string token,
                                                               platform::CancellationToken cancel) const {
  auto response = co_await ownerCheck(origin_, captureSessionHash, token, cancel);
  // This is the only path to false, and it runs before the general status handling so that a
  // proven mismatch is answered instead of being treated as a failed request. A 403 with any other
  // body falls through.
  if (response.status == 403) {
    auto refusal = uniformObject(response.body, json::value_t::string);
    if (refusal && refusal->value("error", "") == "capture_owner_mismatch") co_return false;
  }
  ArchiveWire::requireUploadStatus(response.status, response.body);
  if (auto delay = ArchiveWire::retryAfter(response.status, response.header("Retry-After")))
    throw EvidenceUploadFailure(EvidenceUploadFailure::Kind::retryAfter, *delay);
  if (response.status == 200) {
    auto answer = uniformObject(response.body, json::value_t::boolean);
    if (answer && answer->value("owner_matches", false)) co_return true;
  }
  // A 200 with {"owner_matches":false} also lands here: only the 403 above counts as a refusal.
  throw EvidenceUploadFailure(EvidenceUploadFailure::Kind::unacknowledged);
}

platform::Task<bool> EvidenceArchiveExchange::authorizeCapture(std::string captureSessionHash, std::string token,
                                                               platform::CancellationToken cancel) const {
  auto response = co_await ownerCheck(origin_, captureSessionHash, token, cancel);
  // A 429 is simply false here and its Retry-After goes unread, but a failure of the exchange
  // itself still throws.
  if (response.status != 200) co_return false;
  auto answer = uniformObject(response.body, json::value_t::boolean);
  co_return answer && answer->value("owner_matches", false);
}

platform::Task<bool> EvidenceArchiveExchange::uploadAudio(std::filesystem::path wav, DiagnosticAudioMetadata metadata,
                                                          std::string digest, std::string token,
                                                          platform::CancellationToken cancel) const {
  // The cast drops the fraction of a millisecond: 1.2345 s after the epoch is sent as 1234.
  const auto startedMs = static_cast<int64_t>(
      std::chrono::duration<double, std::milli>(metadata.started.time_since_epoch()).count());
  platform::HTTPSRequest request;
  request.method = "POST";
  request.url = platform::appendingPathComponent(origin_, kAudioPath);
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "audio/wav"},
                     {"X-Rirerezudu-Audio-Complete", metadata.failed ? "false" : "true"},
                     {"X-Rirerezudu-Sample-Rate", std::to_string(metadata.sampleRate)},
                     {"X-Rirerezudu-Dictation-ID", metadata.recording},
                     {"X-Rirerezudu-File-ID", metadata.file},
                     {"X-Rirerezudu-Capture-Session", metadata.captureSession},
                     {"X-Rirerezudu-Started-At", std::to_string(startedMs)},
                     {"X-Rirerezudu-SHA256", digest}};
  // Sent from storage as the socket takes it: a capture is never held whole.
  request.bodyFile = std::move(wav);
  request.timeout = std::chrono::seconds(120);
  auto response = co_await exchange(std::move(request), cancel);
  if (response.status != 200) co_return false;
  auto reply = json::parse(response.body);  // a 200 that is no JSON is an error
  if (!reply.is_object()) co_return false;
  // The order of the tests matters: operator[] on a missing key would insert a null, and get would
  // throw on a value that is not a string.
  auto echoes = [&](const char* key, const std::string& expected) {
    return reply.contains(key) && reply[key].is_string() && reply[key].get<std::string>() == expected;
  };
  // The comparison is byte for byte, so the same digest in upper-case hex does not match. Further
  // members in the reply are ignored.
  co_return echoes("dictation_id", metadata.recording) && echoes("file_id", metadata.file) &&
      echoes("sha256", digest);
}

}  // namespace rz
