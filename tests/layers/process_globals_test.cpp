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
const std::vector<std::string> kNotYetHandedDown = {
    // The envelope's sent-at stamp and event time read the system clock.
    "reporting/EnvelopeCrashReportingClient.cpp",
    // The diagnostic log's shared writer, and its constructor that takes a
    // queue alone, gather on the system scheduler.
    "foundation/PersistentDiagnosticLog.cpp",
    // The forwarding holder answers the system scheduler until the process
    // entry hands the services theirs.
    "foundation/HandedServices.cpp",
    // The journal's creation time defaults to the system clock.
    "recovery/RecordingDurableDictationJournal.h",
    // The wait for an idle upload queue measures its limit on the steady
    // clock.
    "recordinglog/UploadSuspension.cpp",
};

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
  // Read as tokens: a read broken over lines, spaced out or behind a comment
  // between its parts is still a read; words in comments and strings are not.
  writeFile(root.path() / "low/Split.cpp",
            "auto& s = platform::Runtime::\n"
            "    scheduler();\n"
            "auto& l = MainLoop :: shared /* the loop */ ( );\n"
            "log(\"Runtime::clock() is not read here\"); /* nor Runtime::clock()\n"
            "   here */ constexpr auto kFrame = 16'667;\n"
            "#define NOW() platform::Runtime::clock()\n");
  // The system scheduler, however it is reached.
  writeFile(root.path() / "low/Writer.cpp",
            "// systemScheduler() named in a comment is no read\n"
            "Writer w(platform::systemScheduler(), window);\n");
  // The standard clocks read the machine's time past the virtual one.
  writeFile(root.path() / "low/Chrono.cpp",
            "const auto a = std::chrono::steady_clock::now();\n"
            "using namespace std::chrono;\n"
            "const auto b = system_clock\n"
            "    ::now();\n"
            "std::chrono::system_clock::time_point kept;  // a type, not a read\n"
            "auto c = std::chrono::high_resolution_clock::now(); auto d = file_clock::now();\n");

  const auto uses = findProcessGlobals(root.path(), {"platform/", "shell/ProcessEntry.cpp", "shell/AppController"});
  std::vector<std::string> found;
  for (const auto& use : uses) found.push_back(use.file + ":" + std::to_string(use.line) + " " + use.global);
  EXPECT_EQ(found, (std::vector<std::string>{"low/Chrono.cpp:1 steady_clock::now()",
                                             "low/Chrono.cpp:3 system_clock::now()",
                                             "low/Chrono.cpp:6 high_resolution_clock::now()",
                                             "low/Chrono.cpp:6 file_clock::now()",
                                             "low/Relay.h:1 MainLoop::shared()",
                                             "low/Relay.h:2 Runtime::currentScheduler()",
                                             "low/Relay.h:2 Runtime::scheduler()",
                                             "low/Split.cpp:1 Runtime::scheduler()",
                                             "low/Split.cpp:3 MainLoop::shared()",
                                             "low/Split.cpp:6 Runtime::clock()",
                                             "low/Timer.cpp:3 Runtime::clock()",
                                             "low/Writer.cpp:2 systemScheduler()"}));
}

}  // namespace
}  // namespace rz::test
