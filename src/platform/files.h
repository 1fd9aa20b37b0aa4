#pragma once
// Files, modes and locks: real POSIX underneath. Errors come back as
// std::error_code (errno values); nothing here throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rz::platform::files {

namespace fs = std::filesystem;

// mkdir -p; folders created get `mode`. Existing folders are left as they are.
std::error_code createDirectories(const fs::path& path, unsigned mode = 0700);
std::error_code setMode(const fs::path& path, unsigned mode);
// Size of a regular file (following links); error when it cannot be read.
std::optional<uint64_t> fileSize(const fs::path& path);
bool exists(const fs::path& path);  // without following a final symbolic link
// Writes `bytes` to a temporary file beside `path`, fsyncs it, renames it over
// `path` (mode `mode`). Protects against a crash of this process mid-write;
// the folder is fsynced too, so the rename survives power loss on ext4.
std::error_code atomicWrite(const fs::path& path, const std::string& bytes, unsigned mode = 0600);
// Appends `bytes` at the end of `path` (O_APPEND), creating it with `mode`.
std::error_code append(const fs::path& path, const std::string& bytes, unsigned mode = 0600);
std::error_code moveItem(const fs::path& from, const fs::path& to);  // rename(2)
std::error_code removeItem(const fs::path& path);                    // unlink / rmdir
// Reads a whole file; refuses files larger than `maxBytes`.
std::optional<std::string> readFile(const fs::path& path, std::error_code& error,
                                    uint64_t maxBytes = 64ull << 20);

// An exclusive flock(2) on a lock file, held for the object's life.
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
};
// Lists `folder` (without "." and ".."); an error leaves the list empty.
std::vector<DirectoryEntry> listDirectory(const fs::path& folder, std::error_code& error);
// Opens `path` for writing and fsyncs it.
std::error_code syncFile(const fs::path& path);
// Opens the folder and fsyncs it, so renames and creations in it survive power loss.
std::error_code syncFolder(const fs::path& folder);

// An open file descriptor, closed with the object. Opening never follows a
// final symbolic link.
class File {
 public:
  enum class Access { read, write, readWrite };
  struct Create {
    unsigned mode = 0600;
    bool exclusive = false;  // fail when the file already exists
  };
  File() = default;
  File(const fs::path& path, Access access, std::error_code& error,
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
  std::error_code sync();
  // Closes now; close(2) can report a deferred write error.
  std::error_code close();

 private:
  int fd_ = -1;
};

}  // namespace rz::platform::files
