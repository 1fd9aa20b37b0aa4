#pragma once
// Routes the product's dictation service hosts (the production and the
// release-test origin) to a loopback service for as long as it lives: in this
// process and in every helper it starts, which inherits the environment. The
// service's certificate names both hosts (support/test_tls.h), so the helper
// verifies it as it would the real one.

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/host_routes.h"
#include "platform/url.h"

namespace rz::test {

class ScopedDictationHostRoute {
 public:
  // `origin`: the loopback service's "https://address:port".
  explicit ScopedDictationHostRoute(const std::string& origin) {
    if (const char* before = std::getenv(platform::kHostRoutesEnvironmentVariable)) previous_ = before;
    const auto url = platform::parseURL(origin);
    std::string to = url && url->host ? *url->host : "127.0.0.1";
    if (to.find(':') != std::string::npos && to.front() != '[') to = "[" + to + "]";
    to += ":" + std::to_string(url && url->port ? *url->port : 443);
    const std::string routes =
        "dictation.rirerezudu.com:443=" + to + ",dictation-release-test.rirerezudu.com:443=" + to;
    ::setenv(platform::kHostRoutesEnvironmentVariable, routes.c_str(), 1);
  }
  ~ScopedDictationHostRoute() {
    if (previous_) {
      ::setenv(platform::kHostRoutesEnvironmentVariable, previous_->c_str(), 1);
    } else {
      ::unsetenv(platform::kHostRoutesEnvironmentVariable);
    }
  }
  ScopedDictationHostRoute(const ScopedDictationHostRoute&) = delete;
  ScopedDictationHostRoute& operator=(const ScopedDictationHostRoute&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace rz::test
