#pragma once
// Facts about this process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace rz::platform::process {

int32_t pid();
uint32_t uid();
// User plus system processor time of this process (getrusage).
Duration cpuTime();
// The arguments the process was started with (recorded by main()).
const std::vector<std::string>& arguments();
void setArguments(int argc, char** argv);
// Operating system name and version text, e.g. "Linux 6.1.0".
std::string operatingSystemVersion();

// When a process started, as wall time since 1970, to the microsecond as far
// as the kernel keeps it (clock ticks). Tells a process apart from a later
// one that reuses its id.
struct StartTime {
  uint64_t seconds = 0;
  uint64_t microseconds = 0;
  bool operator==(const StartTime&) const = default;
};
// Start time of the running process `pid`; none when no such process is
// visible (or pid is 0 or less).
std::optional<StartTime> startTime(int32_t pid);

// Ends and joins the threads the platform layer started for the process (the
// background pool, the timer thread, the network thread), so none of them is
// still running when static objects are destroyed. For a process about to
// end, once the work that needed them is done: tasks still queued never run
// and timers never fire. A pool task still running after a short bound is
// left to the process's end rather than holding it up; the answer is false
// then (true when every thread ended and was joined). Main thread.
bool endBackgroundThreads();

}  // namespace rz::platform::process
