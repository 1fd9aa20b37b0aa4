#include "platform/files.h"
#include "platform/file_descriptor.h"
#include "platform/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/paths.h"
#include "platform/random.h"

namespace rz::platform::files {

namespace {

std::error_code writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::error_code fsyncFolder(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return lastError();
  if (::fsync(dir.get()) != 0) return lastError();
  return {};
}

}  // namespace

namespace {

ItemStatus toStatus(const struct stat& st) {
  ItemStatus out;
  if (S_ISREG(st.st_mode)) {
    out.type = ItemStatus::Type::regular;
  } else if (S_ISDIR(st.st_mode)) {
    out.type = ItemStatus::Type::directory;
  } else if (S_ISLNK(st.st_mode)) {
    out.type = ItemStatus::Type::symbolicLink;
  }
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  out.owner = static_cast<uint32_t>(st.st_uid);
  out.size = static_cast<uint64_t>(st.st_size);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.links = static_cast<uint64_t>(st.st_nlink);
  return out;
}

// A link another user could have planted may point anywhere; one of ours or
// root's is part of how this machine is laid out (a home folder moved to
// another disk, /var/run).
bool trustedLink(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISLNK(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

// How a walk treats a symbolic link in place of a folder on the way.
enum class Links {
  // A link of root's or this user's between the start and the last folder is
  // followed (system folders such as /var/run are links); the last is never.
  followTrusted,
  // No link at all, at any step.
  refuse,
};

// Walks `names` from `start` one name at a time, creating missing folders
// with `createMode`. Intermediate folders are held as O_PATH descriptors,
// which need search permission only, like path lookup. Answers the last
// folder opened for reading, so that its mode can be changed through the
// descriptor; a refused link answers ELOOP.
int walkFolders(const char* start, const std::vector<std::string>& names, std::optional<unsigned> createMode,
                Links links, std::error_code& error) {
  if (names.empty()) {
    int fd = ::open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = lastError();
    return fd;
  }
  Fd parent(::open(start, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    error = lastError();
    return -1;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    const bool last = i + 1 == names.size();
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // The folders on the way almost always exist: opened first, a walk costs
    // one call a step. A step that does not open goes the long way (make,
    // then open), which answers exactly as it always did.
    int fd = createMode ? ::openat(parent.get(), name, (last ? O_RDONLY : O_PATH) | flags) : -1;
    bool created = false;
    if (fd < 0 && createMode) {
      if (::mkdirat(parent.get(), name, *createMode) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        error = lastError();
        return -1;
      }
    }
    const int access = last || created ? O_RDONLY : O_PATH;
    if (fd < 0) fd = ::openat(parent.get(), name, access | flags);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && !last && links == Links::followTrusted &&
        trustedLink(parent.get(), name)) {
      fd = ::openat(parent.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
      error = lastError();
      if (errno == ENOTDIR) {
        // O_NOFOLLOW with O_DIRECTORY may answer ENOTDIR for a link.
        struct stat st {};
        if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        }
      }
      return -1;
    }
    Fd next(fd);
    // The process umask may have taken bits away; the caller asked for `mode`.
    if (created && ::fchmod(next.get(), *createMode) != 0) {
      error = lastError();
      return -1;
    }
    if (last) return next.release();
    parent.reset(next.release());
  }
  return -1;  // not reached
}

// Walks `path` from the root (or the working folder), following only trusted
// links on the way.
int openOrCreateFolder(const fs::path& path, std::optional<unsigned> createMode, std::error_code& error) {
  error.clear();
  if (path.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    names.push_back(part.string());
  }
  return walkFolders(path.is_absolute() ? "/" : ".", names, createMode, Links::followTrusted, error);
}

// Walks `path` without following any symbolic link below the folder it
// starts from: the user's home when `path` lies in it (the home is reached as
// the system finds it), "/" otherwise. Missing folders are made with
// `createMode` when one is given. Answers the last folder, opened for
// reading; a link anywhere on the way answers ELOOP, anything else that is
// not a folder ENOTDIR.
int openFolderWithoutLinks(const fs::path& path, std::optional<unsigned> createMode, std::error_code& error) {
  error.clear();
  const fs::path target = path.lexically_normal();
  if (!target.is_absolute()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  fs::path start = "/";
  fs::path rest = target.relative_path();
  fs::path home = paths::home().lexically_normal();
  if (!home.has_filename()) home = home.parent_path();  // "/home/u/" names "/home/u"
  if (home.is_absolute() && home != "/") {
    const fs::path below = target.lexically_relative(home);
    if (!below.empty() && *below.begin() != "..") {
      start = home;
      rest = below == "." ? fs::path() : below;
    }
  }
  std::vector<std::string> names;
  for (const auto& part : rest) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      error = std::make_error_code(std::errc::invalid_argument);
      return -1;
    }
    names.push_back(part.string());
  }
  return walkFolders(start.c_str(), names, createMode, Links::refuse, error);
}

}  // namespace

std::error_code createDirectoriesWithoutLinks(const fs::path& path, unsigned mode) {
  std::error_code error;
  Fd fd(openFolderWithoutLinks(path, mode, error));
  return error;
}

std::error_code folderReachedWithoutLinks(const fs::path& path) {
  std::error_code error;
  Fd fd(openFolderWithoutLinks(path, std::nullopt, error));
  return error;
}

// The process never changes its user: asked once, not at every log record's checks.
bool ItemStatus::ownedByThisUser() const {
  static const uint32_t user = static_cast<uint32_t>(::geteuid());
  return owner == user;
}

std::error_code statusOf(const fs::path& path, ItemStatus& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return lastError();
  out = toStatus(st);
  return {};
}

std::error_code createDirectories(const fs::path& path, unsigned mode) {
  std::error_code error;
  Fd fd(openOrCreateFolder(path, mode, error));
  return error;
}

std::error_code setMode(const fs::path& path, unsigned mode) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() >= 0) {
    if (::fchmod(fd.get(), mode) != 0) return lastError();
    return {};
  }
  if (errno != EACCES) return lastError();
  // An item this user may not read (mode 0200, say): glibc changes it through
  // an O_PATH descriptor and refuses a link.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == EOPNOTSUPP) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return lastError();
  }
  return {};
}

