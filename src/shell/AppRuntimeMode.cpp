/*
 * Decides the runtime mode by testing the argument, the bundle folder's name and the identifier in
 * turn, where one match is enough and no match means stand-alone. The decision itself works on
 * passed values, and a thin wrapper feeds it those of the running process.
 */
#include "shell/AppRuntimeMode.h"

#include <algorithm>

#include "platform/bundle.h"
#include "platform/process.h"

namespace rz {

const char* rawText(AppRuntimeMode mode) {
  return mode == AppRuntimeMode::electronHelper ? "electronHelper" : "standaloneLegacy";
}

AppRuntimeMode AppRuntimeModeDetection::detect(const std::vector<std::string>& arguments,
                                               const std::filesystem::path& bundleURL,
                                               const std::optional<std::string>& bundleIdentifier) {
  if (std::find(arguments.begin(), arguments.end(), kHelperArgument) != arguments.end()) {
    return AppRuntimeMode::electronHelper;
  }
  // A folder URL may carry a trailing separator; its last component is still
  // the bundle's name.
  auto folder = bundleURL;
  // A path such as "/Apps/X.app/" has an empty filename, and its parent_path is "/Apps/X.app",
  // whose filename can be compared.
  if (!folder.empty() && !folder.has_filename()) folder = folder.parent_path();
  if (folder.filename() == kHelperBundleName) return AppRuntimeMode::electronHelper;
  if (bundleIdentifier) {
    const std::string suffix = kHelperIdentifierSuffix;
    const auto& id = *bundleIdentifier;
    // The size test must come first: for an identifier shorter than the suffix the unsigned
    // subtraction would wrap, and compare would throw.
    if (id.size() >= suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return AppRuntimeMode::electronHelper;
    }
  }
  return AppRuntimeMode::standaloneLegacy;
}

AppRuntimeMode AppRuntimeModeDetection::detectForProcess() {
  const auto& bundle = platform::Bundle::main();
  return detect(platform::process::arguments(), bundle.bundlePath(), bundle.identifier());
}

}  // namespace rz
