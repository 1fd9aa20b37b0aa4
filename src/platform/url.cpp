/*
 * Splits absolute URL text into owned strings through Boost.URL, and appends path components by
 * plain text search, which neither parses nor rejects its input.
 */
#include "platform/url.h"

#include <algorithm>

// Boost.URL is not built as a library on this system; its sources are
// compiled here, once for the whole program.
#include <boost/url/src.hpp>
#include <boost/url/parse.hpp>

namespace rz::platform {

std::optional<ParsedURL> parseURL(const std::string& text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  ParsedURL result;
  result.text = text;
  result.scheme = std::string(url.scheme());
  if (url.has_authority() && !url.encoded_host().empty()) result.host = std::string(url.host());
  if (url.has_userinfo()) {
    result.user = std::string(url.user());
    if (url.has_password()) result.password = std::string(url.password());
  }
  if (url.has_port() && !url.port().empty()) {
    const auto number = url.port_number();
    // port_number() gives 0 for a number that does not fit 16 bits, so a port of "70000" refuses
    // the whole URL while an explicit "0" is kept.
    if (number == 0 && url.port() != "0") return std::nullopt;
    result.port = number;
  }
  result.path = std::string(url.path());
  if (url.has_query()) result.query = std::string(url.query());
  if (url.has_fragment()) result.fragment = std::string(url.fragment());
  return result;
}

std::string appendingPathComponent(const std::string& url, const std::string& component) {
  std::size_t cut = url.size();
  const auto authority = url.find("://");
  // Without "?" or "#" the search gives npos, which min() turns into the end of the text. A URL
  // ending in "/a?q=1" plus "b" ends in "/a/b?q=1".
  if (authority != std::string::npos) cut = std::min(url.find_first_of("?#", authority + 3), url.size());
  std::string joined = url.substr(0, cut);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  return joined + component + url.substr(cut);
}

}  // namespace rz::platform
