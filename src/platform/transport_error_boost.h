#pragma once
// The Boost-taking form of transportError(). Include from .cpp files only.

#include <boost/system/error_code.hpp>

#include "platform/transport_error.h"

namespace rz::platform {

inline NativeError transportError(const boost::system::error_code& error, TransportStage stage,
                                  TransportSecurity security) {
  NativeError native = transportError(error.category().name(), error.value(), stage, security);
  if (native.description.empty()) native.description = error.message();
  return native;
}

}  // namespace rz::platform
