#include "dictation/AlternateSpeechFailureDiagnostic.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/native_error.h"
#include "platform/transport_error.h"
#include "providers/AlternateSpeechEvent.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

// The dynamic type's name without its namespaces.
std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  const auto separator = name.rfind("::");
  return separator == std::string::npos ? name : name.substr(separator + 2);
}

std::string dynamicTypeName(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return typeName(typeid(thrown));
  } catch (...) {
    return "unknown";
  }
}

std::string describe(std::exception_ptr error) {
  const platform::NativeError native = platform::nativeError(error);
  return "type=" + dynamicTypeName(error) + " domain=" + native.domain + " code=" + std::to_string(native.code);
}

}  // namespace

std::string AlternateSpeechFailureDiagnostic::description(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const BetaServiceError& account) {
    if (account.kind() == BetaServiceError::Kind::unavailable && !account.requestID())
      return "Dictation isn’t available right now. Please try again in a little while.";
    return account.what();
  } catch (const SpeechStreamSessionError& failure) {
    return failure.userText();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string AlternateSpeechFailureDiagnostic::value(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const BetaServiceError& account) {
    return std::string("category=") + BetaServiceError::category(account.kind());
  } catch (const AlternateSpeechWebSocketReceiveFailure& failure) {
    std::string text = failure.underlyingError() ? describe(failure.underlyingError()) : describe(error);
    if (failure.postOpenCloseCode()) text += " webSocketCloseCode=" + std::to_string(*failure.postOpenCloseCode());
    return text;
  } catch (...) {
    return describe(error);
  }
}

bool AlternateSpeechAutomaticServerClosePolicy::matches(std::exception_ptr error) {
  std::exception_ptr judged = error;
  try {
    std::rethrow_exception(error);
  } catch (const AlternateSpeechWebSocketReceiveFailure& failure) {
    if (failure.postOpenCloseCode()) return *failure.postOpenCloseCode() == 1000;
    if (failure.underlyingError()) judged = failure.underlyingError();
  } catch (...) {
  }
  const platform::NativeError native = platform::nativeError(judged);
  return native.domain == platform::kPOSIXErrorDomain && native.code == platform::posix_error::kNotConnected;
}

}  // namespace rz
