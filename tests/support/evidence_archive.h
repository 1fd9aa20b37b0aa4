#pragma once
// A loopback evidence archive (the dictation service's archive routes) on
// the loopback HTTPS server, speaking their wire form:
//   POST /v3/dictation/archive/checkpoint: a gzip JSON batch with its eight
//     headers; it is stored when the headers agree with the body (digest of
//     the gunzipped bytes, file id, dictation id, capture session,
//     started-at milliseconds) and answered with the receipt
//     {"schema":1,"dictation_id","accepted_through","stores":["archive"],
//     "sha256","file_id"}; headers that disagree: 400 "checksum_mismatch".
//   GET /v3/dictation/archive/owner: 200 {"owner_matches":true} for a capture
//     session the archive counts as the account's, else 403
//     {"error":"capture_owner_mismatch"}.
//   POST /v3/dictation/archive/audio: a WAV body with its headers; stored
//     when its SHA-256 matches "X-Rirerezudu-SHA256", answered 200
//     {"dictation_id","file_id","sha256"} echoing its headers.
// Every request is recorded; stored events are kept per dictation, so a
// test sees whether any was stored twice.
//
// Scripting: `script` answers the requests it chooses itself (statuses,
// Retry-After, wrong receipts, garbage, drops, silence).
//
// Threading: requests are served on the server's threads; every member may
// be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/https_test_server.h"
#include "support/speech_stream_peer.h"
#include "support/test_tls.h"
#include "support/sanitizer_room.h"

namespace rz::test {

struct ArchivedRequest {
  HTTPSTestRequest request;
  std::string route;  // "checkpoint", "owner", "audio" or "" for anything else
  std::optional<std::string> body;  // a checkpoint's gunzipped body
};

class LoopbackEvidenceArchive {
 public:
  using Script = std::function<std::optional<HTTPSTestReply>(const ArchivedRequest& request, std::size_t index)>;

  explicit LoopbackEvidenceArchive(const TestCertificateAuthority& authority);
  ~LoopbackEvidenceArchive();
  LoopbackEvidenceArchive(const LoopbackEvidenceArchive&) = delete;
  LoopbackEvidenceArchive& operator=(const LoopbackEvidenceArchive&) = delete;

  std::string origin() const;
  void script(Script script);
  // Capture sessions the owner route confirms; with none set, every one.
  void setOwnedCaptures(std::set<std::string> hashes);

  std::vector<ArchivedRequest> requests() const;
  std::vector<ArchivedRequest> requests(const std::string& route) const;
  // The gunzipped bodies of the checkpoints stored, in arrival order.
  std::vector<std::string> storedCheckpoints() const;
  // The sequence numbers stored per dictation, every arrival counted.
  std::map<std::string, std::vector<int64_t>> storedSequences() const;
  // The WAV bodies stored, in arrival order.
  std::vector<std::string> storedAudio() const;
  bool waitForRequests(const std::string& route, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;

  // Answers one request as the archive's own server does, for a service
  // that serves the archive's routes beside its own.
  HTTPSTestReply answer(const HTTPSTestRequest& request);
  // The same for a request that reached the dictation service: the
  // archive's routes ("/v3/dictation/archive/...") answered, any other
  // route left to the service (none).
  std::optional<PeerPlainReply> answerServiceRoute(const PeerUpgradeRequest& request, const std::string& body);

  // The receipt that proves `body` (a batch) stored.
  static HTTPSTestReply receipt(const std::string& body);

 private:
  struct State;
  HTTPSTestReply answer(const HTTPSTestRequest& request, std::size_t index);

  std::shared_ptr<State> state_;
  std::unique_ptr<HTTPSTestServer> server_;
};

}  // namespace rz::test
