// Every test gets a fresh temporary home and temporary folder, removed
// afterwards.
//
// The environment is set once, here, before any thread starts, and never
// again: work a test leaves running may read it on another thread at any
// time. HOME and TMPDIR name a scratch folder of this process (for what
// reads them directly: libraries, child processes the code under test
// starts), and each test's own folders reach the code through
// platform::paths::installPlaces.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

class FreshHomeListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { home_ = std::make_unique<rz::test::TempHome>(); }
  void OnTestEnd(const testing::TestInfo&) override { home_.reset(); }

 private:
  std::unique_ptr<rz::test::TempHome> home_;
};

// A new folder with `home` and `tmp` inside, for this process alone; empty
// when it cannot be made.
fs::path makeScratch() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (fs::path(base && *base ? base : "/tmp") / "rz-tests-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  const fs::path root = pattern;
  std::error_code error;
  fs::create_directory(root / "home", error);
  if (!error) fs::create_directory(root / "tmp", error);
  if (error) return {};
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = makeScratch();
  if (scratch.empty()) {
    std::fprintf(stderr, "no scratch folder for the tests\n");
    return 1;
  }
  setenv("HOME", (scratch / "home").c_str(), 1);
  setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshHomeListener);
  const int result = RUN_ALL_TESTS();
  // No thread of the code under test may still run while statics go.
  rz::platform::process::endBackgroundThreads();
  std::error_code ignored;
  fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(scratch, ignored);
  return result;
}
