#pragma once
// The build channel and the one feature gate derived from it.
//
// The channel is the main bundle's Info.plist string "RirerezuduBuildChannel",
// used verbatim (no trimming, no case folding): "Production" is not
// "production". Anything but a string there means "production".
//
// Thread safety: every member may be called from any thread.

#include <string>

#include "platform/plist.h"

namespace rz {

namespace platform {
class Bundle;
}

class AppBuildPolicy {
 public:
  AppBuildPolicy() = delete;

  static constexpr const char* kBuildChannelKey = "RirerezuduBuildChannel";
  static constexpr const char* kGenericHoverResolverKey = "RirerezuduGenericHoverResolver";
  static constexpr const char* kProductionChannel = "production";

  // The main bundle's channel; reads the Info.plist on every call.
  static std::string channel();
  // The channel a given bundle declares.
  static std::string channel(const platform::Bundle& bundle);
  static std::string channel(const platform::PlistDictionary& info);

  // True only on "development", "production" and "release-test", and only
  // when `info` holds "RirerezuduGenericHoverResolver" as the Boolean true
  // (the string "true" does not count).
  static bool genericHoverResolverEnabled(const platform::PlistDictionary& info,
                                          const std::string& channel);
};

}  // namespace rz