std::optional<uint64_t> fileSize(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::error_code atomicWrite(const fs::path& path, const std::string& bytes, unsigned mode, Durability durability) {
  return atomicWrite(posixFileSystem(), path, bytes, mode, durability);
}

std::error_code atomicWrite(FileSystem& files, const fs::path& path, const std::string& bytes, unsigned mode,
                            Durability durability) {
  if (path.filename().empty()) return std::make_error_code(std::errc::invalid_argument);
  fs::path folder = path.parent_path();
  // A hidden temporary name beside the target, so the rename stays within one
  // file system and a crash leaves at worst a stray temporary, never a torn file.
  fs::path temporary;
  std::error_code ec;
  int descriptor = -1;
  for (int attempt = 0; attempt < 16 && descriptor < 0; ++attempt) {
    temporary = folder / ("." + path.filename().string() + ".tmp-" + makeUUID().substr(0, 8));
    descriptor = files.open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, ec);
    if (descriptor < 0 && ec != std::errc::file_exists) return ec;
  }
  if (descriptor < 0) return ec;
  auto fail = [&](std::error_code error) {
    if (descriptor >= 0) (void)files.close(descriptor);
    (void)files.remove(temporary);
    return error;
  };
  if (::fchmod(descriptor, mode) != 0) return fail(lastError());
  if (auto error = platform::writeAll(files, descriptor, bytes)) return fail(error);
  if (durability != Durability::processLife) {
    if (auto error = files.sync(descriptor)) return fail(error);
  }
  const int written = descriptor;
  descriptor = -1;
  if (auto error = files.close(written)) return fail(error);
  struct stat existing {};
  const bool replacing = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (auto error = files.rename(temporary, path)) return fail(error);
  if (durability == Durability::processLife || (durability == Durability::wholeFile && replacing)) return {};
  // The data is in place; a failed folder sync only weakens the power-loss
  // promise, so it is reported but the file is already replaced.
  const int dir = files.open(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, ec);
  if (dir < 0) return ec;
  ec = files.sync(dir);
  (void)files.close(dir);
  return ec;
}

std::error_code append(const fs::path& path, const std::string& bytes, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return lastError();
  if (auto ec = writeAll(fd.get(), bytes)) return ec;
  if (fd.close() != 0) return lastError();
  return {};
}

