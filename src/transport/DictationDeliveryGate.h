#pragma once
// Hold points a builder may put on a server dictation connection: every
// provider frame before the session receives it, every draft frame before
// the draft handler gets it, and the end of stream before it is forwarded.
// No builder of the product supplies one; tests use it to hold delivery at
// a chosen frame.
//
// Both closures may be called from any task; a throwing `wait` fails that
// one delivery.

#include <functional>
#include <string>

#include "platform/task.h"

namespace rz {

struct DictationDeliveryGate {
  std::function<platform::Task<void>(std::string)> wait;
  std::function<platform::Task<void>()> finish;
};

}  // namespace rz
