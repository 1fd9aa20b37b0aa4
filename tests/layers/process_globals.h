#pragma once
// Finds code under a source root that reads the process-wide clock,
// scheduler or main loop. Only the platform layer (which owns them) and the
// process entry (which hands them to the composition root) may; every other
// component is given its clock, scheduler and main-thread runner by whoever
// builds it, so a test can hand it a virtual one without swapping a global.

#include <filesystem>
#include <string>
#include <vector>

namespace rz::test {

struct GlobalUse {
  std::string file;  // relative to the checked root
  int line = 0;
  std::string global;  // what is read, e.g. "MainLoop::shared()" or "steady_clock::now()"
};

// Every use outside `allowed`: entries ending in '/' allow a folder, others
// allow every file whose relative path starts with the entry (so
// "shell/AppController" allows its header and each of its units). The code
// is read as tokens: a read split over lines or with spaces around `::` is
// found; comments and string literals are not read. A
// standard clock's `now()` (std::chrono's system, steady and the rest) is a
// read of the process's time too. A use's line is the line of its first
// token.
std::vector<GlobalUse> findProcessGlobals(const std::filesystem::path& sourceRoot,
                                          const std::vector<std::string>& allowed);

}  // namespace rz::test
