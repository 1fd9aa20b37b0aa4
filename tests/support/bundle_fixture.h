#pragma once
// Lays out application bundles in temporary folders, as the target platform
// has them: <Name>.app/Contents/Info.plist and Contents/MacOS/<executable>.

#include <filesystem>
#include <string>

#include "platform/plist.h"

namespace rz::test {

struct BundleLayout {
  std::filesystem::path bundlePath;      // the ".app" folder
  std::filesystem::path executablePath;  // Contents/MacOS/<name>
};

// Writes `info` as Contents/Info.plist (XML). When `linkTo` is given the
// executable is a symbolic link to it (so the built helper can be started from
// a bundle of the test's own), else an empty file.
BundleLayout makeBundle(const std::filesystem::path& parent, const std::string& bundleName,
                        const platform::PlistDictionary& info,
                        const std::filesystem::path& linkTo = {},
                        const std::string& executableName = "RirerezuduDictationHelper");

// Writes raw bytes as Info.plist (for malformed files).
BundleLayout makeBundleWithRawInfo(const std::filesystem::path& parent,
                                   const std::string& bundleName, const std::string& rawInfo,
                                   const std::filesystem::path& linkTo = {},
                                   const std::string& executableName = "RirerezuduDictationHelper");

}  // namespace rz::test
