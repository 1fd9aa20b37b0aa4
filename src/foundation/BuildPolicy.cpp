/*
 * The channel overloads narrow their source step by step, from the main bundle to a bundle to its
 * dictionary, where the lookup happens; the hover gate takes the channel as an argument instead of
 * reading it itself.
 */
#include "foundation/BuildPolicy.h"

#include "platform/bundle.h"

namespace rz {

std::string AppBuildPolicy::channel() { return channel(platform::Bundle::main()); }

std::string AppBuildPolicy::channel(const platform::Bundle& bundle) {
  return channel(bundle.infoDictionary());
}

std::string AppBuildPolicy::channel(const platform::PlistDictionary& info) {
  // The hover detector asks on every probe: the key is made once.
  static const std::string key(kBuildChannelKey);
  return platform::plistString(info, key).value_or(kProductionChannel);
}

bool AppBuildPolicy::genericHoverResolverEnabled(const platform::PlistDictionary& info,
                                                 const std::string& channel) {
  // Checked before the key is read, so an unlisted channel gives false whatever the dictionary
  // holds.
  if (channel != "development" && channel != "production" && channel != "release-test") {
    return false;
  }
  static const std::string key(kGenericHoverResolverKey);
  return platform::plistBool(info, key) == true;
}

}  // namespace rz
