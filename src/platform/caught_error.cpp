/*
 * The constructor rethrows the error once and keeps a typed pointer to the object, which the other
 * methods read by dynamic_cast. Something thrown that is not a std::exception leaves that pointer
 * null while the error itself is still held, so the value tests true yet yields only fallbacks.
 */
#include "platform/caught_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "platform/cancellation.h"

namespace rz::platform {

CaughtError::CaughtError(std::exception_ptr error) : error_(std::move(error)) {
  if (!error_) return;
  // The one place an error is rethrown to be read: the reference stays valid
  // as long as the exception_ptr holds the object.
  try {
    std::rethrow_exception(error_);
  } catch (const std::exception& thrown) {
    thrown_ = &thrown;
  } catch (...) {
  }
}

bool CaughtError::isCancellation() const { return is<CancellationError>(); }

std::string CaughtError::message(const std::string& fallback) const {
  return thrown_ ? std::string(thrown_->what()) : fallback;
}

std::string CaughtError::typeName() const {
  if (!thrown_) return "unknown";
  const std::type_info& type = typeid(*thrown_);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  // If demangling fails, the mangled name stands in.
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  const auto separator = name.rfind("::");
  // For "rz::platform::CancellationError" the last separator is at 12, so the text from 14 on is
  // returned.
  return separator == std::string::npos ? name : name.substr(separator + 2);
}

NativeError CaughtError::native() const {
  if (const auto* native = as<NativeErrorException>()) return native->error();
  if (const auto* system = as<std::system_error>()) {
    const auto& category = system->code().category();
    // Codes of these two categories are errno values on Linux; a code of another category means
    // something only together with that category's name.
    if (category == std::generic_category() || category == std::system_category())
      return NativeError::posix(system->code().value(), system->what());
    return NativeError{category.name(), system->code().value(), system->what(), nullptr};
  }
  if (thrown_) return NativeError{"rz.error", 0, thrown_->what(), nullptr};
  return NativeError{"rz.error", 0, {}, nullptr};
}

}  // namespace rz::platform
