#pragma once
// Where a connection to a named host and port is made. The system's resolver
// answers for every host but those the process was told to reach elsewhere,
// in the environment variable `kEnvironmentVariable`:
//   "dictation.rirerezudu.com:443=127.0.0.1:39115,other.example:443=[::1]:8443"
// This stands in for a hosts-file entry on a test or developer machine: a
// loopback service answers for a service's fixed host. Only the address the
// socket connects to changes; the TLS peer is still verified against the
// host that was asked for (its name goes in SNI and is checked against the
// certificate), so a route cannot lower what a connection trusts.
//
// Read at each connection; malformed entries are skipped.
// Thread safety: any thread.

#include <optional>
#include <string>
#include <string_view>

namespace rz::platform {

struct HostRoute {
  bool operator==(const HostRoute&) const = default;
  std::string host;  // an address or a name, no brackets
  std::string port;
};

inline constexpr const char* kHostRoutesEnvironmentVariable = "RIREREZUDU_CONNECT_TO";

// The routes of `text` ("host:port=address:port" entries separated by
// commas); the target of `host` and `port` among them, if any. Host names
// compare without regard to case.
std::optional<HostRoute> routeIn(std::string_view text, std::string_view host, std::string_view port);

// The target of `host` and `port` among the process's routes.
std::optional<HostRoute> routeFor(std::string_view host, std::string_view port);

}  // namespace rz::platform
