#pragma once
// Per-user places. Home is $HOME; the target platform's folders keep their
// names under it. Each call reads the environment afresh, so tests may point
// HOME and TMPDIR elsewhere.

#include <filesystem>

namespace rz::platform::paths {

std::filesystem::path home();
std::filesystem::path library();             // ~/Library
std::filesystem::path logs();                // ~/Library/Logs
std::filesystem::path applicationSupport();  // ~/Library/Application Support
std::filesystem::path caches();              // ~/Library/Caches
std::filesystem::path preferences();         // ~/Library/Preferences
// $TMPDIR when set and not empty, else /tmp/rirerezudu-<uid>, created 0700
// (and refused if it exists but is not a directory owned by this user with no
// group or other access: then the path is still returned, the caller's own
// file operations then fail).
std::filesystem::path userTemporaryDirectory();

}  // namespace rz::platform::paths
