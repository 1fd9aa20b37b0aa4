// The layer order of src/: the tree as it is keeps it, and the check finds a
// planted upward include (or library link) in a small tree of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "layers/layer_check.h"
#include "support/temp_home.h"

namespace rz::test {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened; LayerOrder::parse() then finds no list,
// and the tests that assert on the order stop there.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // check reads it.
  std::ofstream(file, std::ios::binary) << text;
}

std::string describeAll(const std::vector<LayerViolation>& violations) {
  std::string text;
  for (const auto& violation : violations) text += "  " + violation.describe() + "\n";
  return text;
}

const fs::path kSourceRoot = rz::test::sourceDirectory();

TEST(LayerOrder, TheSourceTreeIncludesOnlyDownwards) {
  auto order = LayerOrder::parse(readFile(kSourceRoot / "CMakeLists.txt"));
  // Has to be an ASSERT: going on would dereference an empty optional.
  ASSERT_TRUE(order) << "src/CMakeLists.txt has no set(RZ_LAYERS ...)";
  const auto violations = checkIncludes(kSourceRoot, *order);
  EXPECT_TRUE(violations.empty()) << "includes against the layer order:\n" << describeAll(violations);
}

TEST(LayerOrder, EveryLibraryLinksOnlyLibrariesBelowIt) {
  const std::string build = readFile(kSourceRoot / "CMakeLists.txt");
  auto order = LayerOrder::parse(build);
  ASSERT_TRUE(order);
  const auto violations = checkLibraries(build, "src/CMakeLists.txt", *order);
  EXPECT_TRUE(violations.empty()) << describeAll(violations);
  // The helper module sits beside the source folder, under the repository's `cmake` folder, so
  // checkLibraries() does not see it and its text is searched here.
  EXPECT_EQ(readFile(kSourceRoot.parent_path() / "cmake" / "RzLibrary.cmake").find("rz_link_back"),
            std::string::npos);
}

TEST(LayerOrder, EverySourceFolderIsInTheOrder) {
  auto order = LayerOrder::parse(readFile(kSourceRoot / "CMakeLists.txt"));
  ASSERT_TRUE(order);
  // Goes from the list to the disk. The other direction comes from checkIncludes(), which reports
  // a source file outside every listed folder.
  for (const auto& folder : order->folders()) {
    EXPECT_TRUE(fs::is_directory(kSourceRoot / folder)) << folder << " is listed but missing";
  }
}

// ---------------------------------------------------------------------------
// The check itself, on planted trees.

const char* kPlantedBuild = R"(
# Lowest first.
set(RZ_LAYERS
  "base"
  "low high"
  "ui/inner top")
rz_library(rz_base base DEPS Threads::Threads)
rz_library(rz_low low DEPS rz_base)
rz_library(rz_high high DEPS rz_low rz_base)
rz_library(rz_ui_inner ui/inner DEPS rz_high)
rz_library(rz_top top DEPS rz_ui_inner)
)";

// One planted file and the violations it should cause. `name` also becomes the test's name, so it
// must be unique and made of letters, digits or underscores. An expected line of 0 stands for the
// file itself rather than one of its includes.
struct IncludeCase {
  std::string name;
  std::string file;      // relative to the planted root
  std::string contents;
  std::vector<std::string> expected;  // "file:line" of each violation, in order
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const IncludeCase& c, std::ostream* out) { *out << c.name; }

class PlantedIncludeTest : public testing::TestWithParam<IncludeCase> {};

