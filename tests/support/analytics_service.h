#pragma once
// A loopback stand-in for the product-usage analytics service's public
// capture endpoint, on the loopback HTTPS server (TLS with the test
// certificate authority):
//   POST <origin>/i/v0/e/  with a JSON object carrying "api_key" (a project
//        token the service knows), "event", "distinct_id" and a
//        "properties" object: 200 {"status":"Ok"}
//   an unknown project token: 401; a body that is no such object, or a
//   Content-Type other than "application/json": 400; any other route: 404.
// Every request is recorded as it arrived; the accepted events are kept with
// their bodies as received, byte for byte.
//
// Scripting: `script` answers the requests it chooses itself (another
// status, silence, a dropped connection).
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

#include "support/https_test_server.h"
#include "support/test_tls.h"
#include "support/sanitizer_room.h"

namespace rz::test {

class AnalyticsService {
 public:
  using Script = std::function<std::optional<HTTPSTestReply>(const HTTPSTestRequest& request)>;

  AnalyticsService(const TestCertificateAuthority& authority, std::string projectToken);
  ~AnalyticsService();
  AnalyticsService(const AnalyticsService&) = delete;
  AnalyticsService& operator=(const AnalyticsService&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  void script(Script script);

  std::vector<HTTPSTestRequest> requests() const;
  // The bodies of the events the service accepted, in arrival order.
  std::vector<std::string> acceptedBodies() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;

 private:
  struct State;
  HTTPSTestReply answer(const HTTPSTestRequest& request);

  std::shared_ptr<State> state_;
  std::unique_ptr<HTTPSTestServer> server_;
};

}  // namespace rz::test
