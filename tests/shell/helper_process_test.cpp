// Whole-process tests: the built helper started from a bundle, as a child
// process with the test's temporary HOME and TMPDIR.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "foundation/DiagnosticEvent.h"
#include "platform/plist.h"
#include "support/bundle_fixture.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

const fs::path kHelper = rz::test::builtHelperExecutable();

std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool logContains(const fs::path& file, const std::string& text) {
  for (const auto& line : readLines(file)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Waits (bounded) until the helper has logged its start, so a signal finds
// the main loop running.
bool waitForLine(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (logContains(file, text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

fs::path defaultLogFile() {
  return test::currentHome() / "Library/Logs/DezodUdividozor/DezodUdividozor.jsonl";
}

// The built bundle and the bundles below run in helper mode, which needs the
// parent link's secret (32 bytes or more).
const std::map<std::string, std::optional<std::string>> kHelperEnvironment = {
    {"RIREREZUDU_HELPER_TOKEN", std::string(32, 'k')}};

// Starts the helper, waits for its start, stops it with `signalNumber`.
int runUntilSignal(const fs::path& executable, const fs::path& logFile, int signalNumber,
                   test::ChildProcess** keep = nullptr) {
  test::ChildProcess child(executable, {}, kHelperEnvironment);
  EXPECT_TRUE(waitForLine(logFile, "[Logging] structured JSONL enabled")) << child.standardError();
  child.signal(signalNumber);
  auto status = child.wait();
  EXPECT_TRUE(status.has_value());
  return status.value_or(-1);
}

TEST(HelperProcess, WritesRecordsWithExactlyTheRecordKeysAndTerminatesCleanly) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    fs::remove_all(test::currentHome() / "Library");
    EXPECT_EQ(runUntilSignal(kHelper, defaultLogFile(), signalNumber), 0);

    auto lines = readLines(defaultLogFile());
    ASSERT_GE(lines.size(), 4u);
    const std::set<std::string> keys = {"schemaVersion", "timestamp", "sessionID", "processID",
                                        "level", "category", "message", "metadata"};
    std::string sessionID;
    for (const auto& line : lines) {
      auto object = nlohmann::json::parse(line);
      std::set<std::string> found;
      for (auto it = object.begin(); it != object.end(); ++it) found.insert(it.key());
      EXPECT_EQ(found, keys) << line;
      auto event = decodeDiagnosticEvent(line);
      ASSERT_TRUE(event.has_value()) << line;
      if (sessionID.empty()) sessionID = event->sessionID;
      EXPECT_EQ(event->sessionID, sessionID);
    }
    // The retired journals are cleaned up before the coordinator exists.
    EXPECT_NE(lines.front().find("[DurableRecovery] phase=retired_cleanup"), std::string::npos);
    EXPECT_TRUE(logContains(defaultLogFile(), "[App] launched; macOS="));
    EXPECT_TRUE(logContains(defaultLogFile(), "[AppIdentity] channel=development bundle="
                                              "com.rirerezudu-app.Rirerezudu.DictationHelper"));
    // The flush before exit makes the termination line the last one.
    EXPECT_NE(lines.back().find("[App] clean termination"), std::string::npos);
    EXPECT_EQ(modeOf(defaultLogFile()), 0600u);
    EXPECT_EQ(modeOf(defaultLogFile().parent_path()), 0700u);
    EXPECT_EQ(modeOf(defaultLogFile().parent_path() / "DezodUdividozor.lock"), 0600u);
  }
}

TEST(HelperProcess, LogFolderFollowsTheBundleIdentifier) {
  struct Case {
    std::string identifier;
    std::string folder;
  } cases[] = {
      {"com.rirerezudu-app.Rirerezudu.ReleaseTest.DictationHelper", "RirerezuduReleaseTest"},
      {"com.rirerezudu-app.Rirerezudu.UpdateCanary.DictationHelper", "RirerezuduUpdateCanary"},
      {"com.rirerezudu-app.Rirerezudu.releasetest.DictationHelper", "DezodUdividozor"},
  };
  test::TempDir apps;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    platform::PlistDictionary info{{"CFBundleIdentifier", c.identifier}};
    auto bundle = test::makeBundle(apps.path() / std::to_string(index++), "Helper.app", info, kHelper);
    auto log = test::currentHome() / "Library/Logs" / c.folder / "DezodUdividozor.jsonl";
    EXPECT_EQ(runUntilSignal(bundle.executablePath, log, SIGTERM), 0);
    EXPECT_TRUE(logContains(log, "bundle=" + c.identifier));
  }
}

TEST(HelperProcess, MalformedInfoPlistRunsWithoutBundleValues) {
  test::TempDir apps;
  auto bundle = test::makeBundleWithRawInfo(apps.path(), "Broken.app", "<plist><dict><key>", kHelper);
  EXPECT_EQ(runUntilSignal(bundle.executablePath, defaultLogFile(), SIGTERM), 0);
  EXPECT_TRUE(logContains(defaultLogFile(), "[AppIdentity] channel=production bundle=unknown"));
}

TEST(HelperProcess, UnwritableLogFolderDropsRecordsButKeepsRunning) {
  // A plain file where the log folder belongs: every append fails, even for root.
  auto logs = test::currentHome() / "Library/Logs";
  fs::create_directories(logs);
  std::ofstream(logs / "DezodUdividozor") << "not a folder";
  test::ChildProcess child(kHelper, {"--electron-helper"},
                          {{"RIREREZUDU_HELPER_TOKEN", std::string(32, 'k')}});
  // Nothing reaches the log, so the link's first line says the helper is up.
  for (int i = 0; i < 500 && child.standardOutput().find("helperReady") == std::string::npos; ++i) {
    child.collect(std::chrono::milliseconds(20));
  }
  ASSERT_NE(child.standardOutput().find("helperReady"), std::string::npos) << child.standardError();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  std::ifstream in(logs / "DezodUdividozor");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "not a folder");
}

// The shared libraries mapped in a process, by file name.
std::vector<std::string> mappedLibraries(int pid) {
  std::vector<std::string> names;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = fs::path(line.substr(slash)).filename().string();
    if (name.find(".so") != std::string::npos) names.push_back(name);
  }
  return names;
}

