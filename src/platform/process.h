#pragma once
// Facts about this process.

#include <cstdint>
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

}  // namespace rz::platform::process
