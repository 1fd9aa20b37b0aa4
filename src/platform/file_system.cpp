/*
 * Turns each file operation into its POSIX call and errno into a std::error_code, so callers need
 * not read errno themselves. The object behind `posixFileSystem()` has no fields, only the
 * kernel's descriptors. `writeAll` goes through the interface's `write` alone, so its loop works
 * the same over any other implementation.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace rz::platform {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

class PosixFileSystem final : public FileSystem {
 public:
  int open(const std::filesystem::path& path, int flags, unsigned mode, std::error_code& error) override {
    int fd = -1;
    do {
      fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    // Assigned on success too: `atomicWrite` passes one error variable through several attempts,
    // and an earlier "file exists" must not outlive the open that worked.
    error = fd < 0 ? lastError() : std::error_code();
    return fd;
  }

  std::size_t write(int fd, const void* bytes, std::size_t size, std::error_code& error) override {
    for (;;) {
      const ssize_t n = ::write(fd, bytes, size);
      if (n >= 0) {
        error.clear();
        return static_cast<std::size_t>(n);
      }
      // EINTR means no byte was taken; an interruption after some were returns their count
      // instead. Repeating the call therefore writes nothing twice.
      if (errno != EINTR) {
        error = lastError();
        return 0;
      }
    }
  }

  std::error_code sync(int fd) override { return ::fsync(fd) == 0 ? std::error_code() : lastError(); }

  std::error_code truncate(int fd, uint64_t size) override {
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return lastError();
    }
    return {};
  }

  // Not retried on EINTR: on Linux the descriptor is released regardless.
  std::error_code close(int fd) override { return ::close(fd) == 0 ? std::error_code() : lastError(); }

  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : lastError();
  }

  std::error_code remove(const std::filesystem::path& path) override {
    return ::unlink(path.c_str()) == 0 ? std::error_code() : lastError();
  }

  std::string databaseVfs() const override { return {}; }
};

}  // namespace

FileSystem& posixFileSystem() {
  // Never deleted, so a `File` closed during static destruction can still call through its
  // pointer.
  static PosixFileSystem* files = new PosixFileSystem();
  return *files;
}

std::error_code writeAll(FileSystem& files, int fd, std::string_view bytes) {
  // With 10 bytes and a first write of 6, the second round offers the last 4. Empty input succeeds
  // without a write.
  while (!bytes.empty()) {
    std::error_code error;
    const std::size_t written = files.write(fd, bytes.data(), bytes.size(), error);
    if (error) return error;
    // A write that takes nothing and reports nothing would loop for ever.
    if (written == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace rz::platform
