#pragma once
// Errors of the account service. Callers that show text to the user map the
// kind to an approved sentence; the description is for logs only and never
// carries a credential.

#include <optional>
#include <stdexcept>
#include <string>

namespace rz {

class BetaServiceError : public std::runtime_error {
 public:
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

 private:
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

}  // namespace rz
