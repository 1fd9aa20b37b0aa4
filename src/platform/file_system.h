#pragma once
// The file operations of the stores that must not lose data (the dictation
// journal, the recovery recording, the history spool, the recording log's
// database): open, write, flush, rename, remove, truncate and close, behind
// one interface, so that a test can make any one of them fail on purpose
// and check what the store keeps. The process entry passes the real one
// (`posixFileSystem()`); stores take it through their constructors.
//
// Each call is one system call with its POSIX meaning; nothing here retries
// or loops except on EINTR. A write may go in part: callers that need every
// byte use `writeAll`. Errors come back as std::error_code (errno values).
//
// Opening a folder to walk or verify it, reading and locking stay with
// `files.h`: a store's data is lost only by what it writes, flushes, renames
// or removes.
//
// Thread safety: every implementation may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace rz::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with its flags and mode: the descriptor, or -1 with `error` set.
  virtual int open(const std::filesystem::path& path, int flags, unsigned mode, std::error_code& error) = 0;
  // One write(2): the bytes written, fewer than `size` when the system cut
  // it short; 0 with `error` set when it failed.
  virtual std::size_t write(int fd, const void* bytes, std::size_t size, std::error_code& error) = 0;
  virtual std::error_code sync(int fd) = 0;                     // fsync(2)
  virtual std::error_code truncate(int fd, uint64_t size) = 0;  // ftruncate(2)
  // close(2), which can report a deferred write error; the descriptor is
  // gone either way.
  virtual std::error_code close(int fd) = 0;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::error_code remove(const std::filesystem::path& path) = 0;  // unlink(2)

  // The SQLite VFS a database opens through, so its writes and flushes go
  // the same way as the rest; empty for SQLite's default one.
  virtual std::string databaseVfs() const = 0;
};

// The real file system, for the whole process's life.
FileSystem& posixFileSystem();

// Writes every byte, continuing after a short write; the first error stops
// it (bytes already written stay).
std::error_code writeAll(FileSystem& files, int fd, std::string_view bytes);

}  // namespace rz::platform