std::error_code moveItem(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

std::error_code moveItem(FileSystem& files, const fs::path& from, const fs::path& to) {
  return files.rename(from, to);
}

std::error_code removeItem(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return lastError();
  if (::rmdir(path.c_str()) != 0) return lastError();
  return {};
}

std::optional<std::string> readFile(const fs::path& path, std::error_code& error, uint64_t maxBytes) {
  error.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = lastError();
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = lastError();
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    error = std::make_error_code(std::errc::is_a_directory);
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxBytes) {
    error = std::make_error_code(std::errc::file_too_large);
    return std::nullopt;
  }
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = lastError();
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may have grown since fstat; the cap holds for what is read.
    if (out.size() + static_cast<uint64_t>(n) > maxBytes) {
      error = std::make_error_code(std::errc::file_too_large);
      return std::nullopt;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

FileLock::FileLock(const fs::path& path, Wait wait, unsigned mode) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd_ < 0) {
    error_ = lastError();
    return;
  }
  int op = LOCK_EX | (wait == Wait::tryOnce ? LOCK_NB : 0);
  while (::flock(fd_, op) != 0) {
    if (errno == EINTR) continue;
    error_ = lastError();
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), error_(other.error_) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  // Closing the only descriptor of this open file description drops the lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<DirectoryEntry> listDirectory(const fs::path& folder, std::error_code& error) {
  error.clear();
  std::vector<DirectoryEntry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    error = lastError();
    return entries;
  }
  for (;;) {
    errno = 0;
    struct dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) {
        error = lastError();
        entries.clear();
      }
      break;
    }
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry entry{name, std::nullopt};
    struct stat st {};
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (S_ISREG(st.st_mode)) entry.size = static_cast<uint64_t>(st.st_size);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

std::error_code syncFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return lastError();
  if (::fsync(fd.get()) != 0) return lastError();
  if (fd.close() != 0) return lastError();
  return {};
}

std::error_code syncFile(FileSystem& files, const fs::path& path) {
  std::error_code error;
  const int fd = files.open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0, error);
  if (fd < 0) return error;
  error = files.sync(fd);
  const std::error_code closed = files.close(fd);
  return error ? error : closed;
}

std::error_code syncFolder(const fs::path& folder) { return fsyncFolder(folder); }

File::File(const fs::path& path, Access access, std::error_code& error, std::optional<Create> create)
    : File(posixFileSystem(), path, access, error, create) {}

File::File(FileSystem& files, const fs::path& path, Access access, std::error_code& error,
           std::optional<Create> create)
    : files_(&files) {
  error.clear();
  int flags = O_NOFOLLOW | O_CLOEXEC;
  switch (access) {
    case Access::read: flags |= O_RDONLY; break;
    case Access::write: flags |= O_WRONLY; break;
    case Access::readWrite: flags |= O_RDWR; break;
    case Access::append: flags |= O_RDWR | O_APPEND; break;
  }
  unsigned mode = 0;
  if (create) {
    flags |= O_CREAT | (create->exclusive ? O_EXCL : 0);
    mode = create->mode;
  }
  fd_ = files_->open(path, flags, mode, error);
}

File::~File() {
  if (fd_ >= 0) (void)files_->close(fd_);
}

File::File(File&& other) noexcept : files_(other.files_), fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)files_->close(fd_);
    files_ = other.files_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::error_code File::size(uint64_t& out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return lastError();
  out = static_cast<uint64_t>(st.st_size);
  return {};
}

std::error_code File::readAt(uint64_t offset, std::size_t length, std::string& out) const {
  out.assign(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return lastError();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return {};
}

std::error_code File::read(char* buffer, std::size_t capacity, std::size_t& got) {
  got = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, capacity);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    got = static_cast<std::size_t>(n);
    return {};
  }
}

std::error_code File::seekToEnd() {
  if (::lseek(fd_, 0, SEEK_END) < 0) return lastError();
  return {};
}

std::error_code File::writeAll(std::string_view bytes) { return platform::writeAll(*files_, fd_, bytes); }

std::error_code File::truncate(uint64_t size) { return files_->truncate(fd_, size); }

std::error_code File::setMode(unsigned mode) {
  if (::fchmod(fd_, mode) != 0) return lastError();
  return {};
}

std::error_code File::status(ItemStatus& out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return lastError();
  out = toStatus(st);
  return {};
}

std::error_code File::lock(FileLock::Wait wait) {
  int op = LOCK_EX | (wait == FileLock::Wait::tryOnce ? LOCK_NB : 0);
  while (::flock(fd_, op) != 0) {
    if (errno != EINTR) return lastError();
  }
  return {};
}

void File::unlock() {
  if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
}

