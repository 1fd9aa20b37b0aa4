/*
 * Builds the account service's requests and judges its replies, without sending anything itself. A
 * sign-in runs through it in steps: the start request, `decodeStartResponse` and
 * `validatedHandoff` give a token, the status request carries that token, and
 * `decodeSignInResponse` with `acceptedSignInProfile` judges the answer. Decoding checks only the
 * shape and throws `DecodingError`; the judging functions check the content and answer none.
 * Failed replies go through `mappedError`, which lets no decoding error out.
 */
#include "services/BetaServiceProtocol.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "platform/url.h"
#include "services/InternetDateTime.h"

namespace rz {

// Names compare without regard to case, and their lengths must match too, as both ends go to
// `std::equal`. The first match wins when a name occurs twice.
std::optional<std::string> BetaServiceRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // The lambda takes `unsigned char` since `std::tolower` must not get a negative value, which a
    // non-ASCII byte can be as a plain `char`.
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

namespace BetaServiceProtocol {

namespace {

using nlohmann::json;

json parseObject(const std::string& body, const char* record) {
  // With exceptions off, a syntax error gives a discarded value, which is no object either, so the
  // next test catches broken JSON as well as arrays, numbers and an empty body.
  auto object = json::parse(body, nullptr, false);
  if (!object.is_object()) throw DecodingError(std::string(record) + ": the body is not a JSON object");
  return object;
}

std::string requiredText(const json& object, const char* key, const char* record) {
  const auto found = object.find(key);
  if (found == object.end()) throw DecodingError(std::string(record) + ": missing \"" + key + "\"");
  // A null lands here too: a required key may not be null, though an empty string passes.
  if (!found->is_string()) throw DecodingError(std::string(record) + ": \"" + key + "\" is not a string");
  return found->get<std::string>();
}

std::optional<std::string> optionalText(const json& object, const char* key, const char* record) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw DecodingError(std::string(record) + ": \"" + key + "\" is not a string");
  return found->get<std::string>();
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

// Leaves the body empty and sends no Content-Type. The same Authorization form serves hand-off and
// session tokens, so the caller picks the one that fits the path.
BetaServiceRequest bearerRequest(const BetaServiceConfiguration& configuration, const char* method,
                                 const char* path, const std::string& token, platform::Duration timeout) {
  BetaServiceRequest request;
  request.method = method;
  request.url = configuration.endpoint(path);
  request.headers = {{"Authorization", bearer(token)}, {"Cache-Control", "no-store"}};
  request.timeout = timeout;
  return request;
}

}  // namespace

GoogleSignInStartResponse decodeStartResponse(const std::string& body) {
  constexpr const char* kRecord = "GoogleSignInStartResponse";
  const auto object = parseObject(body, kRecord);
  return {requiredText(object, "authorization_url", kRecord), requiredText(object, "handoff_token", kRecord),
          requiredText(object, "expires_at", kRecord)};
}

GoogleSignInResponse decodeSignInResponse(const std::string& body) {
  constexpr const char* kRecord = "GoogleSignInResponse";
  const auto object = parseObject(body, kRecord);
  GoogleSignInResponse reply;
  reply.sessionToken = requiredText(object, "session_token", kRecord);
  reply.expiresAt = requiredText(object, "expires_at", kRecord);
  reply.accountID = requiredText(object, "account_id", kRecord);
  reply.provider = requiredText(object, "provider", kRecord);
  reply.displayName = optionalText(object, "display_name", kRecord);
  reply.email = requiredText(object, "email", kRecord);
  return reply;
}

ErrorResponse decodeErrorResponse(const std::string& body) {
  constexpr const char* kRecord = "ErrorResponse";
  const auto object = parseObject(body, kRecord);
  return {requiredText(object, "error", kRecord), requiredText(object, "message", kRecord),
          optionalText(object, "request_id", kRecord)};
}

BetaServiceRequest googleSignInStartRequest(const BetaServiceConfiguration& configuration) {
  BetaServiceRequest request;
  request.method = "POST";
  request.url = configuration.endpoint(kStartPath);
  request.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  request.body = "{}";
  request.timeout = std::chrono::seconds(60);
  return request;
}

BetaServiceRequest googleSignInStatusRequest(const BetaServiceConfiguration& configuration,
                                             const std::string& handoffToken) {
  return bearerRequest(configuration, "GET", kStatusPath, handoffToken, std::chrono::seconds(60));
}

BetaServiceRequest revokeSessionRequest(const BetaServiceConfiguration& configuration,
                                        const std::string& sessionToken) {
  // Gives up after 5 s, where the other requests wait up to 60 s.
  return bearerRequest(configuration, "POST", kRevokePath, sessionToken, std::chrono::seconds(5));
}

BetaServiceRequest sessionStatusRequest(const BetaServiceConfiguration& configuration,
                                        const std::string& sessionToken) {
  return bearerRequest(configuration, "GET", kSessionStatusPath, sessionToken, std::chrono::seconds(60));
}

bool isAcceptableHandoffToken(const std::string& token) {
  // The limit counts characters as the user reads them, not bytes.
  return token.starts_with(kHandoffTokenPrefix) && platform::characterCount(token) <= kMaximumHandoffTokenLength;
}

std::optional<BetaGoogleSignInHandoff> validatedHandoff(const GoogleSignInStartResponse& reply,
                                                        platform::WallTime now) {
  // A fragment is allowed; the parser reads absolute URLs only.
  const auto url = platform::parseURL(reply.authorizationURL.substr(0, reply.authorizationURL.find('#')));
  // The parsed text ends before the first '#'; without one, `find` gives npos and `substr` keeps
  // the whole URL. The chain tests `url` first, so the later parts never read an empty optional.
  if (!url || url->scheme != "https" || url->host != kGoogleSignInHost || url->user || url->password) {
    return std::nullopt;
  }
  if (!isAcceptableHandoffToken(reply.handoffToken)) return std::nullopt;
  const auto expiry = InternetDateTime::parse(reply.expiresAt);
  // With `now` at 12:00:00, an expiry of 12:00:00 is refused, 12:10:00 is accepted and 12:10:01 is
  // refused.
  if (!expiry || *expiry <= now || *expiry - now > kMaximumHandoffLifetime) return std::nullopt;
  // Hands on the URL as received, fragment included, not the shortened text that was parsed.
  return BetaGoogleSignInHandoff{reply.authorizationURL, reply.handoffToken, *expiry};
}

std::optional<BetaAccountProfile> acceptedSignInProfile(const GoogleSignInResponse& reply, platform::WallTime now) {
  auto profile = BetaAccountProfile::validated(reply.displayName, reply.email, reply.provider);
  if (!profile) return std::nullopt;
  if (!reply.sessionToken.starts_with(kSessionTokenPrefix)) return std::nullopt;
  if (reply.accountID.empty() || reply.provider != "google") return std::nullopt;
  const auto expiry = InternetDateTime::parse(reply.expiresAt);
  // A session has no longest lifetime here, only an expiry that must still lie ahead.
  if (!expiry || *expiry <= now) return std::nullopt;
  return profile;
}

BetaServiceError mappedError(const std::string& body, int status) {
  std::optional<ErrorResponse> reply;
  try {
    // An undecodable body leaves `reply` empty, so an HTML error page, say, is judged by its
    // status alone.
    reply = decodeErrorResponse(body);
  } catch (const DecodingError&) {
  }
  if (!reply) return status == 429 ? BetaServiceError::quotaExceeded() : BetaServiceError::unavailable(std::nullopt, std::nullopt);
  const auto& code = reply->error;
  // Status 429 ends here whatever the code: "rate_limited" gives the sign-in limit, and other
  // codes count as quota.
  if (status == 429) return code == "rate_limited" ? BetaServiceError::signInRateLimited() : BetaServiceError::quotaExceeded();
  if (status == 403 && code == "account_disabled") return BetaServiceError::accountDisabled();
  // Code and status must agree: "identity_rejected" with 401 is a rejected sign-in, but with 400
  // it falls through to `unavailable`.
  if (status == 401 && (code == "identity_rejected" || code == "identity_replayed")) {
    return BetaServiceError::signInRejected();
  }
  if (status == 401 && (code == "session_expired" || code == "not_signed_in")) return BetaServiceError::revoked();
  // The message is never used.
  return BetaServiceError::unavailable(std::nullopt, reply->requestID);
}

}  // namespace BetaServiceProtocol

}  // namespace rz
