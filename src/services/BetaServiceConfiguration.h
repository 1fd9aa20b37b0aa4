#pragma once
// Where the account service is: its base URL (from the bundle's Info.plist
// "RirerezuduServiceURL") and the build channel. Without a valid URL the
// account service is unconfigured and every account operation says so.
//
// Thread safety: pure values and functions; any thread.

#include <map>
#include <optional>
#include <string>

#include "platform/bundle.h"
#include "platform/url.h"

namespace rz {

struct BetaServiceConfiguration {
  static constexpr const char* kServiceURLKey = "RirerezuduServiceURL";
  // The production account service's host: never spoken to from the
  // development and test channels.
  static constexpr const char* kProductionAccountServiceHost = "account.rirerezudu.com";

  platform::ParsedURL baseURL;
  std::string buildChannel;

  // Two configurations are the same service when their base URLs are.
  bool operator==(const BetaServiceConfiguration& other) const { return baseURL.text == other.baseURL.text; }

  // The base URL with each piece of `relativePath` ("v1/auth/google/start")
  // appended as one path component: a base path stays in front ("/api" and
  // "v1/status" give "/api/v1/status") and a trailing slash does not double.
  std::string endpoint(const std::string& relativePath) const;

  // Only "https", a host, no user, password, query or fragment; on the
  // channels of the independent development sign-in also not the production
  // account host (compared lower-cased, leading and trailing dots removed).
  static std::optional<platform::ParsedURL> validatedBaseURL(const std::string& text,
                                                             const std::string& buildChannel);
  // From the bundle's Info.plist; none when the URL is absent, not a string
  // or refused. The environment is accepted and not consulted.
  static std::optional<BetaServiceConfiguration> bundled(
      const platform::Bundle& bundle, const std::map<std::string, std::string>& environment = {});
};

}  // namespace rz
