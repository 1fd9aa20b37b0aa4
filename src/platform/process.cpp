#include "platform/process.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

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

int32_t pid() { return static_cast<int32_t>(::getpid()); }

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
