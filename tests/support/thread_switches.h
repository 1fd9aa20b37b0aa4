#pragma once
// Context switches of this process's own threads, read from /proc: a test's
// measure of how often a thread was woken.
//
// Threads: any.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace rz::test {

// Context switches so far, voluntary and not, of the threads whose name
// `counted` accepts; the calling thread is left out.
template <typename Counted>
long threadContextSwitches(Counted counted) {
  const std::string self = std::to_string(::gettid());
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!counted(name)) continue;
    std::ifstream status(task.path() / "status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        total += value;
      }
    }
  }
  return total;
}

// Those of the process's timer thread (none when it was never started).
inline long timerThreadContextSwitches() {
  return threadContextSwitches([](const std::string& name) { return name == "rz-timer"; });
}

}  // namespace rz::test
