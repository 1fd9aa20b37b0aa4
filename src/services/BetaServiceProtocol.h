#pragma once
// The account service's wire: the requests the helper sends (built on the
// configuration's endpoints, with exactly the headers listed), the replies
// it accepts (JSON objects decoded with exact key names; other keys are
// ignored; a missing required key or a value of the wrong type fails the
// decoding), the rules that judge a sign-in hand-off and a signed-in
// payload, and the mapping of a failed sign-in reply to one
// `BetaServiceError`.
//
// Thread safety: values and pure functions; any thread.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "services/BetaAccountProfileStore.h"
#include "services/BetaServiceConfiguration.h"
#include "services/BetaServiceError.h"

namespace rz {

// One request to the account service, as built here and sent by a transport.
struct BetaServiceRequest {
  std::string method;
  std::string url;
  // Sent in this order; nothing else is added but what HTTP itself needs.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  platform::Duration timeout{};

  std::optional<std::string> header(const std::string& name) const;
};

// The reply a transport hands back: its status and body, whatever they are.
struct BetaServiceReply {
  int status = 0;
  std::string body;
};

// The browser hand-off of a Google sign-in.
struct BetaGoogleSignInHandoff {
  std::string authorizationURL;  // the page to open in the browser
  std::string handoffToken;      // the bearer credential for polling
  platform::WallTime expiresAt;
  bool operator==(const BetaGoogleSignInHandoff&) const = default;
};

namespace BetaServiceProtocol {

// Google's sign-in host: the only host an authorization URL may name.
inline constexpr const char* kGoogleSignInHost = "accounts.google.com";
inline constexpr const char* kHandoffTokenPrefix = "kv_handoff_";
inline constexpr const char* kSessionTokenPrefix = "kv_session_";
inline constexpr std::size_t kMaximumHandoffTokenLength = 256;
// A hand-off may live at most this long.
inline constexpr platform::Duration kMaximumHandoffLifetime = std::chrono::seconds(600);

inline constexpr const char* kStartPath = "v1/auth/google/start";
inline constexpr const char* kStatusPath = "v1/auth/google/status";
inline constexpr const char* kRevokePath = "v1/session/revoke";
inline constexpr const char* kSessionStatusPath = "v1/status";

// A success reply whose body is not the expected record. Reported to the
// caller as it is, never mapped to a `BetaServiceError`.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GoogleSignInStartResponse {
  std::string authorizationURL;  // "authorization_url"
  std::string handoffToken;      // "handoff_token"
  std::string expiresAt;         // "expires_at"
};

struct GoogleSignInResponse {
  std::string sessionToken;                // "session_token"
  std::string expiresAt;                   // "expires_at"
  std::string accountID;                   // "account_id"
  std::string provider;                    // "provider"
  std::optional<std::string> displayName;  // "display_name": absent or null is none
  std::string email;                       // "email"
};

struct ErrorResponse {
  std::string error;                     // "error": a machine-readable code
  std::string message;                   // "message": never shown
  std::optional<std::string> requestID;  // "request_id"
};

// Throw DecodingError for a body that is not the record.
GoogleSignInStartResponse decodeStartResponse(const std::string& body);
GoogleSignInResponse decodeSignInResponse(const std::string& body);
ErrorResponse decodeErrorResponse(const std::string& body);

// The four requests (method, path, headers, body and time-out fixed here).
BetaServiceRequest googleSignInStartRequest(const BetaServiceConfiguration& configuration);
BetaServiceRequest googleSignInStatusRequest(const BetaServiceConfiguration& configuration,
                                             const std::string& handoffToken);
BetaServiceRequest revokeSessionRequest(const BetaServiceConfiguration& configuration,
                                        const std::string& sessionToken);
BetaServiceRequest sessionStatusRequest(const BetaServiceConfiguration& configuration,
                                        const std::string& sessionToken);

// A hand-off token the client may poll with: the prefix, at most 256 characters.
bool isAcceptableHandoffToken(const std::string& token);

// The hand-off of a 201 reply, checked in order: an https authorization URL
// on Google's sign-in host without user or password (query and fragment
// allowed), an acceptable hand-off token, an expiry later than `now` and at
// most 600 s after it. None when any check fails.
std::optional<BetaGoogleSignInHandoff> validatedHandoff(const GoogleSignInStartResponse& reply,
                                                        platform::WallTime now);

// The profile of a 200 sign-in reply when the payload is accepted: a valid
// profile, the session prefix, a non-empty account id, the provider exactly
// "google" and an expiry later than `now`. None otherwise.
std::optional<BetaAccountProfile> acceptedSignInProfile(const GoogleSignInResponse& reply,
                                                        platform::WallTime now);

// The error of a failed sign-in reply (start or status request): by status
// and the body's "error" code; an undecodable body gives `quotaExceeded` for
// 429 and `unavailable` without a request id otherwise.
BetaServiceError mappedError(const std::string& body, int status);

}  // namespace BetaServiceProtocol

}  // namespace rz
