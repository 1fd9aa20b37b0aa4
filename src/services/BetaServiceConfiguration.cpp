/*
 * Reads the account service's base address and build channel from the bundle, accepts the address
 * only if it passes strict checks, and joins endpoint paths onto it.
 */
#include "services/BetaServiceConfiguration.h"

#include <algorithm>

#include "foundation/BuildPolicy.h"
#include "platform/plist.h"
#include "services/BetaAccountStoragePolicy.h"

namespace rz {

std::optional<platform::ParsedURL> BetaServiceConfiguration::validatedBaseURL(const std::string& text,
                                                                              const std::string& buildChannel) {
  auto url = platform::parseURL(text);
  if (!url) return std::nullopt;
  // Credentials, a query or a fragment are refused because `endpoint` appends path segments to the
  // address text, which must end with its path.
  if (url->scheme != "https" || !url->host || url->user || url->password || url->query || url->fragment) {
    return std::nullopt;
  }
  // Channels with their own development sign-in must not talk to the production host. Lower case
  // and trimmed outer dots make "Host.Example." compare as "host.example"; a host of dots alone
  // becomes empty.
  if (BetaAccountStoragePolicy::usesIndependentDevelopmentSignIn(buildChannel)) {
    std::string host = *url->host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto first = host.find_first_not_of('.');
    const auto last = host.find_last_not_of('.');
    host = first == std::string::npos ? std::string() : host.substr(first, last - first + 1);
    if (host == kProductionAccountServiceHost) return std::nullopt;
  }
  return url;
}

std::string BetaServiceConfiguration::endpoint(const std::string& relativePath) const {
  // A validated base has no query, fragment or user: its text ends with its path.
  std::string url = baseURL.text;
  while (url.ends_with('/')) url.pop_back();
  // Appends non-empty segments with one slash each. For a base ending in "/api/" and
  // "v1//session/", it adds "/v1", skips the empty piece at 3, adds "/session" and stops, giving
  // "/api/v1/session". An empty path adds nothing.
  std::size_t at = 0;
  while (at <= relativePath.size()) {
    const auto end = std::min(relativePath.find('/', at), relativePath.size());
    if (end > at) url += "/" + relativePath.substr(at, end - at);
    at = end + 1;
  }
  return url;
}

std::optional<BetaServiceConfiguration> BetaServiceConfiguration::bundled(
    const platform::Bundle& bundle, const std::map<std::string, std::string>&) {
  const auto& info = bundle.infoDictionary();
  // The bundle's own channel wins over the built-in one, and it decides which host check applies
  // below.
  const auto channel = platform::plistString(info, AppBuildPolicy::kBuildChannelKey).value_or(AppBuildPolicy::channel());
  const auto text = platform::plistString(info, kServiceURLKey);
  if (!text) return std::nullopt;
  auto url = validatedBaseURL(*text, channel);
  if (!url) return std::nullopt;
  return BetaServiceConfiguration{std::move(*url), channel};
}

}  // namespace rz
