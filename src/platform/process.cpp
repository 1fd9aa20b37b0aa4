#include "platform/process.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "platform/background_threads.h"

namespace rz::platform::process {

namespace {

struct Arguments {
  std::once_flag once;
  std::vector<std::string> values;
  bool recorded = false;
};

Arguments& argumentState() {
  static auto* state = new Arguments;  // never destroyed: read until exit
  return *state;
}

// Without a recording from main() (tests, tools) the kernel's copy serves.
std::vector<std::string> readProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

namespace {
// Every log record carries the process identifier, and asking the kernel
// each time showed in the cost of a record. A forked child forgets it.
std::atomic<int32_t> gKnownPid{0};
}  // namespace

int32_t pid() {
  if (const int32_t known = gKnownPid.load(std::memory_order_relaxed)) return known;
  static std::once_flag forgetInChild;
  std::call_once(forgetInChild, [] { ::pthread_atfork(nullptr, nullptr, [] { gKnownPid.store(0); }); });
  const auto current = static_cast<int32_t>(::getpid());
  gKnownPid.store(current, std::memory_order_relaxed);
  return current;
}

uint32_t uid() { return static_cast<uint32_t>(::getuid()); }

Duration cpuTime() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return Duration::zero();
  auto toDuration = [](const timeval& tv) {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  return std::chrono::duration_cast<Duration>(toDuration(usage.ru_utime) + toDuration(usage.ru_stime));
}

// Recorded once by main() before other threads start; read-only afterwards.
const std::vector<std::string>& arguments() {
  auto& s = argumentState();
  std::call_once(s.once, [&] {
    if (!s.recorded) s.values = readProcCmdline();
  });
  return s.values;
}

void setArguments(int argc, char** argv) {
  auto& s = argumentState();
  std::call_once(s.once, [&] {
    s.recorded = true;
    for (int i = 0; i < argc; ++i) s.values.emplace_back(argv[i] ? argv[i] : "");
  });
}

std::string operatingSystemVersion() {
  struct utsname name {};
  if (::uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release;
}

}  // namespace rz::platform::process

namespace rz::platform::process {

namespace {

// Boot time in seconds since 1970 ("btime" of /proc/stat).
std::optional<uint64_t> bootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      uint64_t value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StartTime> startTime(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name (field 2) is in parentheses and may hold spaces or
  // parentheses itself: fields are counted after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ')'; field 22 is starttime.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  uint64_t ticks = 0;
  try {
    std::size_t used = 0;
    ticks = std::stoull(field, &used);
    if (used != field.size()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  const long hertz = sysconf(_SC_CLK_TCK);
  const auto boot = bootTimeSeconds();
  if (hertz <= 0 || !boot) return std::nullopt;
  const uint64_t hz = static_cast<uint64_t>(hertz);
  StartTime start;
  start.seconds = *boot + ticks / hz;
  start.microseconds = (ticks % hz) * 1'000'000 / hz;
  return start;
}

bool endBackgroundThreads() {
  // The timer thread first: a timer firing now would post to the pool or the
  // network thread. The pool next, whose tasks may start network work.
  // Work queued just before the end (removing a recording whose text went
  // out, a last log record) gets a moment to run even on a busy machine;
  // a pool kept busy by waits that never end costs the exit that moment.
  endTimerThread();
  const bool poolJoined = endBackgroundPool(std::chrono::milliseconds(300), std::chrono::milliseconds(500));
  endNetworkThread();
  return poolJoined;
}

}  // namespace rz::platform::process
