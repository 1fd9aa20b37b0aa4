#pragma once
// A loopback stand-in for the crash-reporting service's envelope endpoint,
// on the loopback HTTPS server (TLS with the test certificate authority):
//   POST <origin>/api/<project>/envelope/ with Content-Type
//        "application/x-sentry-envelope" and an X-Sentry-Auth header of
//        protocol version 7 naming the project's public key, and a body of
//        newline-separated envelope items: an envelope header object, then
//        per item a header object whose "length" gives the byte count of
//        the payload that follows: 200 {"id":"<envelope event_id>"}
//   an unknown project: 404; a missing or foreign key: 401; a body that
//   does not parse as an envelope: 400.
// Every request is recorded as it arrived; the accepted envelopes are kept
// byte for byte.
//
// Scripting: `script` answers the requests it chooses itself (another
// status, a redirect, a dropped connection).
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

namespace rz::test {

struct EnvelopeItem {
  std::string header;   // the item header's JSON text as sent
  std::string payload;  // exactly the bytes the header's "length" covers
};

// Splits an envelope body; none when it is not one (a missing header, a
// length that runs past the end, bytes between items).
struct ParsedEnvelope {
  std::string header;
  std::vector<EnvelopeItem> items;
};
std::optional<ParsedEnvelope> parseEnvelope(const std::string& body);

class CrashReportingService {
 public:
  using Script = std::function<std::optional<HTTPSTestReply>(const HTTPSTestRequest& request)>;

  CrashReportingService(const TestCertificateAuthority& authority, std::string project, std::string publicKey);
  ~CrashReportingService();
  CrashReportingService(const CrashReportingService&) = delete;
  CrashReportingService& operator=(const CrashReportingService&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // A service key for this service: https://<key>@127.0.0.1:<port>/<prefix><project>
  std::string dsn(const std::string& pathPrefix = {}) const;
  void script(Script script);

  std::vector<HTTPSTestRequest> requests() const;
  std::vector<std::string> acceptedEnvelopes() const;

 private:
  struct State;
  HTTPSTestReply answer(const HTTPSTestRequest& request);

  std::shared_ptr<State> state_;
  std::unique_ptr<HTTPSTestServer> server_;
};

}  // namespace rz::test
