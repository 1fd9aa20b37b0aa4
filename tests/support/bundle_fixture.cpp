/*
 * Creates the folders, the Info.plist and the executable entry of a bundle on disk and returns the
 * two paths tests need. `makeBundle` only turns its dictionary into XML and leaves the rest to
 * `makeBundleWithRawInfo`, so both give the same layout.
 */
#include "support/bundle_fixture.h"

#include <fstream>
#include <stdexcept>

namespace rz::test {

BundleLayout makeBundleWithRawInfo(const std::filesystem::path& parent,
                                   const std::string& bundleName, const std::string& rawInfo,
                                   const std::filesystem::path& linkTo,
                                   const std::string& executableName) {
  BundleLayout layout;
  layout.bundlePath = parent / bundleName;
  auto macos = layout.bundlePath / "Contents" / "MacOS";
  std::filesystem::create_directories(macos);
  std::filesystem::create_directories(layout.bundlePath / "Contents" / "Resources");
  {
    // Binary mode and no parsing: the bytes land as given, malformed or not.
    std::ofstream out(layout.bundlePath / "Contents" / "Info.plist", std::ios::binary);
    out << rawInfo;
    if (!out) throw std::runtime_error("cannot write Info.plist");
  }
  layout.executablePath = macos / executableName;
  if (!linkTo.empty()) {
    // Throws when the entry already exists, so a linked bundle needs a fresh place each time.
    std::filesystem::create_symlink(linkTo, layout.executablePath);
  } else {
    // Writes a single newline and sets no execute permission.
    std::ofstream(layout.executablePath).put('\n');
  }
  return layout;
}

BundleLayout makeBundle(const std::filesystem::path& parent, const std::string& bundleName,
                        const platform::PlistDictionary& info, const std::filesystem::path& linkTo,
                        const std::string& executableName) {
  return makeBundleWithRawInfo(parent, bundleName, platform::serializePlistXML(info), linkTo,
                               executableName);
}

}  // namespace rz::test
