/*
 * Decides by ordered checks, each relying on the ones before it. Blank text is tested first, so
 * even an authoritative provider yields empty; authority comes next, and only then are words
 * counted.
 */
#include "dictation/HybridProviderAuthorityPolicy.h"

#include "platform/text.h"

namespace rz {

std::string hybridProviderAuthorityDecisionName(HybridProviderAuthorityDecision decision) {
  switch (decision) {
    case HybridProviderAuthorityDecision::empty: return "empty";
    case HybridProviderAuthorityDecision::holdAppleProvisional: return "holdAppleProvisional";
    case HybridProviderAuthorityDecision::promotePrimary: return "promotePrimary";
    case HybridProviderAuthorityDecision::primaryAlreadyAuthoritative: return "primaryAlreadyAuthoritative";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "empty";
}

HybridProviderAuthorityDecision HybridProviderAuthorityPolicy::decision(bool primaryProviderIsAuthoritative,
                                                                        const std::string& transcript,
                                                                        int64_t provisionalAppleWords) {
  const std::string trimmed = platform::trimmingWhitespaceAndNewlines(transcript);
  if (trimmed.empty()) return HybridProviderAuthorityDecision::empty;
  if (primaryProviderIsAuthoritative) return HybridProviderAuthorityDecision::primaryAlreadyAuthoritative;
  // With five provisional words shown, a three-word transcript is held and a five-word one
  // promotes. With none shown, one word is enough.
  const auto words = static_cast<int64_t>(platform::whiteSpaceSeparatedPieces(trimmed).size());
  // An equal count promotes: the server has caught up with what is shown.
  if (provisionalAppleWords > 0 && words < provisionalAppleWords)
    return HybridProviderAuthorityDecision::holdAppleProvisional;
  return HybridProviderAuthorityDecision::promotePrimary;
}

}  // namespace rz
