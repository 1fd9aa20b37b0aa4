#pragma once
// Telling a cancellation apart from a failure in a caught error.
//
// Thread safety: any thread.

#include <exception>

#include "platform/cancellation.h"

namespace rz::platform {

// Whether `error` is a CancellationError (false for none).
bool isCancellationError(const std::exception_ptr& error);

}  // namespace rz::platform
