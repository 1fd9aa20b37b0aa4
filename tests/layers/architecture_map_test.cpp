// The map of the tree (docs/architecture.md) is read by newcomers walking the
// dictation's road file by file: a path it names that is gone sends them
// looking for code that does not exist. Every path it names must be there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "layers/doc_paths.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace rz::test {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string describeAll(const std::vector<MissingDocPath>& missing) {
  std::string text;
  for (const auto& path : missing) text += "  line " + std::to_string(path.line) + ": " + path.path + "\n";
  return text;
}

TEST(ArchitectureMap, EveryPathItNamesExists) {
  const fs::path root = sourceDirectory().parent_path();
  const fs::path map = root / "docs" / "architecture.md";
  ASSERT_TRUE(fs::exists(map)) << map;
  const auto missing = missingDocPaths(readAll(map), root, map.parent_path());
  EXPECT_TRUE(missing.empty()) << "docs/architecture.md names paths that do not exist:\n" << describeAll(missing);
}

// The check itself, on a planted tree: each spelling the map uses for a
// path, present and missing.
TEST(ArchitectureMap, APlantedMapIsReadExactly) {
  TempDir root("rz-map");
  writeFile(root.path() / "src/dictation/DictationRecoveryLane.cpp", "");
  writeFile(root.path() / "src/coordination/DictationEnding.cpp", "");
  writeFile(root.path() / "tests/support/test_world.h", "");
  writeFile(root.path() / "tools/loopback-peers/main.cpp", "");
  writeFile(root.path() / "README.md", "");
  writeFile(root.path() / "docs/build-time.md", "");
  const std::string map =
      "Back to the [README](../README.md); see [build times](build-time.md) and [gone](gone.md).\n"
      "`src/coordination/DictationEnding.cpp` (host: `src/shell/AppControllerEnding.cpp`)\n"
      "`src/dictation/DictationRecovery*.cpp` and `src/dictation/DictationRetry*.cpp`\n"
      "`test_world.h`, `world.advance(d)`, `AppController::…Host`, `DictationEnding.cpp`, `SessionEnd.cpp`\n"
      "`tools/loopback-peers` `src/ui/` `src/gone/` `--tsan` `Demo.*`\n";
  const auto missing = missingDocPaths(map, root.path(), root.path() / "docs");
  std::vector<std::string> found;
  for (const auto& path : missing) found.push_back(std::to_string(path.line) + " " + path.path);
  EXPECT_EQ(found, (std::vector<std::string>{"1 gone.md", "2 src/shell/AppControllerEnding.cpp",
                                             "3 src/dictation/DictationRetry*.cpp", "4 SessionEnd.cpp",
                                             "5 src/ui/", "5 src/gone/"}));
}

}  // namespace
}  // namespace rz::test