// Plants a tree without violations, adds the case's file and compares the whole list, so a missed
// violation and a surplus one both fail. The ranks are base 0, low 1, high 2, ui/inner 3 and top
// 4.
TEST_P(PlantedIncludeTest, FindsExactlyTheIncludesAgainstTheOrder) {
  const IncludeCase& c = GetParam();
  TempDir root("rz-layers");
  // A tree that keeps the order, then the case's file.
  writeFile(root.path() / "base/Base.h", "#pragma once\n#include <string>\n");
  writeFile(root.path() / "low/Low.h", "#pragma once\n#include \"base/Base.h\"\n");
  // `high/High.h` is never written, though two files include it: the check judges the spelled path
  // and does not open what is included.
  writeFile(root.path() / "high/High.cpp", "#include \"low/Low.h\"\n#include \"High.h\"\n");
  writeFile(root.path() / "ui/inner/Inner.h", "#include \"high/High.h\"\n");
  writeFile(root.path() / "top/Top.cpp", "#include \"ui/inner/Inner.h\"\n#include \"base/Base.h\"\n");
  // No case reuses a path from the tree above; doing so would overwrite that file.
  writeFile(root.path() / c.file, c.contents);

  auto order = LayerOrder::parse(kPlantedBuild);
  ASSERT_TRUE(order);
  const auto violations = checkIncludes(root.path(), *order);
  std::vector<std::string> found;
  for (const auto& violation : violations) {
    found.push_back(violation.file + ":" + std::to_string(violation.line));
    EXPECT_FALSE(violation.what.empty());
  }
  // Comparing in order is sound because checkIncludes() sorts the files and reads each from top to
  // bottom.
  EXPECT_EQ(found, c.expected) << describeAll(violations);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, PlantedIncludeTest,
    testing::Values(
        IncludeCase{"DownwardIncludesPass", "high/Extra.h",
                    "#pragma once\n#include \"base/Base.h\"\n#include \"low/Low.h\"\n", {}},
        IncludeCase{"AnUpwardIncludeIsNamedWithItsLine", "base/Extra.cpp",
                    "#include \"base/Base.h\"\n\n#include \"top/Top.h\"\n", {"base/Extra.cpp:3"}},
        IncludeCase{"WithinATierOnlyEarlierFoldersMayBeUsed", "low/Extra.cpp",
                    "#include \"high/High.h\"\n", {"low/Extra.cpp:1"}},
        IncludeCase{"ANestedFolderIsItsOwnLayer", "high/Extra.cpp",
                    "#include \"ui/inner/Inner.h\"\n", {"high/Extra.cpp:1"}},
        IncludeCase{"IndentedAndSpacedIncludesCount", "low/Extra.h",
                    "#if 1\n  #  include \"top/Top.h\"\n#endif\n", {"low/Extra.h:2"}},
        IncludeCase{"AnIncludeOutsideEveryFolderIsRefused", "top/Extra.cpp",
                    "#include \"elsewhere/Thing.h\"\n", {"top/Extra.cpp:1"}},
        IncludeCase{"AFolderOutsideTheOrderIsRefused", "stray/Thing.cpp",
                    "#include \"base/Base.h\"\n", {"stray/Thing.cpp:0"}},
        IncludeCase{"SystemIncludesAndNeighboursAreNotChecked", "base/Extra.cpp",
                    "#include <top/Top.h>\n#include \"Base.h\"\n", {}}),
    [](const testing::TestParamInfo<IncludeCase>& info) { return info.param.name; });

// Also shows that `Threads::Threads` is passed over, and that a library's folder comes from the
// call's second argument: `rz_ui_inner` builds `ui/inner`.
TEST(PlantedLibraries, AnOrderedBuildPasses) {
  auto order = LayerOrder::parse(kPlantedBuild);
  ASSERT_TRUE(order);
  EXPECT_TRUE(checkLibraries(kPlantedBuild, "CMakeLists.txt", *order).empty());
}

TEST(PlantedLibraries, LinksAgainstTheOrderAreNamed) {
  const struct {
    const char* name;
    std::string build;
    std::vector<int> lines;
  } cases[] = {
      {"upward dependency",
       std::string(kPlantedBuild) + "rz_library(rz_base2 base DEPS rz_top)\n", {12}},
      {"same folder", std::string(kPlantedBuild) + "rz_library(rz_low2 low DEPS rz_low)\n", {12}},
      {"unknown library", std::string(kPlantedBuild) + "rz_library(rz_x top DEPS rz_nowhere)\n",
       {12}},
      {"linked back by hand", std::string(kPlantedBuild) + "rz_link_back(rz_base rz_top)\n", {12}},
      {"commented out", std::string(kPlantedBuild) + "# rz_link_back(rz_base rz_top)\n", {}},
  };
  // One order serves every case, since the appended lines leave the layer list as it was.
  auto order = LayerOrder::parse(kPlantedBuild);
  ASSERT_TRUE(order);
  for (const auto& c : cases) {
    std::vector<int> lines;
    // Each violation adds its line, repeats included, so the comparison also fixes how many are
    // reported: `rz_base2` in base (rank 0) linking `rz_top` (rank 4) must give exactly one.
    for (const auto& violation : checkLibraries(c.build, "CMakeLists.txt", *order)) {
      EXPECT_EQ(violation.file, "CMakeLists.txt");
      lines.push_back(violation.line);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// Four ways to get no order: no list at all, a list without folders, `a` listed twice across two
// quoted strings, and a list that disappears with its comment before the search.
TEST(PlantedLibraries, AMissingOrRepeatedOrderIsNoOrder) {
  EXPECT_FALSE(LayerOrder::parse("rz_library(rz_a a DEPS)\n"));
  EXPECT_FALSE(LayerOrder::parse("set(RZ_LAYERS)\n"));
  EXPECT_FALSE(LayerOrder::parse("set(RZ_LAYERS \"a b\" \"a\")\n"));
  EXPECT_FALSE(LayerOrder::parse("# set(RZ_LAYERS \"a\")\n"));
}

}  // namespace
}  // namespace rz::test
