#pragma once
// What this process is: the helper started beside the parent desktop app, or
// a legacy stand-alone process whose only surface is a status item. Decided
// once at process entry, before the coordinator exists.
//
// Threads: plain value and a pure function; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rz {

enum class AppRuntimeMode { standaloneLegacy, electronHelper };

const char* rawText(AppRuntimeMode mode);

struct AppRuntimeModeDetection {
  static constexpr const char* kHelperArgument = "--electron-helper";
  static constexpr const char* kHelperBundleName = "Rirerezudu Dictation Helper.app";
  static constexpr const char* kHelperIdentifierSuffix = ".DictationHelper";

  // `electronHelper` when an argument is exactly "--electron-helper", the
  // bundle folder is named "Rirerezudu Dictation Helper.app", or the
  // identifier ends with ".DictationHelper" (case-sensitive); else
  // `standaloneLegacy`.
  static AppRuntimeMode detect(const std::vector<std::string>& arguments,
                               const std::filesystem::path& bundleURL,
                               const std::optional<std::string>& bundleIdentifier);
  // Over the process's arguments and main bundle.
  static AppRuntimeMode detectForProcess();
};

}  // namespace rz
