// The process-wide clock, scheduler and main loop stay with the platform
// layer and the process entry: everything else is handed the ones it uses,
// so a test builds its world and passes it in instead of swapping a global.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "layers/process_globals.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace rz::test {
namespace {

namespace fs = std::filesystem;

// Where the globals live, and the process entry that hands them to the root.
const std::vector<std::string> kOwners = {"platform/", "shell/ProcessEntry.cpp", "shell/main.cpp"};

// Components still reading the globals while their owners move them to
// constructor arguments. Only ever remove entries from this list.
const std::vector<std::string> kNotYetHandedDown = {};

std::string describeAll(const std::vector<GlobalUse>& uses) {
  std::string text;
  for (const auto& use : uses) text += "  " + use.file + ":" + std::to_string(use.line) + " reads " + use.global + "\n";
  return text;
}

TEST(ProcessGlobals, OnlyThePlatformAndTheProcessEntryReadThem) {
  std::vector<std::string> allowed = kOwners;
  allowed.insert(allowed.end(), kNotYetHandedDown.begin(), kNotYetHandedDown.end());
  const auto uses = findProcessGlobals(sourceDirectory(), allowed);
  EXPECT_TRUE(uses.empty()) << "take these through the constructor instead:\n" << describeAll(uses);
}

TEST(ProcessGlobals, EveryFileStillAllowedStillReadsOne) {
  // A component that no longer reads a global leaves the list, so the list
  // only ever shrinks and says what is left to do.
  const auto uses = findProcessGlobals(sourceDirectory(), kOwners);
  for (const auto& entry : kNotYetHandedDown) {
    const bool reads = std::any_of(uses.begin(), uses.end(), [&](const GlobalUse& use) { return use.file.starts_with(entry); });
    EXPECT_TRUE(reads) << entry << " reads none of the globals: remove it from the list";
  }
}

// ---------------------------------------------------------------------------
// The check itself, on a planted tree.

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(ProcessGlobals, APlantedTreeIsReadExactly) {
  TempDir root("rz-globals");
  writeFile(root.path() / "platform/clock.cpp", "Scheduler& Runtime::scheduler() { return s; }\n");
  writeFile(root.path() / "shell/ProcessEntry.cpp", "auto& loop = platform::MainLoop::shared();\n");
  writeFile(root.path() / "shell/AppControllerLaunch.cpp", "auto& c = platform::Runtime::clock();\n");
  writeFile(root.path() / "low/Timer.cpp",
            "// Unlike Runtime::clock(), the clock here is given.\n"
            "Timer::Timer(const platform::Clock& clock) : clock_(clock) {}\n"
            "auto now = platform::Runtime::clock().uptime();  // the global\n");
  writeFile(root.path() / "low/Relay.h",
            "inline void post() { platform::MainLoop::shared().post([] {}); }\n"
            "auto s = platform::Runtime::currentScheduler(); auto& t = Runtime::scheduler();\n");
  writeFile(root.path() / "low/Notes.txt", "MainLoop::shared()\n");

  const auto uses = findProcessGlobals(root.path(), {"platform/", "shell/ProcessEntry.cpp", "shell/AppController"});
  std::vector<std::string> found;
  for (const auto& use : uses) found.push_back(use.file + ":" + std::to_string(use.line) + " " + use.global);
  EXPECT_EQ(found, (std::vector<std::string>{"low/Relay.h:1 MainLoop::shared()",
                                             "low/Relay.h:2 Runtime::scheduler()",
                                             "low/Relay.h:2 Runtime::currentScheduler()",
                                             "low/Timer.cpp:3 Runtime::clock()"}));
}

}  // namespace
}  // namespace rz::test
