/*
 * Feeds command lines from a growing file to a callback, through a poll that schedules its own
 * next run on the main loop. One offset, carried from run to run, marks how far the file has been
 * handled. Clearing the shared flag ends the chain at the next run.
 */
#include "platform/control_file.h"

#include <chrono>
#include <system_error>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/main_loop.h"

namespace rz::platform {

namespace {

constexpr auto kControlPollInterval = std::chrono::milliseconds(100);

}  // namespace

void pollControlFile(std::filesystem::path control, std::shared_ptr<bool> alive,
                      std::function<void(const std::string& command)> command) {
  struct Watch {
    std::filesystem::path control;
    std::size_t consumed = 0;  // bytes of the control file already handled
  };
  auto watch = std::make_shared<Watch>();
  watch->control = std::move(control);
  // The function holds only a weak pointer to itself, since a strong one would form a cycle and
  // never be freed.
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [alive = std::move(alive), watch, command = std::move(command),
           weakPoll = std::weak_ptr<std::function<void()>>(poll)] {
    if (!*alive) return;
    std::error_code error;
    auto bytes = files::readFile(watch->control, error, 1 << 20);
    if (bytes && bytes->size() > watch->consumed) {
      // Only whole lines are taken; a line still being written waits.
      const std::size_t end = bytes->rfind('\n');
      // With "a", a newline and "bc" in the file, end is 1: "a" is handed over, consumed becomes 2
      // and "bc" waits.
      if (end != std::string::npos && end + 1 > watch->consumed) {
        const std::string fresh = bytes->substr(watch->consumed, end + 1 - watch->consumed);
        watch->consumed = end + 1;
        std::size_t start = 0;
        while (start < fresh.size()) {
          const std::size_t stop = fresh.find('\n', start);
          const std::string line = fresh.substr(start, stop - start);
          start = stop + 1;
          if (line.empty()) continue;
          command(line);
        }
      }
    }
    if (auto self = weakPoll.lock()) {
      Runtime::scheduler().schedule(kControlPollInterval, MainLoop::shared(), [self] { (*self)(); });
    }
  };
  // The poll keeps itself alive through the scheduled calls.
  Runtime::scheduler().schedule(kControlPollInterval, MainLoop::shared(), [poll] { (*poll)(); });
}

}  // namespace rz::platform