// The drawing libraries (and the module holding them) load on the first
// drawing or measurement, the resampler (and the OpenMP runtime it links)
// with the first resampling; an idle helper in helper mode does neither
// before it says it is ready, so none of them is mapped then, nor while it
// idles. Nor are the libraries the helper carries in itself (each library
// mapped before main cost the start about as much as the helper's own
// start-up work).
TEST(HelperProcess, MapsNoLibraryItLoadsLaterOrCarriesWhenReady) {
  test::ChildProcess child(kHelper, {"--electron-helper"}, kHelperEnvironment);
  for (int i = 0; i < 500 && child.standardOutput().find("helperReady") == std::string::npos; ++i) {
    child.collect(std::chrono::milliseconds(20));
  }
  ASSERT_NE(child.standardOutput().find("helperReady"), std::string::npos) << child.standardError();
  const std::vector<std::string> atReady = mappedLibraries(child.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<std::string> idle = mappedLibraries(child.pid());
  ASSERT_FALSE(atReady.empty()) << "the helper's maps could not be read";
  const std::vector<std::string> drawing = {"librz_rendering", "libcairo", "libpango", "libfontconfig",
                                            "libfreetype", "libharfbuzz", "libpng", "libX11", "libxcb",
                                            "libglib", "libgobject",
                                            // loaded with the first resampler
                                            "libsoxr", "libgomp",
                                            // linked into the helper
                                            "libsqlite3", "libz.", "libstdc++", "libicu", "libssl", "libcrypto"};
  for (const auto& [when, libraries] : {std::pair{"at ready", atReady}, std::pair{"idle", idle}}) {
    for (const auto& library : libraries) {
      for (const auto& name : drawing) {
        EXPECT_NE(library.rfind(name, 0), 0u) << when << ": " << library;
      }
    }
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// A task-test folder as the task runner lays it out.
struct TaskTestRun {
  fs::path named;  // .../.build/task-tests/<run>
  std::string run = "0123456789abcdef0123456789abcdef";
  test::BundleLayout bundle;
};

TaskTestRun makeTaskTestRun(const fs::path& root, const std::optional<std::string>& bootstrap) {
  TaskTestRun t;
  t.named = root / ".build/task-tests" / t.run;
  fs::create_directories(t.named);
  fs::permissions(t.named, fs::perms::owner_all, fs::perm_options::replace);
  if (bootstrap) {
    std::ofstream(t.named / "bootstrap.json") << *bootstrap;
    fs::permissions(t.named / "bootstrap.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
  platform::PlistDictionary info{
      {"CFBundleIdentifier", "com.rirerezudu-app.Rirerezudu.TaskTest.DictationHelper"},
      {"RirerezuduBuildChannel", "task-test"},
      {"RirerezuduTaskTestDirectory", t.named.string()}};
  t.bundle = test::makeBundle(root, "Rirerezudu Dictation Helper.app", info, kHelper);
  return t;
}

TEST(HelperProcess, TaskTestBootstrapIsAppliedToTheRunsOwnStores) {
  test::TempDir root;
  auto run = makeTaskTestRun(root.path(), std::string(R"({"version":3,"run":"0123456789abcdef0123456789abcdef","signedIn":false,"onboardingComplete":true})"));
  auto log = run.named / "data/logs/DezodUdividozor.jsonl";
  EXPECT_EQ(runUntilSignal(run.bundle.executablePath, log, SIGTERM), 0);
  EXPECT_TRUE(logContains(log, "[TaskTestBootstrap] signedIn=false onboardingComplete=true"));
  EXPECT_FALSE(fs::exists(defaultLogFile()));

  auto suite = test::currentHome() / "Library/Preferences" /
               ("com.rirerezudu-app.Rirerezudu.TaskTest." + run.run + ".plist");
  std::ifstream in(suite);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto settings = platform::parsePlist(bytes);
  const auto* dict = settings.get<platform::PlistDictionary>();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(platform::plistInteger(*dict, "DezodUdividozorOnboardingVersion"), 8);
  EXPECT_EQ(platform::plistBool(*dict, "TaskTestBootstrapApplied"), true);
}

TEST(HelperProcess, TaskTestRefusalsExitWith78) {
  struct Case {
    const char* name;
    std::optional<std::string> bootstrap;
    bool invalidFolder;
    std::string stderrText;
  } cases[] = {
      {"missing record", std::nullopt, false, "[TaskTestBootstrap] result=invalid\n"},
      {"wrong version", R"({"version":2,"run":"0123456789abcdef0123456789abcdef","signedIn":false,"onboardingComplete":false})", false, "[TaskTestBootstrap] result=invalid\n"},
      {"malformed", "{\"version\":3,", false, "[TaskTestBootstrap] result=invalid\n"},
      {"invalid folder", std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    auto run = makeTaskTestRun(root.path(), c.bootstrap);
    test::BundleLayout bundle = run.bundle;
    if (c.invalidFolder) {
      platform::PlistDictionary info{
          {"CFBundleIdentifier", "com.rirerezudu-app.Rirerezudu.TaskTest.DictationHelper"},
          {"RirerezuduTaskTestDirectory", (root.path() / "not-a-run").string()}};
      bundle = test::makeBundle(root.path() / "other", "Helper.app", info, kHelper);
    }
    test::ChildProcess child(bundle.executablePath, {});
    EXPECT_EQ(child.wait(), 78);
    EXPECT_EQ(child.standardError(), c.stderrText);
    EXPECT_FALSE(fs::exists(test::currentHome() / "Library/Logs"));
    EXPECT_FALSE(fs::exists(run.named / "data"));
  }
}

}  // namespace
}  // namespace rz
