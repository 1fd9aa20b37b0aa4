#pragma once
// Files, modes and locks: real POSIX underneath. Errors come back as
// std::error_code (errno values); nothing here throws.
//
// Nothing here changes an item reached through a symbolic link it did not
// expect: folders are created and walked without following links planted by
// another user, the folder or file an operation changes is never a link
// (ELOOP), and modes are changed on an open descriptor, never by path.
// Reading (`readFile`) still follows links: it changes nothing.
//
// Thread safety: every function and object may be used from any thread; one
// `File` or `Directory` object from one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_system.h"

namespace rz::platform::files {

namespace fs = std::filesystem;

// mkdir -p; folders created get `mode`. Existing folders are left as they are.
// The folder itself must not be a symbolic link (ELOOP); a link on the way
// to it is followed only when it belongs to this user or to root.
std::error_code createDirectories(const fs::path& path, unsigned mode = 0700);
// Changes the mode of the item itself; a symbolic link is refused (ELOOP).
std::error_code setMode(const fs::path& path, unsigned mode);
// Size of a regular file (not through a final symbolic link); nothing when
// it cannot be read.
std::optional<uint64_t> fileSize(const fs::path& path);
bool exists(const fs::path& path);  // without following a final symbolic link
// How far an atomic write is made to last. Either way the new content is
// flushed before the rename, so a crash or a power loss leaves the old file or
// the new one, whole. `replacement` also flushes the folder, so the rename
// itself survives a power loss. `wholeFile` flushes the folder only when the
// file is new there: a power loss soon after may bring the previous version
// back, never take away a file that was written; one flush fewer per rewrite
// for stores that only promise a whole file.
enum class Durability { wholeFile, replacement, processLife };
// Writes `bytes` to a temporary file beside `path`, fsyncs it, renames it over
// `path` (mode `mode`) and, for `Durability::replacement`, fsyncs the folder
// (for `Durability::wholeFile` only when the file is new there).
// `Durability::processLife` flushes nothing: the rename is still atomic for
// every reader, but only the process's end is survived, not a power loss.
std::error_code atomicWrite(const fs::path& path, const std::string& bytes, unsigned mode = 0600,
                            Durability durability = Durability::replacement);
// The same, every create, write, flush, rename and removal through `files`.
std::error_code atomicWrite(FileSystem& files, const fs::path& path, const std::string& bytes, unsigned mode = 0600,
                            Durability durability = Durability::replacement);
// Appends `bytes` at the end of `path` (O_APPEND), creating it with `mode`.
std::error_code append(const fs::path& path, const std::string& bytes, unsigned mode = 0600);
std::error_code moveItem(const fs::path& from, const fs::path& to);  // rename(2)
std::error_code moveItem(FileSystem& files, const fs::path& from, const fs::path& to);
std::error_code removeItem(const fs::path& path);                    // unlink / rmdir
// Reads a whole file; refuses files larger than `maxBytes`.
std::optional<std::string> readFile(const fs::path& path, std::error_code& error,
                                    uint64_t maxBytes = 64ull << 20);

// An exclusive flock(2) on a lock file, held for the object's life.
class File;

// What the file system says about one item, never through a final link.
struct ItemStatus {
  enum class Type { regular, directory, symbolicLink, other };
  Type type = Type::other;
  unsigned mode = 0;  // permission bits only
  uint32_t owner = 0;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;  // 0: removed while open

  // The same item (device and inode), whatever its name now.
  bool sameItem(const ItemStatus& other) const { return device == other.device && inode == other.inode; }
  // Owned by the process's effective user.
  bool ownedByThisUser() const;
};
std::error_code statusOf(const fs::path& path, ItemStatus& out);  // lstat(2)

class FileLock {
 public:
  enum class Wait { block, tryOnce };
  // Opens (creating with `mode`, never following a final symbolic link) and
  // locks. `error()` tells whether the lock is held.
  FileLock(const fs::path& path, Wait wait, unsigned mode = 0600);
  ~FileLock();
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0 && !error_; }
  std::error_code error() const { return error_; }
  void release();

 private:
  int fd_ = -1;
  std::error_code error_;
};

// ---- Open files, folder listings and syncs, for stores that stream or
// sync by hand (the rotating history files).

// One item of a folder listing, in the order the folder gives them.
struct DirectoryEntry {
  std::string name;
  // Content-modification time; absent when it cannot be read.
  std::optional<std::chrono::system_clock::time_point> modified;
  // What `fileSize` would say, from the same look at the item: the length
  // of a plain file, absent for anything else or when it cannot be read.
  std::optional<uint64_t> size;
};
// Lists `folder` (without "." and ".."); an error leaves the list empty.
std::vector<DirectoryEntry> listDirectory(const fs::path& folder, std::error_code& error);
// Opens `path` for writing and fsyncs it.
std::error_code syncFile(const fs::path& path);
std::error_code syncFile(FileSystem& files, const fs::path& path);
// Opens the folder and fsyncs it, so renames and creations in it survive power loss.
std::error_code syncFolder(const fs::path& folder);

