/*
 * Turns a comma-separated route list into the replacement target for one host and port. Each
 * lookup parses the text afresh and stops at the first entry that matches, so nothing is cached or
 * shared between calls. No result means that no route applies.
 */
#include "platform/host_routes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace rz::platform {

namespace {

// "host:port", "[v6]:port"; none for anything else.
std::optional<HostRoute> splitHostPort(std::string_view text) {
  // The last colon separates the port, so "[::1]:8443" gives "[::1]" and "8443".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // A bare IPv6 address is refused because its own last group would pass for a port: "::1" would
    // split into ":" and "1".
    return std::nullopt;
  }
  return HostRoute{std::string(host), std::string(port)};
}

bool sameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::optional<HostRoute> routeIn(std::string_view text, std::string_view host, std::string_view port) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    // Advances before the entry is checked, so each `continue` below still makes progress and the
    // loop ends.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const auto from = splitHostPort(entry.substr(0, equals));
    const auto to = splitHostPort(entry.substr(equals + 1));
    if (!from || !to) continue;
    // Ports compare as text, so "0443" does not match "443". An IPv6 `host` must come without
    // brackets, as `splitHostPort` strips them.
    if (sameHost(from->host, host) && from->port == port) return to;
  }
  return std::nullopt;
}

std::optional<HostRoute> routeFor(std::string_view host, std::string_view port) {
  // Read at each connection (never per message), so a process's routes are
  // those of its environment when it connects.
  const char* routes = std::getenv(kHostRoutesEnvironmentVariable);
  if (!routes || !*routes) return std::nullopt;
  return routeIn(routes, host, port);
}

}  // namespace rz::platform
