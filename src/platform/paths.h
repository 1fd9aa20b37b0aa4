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
// $TMPDIR when set and not empty, else /tmp/rirerezudu-<uid>, created 0700.
// That folder is refused if it exists but is not a real directory (a symbolic
// link is not followed) owned by this user with no group or other access:
// then ~/Library/Caches/TemporaryItems (created 0700) stands in, reported once
// on standard error.
std::filesystem::path userTemporaryDirectory();

namespace detail {
// The check behind `userTemporaryDirectory` with its places given (tests):
// <sharedRoot>/rirerezudu-<uid>, or `fallback` when that is refused.
std::filesystem::path privateTemporaryDirectory(const std::filesystem::path& sharedRoot,
                                                const std::filesystem::path& fallback);
}  // namespace detail

}  // namespace rz::platform::paths
