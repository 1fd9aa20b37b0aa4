/*
 * Turns a failure kind and its optional payload into a user text, a log category, a reconnect
 * decision and a printable description. A compile-time table with one row per kind supplies the
 * fixed answers, and the query methods adjust those that depend on a payload. The factories fill
 * in the payload and then rebuild the cached description, so an error is complete once a factory
 * returns it. Other exceptions enter through speechStreamErrorOf, which passes session errors on
 * unchanged and converts the rest. A separate check picks out the connection closes that count as
 * a clean end.
 */
#include "speechstream/SpeechStreamErrors.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "foundation/UserFacingFailure.h"
#include "platform/caught_error.h"
#include "platform/native_error.h"
#include "platform/transport_error.h"
#include "speechstream/SpeechStreamCaughtError.h"

namespace rz {

namespace {

using Kind = SpeechStreamSessionError::Kind;

// Whether a failure of a case is worth a reconnect.
enum class Retry : uint8_t {
  never,
  always,
  serverStatus,  // a relay refusal with 5xx
  lostNetwork,  // a POSIX or URL code of a lost or unreachable network
  closeCode,  // no close code or one of a passing end, unless TLS ended it otherwise
};

// The strings in the rows are literals, so the pointers stay valid for the whole run and name()
// can hand one out without copying.
struct CaseInfo {
  Kind kind;
  const char* name;
  UserFacingFailure text;
  const char* category;
  Retry retry;
};

// The user text, log category and retry rule of every case, in declaration
// order. relayAdmission is the one case whose text and category depend on its
// payload; its row holds the rate-limited form (status 429).
constexpr CaseInfo kCases[] = {
    {Kind::relayAdmission, "relayAdmission", UserFacingFailure::serviceUnavailable, "relay_admission", Retry::serverStatus},
    {Kind::handshakeFailed, "handshakeFailed", UserFacingFailure::connection, "handshake", Retry::lostNetwork},
    {Kind::transportFailed, "transportFailed", UserFacingFailure::connection, "transport", Retry::lostNetwork},
    {Kind::connectionClosed, "connectionClosed", UserFacingFailure::connection, "transport", Retry::closeCode},
    {Kind::notConfigured, "notConfigured", UserFacingFailure::dictation, "not_configured", Retry::never},
    {Kind::invalidCredential, "invalidCredential", UserFacingFailure::signInRequired, "credential", Retry::never},
    {Kind::updateRequired, "updateRequired", UserFacingFailure::updateRequired, "update_required", Retry::never},
    {Kind::invalidEndpoint, "invalidEndpoint", UserFacingFailure::dictation, "protocol", Retry::never},
    {Kind::invalidHandshake, "invalidHandshake", UserFacingFailure::dictation, "protocol", Retry::never},
    {Kind::handshakeTimedOut, "handshakeTimedOut", UserFacingFailure::connection, "handshake", Retry::always},
    {Kind::unexpectedBinaryResponse, "unexpectedBinaryResponse", UserFacingFailure::dictation, "transport", Retry::never},
    {Kind::malformedEvent, "malformedEvent", UserFacingFailure::dictation, "protocol", Retry::never},
    {Kind::provider, "provider", UserFacingFailure::dictation, "provider", Retry::never},
    {Kind::audioFormatUnavailable, "audioFormatUnavailable", UserFacingFailure::microphoneUnusable, "audio_conversion",
     Retry::never},
    {Kind::audioBufferUnavailable, "audioBufferUnavailable", UserFacingFailure::microphoneUnusable, "audio_conversion",
     Retry::never},
    {Kind::audioConversionFailed, "audioConversionFailed", UserFacingFailure::microphoneUnusable, "audio_conversion",
     Retry::never},
    {Kind::audioBackpressure, "audioBackpressure", UserFacingFailure::dictation, "audio_backpressure", Retry::never},
    {Kind::eventBackpressure, "eventBackpressure", UserFacingFailure::dictation, "event_backpressure", Retry::never},
    {Kind::finalizationTimedOut, "finalizationTimedOut", UserFacingFailure::dictation, "finalization_timeout",
     Retry::never},
    {Kind::missingSpeechComplete, "missingSpeechComplete", UserFacingFailure::dictation, "missing_speech_complete",
     Retry::never},
    {Kind::missingFinalTranscript, "missingFinalTranscript", UserFacingFailure::dictation, "missing_final_transcript",
     Retry::never},
};
// A new kind needs its enumerator, its row and a higher kCaseCount together; this stops the build
// when the row and the count disagree.
static_assert(std::size(kCases) == SpeechStreamSessionError::kCaseCount);

// Compares each row's kind with its index at compile time, so two swapped rows stop the build
// instead of giving each kind the other's text and retry rule.
constexpr bool casesInDeclarationOrder() {
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    if (static_cast<std::size_t>(kCases[i].kind) != i) return false;
  return true;
}
static_assert(casesInDeclarationOrder());

// Indexes without a range check, relying on the two assertions above to make a kind's number its
// row. A Kind cast from an arbitrary integer must not reach this.
const CaseInfo& infoOf(Kind kind) { return kCases[static_cast<std::size_t>(kind)]; }

constexpr int kRateLimitedStatus = 429;

}  // namespace

// A payload kind made directly still gets a description from its empty payload, for example
// "relayAdmission(nil)" or "handshakeFailed(,0)".
SpeechStreamSessionError::SpeechStreamSessionError(Kind kind) : kind_(kind) { describe(); }

SpeechStreamSessionError SpeechStreamSessionError::relayAdmission(int status) {
  SpeechStreamSessionError error(Kind::relayAdmission);
  error.status_ = status;
  // The constructor built the text before the status was set, so it has to be built again;
  // otherwise what() would keep saying "relayAdmission(nil)" for a 503.
  error.describe();
  return error;
}

SpeechStreamSessionError SpeechStreamSessionError::handshakeFailed(std::string domain, int64_t code) {
  SpeechStreamSessionError error(Kind::handshakeFailed);
  error.domain_ = std::move(domain);
  error.code_ = code;
  error.describe();
  return error;
}

SpeechStreamSessionError SpeechStreamSessionError::transportFailed(std::string domain, int64_t code) {
  SpeechStreamSessionError error(Kind::transportFailed);
  error.domain_ = std::move(domain);
  error.code_ = code;
  error.describe();
  return error;
}

SpeechStreamSessionError SpeechStreamSessionError::connectionClosed(std::optional<int> closeCode,
                                                                    std::optional<std::string> transportDomain,
                                                                    std::optional<int64_t> transportCode) {
  SpeechStreamSessionError error(Kind::connectionClosed);
  error.closeCode_ = closeCode;
  error.domain_ = std::move(transportDomain);
  error.code_ = transportCode;
  error.describe();
  return error;
}

const char* SpeechStreamSessionError::name(Kind kind) { return infoOf(kind).name; }

// `otherwise` names the step that failed and applies only when the exception is not already a
// session error, so a more exact kind thrown deeper down survives the outer handler.
SpeechStreamSessionError speechStreamErrorOf(const std::exception_ptr& error, SpeechStreamSessionError::Kind otherwise) {
  using Kind = SpeechStreamSessionError::Kind;
  const platform::CaughtError caught(error);
  if (const auto* own = caught.as<SpeechStreamSessionError>()) return *own;
  switch (otherwise) {
    case Kind::handshakeFailed:
    case Kind::transportFailed: {
      const platform::NativeError native = caught.native();
      return otherwise == Kind::handshakeFailed
                 ? SpeechStreamSessionError::handshakeFailed(native.domain, native.code)
                 : SpeechStreamSessionError::transportFailed(native.domain, native.code);
    }
    default:
      // A payload kind that ends up here, such as connectionClosed, comes out with an empty
      // payload.
      return SpeechStreamSessionError::of(otherwise);
  }
}

// Looks up the kind's rule and then tests the payload it refers to. For example,
// relayAdmission(503) may be retried, while relayAdmission(429) may not, because 429 lies outside
// 500 to 599.
bool SpeechStreamSessionError::mayBeRetried() const {
  switch (infoOf(kind_).retry) {
    case Retry::never:
      return false;
    case Retry::always:
      return true;
    case Retry::serverStatus: {
      const int status = status_.value_or(0);
      return status >= 500 && status <= 599;
    }
    case Retry::lostNetwork:
      // A code means nothing without its domain, so an error without one is not retried.
      return domain_ && platform::isLostOrUnreachableNetwork(*domain_, code_.value_or(0));
    case Retry::closeCode: {
      // An unlisted code such as 1008 is refused here, but a listed one does not settle the
      // answer: control goes on to the TLS test below. A 1006 that came with an OSStatus error
      // other than the graceful close is therefore still refused.
      if (closeCode_) {
        // normal, going away, abnormal, internal error, service restart,
        // try again later
        constexpr int kRetryableCloseCodes[] = {1000, 1001, 1006, 1011, 1012, 1013};
        if (std::find(std::begin(kRetryableCloseCodes), std::end(kRetryableCloseCodes), *closeCode_) ==
            std::end(kRetryableCloseCodes))
          return false;
      }
      // An empty domain compares unequal, so a close that carries no payload at all skips this
      // test and may be retried.
      if (domain_ == platform::kOSStatusErrorDomain) return code_ == platform::ssl_status::kClosedGraceful;
      return true;
    }
  }
  return false;
}

std::string SpeechStreamSessionError::errorDescription() const {
  // An absent status also differs from 429 and takes the general text. diagnosticCategory makes
  // the same test; keep the two alike so that the user text and the log category describe the same
  // case.
  if (kind_ == Kind::relayAdmission && status_ != kRateLimitedStatus)
    return UserFacingFailure(UserFacingFailure::dictation).rawValue();
  return infoOf(kind_).text.rawValue();
}

std::string SpeechStreamSessionError::diagnosticCategory() const {
  if (kind_ == Kind::relayAdmission && status_ != kRateLimitedStatus) return "relay_service";
  return infoOf(kind_).category;
}

// Prints all three fields for every kind, with none, 0 and -1 for what is absent.
// connectionClosed(1006) gives "transportDomain=none transportCode=0 closeCode=1006"; a relay
// refusal prints just the defaults, without its status.
std::string SpeechStreamSessionError::diagnosticTransportFields() const {
  std::string domain = "none";
  int64_t code = 0;
  int closeCode = -1;
  switch (kind_) {
    case Kind::handshakeFailed:
    case Kind::transportFailed:
    case Kind::connectionClosed:
      if (domain_) domain = *domain_;
      if (code_) code = *code_;
      if (closeCode_) closeCode = *closeCode_;
      break;
    default:
      break;
  }
  return "transportDomain=" + domain + " transportCode=" + std::to_string(code) +
         " closeCode=" + std::to_string(closeCode);
}

// Stores the text in advance because what() is noexcept and returns a pointer into it. The first
// assignment replaces any earlier text, so calling this again after a payload change is fine.
void SpeechStreamSessionError::describe() {
  what_ = infoOf(kind_).name;
  switch (kind_) {
    case Kind::relayAdmission:
      what_ += "(" + (status_ ? std::to_string(*status_) : std::string("nil")) + ")";
      break;
    case Kind::handshakeFailed:
    case Kind::transportFailed:
      what_ += "(" + domain_.value_or("") + "," + std::to_string(code_.value_or(0)) + ")";
      break;
    case Kind::connectionClosed:
      what_ += "(" + (closeCode_ ? std::to_string(*closeCode_) : std::string("nil")) + "," +
               domain_.value_or("nil") + "," + (code_ ? std::to_string(*code_) : std::string("nil")) + ")";
      break;
    default:
      break;
  }
}

const char* rawValue(SpeechStreamTerminalReceipt receipt) {
  switch (receipt) {
    case SpeechStreamTerminalReceipt::webSocketNormal: return "websocket_1000";
    case SpeechStreamTerminalReceipt::secureTransportGracefulEOF: return "tls_graceful_eof";
  }
  return "";
}

std::optional<SpeechStreamTerminalReceipt> recognizeTerminalReceipt(const SpeechStreamSessionError& error) {
  constexpr int kNormalClosure = 1000;
  constexpr int64_t kSecureTransportClosedGraceful = -9805;
  if (error.kind() != Kind::connectionClosed) return std::nullopt;
  // A received close code decides alone: 1006 is no clean end even if the graceful TLS status came
  // with it. Code 1000 is a clean end here and also passes mayBeRetried, so a caller that uses
  // both must choose which to ask first.
  if (error.closeCode()) {
    if (*error.closeCode() == kNormalClosure) return SpeechStreamTerminalReceipt::webSocketNormal;
    return std::nullopt;
  }
  if (error.transportDomain() == platform::kOSStatusErrorDomain &&
      error.transportCode() == kSecureTransportClosedGraceful)
    return SpeechStreamTerminalReceipt::secureTransportGracefulEOF;
  return std::nullopt;
}

}  // namespace rz
