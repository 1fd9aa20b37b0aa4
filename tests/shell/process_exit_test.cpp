// The helper's way out of `main`: a pool thread still running past the exit's
// time limit must not meet static objects being destroyed, and the status and
// the log survive the shorter way out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "foundation/DiagnosticLogHold.h"
#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/serial_queue.h"
#include "shell/ProcessEntry.h"
#include "support/child_process.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLogFolder = "RZ_EXIT_CHILD_LOG_FOLDER";
constexpr const char* kStuck = "RZ_EXIT_CHILD_STUCK";
constexpr int kStatus = 3;
constexpr const char* kDestroyed = "statics destroyed";
constexpr const char* kRecord = "[ExitTest] recorded before the end";

// Tells standard error when static objects are destroyed.
struct Witness {
  ~Witness() {
    const std::string line = std::string(kDestroyed) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
};

// The child: ends as the helper's `main` ends, with a pool task that never
// returns when asked to.
TEST(ProcessExitChild, EndsAsTheHelperDoes) {
  const char* folder = std::getenv(kLogFolder);
  const char* stuck = std::getenv(kStuck);
  if (folder == nullptr || stuck == nullptr) GTEST_SKIP() << "runs as a child only";
  static Witness witness;
  // Never destroyed, as the helper's own log.
  Diagnostics::setSharedForTesting(new Diagnostics(std::make_shared<PersistentDiagnosticLog>(folder)));
  if (std::string(stuck) == "yes") {
    auto started = std::make_shared<std::atomic<bool>>(false);
    platform::BackgroundPool::detach([started] {
      started->store(true);
      std::promise<void> never;
      never.get_future().wait();
    });
    for (int i = 0; i < 5000 && !started->load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started->load());
  }
  // The record waits to be handed to the log's queue: only the exit's own
  // flush can write it.
  DiagnosticLogHold hold;
  Diagnostics::shared().record(kRecord);
  std::exit(ProcessEntry::endThreadsBeforeExit(kStatus));
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ProcessExit, AThreadLeftRunningEndsTheProcessWithItsStatusAndLogButNoStaticDestruction) {
  struct Case {
    const char* name;
    bool stuck;
    bool staticsDestroyed;
  };
  const Case cases[] = {
      {"every thread joined", false, true},
      {"a pool task still running", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = fs::temp_directory_path() / (std::string("exit-") + (c.stuck ? "stuck" : "joined"));
    fs::create_directories(folder);
    test::ChildProcess child(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=ProcessExitChild.*"},
                             {{kLogFolder, folder.string()}, {kStuck, std::string(c.stuck ? "yes" : "no")}});
    const auto status = child.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the exit hung";
    EXPECT_EQ(*status, kStatus) << child.standardOutput() << child.standardError();
    EXPECT_EQ(child.standardError().find(kDestroyed) != std::string::npos, c.staticsDestroyed)
        << child.standardError();
    // The ordinary way out leaves a held record to the holder; the short way
    // writes it.
    if (c.stuck) {
      EXPECT_NE(readAll(folder / PersistentDiagnosticLog::kFileName).find(kRecord), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace rz
