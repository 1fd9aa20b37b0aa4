/*
 * Turns a caught failure into a user message or a log text, and decides whether a socket end
 * counts as a normal close. Each function wraps the exception pointer, tests for the specific
 * error types first and falls back to generic native details. The functions share no state.
 */
#include "dictation/AlternateSpeechFailureDiagnostic.h"

#include <utility>

#include "platform/caught_error.h"
#include "platform/native_error.h"
#include "platform/transport_error.h"
#include "providers/AlternateSpeechEvent.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

std::string describe(const platform::CaughtError& error) {
  const platform::NativeError native = error.native();
  return "type=" + error.typeName() + " domain=" + native.domain + " code=" + std::to_string(native.code);
}

}  // namespace

std::string AlternateSpeechFailureDiagnostic::description(std::exception_ptr error) {
  const platform::CaughtError caught(std::move(error));
  if (const auto* account = caught.as<BetaServiceError>()) {
    // The fixed sentence is used only when no request ID came with the unavailable error; with
    // one, the error's own text is kept.
    if (account->kind() == BetaServiceError::Kind::unavailable && !account->requestID())
      return "Dictation isn’t available right now. Please try again in a little while.";
    return account->what();
  }
  if (const auto* failure = caught.as<SpeechStreamSessionError>()) return failure->userText();
  return caught.message("unknown error");
}

std::string AlternateSpeechFailureDiagnostic::value(std::exception_ptr error) {
  const platform::CaughtError caught(std::move(error));
  if (const auto* account = caught.as<BetaServiceError>())
    return std::string("category=") + BetaServiceError::category(account->kind());
  if (const auto* failure = caught.as<AlternateSpeechWebSocketReceiveFailure>()) {
    // Without an underlying error the receive failure itself is described, so the line still has a
    // type, domain and code.
    std::string text = describe(failure->underlyingError() ? platform::CaughtError(failure->underlyingError()) : caught);
    if (failure->postOpenCloseCode()) text += " webSocketCloseCode=" + std::to_string(*failure->postOpenCloseCode());
    return text;
  }
  return describe(caught);
}

bool AlternateSpeechAutomaticServerClosePolicy::matches(std::exception_ptr error) {
  std::exception_ptr judged = error;
  const platform::CaughtError caught(error);
  if (const auto* failure = caught.as<AlternateSpeechWebSocketReceiveFailure>()) {
    // A close code settles the answer alone: 1000 matches and 1001 does not, even when the
    // underlying error is not-connected. The POSIX test below runs only without a code.
    if (failure->postOpenCloseCode()) return *failure->postOpenCloseCode() == 1000;
    if (failure->underlyingError()) judged = failure->underlyingError();
  }
  const platform::NativeError native = platform::nativeError(judged);
  return native.domain == platform::kPOSIXErrorDomain && native.code == platform::posix_error::kNotConnected;
}

}  // namespace rz
