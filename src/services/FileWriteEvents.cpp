/*
 * Turns writes to a file into handler calls on the main loop. `open` sets up the watch and a stop
 * pipe, the thread sleeps in `select` on both, and the destructor writes to the pipe to end it.
 */
#include "services/FileWriteEvents.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace rz {

std::unique_ptr<FileWriteEvents> FileWriteEvents::open(const std::filesystem::path& path,
                                                       std::function<void()> handler,
                                                       platform::TaskRunner& mainThread) {
  // Non-blocking, or the loop that drains the events would hang once the queue is empty.
  const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notify < 0) return nullptr;
  if (::inotify_add_watch(notify, path.c_str(), IN_MODIFY) < 0) {
    ::close(notify);
    return nullptr;
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(notify);
    return nullptr;
  }
  return std::unique_ptr<FileWriteEvents>(new FileWriteEvents(notify, stop, std::move(handler), mainThread));
}

FileWriteEvents::~FileWriteEvents() {
  *alive_ = false;
  const char byte = 0;
  (void)!::write(stop_[1], &byte, 1);
  // Joined before the closes, so the thread never waits on a closed descriptor.
  thread_.join();
  ::close(notify_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

FileWriteEvents::FileWriteEvents(int notify, const int stop[2], std::function<void()> handler,
                                 platform::TaskRunner& mainThread)
    : notify_(notify), stop_{stop[0], stop[1]} {
  thread_ = std::thread([this, &mainThread, handler = std::move(handler), alive = alive_] {
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(notify_, &set);
      FD_SET(stop_[0], &set);
      if (::select(std::max(notify_, stop_[0]) + 1, &set, nullptr, nullptr, nullptr) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (FD_ISSET(stop_[0], &set)) return;
      char events[4096];
      // Empties the queue, as `select` would otherwise return at once again; several writes can
      // become one post.
      while (::read(notify_, events, sizeof events) > 0) {
      }
      mainThread.post([handler, alive] {
        // A task posted before the destructor ran finds false here and does nothing; `alive` is
        // shared because the task can outlive the object.
        if (*alive) handler();
      });
    }
  });
}

}  // namespace rz
