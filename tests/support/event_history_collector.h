#pragma once
// A loopback event-history collector on the loopback HTTPS server (TLS with
// the test certificate authority), speaking the collector's wire form:
//   POST <origin>/v1/event-history with "Content-Type: application/x-ndjson"
//   and "Content-Encoding: gzip", the body one gzip member of a history
//   file (a header line {"schema":2,"batchID",...}, then history lines):
//   200 {"batchID":<the header's batch id>,"accepted":true}.
//   A body that does not gunzip or has no such header: 400; another route
//   or method: 404.
// Every request is recorded with its gunzipped lines; accepted batches are
// kept in arrival order.
//
// Scripting: `script` answers the uploads it chooses itself (another
// status, a receipt for another batch, garbage with 200, a dropped
// connection, silence); the helpers below build the common ones.
//
// Threading: requests are served on the server's threads; every member may
// be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/gzip_bytes.h"
#include "support/https_test_server.h"
#include "support/test_tls.h"
#include "support/sanitizer_room.h"

namespace rz::test {

struct CollectedUpload {
  HTTPSTestRequest request;
  bool gunzipped = false;
  std::vector<std::string> lines;  // the body's lines, gunzipped, without line feeds
  std::string batchID;             // from the header line, when there is one
};

class EventHistoryCollector {
 public:
  using Script = std::function<std::optional<HTTPSTestReply>(const CollectedUpload& upload, std::size_t index)>;

  explicit EventHistoryCollector(const TestCertificateAuthority& authority);
  ~EventHistoryCollector();
  EventHistoryCollector(const EventHistoryCollector&) = delete;
  EventHistoryCollector& operator=(const EventHistoryCollector&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // origin() + "/v1/event-history"
  std::string endpoint() const;
  void script(Script script);

  std::vector<CollectedUpload> uploads() const;
  // The batches the collector acknowledged, in arrival order.
  std::vector<CollectedUpload> accepted() const;
  // The "event" objects of every acknowledged history line, in order.
  std::vector<std::string> acceptedEventLines() const;
  bool waitForUploads(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;

  static HTTPSTestReply receipt(const std::string& batchID, bool accepted = true);

 private:
  struct State;
  HTTPSTestReply answer(const HTTPSTestRequest& request, std::size_t index);

  std::shared_ptr<State> state_;
  std::unique_ptr<HTTPSTestServer> server_;
};

}  // namespace rz::test
