/*
 * Gives account failures one exception type, told apart by a kind. The static factories are the
 * way to make one, since the constructor is private; only `unavailable` takes a message and a
 * request id, the others leave both empty. The three switch functions turn a kind into the
 * exception's text, a log word or a user sentence, and none of them reads the message. So a
 * service message stays out of `what()` and `description()` and is reached through `message()`
 * alone.
 */
#pragma once
// Errors of the account service. `what()` names the case for logs
// ("BetaServiceError.<case>"); `description()` is the case's user text, one
// of the approved failure sentences. Neither ever carries a credential or
// the request id.

#include <optional>
#include <stdexcept>
#include <string>

namespace rz {

class BetaServiceError : public std::runtime_error {
 public:
  // A new case needs a factory and a line in each of `category`, `name` and `description`; without
  // that line a switch falls through to its last return.
  enum class Kind {
    unavailable,  // carries a message and a request id when the service sent them
    unconfigured,
    signInRequired,
    signInRejected,
    signInRateLimited,
    accountDisabled,
    revoked,
    quotaExceeded,
    invalidResponse,
  };

  // Both arguments may be empty, as when the body of a failed reply could not be decoded.
  static BetaServiceError unavailable(std::optional<std::string> message,
                                      std::optional<std::string> requestID) {
    return BetaServiceError(Kind::unavailable, std::move(message), std::move(requestID));
  }
  static BetaServiceError unconfigured() { return BetaServiceError(Kind::unconfigured); }
  static BetaServiceError signInRequired() { return BetaServiceError(Kind::signInRequired); }
  static BetaServiceError signInRejected() { return BetaServiceError(Kind::signInRejected); }
  static BetaServiceError signInRateLimited() { return BetaServiceError(Kind::signInRateLimited); }
  static BetaServiceError accountDisabled() { return BetaServiceError(Kind::accountDisabled); }
  static BetaServiceError revoked() { return BetaServiceError(Kind::revoked); }
  static BetaServiceError quotaExceeded() { return BetaServiceError(Kind::quotaExceeded); }
  static BetaServiceError invalidResponse() { return BetaServiceError(Kind::invalidResponse); }

  Kind kind() const { return kind_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& requestID() const { return requestID_; }

  static const char* name(Kind kind);
  // The case's category word in logs and failure signals ("sign_in_required").
  static const char* category(Kind kind);
  // The sentence a user may be shown for the case.
  static const char* description(Kind kind);
  const char* description() const { return description(kind_); }

  // Same case and, for `unavailable`, the same request id.
  bool operator==(const BetaServiceError& other) const {
    // The message is left out: two `unavailable` errors with request id "a" and different messages
    // are equal, while an id "a" and no id differ. For the other kinds the case alone decides.
    return kind_ == other.kind_ && (kind_ != Kind::unavailable || requestID_ == other.requestID_);
  }

 private:
  // The base is initialised first, from the static `name`, so no member is read before it exists
  // and the strings can then be moved into place.
  explicit BetaServiceError(Kind kind, std::optional<std::string> message = std::nullopt,
                            std::optional<std::string> requestID = std::nullopt)
      : std::runtime_error(std::string("BetaServiceError.") + name(kind)),
        kind_(kind),
        message_(std::move(message)),
        requestID_(std::move(requestID)) {}

  Kind kind_;
  std::optional<std::string> message_;
  std::optional<std::string> requestID_;
};

inline const char* BetaServiceError::category(Kind kind) {
  switch (kind) {
    case Kind::unavailable: return "unavailable";
    case Kind::unconfigured: return "unconfigured";
    case Kind::signInRequired: return "sign_in_required";
    case Kind::signInRejected: return "sign_in_rejected";
    case Kind::signInRateLimited: return "sign_in_rate_limited";
    case Kind::accountDisabled: return "account_disabled";
    case Kind::revoked: return "revoked";
    case Kind::quotaExceeded: return "quota_exceeded";
    case Kind::invalidResponse: return "invalid_response";
  }
  // Reached only by a value outside the enumeration; it then counts as `unavailable`, whereas
  // `name` answers "unknown".
  return "unavailable";
}

inline const char* BetaServiceError::name(Kind kind) {
  switch (kind) {
    case Kind::unavailable: return "unavailable";
    case Kind::unconfigured: return "unconfigured";
    case Kind::signInRequired: return "signInRequired";
    case Kind::signInRejected: return "signInRejected";
    case Kind::signInRateLimited: return "signInRateLimited";
    case Kind::accountDisabled: return "accountDisabled";
    case Kind::revoked: return "revoked";
    case Kind::quotaExceeded: return "quotaExceeded";
    case Kind::invalidResponse: return "invalidResponse";
  }
  return "unknown";
}

// Three kinds share one sentence, so the text can't tell them apart; code that needs the case must
// ask `kind()`. The apostrophes are typographic characters, not ASCII ones, which matters when the
// text is compared.
inline const char* BetaServiceError::description(Kind kind) {
  switch (kind) {
    case Kind::unavailable:
    case Kind::unconfigured:
    case Kind::invalidResponse: return "Dictation isn’t available right now. Please try again in a little while.";
    case Kind::signInRequired: return "Please sign in to Rirerezudu and try again.";
    case Kind::signInRejected: return "We couldn’t sign you in. Please try again.";
    case Kind::signInRateLimited: return "Please wait a moment before trying to sign in again.";
    case Kind::accountDisabled: return "This account cannot currently use Rirerezudu.";
    case Kind::revoked: return "Your sign-in has expired. Please sign in again.";
    case Kind::quotaExceeded: return "You’ve reached your temporary usage limit. Please try again later.";
  }
  return "Dictation isn’t available right now. Please try again in a little while.";
}

}  // namespace rz
