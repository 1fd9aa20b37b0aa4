/*
 * Lays out app bundles in temporary directories and checks which bundle an executable's path leads
 * to and what its Info.plist yields. Several tests ask Bundle::forExecutable about a path, while
 * others exercise the process-wide Bundle::main(). The main bundle depends on how a process was
 * started, so runProbe forks and re-executes this same test binary with a chosen argv[0] and a
 * filter for the probe test. The child learns the output path from an environment variable and
 * writes two lines there, which the parent reads once the child has ended.
 */
#include "platform/bundle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/bundle_fixture.h"
#include "support/nul_plists.h"
#include "support/temp_home.h"

namespace rz::platform {
namespace {

namespace fs = std::filesystem;

// Holds one real boolean and one string spelled "true", so a reader that converted strings to
// booleans would be noticed.
const PlistDictionary kInfo{
    {"CFBundleIdentifier", "com.example.Probe"},
    {"RirerezuduGenericHoverResolver", true},
    {"RirerezuduBuildChannel", "true"},
};

TEST(Bundle, FindsTheEnclosingAppAndKeepsInfoTypes) {
  test::TempDir dir;
  auto layout = test::makeBundle(dir.path(), "Probe Helper.app", kInfo);
  Bundle bundle = Bundle::forExecutable(layout.executablePath);
  EXPECT_TRUE(bundle.isApplicationBundle());
  EXPECT_EQ(bundle.bundlePath(), layout.bundlePath);
  EXPECT_EQ(bundle.resourcesPath(), layout.bundlePath / "Contents" / "Resources");
  EXPECT_EQ(bundle.identifier(), "com.example.Probe");
  EXPECT_EQ(plistBool(bundle.infoDictionary(), "RirerezuduGenericHoverResolver"), true);
  // The value is the string "true", so the boolean read has to give nothing instead of converting
  // it.
  EXPECT_EQ(plistBool(bundle.infoDictionary(), "RirerezuduBuildChannel"), std::nullopt);
  EXPECT_EQ(bundle.infoError(), std::nullopt);
}

TEST(Bundle, OnlyTheExactAppLayoutCounts) {
  test::TempDir dir;
  const char* layouts[] = {
      "Foo.app/Contents/Bar/exe",         // not MacOS
      "Foo.app/MacOS/exe",                // no Contents
      "Foo/Contents/MacOS/exe",           // not a .app
      ".app/Contents/MacOS/exe",          // a hidden folder, no name
      "Foo.app/Contents/MacOS/sub/exe",   // one level too deep
      "Foo.app.d/Contents/MacOS/exe",
  };
  // Only Foo.app is laid out on disk; the loop just forms paths, several of which pass through it.
  test::makeBundle(dir.path(), "Foo.app", kInfo);  // an Info.plist that must not be used
  for (const char* relative : layouts) {
    fs::path exe = dir.path() / relative;
    Bundle bundle = Bundle::forExecutable(exe);
    EXPECT_FALSE(bundle.isApplicationBundle()) << relative;
    EXPECT_EQ(bundle.identifier(), std::nullopt) << relative;
    EXPECT_TRUE(bundle.infoDictionary().empty()) << relative;
    // Without an app around it, the bundle path falls back to the executable's own directory: for
    // Foo.app/Contents/MacOS/sub/exe that is Foo.app/Contents/MacOS/sub.
    EXPECT_EQ(bundle.bundlePath(), exe.parent_path()) << relative;
  }
}

TEST(Bundle, BadInfoGivesEmptyInfoAndAReason) {
  test::TempDir dir;
  // The explicit length 11 keeps the three NUL bytes after the eight characters of bplist00; a
  // plain C string would stop at the first of them.
  const std::pair<const char*, std::string> cases[] = {
      {"Malformed.app", "<plist><dict><key>CFBundleIdentifier</key>"},
      {"Array.app", "<plist version=\"1.0\"><array><string>x</string></array></plist>"},
      {"Binary.app", std::string("bplist00\0\0\0", 11)},
  };
  std::vector<std::pair<std::string, std::string>> all(std::begin(cases), std::end(cases));
  for (const auto& [name, raw] : test::nulPlists()) all.emplace_back(std::string("NUL ") + name + ".app", raw);
  for (const auto& [name, raw] : all) {
    auto layout = test::makeBundleWithRawInfo(dir.path(), name, raw);
    Bundle bundle = Bundle::forExecutable(layout.executablePath);
    EXPECT_TRUE(bundle.isApplicationBundle()) << name;
    EXPECT_TRUE(bundle.infoDictionary().empty()) << name;
    EXPECT_EQ(bundle.identifier(), std::nullopt) << name;
    // Fatal on failure, because the next line dereferences the optional.
    ASSERT_TRUE(bundle.infoError().has_value()) << name;
    EXPECT_NE(bundle.infoError()->find("Info.plist"), std::string::npos) << *bundle.infoError();
  }
  // An absent Info.plist is not an error: the dictionary is empty as for a malformed one, but no
  // reason is reported.
  auto missing = test::makeBundle(dir.path(), "Missing.app", {});
  fs::remove(missing.bundlePath / "Contents" / "Info.plist");
  Bundle bundle = Bundle::forExecutable(missing.executablePath);
  EXPECT_TRUE(bundle.infoDictionary().empty());
  EXPECT_EQ(bundle.infoError(), std::nullopt);
}

TEST(Bundle, MainIsOneObjectForEveryThread) {
  // Sized up front so that each thread writes its own element and needs no lock; the index is
  // captured by value because the loop goes on changing it. Eight equal pointers collapse to a set
  // of size 1.
  std::vector<const Bundle*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &Bundle::main(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const Bundle*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(Bundle, OverrideReplacesMainUntilCleared) {
  test::TempDir dir;
  auto layout = test::makeBundle(dir.path(), "Override.app", kInfo);
  Bundle::overrideMainForTesting(Bundle::forExecutable(layout.executablePath));
  EXPECT_EQ(Bundle::main().identifier(), "com.example.Probe");
  // The override is shared by the whole process, so it has to be cleared before other tests ask
  // for the main bundle.
  Bundle::overrideMainForTesting(std::nullopt);
  EXPECT_NE(Bundle::main().bundlePath(), layout.bundlePath);
}

// Started as a child through a link inside a test-laid-out bundle: reports
// the main bundle that process found from its argv[0].
TEST(BundleProbe, ReportsMainBundle) {
  // The variable is the switch between the two roles of this binary: an ordinary run skips here, a
  // child started by runProbe goes on.
  const char* out = std::getenv("RZ_BUNDLE_PROBE_OUT");
  if (!out) GTEST_SKIP() << "runs only as the child of MainBundleIsFoundThroughALinkedExecutable";
  Bundle::setExecutablePath(process::arguments().at(0));
  const Bundle& main = Bundle::main();
  // The placeholder keeps the report at two lines even without an identifier, which is the count
  // the parent asserts.
  std::ofstream(out) << main.identifier().value_or("<none>") << "\n"
                     << main.bundlePath().string() << "\n";
}

// The file to execute and argv[0] are separate, so a test can choose how the program believes it
// was called. Both executable and output have to be absolute, since the child changes directory
// before it uses them.
std::vector<std::string> runProbe(const fs::path& executable, const std::string& argv0,
                                  const fs::path& workingDirectory, const fs::path& output) {
  pid_t child = fork();
  if (child == 0) {
    setenv("RZ_BUNDLE_PROBE_OUT", output.c_str(), 1);
    // The child leaves through _exit so that it never runs the parent's exit handlers or the
    // remaining tests. The codes tell the failed step: 120 for chdir, 122 for freopen, 121 for
    // execv.
    if (chdir(workingDirectory.c_str()) != 0) _exit(120);
    if (!freopen("/dev/null", "w", stdout)) _exit(122);
    const char* args[] = {argv0.c_str(), "--gtest_filter=BundleProbe.*", nullptr};
    execv(executable.c_str(), const_cast<char* const*>(args));
    _exit(121);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The printed value is the raw wait status, so a failed execv shows as 121 * 256 = 30976.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Bundle, MainBundleIsFoundThroughALinkedExecutable) {
  test::TempDir dir;
  // On Linux /proc/self/exe names the real binary even when it was started through a link, so the
  // enclosing bundle can be found only from argv[0].
  fs::path self = fs::read_symlink("/proc/self/exe");
  auto layout = test::makeBundle(dir.path(), "Probe Helper.app", kInfo, self);
  const struct {
    const char* name;
    std::string argv0;
    fs::path cwd;
  } cases[] = {
      {"absolute", layout.executablePath.string(), "/"},
      {"relative", "./" + layout.executablePath.filename().string(), layout.executablePath.parent_path()},
      {"from the parent", "Probe Helper.app/Contents/MacOS/RirerezuduDictationHelper", dir.path()},
  };
  for (const auto& c : cases) {
    // One file per case, so a child that wrote nothing cannot pass on the lines of an earlier
    // case.
    fs::path output = dir.path() / (std::string(c.name) + ".txt");
    auto lines = runProbe(layout.executablePath, c.argv0, c.cwd, output);
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], "com.example.Probe") << c.name;
    EXPECT_EQ(lines[1], layout.bundlePath.string()) << c.name;
  }
  // A bare executable outside any .app has no identifier.
  fs::path output = dir.path() / "bare.txt";
  auto lines = runProbe(self, self.string(), "/", output);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "<none>");
  EXPECT_EQ(lines[1], self.parent_path().string());
}

}  // namespace
}  // namespace rz::platform
