#pragma once
// URL parsing (RFC 3986, Boost.URL underneath). The one place the URL
// library is compiled; everyone else asks here.
//
// Thread safety: pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace rz::platform {

struct ParsedURL {
  std::string text;  // as given
  std::string scheme;
  std::optional<std::string> host;      // as written (not lower-cased)
  std::optional<std::string> user;      // present when the URL has userinfo
  std::optional<std::string> password;  // present when userinfo has ":"
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute URL; none for text that is not one. A present but empty
// host counts as no host.
std::optional<ParsedURL> parseURL(const std::string& text);

// `component` appended to the URL's path, before any query or fragment, with
// one "/" between; plain concatenation for text that is not a URL.
std::string appendingPathComponent(const std::string& url, const std::string& component);

}  // namespace rz::platform
