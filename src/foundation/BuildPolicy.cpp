#include "foundation/BuildPolicy.h"

#include "platform/bundle.h"

namespace rz {

std::string AppBuildPolicy::channel() { return channel(platform::Bundle::main()); }

std::string AppBuildPolicy::channel(const platform::Bundle& bundle) {
  return channel(bundle.infoDictionary());
}

std::string AppBuildPolicy::channel(const platform::PlistDictionary& info) {
  return platform::plistString(info, kBuildChannelKey).value_or(kProductionChannel);
}

bool AppBuildPolicy::genericHoverResolverEnabled(const platform::PlistDictionary& info,
                                                 const std::string& channel) {
  if (channel != "development" && channel != "production" && channel != "release-test") {
    return false;
  }
  return platform::plistBool(info, kGenericHoverResolverKey) == true;
}

}  // namespace rz
