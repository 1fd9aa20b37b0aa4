#pragma once
// Whether a server provider's transcript may replace the on-device
// provisional text: a pure decision over the authority flag, the server's
// transcript and how many provisional words are shown.
//
// Threading: any thread (no state).

#include <cstdint>
#include <string>

namespace rz {

enum class HybridProviderAuthorityDecision {
  // Nothing to publish: the server transcript is blank.
  empty,
  // The server transcript has fewer words than the provisional text shows.
  holdAppleProvisional,
  // The server transcript caught up and takes authority now.
  promotePrimary,
  // The server transcript already has authority.
  primaryAlreadyAuthoritative,
};

// "empty", "holdAppleProvisional", "promotePrimary",
// "primaryAlreadyAuthoritative".
std::string hybridProviderAuthorityDecisionName(HybridProviderAuthorityDecision decision);

struct HybridProviderAuthorityPolicy {
  HybridProviderAuthorityPolicy() = delete;
  static HybridProviderAuthorityDecision decision(bool primaryProviderIsAuthoritative, const std::string& transcript,
                                                  int64_t provisionalAppleWords);
};

}  // namespace rz
