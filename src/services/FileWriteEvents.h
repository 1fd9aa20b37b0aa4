#pragma once
// Write events of one file, delivered on the main loop: a thread of its own
// waits on inotify and posts `handler` for each batch of writes.
//
// Threading: made and destroyed on the main thread; the handler runs there,
// never after the object is gone.

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/clock.h"

namespace rz {

class FileWriteEvents {
 public:
  // Null when the file cannot be watched. `handler` runs on `mainThread`,
  // which outlives the watch.
  static std::unique_ptr<FileWriteEvents> open(const std::filesystem::path& path, std::function<void()> handler,
                                               platform::TaskRunner& mainThread);
  ~FileWriteEvents();
  FileWriteEvents(const FileWriteEvents&) = delete;
  FileWriteEvents& operator=(const FileWriteEvents&) = delete;

 private:
  FileWriteEvents(int notify, const int stop[2], std::function<void()> handler, platform::TaskRunner& mainThread);
  int notify_;
  int stop_[2];
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread thread_;
};

}  // namespace rz
