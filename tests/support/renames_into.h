#pragma once
// Counts the files renamed into one folder (each atomic write of a file there
// is one) between its making and each `count()`, which starts the count
// again. Test thread only.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

namespace rz::test {

class RenamesInto {
 public:
  explicit RenamesInto(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0) << folder;
  }
  ~RenamesInto() { close(fd_); }
  RenamesInto(const RenamesInto&) = delete;
  RenamesInto& operator=(const RenamesInto&) = delete;

  int count() {
    alignas(struct inotify_event) char buffer[4096];
    int renames = 0;
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        renames += (event->mask & IN_MOVED_TO) != 0;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return renames;
  }

 private:
  int fd_;
};

}  // namespace rz::test
