#pragma once
// The descriptor holder and errno reading the platform's file code shares
// between its files; not for use outside platform/.
//
// Thread safety: an `Fd` belongs to one thread at a time.

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace rz::platform::files {

inline std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Closes on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // close(2) can report a deferred write error; callers that wrote check it.
  int close() {
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

}  // namespace rz::platform::files
