#pragma once
// A caught error, read once: the thrown object behind an exception_ptr, its
// type, message and native form, and whether it is a cancellation. Code that
// reacts to a failure by its type asks `as<T>()` here instead of rethrowing
// the error into a try block of its own.
//
// A plain value that keeps the error alive; any thread.

#include <exception>
#include <string>

#include "platform/native_error.h"

namespace rz::platform {

class CaughtError {
 public:
  explicit CaughtError(std::exception_ptr error);

  // Whether there is an error at all.
  explicit operator bool() const { return static_cast<bool>(error_); }
  const std::exception_ptr& pointer() const { return error_; }

  // The thrown object as a T (or a type derived from it), or null when it is
  // none. Valid while this value lives.
  template <typename T>
  const T* as() const {
    return thrown_ ? dynamic_cast<const T*>(thrown_) : nullptr;
  }
  template <typename T>
  bool is() const {
    return as<T>() != nullptr;
  }
  bool isCancellation() const;

  // A std::exception's message; `fallback` for anything else or no error.
  std::string message(const std::string& fallback) const;
  // The thrown object's type without its namespaces ("SpeechStreamSessionError");
  // "unknown" for what is not a std::exception.
  std::string typeName() const;
  // The native form, as nativeError() gives it.
  NativeError native() const;

 private:
  std::exception_ptr error_;
  const std::exception* thrown_ = nullptr;
};

}  // namespace rz::platform
