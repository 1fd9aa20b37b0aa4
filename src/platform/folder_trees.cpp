#include "platform/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/files.h"

namespace rz::platform::files {

namespace {

// Deeper than any folder this helper makes or sets aside; a deeper one is
// left standing rather than walked with ever more open folders.
constexpr int kMaxTreeDepth = 64;

using TreeVisit = std::function<std::error_code(int folder, const char* name, const struct stat& item)>;

// Calls `visit` for every item below the open folder `folder`, a folder's
// items before the folder itself; every folder is opened relative to its
// parent with O_NOFOLLOW. Answers the first error and goes on past it.
std::error_code walkBelow(int folder, int depth, const TreeVisit& visit) {
  std::vector<std::string> names;
  {
    int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return lastError();
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      auto error = lastError();
      ::close(listing);
      return error;
    }
    while (struct dirent* item = ::readdir(dir)) {
      if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
    }
    ::closedir(dir);
  }
  std::error_code first;
  auto note = [&](std::error_code error) {
    if (error && !first) first = error;
  };
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(lastError());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxTreeDepth) {
        note(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        continue;
      }
      Fd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) {
        note(lastError());
        continue;
      }
      note(walkBelow(child.get(), depth + 1, visit));
    }
    note(visit(folder, name.c_str(), st));
  }
  return first;
}

// Walks `path` and, when it is a folder, what lies below it; `visit` sees
// `path` itself last, through its parent folder.
std::error_code walkTree(const fs::path& path, const TreeVisit& visit) {
  const fs::path parentPath = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return lastError();
  const std::string name = path.filename().string();
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  std::error_code first;
  if (S_ISDIR(st.st_mode)) {
    Fd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return lastError();
    first = walkBelow(folder.get(), 1, visit);
  }
  auto error = visit(parent.get(), name.c_str(), st);
  return first ? first : error;
}

}  // namespace

std::error_code removeTree(const fs::path& path) {
  return walkTree(path, [](int folder, const char* name, const struct stat& item) -> std::error_code {
    if (::unlinkat(folder, name, S_ISDIR(item.st_mode) ? AT_REMOVEDIR : 0) != 0) return lastError();
    return {};
  });
}

std::optional<uint64_t> treeSize(const fs::path& path) {
  if (!platform::files::exists(path)) return std::nullopt;
  uint64_t total = 0;
  (void)walkTree(path, [&](int, const char*, const struct stat& item) -> std::error_code {
    if (S_ISREG(item.st_mode)) total += static_cast<uint64_t>(item.st_size);
    return {};
  });
  return total;
}

}  // namespace rz::platform::files
