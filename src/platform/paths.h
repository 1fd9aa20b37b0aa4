#pragma once
// Per-user places. Home is $HOME; the target platform's folders keep their
// names under it. Each call reads afresh: the installed places (below) when
// there are any, else the environment.
//
// Thread safety: any thread.

#include <filesystem>
#include <optional>

namespace rz::platform::paths {

// Folders that stand in for $HOME and $TMPDIR for the whole process while
// installed. A test process gives each test fresh ones here rather than in
// its environment: work a test left running may still read them on another
// thread, and the environment may not change while any thread reads it.
struct Places {
  std::filesystem::path home;
  std::filesystem::path temporary;
};
// Installs `places` (none: the environment again) and returns what was
// installed before.
std::optional<Places> installPlaces(std::optional<Places> places);
std::optional<Places> installedPlaces();

std::filesystem::path home();
std::filesystem::path library();             // ~/Library
std::filesystem::path logs();                // ~/Library/Logs
std::filesystem::path applicationSupport();  // ~/Library/Application Support
std::filesystem::path caches();              // ~/Library/Caches
std::filesystem::path preferences();         // ~/Library/Preferences
// The installed temporary folder, else $TMPDIR when set and not empty, else /tmp/rirerezudu-<uid>, created 0700.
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
