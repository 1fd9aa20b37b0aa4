#pragma once
// The helper's own folders, reached through no symbolic link at all below
// the folder the walk starts from: the user's home when the path lies in it
// (the home itself is taken as the system finds it), "/" otherwise. Unlike
// `files::createDirectories`, which follows a link of this user's on the way,
// a link in place of any folder on the way is refused (ELOOP), even this
// user's own, and nothing is made or read behind it. Each folder is opened
// relative to its parent (openat with O_NOFOLLOW | O_DIRECTORY).
//
// Thread safety: any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace rz::platform::files {

// mkdir -p of such a folder; folders created get `mode` (the umask aside).
// A relative path is refused (EINVAL); "." and ".." are resolved by name
// first, so the folders walked are the ones the path names.
std::error_code createDirectoriesWithoutLinks(const std::filesystem::path& path, unsigned mode = 0700);
// The same walk, creating nothing: whether `path` is a folder reached without
// any symbolic link (ENOENT when a folder on the way is missing).
std::error_code folderReachedWithoutLinks(const std::filesystem::path& path);

// Removes `path` and, when it is a folder, everything below it, never through
// a symbolic link: a link is removed itself and what it names is left alone.
// Each folder is opened relative to its parent without following a link, so
// a folder swapped for a link meanwhile is refused rather than walked. The
// first error is answered; what could be removed is gone.
std::error_code removeTree(const std::filesystem::path& path);
// Bytes of the regular files at `path` and below, reached the same way;
// nothing when `path` itself cannot be read.
std::optional<uint64_t> treeSize(const std::filesystem::path& path);

}  // namespace rz::platform::files
