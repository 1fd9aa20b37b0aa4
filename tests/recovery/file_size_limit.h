#pragma once
// A stand-in for a full disk in tests: while a FileSizeLimit lives, no file
// of this process grows past the limit, so the kernel cuts a write short at
// the limit and fails the next one (EFBIG; the signal it would send is
// ignored).
//
// Main thread of a test; affects the whole process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

namespace rz::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace rz::test
