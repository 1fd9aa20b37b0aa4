#pragma once
// A loopback HTTPS server for plain request and reply routes (the dictation
// service's ticket route and the like).
//
// It listens on 127.0.0.1 at an ephemeral port with the test certificate
// authority's server certificate, reads one request per connection, records
// it and answers as the test's handler says: a reply with a status, headers
// and a body (with its length, chunked, or announcing a length of its own),
// bytes that are not HTTP, silence until the server stops, or a dropped
// connection.
//
// Each request also records the runtime clock's continuous time at which it
// arrived, so tests on virtual time can see how far apart the requests were.
//
// Threading: each connection is served on a thread of its own with blocking
// calls; the handler runs there. The accessors may be called from any
// thread. Destroying the server wakes and joins every thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "support/test_tls.h"
#include "support/sanitizer_room.h"

namespace rz::test {

struct HTTPSTestRequest {
  std::size_t connection = 0;
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  platform::Duration arrivedAt{};  // Runtime::clock().continuous()

  std::optional<std::string> header(const std::string& lowerCaseName) const {
    auto found = headers.find(lowerCaseName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }
};

struct HTTPSTestReply {
  enum class Action { reply, garbage, silence, drop };
  enum class Framing {
    length,  // Content-Length of the body
    chunked,  // no length: the body in chunks
    announced,  // Content-Length `announcedLength`, then the body as given
  };
  Action action = Action::reply;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::length;
  std::size_t announcedLength = 0;

  static HTTPSTestReply with(int status, std::string body = {},
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    HTTPSTestReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
  }
  // Bytes that are no HTTP reply at all.
  static HTTPSTestReply garbage() {
    HTTPSTestReply reply;
    reply.action = Action::garbage;
    reply.body = "this is not HTTP\r\n\r\n";
    return reply;
  }
  // Never answers (until the server stops).
  static HTTPSTestReply silence() {
    HTTPSTestReply reply;
    reply.action = Action::silence;
    return reply;
  }
  // Resets the TCP connection without answering.
  static HTTPSTestReply drop() {
    HTTPSTestReply reply;
    reply.action = Action::drop;
    return reply;
  }
};

class HTTPSTestServer {
 public:
  using Handler = std::function<HTTPSTestReply(const HTTPSTestRequest&, std::size_t index)>;

  HTTPSTestServer(const TestCertificateAuthority& authority, Handler handler);
  ~HTTPSTestServer();
  HTTPSTestServer(const HTTPSTestServer&) = delete;
  HTTPSTestServer& operator=(const HTTPSTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;

  std::vector<HTTPSTestRequest> requests() const;
  std::size_t requestCount() const;
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;
  // Stops accepting, wakes every connection and joins them. Idempotent.
  void stop();

 private:
  struct Shared;
  void acceptLoop();
  void serve(int handle, std::size_t index);

  Handler handler_;
  uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread acceptThread_;
};

}  // namespace rz::test
