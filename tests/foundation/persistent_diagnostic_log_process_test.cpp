// The whole helper over a log folder it must refuse: it says so once, writes
// nothing through the link, and serves its parent as usual. And the whole
// helper on a small file system that fills up: its log keeps whole records
// only, and says what it lost once space returns.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <chrono>

#include "foundation/DiagnosticEvent.h"
#include "support/temp_home.h"
#include "support/test_parent.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(PersistentDiagnosticLogProcess, AHelperWhoseLogFolderIsALinkWarnsOnceAndServes) {
  const fs::path logs = test::currentHome() / "Library" / "Logs";
  const fs::path victim = test::currentHome() / "victim";
  fs::create_directories(logs);
  fs::create_directory(victim);
  fs::permissions(victim, fs::perms(0755));
  fs::create_directory_symlink(victim, logs / "DezodUdividozor");

  test::TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  parent.objectsBeforeSentinel("after-start");  // requests are still answered
  parent.closePipe();
  ASSERT_EQ(parent.wait(), std::optional<int>(0)) << parent.standardError();

  EXPECT_EQ(occurrences(parent.standardError(), "Refusing the diagnostic log item"), 1u) << parent.standardError();
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0755));
}

// A small file system of its own, mounted for the test's life (CI runs as
// root); `error` tells why when it cannot be mounted.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& where, const std::string& size) : where_(where) {
    fs::create_directories(where_);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) {
      error = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (error.empty()) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Writes a file until the file system is full, then frees `spare` bytes of it.
  void fill(const fs::path& filler, std::size_t spare) {
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(4096, 'x');
      while (out.write(block.data(), block.size())) {
      }
    }
    // Whatever the stream buffered last did not all fit: the size is what
    // the file system holds, and the last page freed gives the spare room.
    const auto size = fs::file_size(filler);
    fs::resize_file(filler, size > spare ? size - spare : 0);
  }

  std::string error;

 private:
  fs::path where_;
};

// The helper's log, its archives first, line by line.
std::vector<std::string> logLines(const fs::path& folder) {
  std::vector<std::string> lines;
  for (int k = 15; k >= 0; --k) {
    fs::path file = folder / "DezodUdividozor.jsonl";
    if (k > 0) file += "." + std::to_string(k);
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

TEST(PersistentDiagnosticLogProcess, AFullDiskLeavesOnlyWholeRecordsAndTheLossIsToldOnceSpaceReturns) {
  const fs::path home = test::currentTmp() / "small-home";
  SmallFileSystem small(home, "4m");
  if (!small.error.empty()) GTEST_SKIP() << "a small file system cannot be mounted here: " << small.error;
  const fs::path logs = home / "Library/Logs/DezodUdividozor";

  test::TestParent::Options options;
  options.environment["HOME"] = home.string();
  test::TestParent parent(options);
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  parent.objectsBeforeSentinel("after-start");
  // The launch's records are on disk before it fills.
  const auto launchWritten = [&] {
    const auto lines = logLines(logs);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("[ElectronHelperIPC] state=ready") != std::string::npos;
    });
  };
  for (int i = 0; i < 500 && !launchWritten(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(launchWritten());

  // One page left: a run of requests logs more than fits in it, so the
  // write that carries their records is cut short by the full disk.
  small.fill(home / "filler", 4096);
  std::string run;
  for (int i = 0; i < 40; ++i) {
    run += json{{"authToken", parent.secret()},
                {"surface", "settings"},
                {"message", test::TestParent::actionEnvelope("ready", "full-" + std::to_string(i))}}
               .dump() +
           "\n";
  }
  parent.sendRaw(run);
  ASSERT_TRUE(parent.waitForResult("full-39"));
  parent.objectsBeforeSentinel("while-full");
  // The log writes its batch at the end of a short gathering window.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  fs::remove(home / "filler");
  parent.objectsBeforeSentinel("space-again");
  parent.closePipe();
  ASSERT_EQ(parent.wait(), std::optional<int>(0)) << parent.standardError();

  std::vector<std::string> messages;
  for (const auto& line : logLines(logs)) {
    const auto record = decodeDiagnosticEvent(line);
    EXPECT_TRUE(record.has_value()) << "not a whole record: " << line;
    if (record) messages.push_back(record->message);
  }
  const auto told = std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("[Logging] action=dropped reason=storage_limit count=");
  });
  EXPECT_EQ(told, 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[App] clean termination"), 1);
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("[ElectronHelperIPC] state=ready");
  }));
}

}  // namespace
}  // namespace rz
