#pragma once
// A file no one can remove or change while the object lives (the file
// system's immutable flag), for tests of removals that fail. Setting the flag
// needs privileges: `held()` says whether it took, and the test skips what
// needs it otherwise. The flag is cleared again on destruction, so the
// test's folder can be removed.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace rz::test {

class UndeletableFile {
 public:
  explicit UndeletableFile(const std::filesystem::path& path) : path_(path) { held_ = setImmutable(true); }
  ~UndeletableFile() {
    if (held_) setImmutable(false);
  }
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;
  bool held() const { return held_; }

 private:
  bool setImmutable(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path path_;
  bool held_ = false;
};

}  // namespace rz::test