std::error_code File::sync() { return files_->sync(fd_); }

void File::dropCachedPages() const {
  if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

std::error_code File::close() {
  int fd = fd_;
  fd_ = -1;
  return fd >= 0 ? files_->close(fd) : std::error_code();
}

// ---- Directory

Directory Directory::open(const fs::path& path, std::error_code& error) {
  return Directory(openOrCreateFolder(path, std::nullopt, error));
}

Directory Directory::create(const fs::path& path, unsigned mode, std::error_code& error) {
  return Directory(openOrCreateFolder(path, mode, error));
}

Directory Directory::openWithoutLinks(const fs::path& path, std::optional<unsigned> createMode,
                                      std::error_code& error) {
  return Directory(openFolderWithoutLinks(path, createMode, error));
}

Directory Directory::openStrict(const fs::path& path, unsigned createMode, std::error_code& error,
                                WalkStep& failed) {
  error.clear();
  failed = WalkStep::none;
  const std::string text = path.string();
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const bool dotted = std::any_of(names.begin(), names.end(), [](const std::string& n) { return n == "." || n == ".."; });
  if (text.empty() || text.front() != '/' || dotted) {
    failed = WalkStep::path;
    error = std::make_error_code(std::errc::invalid_argument);
    return Directory();
  }
  Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) {
    failed = WalkStep::root;
    error = lastError();
    return Directory();
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (const auto& name : names) {
    // Opened first, as in walkFolders: an existing folder costs one call,
    // and a step that does not open answers as it always did.
    int next = ::openat(current.get(), name.c_str(), kFlags);
    if (next >= 0) {
      current.reset(next);
      continue;
    }
    if (::mkdirat(current.get(), name.c_str(), createMode) != 0 && errno != EEXIST) {
      failed = WalkStep::create;
      error = lastError();
      return Directory();
    }
    next = ::openat(current.get(), name.c_str(), kFlags);
    if (next < 0) {
      failed = WalkStep::open;
      error = lastError();
      return Directory();
    }
    current.reset(next);
  }
  return Directory(current.release());
}

Directory::~Directory() { close(); }

Directory::Directory(Directory&& other) noexcept : files_(other.files_), fd_(other.fd_) { other.fd_ = -1; }

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    close();
    files_ = other.files_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Directory::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code Directory::status(ItemStatus& out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return lastError();
  out = toStatus(st);
  return {};
}

std::error_code Directory::setMode(unsigned mode) {
  if (::fchmod(fd_, mode) != 0) return lastError();
  return {};
}

std::error_code Directory::sync() const { return files_->sync(fd_); }

std::error_code Directory::createDirectory(const std::string& name, unsigned mode) const {
  if (::mkdirat(fd_, name.c_str(), mode) != 0) return lastError();
  return {};
}

Directory Directory::openDirectory(const std::string& name, std::error_code& error) const {
  error.clear();
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) error = lastError();
  return Directory(fd);
}

std::error_code Directory::renameExclusive(const std::string& from, const std::string& to) const {
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return lastError();
  // linkat never replaces either; the name `from` then goes.
  if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) return lastError();
  (void)::unlinkat(fd_, from.c_str(), 0);
  return {};
}

std::error_code Directory::statusOf(const std::string& name, ItemStatus& out) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  out = toStatus(st);
  return {};
}

File Directory::openFile(const std::string& name, File::Access access, std::error_code& error,
                         std::optional<File::Create> create) const {
  error.clear();
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (access) {
    case File::Access::read: flags |= O_RDONLY; break;
    case File::Access::write: flags |= O_WRONLY; break;
    case File::Access::readWrite: flags |= O_RDWR; break;
    case File::Access::append: flags |= O_RDWR | O_APPEND; break;
  }
  unsigned mode = 0;
  if (create) {
    flags |= O_CREAT | (create->exclusive ? O_EXCL : 0);
    mode = create->mode;
  }
  int fd = ::openat(fd_, name.c_str(), flags, mode);
  if (fd < 0) {
    error = lastError();
    return File();
  }
  // Non-blocking was for the open only; regular files ignore it anyway.
  int current = ::fcntl(fd, F_GETFL);
  if (current >= 0) (void)::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
  File file(fd);
  file.files_ = files_;
  return file;
}

std::error_code Directory::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return lastError();
  return {};
}

std::error_code Directory::remove(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return lastError();
  return {};
}

}  // namespace rz::platform::files