// An open file descriptor, closed with the object. Opening never follows a
// final symbolic link. A file opened with a `FileSystem` writes, truncates,
// flushes and closes through it; otherwise through the real one.
class File {
 public:
  // `append`: every write goes to the end of the file (O_APPEND), also when
  // another writer has made it longer; the file may be read too.
  enum class Access { read, write, readWrite, append };
  struct Create {
    unsigned mode = 0600;
    bool exclusive = false;  // fail when the file already exists
  };
  File() = default;
  File(const fs::path& path, Access access, std::error_code& error,
       std::optional<Create> create = std::nullopt);
  File(FileSystem& files, const fs::path& path, Access access, std::error_code& error,
       std::optional<Create> create = std::nullopt);
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  std::error_code size(uint64_t& out) const;
  // Reads up to `length` bytes at `offset` (fewer at the end of the file).
  std::error_code readAt(uint64_t offset, std::size_t length, std::string& out) const;
  // Reads the next bytes, at most `capacity`; `got` 0 means the end.
  std::error_code read(char* buffer, std::size_t capacity, std::size_t& got);
  std::error_code seekToEnd();
  std::error_code writeAll(std::string_view bytes);
  std::error_code truncate(uint64_t size);
  std::error_code setMode(unsigned mode);
  std::error_code status(ItemStatus& out) const;  // fstat(2)
  std::error_code sync();
  // Asks the system not to keep the file's pages cached (a secret read
  // once should not linger in memory it does not own); best effort.
  void dropCachedPages() const;
  // An exclusive flock(2) on this open file, until `unlock` or closing.
  std::error_code lock(FileLock::Wait wait);
  void unlock();
  // Closes now; close(2) can report a deferred write error.
  std::error_code close();

 private:
  friend class Directory;
  explicit File(int fd) : fd_(fd) {}
  FileSystem* files_ = &posixFileSystem();
  int fd_ = -1;
};

// An open folder; the items in it are reached through the descriptor, so a
// folder renamed or replaced by a link after opening cannot redirect them.
// Every name is one item of this folder and never followed when it is a
// symbolic link.
class Directory {
 public:
  Directory() = default;
  // Opens an existing folder; a symbolic link there is refused (ELOOP).
  static Directory open(const fs::path& path, std::error_code& error);
  // `createDirectories`, then opens the folder.
  static Directory create(const fs::path& path, unsigned mode, std::error_code& error);
  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Which step of `openStrict` failed.
  enum class WalkStep { none, path, root, create, open };
  // Opens `path` one component at a time from "/" and follows no symbolic
  // link on the way, not even one of this user's (unlike `create`): the path
  // must be absolute with no "." or ".." component (`path`); "/" is opened
  // (`root`); each component is created with `createMode` as reduced by the
  // umask unless it exists (`create`), then opened as a folder without
  // following a link, relative to its parent (`open`). Existing folders keep
  // their modes.
  static Directory openStrict(const fs::path& path, unsigned createMode, std::error_code& error,
                              WalkStep& failed);

  // The walk of `createDirectoriesWithoutLinks` (platform/folder_walk.h): no
  // symbolic link at all below the user's home (or "/" outside it), missing
  // folders made with `createMode` when one is given; answers the last
  // folder, open. A link on the way answers ELOOP, another item ENOTDIR, a
  // missing folder (nothing made) ENOENT.
  static Directory openWithoutLinks(const fs::path& path, std::optional<unsigned> createMode,
                                    std::error_code& error);

  bool isOpen() const { return fd_ >= 0; }
  // From now on this folder's own flush, and the writes, flushes and closes
  // of the files it opens, go through `files` (the real one otherwise). The
  // opens themselves stay relative to the folder's descriptor.
  void flushThrough(FileSystem& files) { files_ = &files; }
  std::error_code status(ItemStatus& out) const;  // of the folder itself
  std::error_code setMode(unsigned mode);         // of the folder itself
  // fsync of the folder: creations, renames and removals in it survive power loss.
  std::error_code sync() const;

  // mkdirat(2); an existing item answers EEXIST like any other error.
  std::error_code createDirectory(const std::string& name, unsigned mode) const;
  // Opens a folder of this folder for reading; a symbolic link is refused.
  Directory openDirectory(const std::string& name, std::error_code& error) const;
  // Renames without ever replacing: EEXIST when `to` exists. A file system
  // without such a rename gets a hard link to `to` and the removal of `from`,
  // which keeps the rule.
  std::error_code renameExclusive(const std::string& from, const std::string& to) const;

  std::error_code statusOf(const std::string& name, ItemStatus& out) const;
  // Opens without blocking on a special file (a FIFO planted in the folder).
  File openFile(const std::string& name, File::Access access, std::error_code& error,
                std::optional<File::Create> create = std::nullopt) const;
  std::error_code rename(const std::string& from, const std::string& to) const;
  std::error_code remove(const std::string& name) const;  // a file, never a folder

  void close();

 private:
  explicit Directory(int fd) : fd_(fd) {}
  FileSystem* files_ = &posixFileSystem();
  int fd_ = -1;
};

}  // namespace rz::platform::files
