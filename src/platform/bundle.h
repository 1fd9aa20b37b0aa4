#pragma once
// Application bundles. The main bundle is the ".app" folder that encloses the
// executable, found from the path the executable was started by (argv[0] made
// absolute, symbolic links not resolved; /proc/self/exe as fallback). Without
// an enclosing ".app" there is no bundle identifier and the Info dictionary is
// empty, and the executable's folder stands for the bundle.
//
// Thread safety: `Bundle` values are immutable; `Bundle::main()` may be called
// from any thread once `setExecutablePath` ran (or at all: it falls back).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/plist.h"

namespace rz::platform {

class Bundle {
 public:
  // The bundle that encloses `executablePath`. Reads Contents/Info.plist; a
  // missing or malformed Info.plist gives an empty dictionary, and
  // `infoError()` says why (malformed only).
  static Bundle forExecutable(const std::filesystem::path& executablePath);
  // The bundle at `bundlePath` (a ".app" folder).
  static Bundle at(const std::filesystem::path& bundlePath);

  // The process's bundle, from the path recorded by `setExecutablePath`.
  static const Bundle& main();
  // Called once by `main()` with argv[0] before anything reads the bundle.
  static void setExecutablePath(const std::string& argv0);
  // Tests that lay out bundles of their own replace the main bundle.
  static void overrideMainForTesting(std::optional<Bundle> bundle);

  // The ".app" folder, or the executable's folder when there is none.
  const std::filesystem::path& bundlePath() const { return bundlePath_; }
  bool isApplicationBundle() const { return isApplicationBundle_; }
  // CFBundleIdentifier when it is a string, else nothing.
  std::optional<std::string> identifier() const;
  const PlistDictionary& infoDictionary() const { return info_; }
  const std::optional<std::string>& infoError() const { return infoError_; }
  std::filesystem::path resourcesPath() const;  // Contents/Resources
  // The executable the bundle was found from; empty for `at`.
  const std::filesystem::path& executablePath() const { return executablePath_; }

 private:
  std::filesystem::path bundlePath_;
  std::filesystem::path executablePath_;
  bool isApplicationBundle_ = false;
  PlistDictionary info_;
  std::optional<std::string> infoError_;
};

}  // namespace rz::platform
