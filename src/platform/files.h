#pragma once
// Files, modes and locks: real POSIX underneath. Errors come back as
// std::error_code (errno values); nothing here throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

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

}  // namespace rz::platform::files
