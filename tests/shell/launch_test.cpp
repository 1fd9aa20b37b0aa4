// Whole-process tests of the launch and termination sequences: the built
// helper started from bundles of each runtime mode and channel, with the
// test's temporary HOME and TMPDIR, observed through its log file and the
// simulated platform's hooks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "dictation/SystemOutputDucker.h"
#include "platform/process.h"
#include "shell/process_harness.h"
#include "support/child_process.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

// Starts the built executable as a child process, waits for marker lines in its log, and then
// judges the run by the log, the exit code and the files left behind. A Mode describes a bundle,
// and layOut turns it into an executable path and the log file to watch. The processes share one
// temporary home and one lock path, so looping tests delete Library between cases and end a child
// before the next case starts. Ending by SIGTERM is expected to give exit code 0, while a denied
// engine lock gives 76. Further helpers plant settings, a desktop scenario or a volume snapshot
// before the start, or talk to the simulated status bar through a control file.
const std::string kHelperIdentifier = "com.rirerezudu-app.Rirerezudu.DictationHelper";
const std::string kStandaloneIdentifier = "com.example.Standalone";

struct Mode {
  std::string name;
  std::string bundleName;
  std::string identifier;
  // Without a value the process is expected to report channel=production in its identity line.
  std::optional<std::string> channel;
  // Must match the folder the process picks for itself; otherwise the waits watch a file that
  // nobody writes and run out.
  std::string logFolder;
};

const Mode kHelper{"helper", "Rirerezudu Dictation Helper.app", kHelperIdentifier, std::nullopt,
                   "DezodUdividozor"};
const Mode kStandalone{"standalone", "Standalone.app", kStandaloneIdentifier, std::nullopt,
                       "DezodUdividozor"};
const Mode kHelperCanary{"helper canary", "Rirerezudu Dictation Helper.app",
                         "com.rirerezudu-app.Rirerezudu.UpdateCanary.DictationHelper",
                         "update-canary-qa", "RirerezuduUpdateCanary"};
// Has the standalone identifier with the canary channel, and logs to the same folder as the
// ordinary standalone. The helper canary differs in both identifier and folder.
const Mode kStandaloneCanary{"standalone canary", "Standalone.app", kStandaloneIdentifier,
                             "update-canary-qa", "DezodUdividozor"};

fs::path logFileOf(const Mode& mode) {
  return test::currentHome() / "Library/Logs" / mode.logFolder / "DezodUdividozor.jsonl";
}

struct Launched {
  test::BundleLayout bundle;
  fs::path log;
};

// The bundle is laid out under the caller's temporary folder, so that TempDir has to stay in scope
// for as long as the child runs.
Launched layOut(const test::TempDir& apps, const Mode& mode) {
  return {test::makeHelperBundle(apps.path(), mode.bundleName, mode.identifier, mode.channel),
          logFileOf(mode)};
}

using Environment = std::map<std::string, std::optional<std::string>>;

// emplace keeps an entry that is already there, so a token the caller put in would win over the
// default one.
Environment withToken(Environment environment = {}) {
  environment.emplace("RIREREZUDU_HELPER_TOKEN", test::kHelperToken);
  return environment;
}

// The last launch line every combination writes.
const std::string kTrustLine = "[Permission] Accessibility trusted=";

// A wait that yields no exit code becomes -1, so a child that did not exit normally fails the
// comparison with 0 instead of being overlooked.
int terminate(ChildProcess& child) {
  child.signal(SIGTERM);
  return child.wait().value_or(-1);
}

std::string describe(const std::vector<std::string>& messages) {
  std::string text;
  for (const auto& m : messages) text += "  " + m + "\n";
  return text;
}

// ---- Launch sequences --------------------------------------------------

TEST(Launch, EachModeAndChannelLogsItsSequenceInOrder) {
  struct Case {
    Mode mode;
    Environment environment;
    // Parts of log lines in the order they must appear. The entries stop before text that varies
    // by machine, such as the system version or a path.
    std::vector<std::string> sequence;
    // Lines that must not appear. For the standalone mode a missing "result=acquired" does not
    // mean that no lock was taken: the termination test expects it to log one release.
    std::vector<std::string> absent;
  } cases[] = {
      {kHelper,
       withToken(),
       {"[DurableRecovery] phase=retired_cleanup sessionOnly=true removed=0 failed=0",
        "[CursorEngineOwnership] result=acquired",
        "[AudioDucking] reason=launch_recovery no_snapshot",
        "[CursorRuntime] state=deferred reason=first_run_onboarding",
        "[SentryPipeline] initialized structuredLogs=true issueEvents=true configured=false",
        "[App] launched; macOS=",
        "[AppIdentity] channel=production bundle=" + kHelperIdentifier + " path=",
        "[Logging] structured JSONL enabled file=",
        "[Permission] automatic Accessibility prompts disabled",
        "[Permission] Accessibility trusted=false",
        "[PermissionProbe] state=scheduled count=1 reason=helper_launch"},
       {"[CursorEngineOwnership] conflict=", "[MenuBarIcon]", "[App] standalone native UI retired",
        "[App] detector started"}},
      {kStandalone,
       {},
       {"[DurableRecovery] phase=retired_cleanup sessionOnly=true removed=0 failed=0",
        "[MenuBarIcon] result=missing channel=production style=template "
        "resource=RirerezuduMenuBarTemplate@2x.png",
        "[AudioDucking] reason=launch_recovery no_snapshot",
        "[App] detector started: Hybrid",
        "[CursorRuntime] state=started reason=launch",
        "[SentryPipeline] initialized",
        "[App] launched; macOS=",
        "[AppIdentity] channel=production bundle=" + kStandaloneIdentifier + " path=",
        "[Logging] structured JSONL enabled file=",
        "[Permission] automatic Accessibility prompts disabled",
        "[Permission] Accessibility trusted=false",
        "[App] standalone native UI retired; visibleHost=electron"},
       {"[CursorEngineOwnership] result=acquired", "[ElectronHelperIPC]", "[PermissionProbe]"}},
      {kHelperCanary,
       // The system would say trusted: the canary must not ask it.
       withToken({{"RIREREZUDU_SIM_AX_TRUSTED", "1"}}),
       {"[CursorEngineOwnership] result=skipped reason=isolated_update_canary",
        "[SentryPipeline] initialized", "[App] launched; macOS=",
        "[AppIdentity] channel=update-canary-qa bundle=",
        "[Logging] structured JSONL enabled file=",
        "[Permission] automatic Accessibility prompts disabled",
        "[Permission] Accessibility trusted=false probe=skipped_canary"},
       {"[CursorEngineOwnership] result=acquired", "[AudioDucking]", "[CursorRuntime]",
        "[LaunchMicrophoneWarmup]", "[App] standalone native UI retired", "[PermissionProbe]"}},
      {kStandaloneCanary,
       {{"RIREREZUDU_SIM_AX_TRUSTED", "1"}},
       {"[MenuBarIcon] result=missing channel=update-canary-qa style=template",
        "[SentryPipeline] initialized", "[App] launched; macOS=",
        "[AppIdentity] channel=update-canary-qa bundle=",
        "[Permission] Accessibility trusted=false probe=skipped_canary",
        "[App] standalone native UI retired; visibleHost=electron"},
       {"[AudioDucking]", "[CursorRuntime]", "[LaunchMicrophoneWarmup]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.name);
    // Modes can share a log file, as the helper and the standalone do. A trust line left by the
    // previous case would satisfy the wait below before the new child had got that far.
    fs::remove_all(test::currentHome() / "Library");
    test::TempDir apps;
    auto launched = layOut(apps, c.mode);
    ChildProcess child(launched.bundle.executablePath, {}, c.environment);
    ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << child.standardError();
    // The standalone line comes after the trust line; give it its moment.
    test::waitForRecord(launched.log, c.sequence.back(), std::chrono::seconds(2));
    // Read after both waits. The result of the second wait is not checked, because a last line
    // that did not arrive is reported as missing by the order check.
    auto messages = test::readMessages(launched.log);
    auto missing = test::firstOutOfOrder(messages, c.sequence);
    // No value means that the whole sequence was found in order. Dereferencing missing in the
    // message is fine because gtest evaluates the streamed part only on failure, when there is a
    // value.
    EXPECT_FALSE(missing.has_value()) << "missing or out of order: " << *missing << "\n"
                                      << describe(messages);
    // Runs while the child is still up, so it covers the launch and not the lines written at
    // termination.
    for (const auto& prefix : c.absent) {
      EXPECT_EQ(test::countRecords(launched.log, prefix), 0) << prefix;
    }
    EXPECT_EQ(terminate(child), 0);
  }
}

// Counterpart to the helper case above, where an empty home leads to state=deferred. The stored
// version is the difference that turns it into state=started.
TEST(Launch, StoredOnboardingVersionStartsTheCursorRuntimeInHelperMode) {
  // A finished onboarding in the standard settings store of the bundle.
  auto preferences = test::currentHome() / "Library/Preferences";
  fs::create_directories(preferences);
  platform::PlistDictionary settings{{"DezodUdividozorOnboardingVersion", int64_t{8}}};
  // The temporary stream is destroyed at the end of this statement, so the settings are flushed
  // and closed before the child starts and reads them.
  std::ofstream(preferences / (kHelperIdentifier + ".plist"))
      << platform::serializePlistXML(settings);

  test::TempDir apps;
  auto launched = layOut(apps, kHelper);
  ChildProcess child(launched.bundle.executablePath, {}, withToken());
  ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << child.standardError();
  // Needs no wait of its own: the cursor line comes before the trust line in the launch sequence,
  // so it is already in the log here.
  EXPECT_TRUE(test::findRecord(launched.log, "[CursorRuntime] state=started reason=launch"));
  EXPECT_FALSE(test::findRecord(launched.log, "[CursorRuntime] state=deferred"));
  EXPECT_EQ(terminate(child), 0);
}

TEST(Launch, ReplacementProcessArgumentIsLogged) {
  test::TempDir apps;
  auto launched = layOut(apps, kHelper);
  ChildProcess child(launched.bundle.executablePath, {"--accessibility-permission-relaunch"},
                     withToken());
  ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << child.standardError();
  auto messages = test::readMessages(launched.log);
  // The replacement line belongs between the identity line and the logging line, so its place is
  // checked as well as its presence.
  EXPECT_FALSE(test::firstOutOfOrder(
      messages, {"[AppIdentity]", "[PermissionRecovery] replacement process launched",
                 "[Logging] structured JSONL enabled"}));
  EXPECT_EQ(terminate(child), 0);
}

// ---- The link secret ---------------------------------------------------

TEST(Launch, HelperModeRefusesAMissingOrShortLinkSecret) {
  struct Case {
    std::string name;
    // No value stands for an absent variable, as opposed to one that is set but empty. Both have
    // to be refused.
    std::optional<std::string> token;
    bool accepted;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"empty", std::string(), false},
      {"31 bytes", std::string(31, 'a'), false},
      {"32 bytes", std::string(32, 'a'), true},
      // Counted in UTF-8 bytes: 11 three-byte characters are 33 bytes.
      {"11 euro signs", [] { std::string s; for (int i = 0; i < 11; ++i) s += "\xE2\x82\xAC"; return s; }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(test::currentHome() / "Library");
    test::TempDir apps;
    auto launched = layOut(apps, kHelper);
    ChildProcess child(launched.bundle.executablePath, {},
                       {{"RIREREZUDU_HELPER_TOKEN", c.token}});
    // An accepted helper keeps running and has to be ended here; a refused one ends by itself, so
    // the code below waits for it without sending a signal.
    if (c.accepted) {
      ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << child.standardError();
      EXPECT_FALSE(test::findRecord(launched.log, "[ElectronHelperIPC] startup=denied"));
      EXPECT_EQ(terminate(child), 0);
      continue;
    }
    // The refusal ends the process by itself, through termination.
    EXPECT_EQ(child.wait(), 0);
    // The child has exited by now, so the last record read here really is the last one of the run.
    auto records = test::readRecords(launched.log);
    auto denied = test::findRecord(launched.log,
                                   "[ElectronHelperIPC] startup=denied reason=missing_or_short_token");
    ASSERT_TRUE(denied.has_value()) << describe(test::readMessages(launched.log));
    EXPECT_EQ(denied->level, DiagnosticLevel::error);
    ASSERT_FALSE(records.empty());
    // A refused secret still goes through normal termination and exits with 0, unlike a denied
    // lock, which gives 76 and writes no termination line.
    EXPECT_EQ(records.back().message, "[App] clean termination");
    // Nothing of the launch after the refusal: no lock, no services.
    for (const char* prefix : {"[CursorEngineOwnership]", "[AudioDucking]", "[App] launched",
                               "[SentryPipeline]", "[CursorRuntime]"}) {
      EXPECT_EQ(test::countRecords(launched.log, prefix), 0) << prefix;
    }
  }
}

// ---- Single-instance ownership -----------------------------------------

TEST(Launch, SecondHelperExitsWith76WhileTheFirstKeepsRunning) {
  test::TempDir apps;
  auto launched = layOut(apps, kHelper);
  ChildProcess first(launched.bundle.executablePath, {}, withToken());
  // The first child must be past its trust line, and so own the lock, before the second starts.
  // Otherwise it would be open which of the two is denied.
  ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << first.standardError();

  ChildProcess second(launched.bundle.executablePath, {}, withToken());
  EXPECT_EQ(second.wait(), 76);
  auto denied = test::findRecord(launched.log,
                                 "[CursorEngineOwnership] result=denied reason=another_rirerezudu_helper");
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->level, DiagnosticLevel::error);
  // Both children write to the same log, so the process ID is what shows that the denial came from
  // the second one.
  EXPECT_EQ(denied->processID, second.pid());
  // The second exit skips termination entirely.
  EXPECT_EQ(test::countRecords(launched.log, "[App] clean termination"), 0);

  // Checked before the first child is told to end: the denied start must not have taken the
  // running one down.
  EXPECT_TRUE(test::processAlive(first.pid()));
  EXPECT_EQ(terminate(first), 0);
  auto messages = test::readMessages(launched.log);
  EXPECT_FALSE(test::firstOutOfOrder(
      messages, {"[CursorEngineOwnership] result=released", "[App] clean termination"}));
  EXPECT_EQ(messages.back(), "[App] clean termination");
}

// The standalone mode competes for the engine too, with the same exit code and the same reason
// text, although that text speaks of a helper.
TEST(Launch, StandaloneSecondInstanceExitsWith76) {
  test::TempDir apps;
  auto launched = layOut(apps, kStandalone);
  ChildProcess first(launched.bundle.executablePath, {});
  ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << first.standardError();
  ChildProcess second(launched.bundle.executablePath, {});
  EXPECT_EQ(second.wait(), 76);
  EXPECT_TRUE(test::findRecord(launched.log,
                               "[CursorEngineOwnership] result=denied reason=another_rirerezudu_helper"));
  // Only the first made a status item.
  EXPECT_EQ(test::countRecords(launched.log, "[MenuBarIcon]"), 1);
  EXPECT_EQ(terminate(first), 0);
}

TEST(Launch, HostileLockFileIsRefusedWith76) {
  struct Case {
    std::string name;
    // Puts something at the lock path before the child starts. It receives the full path and finds
    // the temporary folder through its parent.
    std::function<void(const fs::path&)> plant;
    std::string told;  // the reason, then the refusal
  } cases[] = {
      {"symbolic link", [](const fs::path& lock) {
         // Gives the link a target with known content, so that opening the lock through the link
         // and truncating or writing it would be noticed afterwards.
         std::ofstream(lock.parent_path() / "elsewhere") << "keep";
         fs::create_symlink(lock.parent_path() / "elsewhere", lock);
       }, "unsafeOwnership refusal=symbolic_link"},
      {"folder", [](const fs::path& lock) { fs::create_directories(lock); }, "unavailable refusal=open_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(test::currentHome() / "Library");
    // Has to be the name the process uses in its temporary folder; with another name the planted
    // object would not be in its way.
    auto lock = test::currentTmp() / "com.rirerezudu.reziv-transcribe-engine.lock";
    // The lock lies outside Library, so the line above does not reach it. A leftover from another
    // test would also make create_symlink fail.
    fs::remove_all(lock);
    fs::remove_all(test::currentTmp() / "elsewhere");
    c.plant(lock);
    test::TempDir apps;
    auto launched = layOut(apps, kHelper);
    ChildProcess child(launched.bundle.executablePath, {}, withToken());
    EXPECT_EQ(child.wait(), 76);
    EXPECT_TRUE(test::findRecord(
        launched.log, "[CursorEngineOwnership] result=denied reason=" + c.told));
    // Only the symbolic link case creates this file. Its content must still be "keep" after the
    // refusal.
    if (fs::exists(test::currentTmp() / "elsewhere")) {
      std::ifstream in(test::currentTmp() / "elsewhere");
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, "keep");
    }
    // Removes the link or folder so that a later test can create a regular lock file at this path.
    // For a link, remove_all deletes the link itself and not its target.
    fs::remove_all(lock);
  }
}

// A scenario file of the simulated desktop with one retired helper running.
fs::path writeRetiredHelperScenario(const fs::path& folder, const nlohmann::json& terminate) {
  // The braces make applications an array with one object, as nlohmann reads a list of key and
  // value pairs as an object. The terminate value may be a string such as "refuse" or an object
  // with a delay.
  nlohmann::json scenario = {{"applications",
                              {{{"pid", 4242},
                                {"bundleID", "com.zazoruzidu.DezodUdividozor"},
                                {"name", "DezodUdividozor"},
                                {"terminate", terminate}}}}};
  auto file = folder / "scenario.json";
  std::ofstream(file) << scenario.dump();
  return file;
}

// The start asks the retired application to quit and gives up when it stays, with the same exit
// code as for a held lock.
TEST(Launch, RetiredHelperThatWillNotQuitBlocksTheStart) {
  test::TempDir apps;
  auto launched = layOut(apps, kHelper);
  auto scenario = writeRetiredHelperScenario(apps.path(), "refuse");
  ChildProcess child(launched.bundle.executablePath, {},
                     withToken({{"RIREREZUDU_SIM_SCENARIO", scenario.string()}}));
  EXPECT_EQ(child.wait(), 76);
  auto requested = test::findRecord(
      launched.log,
      "[CursorEngineOwnership] conflict=retired_identity resolution=termination_requested count=1");
  ASSERT_TRUE(requested.has_value()) << describe(test::readMessages(launched.log));
  EXPECT_EQ(requested->level, DiagnosticLevel::warning);
  auto records = test::readRecords(launched.log);
  ASSERT_FALSE(records.empty());
  // Nothing may follow the blocked line. In particular there is no "[App] clean termination", so
  // this exit skips the termination sequence.
  EXPECT_EQ(records.back().message,
            "[CursorEngineOwnership] conflict=retired_identity resolution=blocked");
  EXPECT_EQ(records.back().level, DiagnosticLevel::error);
  EXPECT_FALSE(test::findRecord(launched.log, "[CursorEngineOwnership] result=acquired"));
}

// The simulated application goes away after one second, so the launch has to wait for that instead
// of giving up at once, and may log the lock as acquired only after the terminated line.
TEST(Launch, RetiredHelperThatQuitsInTimeLetsTheLockBeTaken) {
  test::TempDir apps;
  auto launched = layOut(apps, kHelper);
  auto scenario = writeRetiredHelperScenario(apps.path(), {{"obeyAfterSeconds", 1.0}});
  ChildProcess child(launched.bundle.executablePath, {},
                     withToken({{"RIREREZUDU_SIM_SCENARIO", scenario.string()}}));
  ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << child.standardError();
  auto messages = test::readMessages(launched.log);
  EXPECT_FALSE(test::firstOutOfOrder(
      messages, {"[CursorEngineOwnership] conflict=retired_identity resolution=termination_requested count=1",
                 "[CursorEngineOwnership] conflict=retired_identity resolution=terminated",
                 "[CursorEngineOwnership] result=acquired"}))
      << describe(messages);
  EXPECT_EQ(terminate(child), 0);
}

// ---- Termination ---------------------------------------------------------

TEST(Termination, SigtermRunsTerminationAndReleasesTheLock) {
  struct Case {
    Mode mode;
    Environment environment;
    // False for the canary, which skips the lock at launch and therefore has nothing to release.
    bool ownsLock;
  } cases[] = {
      {kHelper, withToken(), true},
      {kStandalone, {}, true},
      {kHelperCanary, withToken(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.name);
    fs::remove_all(test::currentHome() / "Library");
    test::TempDir apps;
    auto launched = layOut(apps, c.mode);
    ChildProcess child(launched.bundle.executablePath, {}, c.environment);
    ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << child.standardError();
    EXPECT_EQ(terminate(child), 0);
    auto messages = test::readMessages(launched.log);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "[App] clean termination");
    // An exact count, so a second release during termination would fail as well as a missing one.
    EXPECT_EQ(test::countRecords(launched.log, "[CursorEngineOwnership] result=released"),
              c.ownsLock ? 1 : 0);
    if (c.ownsLock) {
      EXPECT_FALSE(test::firstOutOfOrder(
          messages, {"[CursorEngineOwnership] result=released", "[App] clean termination"}));
    }
    // Nothing was ducked or saved: termination leaves the volume alone silently.
    EXPECT_EQ(test::countRecords(launched.log, "[AudioDucking] reason=application_termination"), 0);

    // The lock is free again: a new owner can take it.
    auto lockPath = test::currentTmp() / "com.rirerezudu.reziv-transcribe-engine.lock";
    if (c.ownsLock) {
      // Opened without O_CREAT, so the lock file must still exist after the release. Write access
      // is needed because a write lock requires a descriptor open for writing.
      int fd = ::open(lockPath.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      // The empty braces zero the other fields. With l_start and l_len at 0 and SEEK_SET, the
      // request covers the whole file whatever its size.
      struct flock request {};
      request.l_type = F_WRLCK;
      request.l_whence = SEEK_SET;
      // F_SETLK does not wait: if another process still held a conflicting lock, the call would
      // return -1 at once and the test would fail instead of hanging.
      EXPECT_EQ(::fcntl(fd, F_SETLK, &request), 0);
      ::close(fd);
    }
  }
}

// ---- Standalone status item ---------------------------------------------

std::vector<nlohmann::json> readReplies(const fs::path& file) {
  std::vector<nlohmann::json> replies;
  // A reply file that does not exist yet simply gives no lines and so an empty list, which the
  // polling caller treats as no answer so far.
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that is only half written comes back as discarded and is
    // left out; a later poll can read it in full.
    auto reply = nlohmann::json::parse(line, nullptr, false);
    if (!reply.is_discarded()) replies.push_back(reply);
  }
  return replies;
}

std::optional<nlohmann::json> sendCommand(const fs::path& control, const std::string& command,
                                          std::optional<int> exitingPid = std::nullopt) {
  auto replies = fs::path(control.string() + ".replies");
  // Counted before the command is written. Counting afterwards could include a fast reply, and the
  // loop would then wait for one more that does not come.
  size_t before = readReplies(replies).size();
  // Appends, so earlier commands stay in the file, and closes the stream at the end of the
  // statement so that the process can see the line.
  std::ofstream(control, std::ios::app) << command << "\n";
  // 250 rounds of 20 ms give the process about five seconds to answer before the caller gets no
  // value.
  for (int i = 0; i < 250; ++i) {
    auto now = readReplies(replies);
    // Takes the first reply past the old count and not the last one: with two earlier replies,
    // before is 2 and now[2] is the answer.
    if (now.size() > before) return now[before];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(StandaloneMenu, StatusItemMenuIsBuiltOnOpenAndQuitTerminates) {
  test::TempDir apps;
  auto launched = layOut(apps, kStandalone);
  auto control = apps.path() / "status-bar-control";
  // Creates the control file, empty, before the child that is pointed at it starts.
  std::ofstream(control).flush();
  ChildProcess child(launched.bundle.executablePath, {},
                     {{"RIREREZUDU_SIM_STATUS_BAR_CONTROL", control.string()}});
  ASSERT_TRUE(test::waitForRecord(launched.log, "[App] standalone native UI retired"))
      << child.standardError();

  auto opened = sendCommand(control, "open");
  ASSERT_TRUE(opened.has_value());
  // The fallback is the opposite of what is expected, so a reply without the key fails too. The
  // enabled check further down works the same way.
  EXPECT_EQ(opened->value("ok", false), true) << opened->dump();
  EXPECT_EQ(opened->value("toolTip", ""), "Rirerezudu \xE2\x80\x94 running");
  std::vector<std::string> titles;
  for (const auto& item : (*opened)["items"]) {
    // Separators become "-", so one list comparison covers the titles, their order and the places
    // of the separators.
    titles.push_back(item.value("separator", false) ? "-" : item.value("title", ""));
  }
  // Not signed in: setup is needed; no notice and no recovered transcript.
  EXPECT_EQ(titles, (std::vector<std::string>{"Rirerezudu \xE2\x80\x94 Setup needed", "-", "-",
                                              "Quit Rirerezudu"}));
  EXPECT_EQ((*opened)["items"][0].value("enabled", true), false);
  EXPECT_EQ((*opened)["items"][3].value("keyEquivalent", ""), "q");

  // The reply is ignored, since the command ends the process that would send it. The exit code and
  // the log show whether it worked.
  sendCommand(control, "choose Quit Rirerezudu");
  EXPECT_EQ(child.wait(), 0);
  auto messages = test::readMessages(launched.log);
  EXPECT_FALSE(test::firstOutOfOrder(
      messages, {"[CursorEngineOwnership] result=released", "[App] clean termination"}))
      << describe(messages);
  EXPECT_EQ(messages.back(), "[App] clean termination");
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// ---- Output-volume launch recovery ----------------------------------------

fs::path duckingSuiteFile() {
  return test::currentHome() / "Library/Preferences/com.rirerezudu-app.Rirerezudu.OutputVolumeRecovery.plist";
}

// Takes the JSON as raw text and stores its bytes unchecked, so a test can also plant a snapshot
// that does not decode.
void writeDuckingSnapshot(const std::string& json) {
  fs::create_directories(duckingSuiteFile().parent_path());
  platform::PlistDictionary suite{
      {"OutputDuckingSnapshot.v1", platform::PlistData(json.begin(), json.end())}};
  std::ofstream(duckingSuiteFile()) << platform::serializePlistXML(suite);
}

// Tells whether the key is present, not whether its content is usable: an undecodable snapshot
// still counts as stored.
bool duckingSnapshotStored() {
  std::ifstream in(duckingSuiteFile());
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A missing file also ends up here, because a stream that failed to open yields no bytes.
  if (bytes.empty()) return false;
  auto suite = platform::parsePlist(bytes);
  const auto* dict = suite.get<platform::PlistDictionary>();
  return dict && dict->count("OutputDuckingSnapshot.v1") > 0;
}

// Describes a device lowered from 0.8 to 0.02. The test starts the child with a simulated volume
// of 0.02, the applied value, and expects the log to say device=73 volume=0.800.
std::string snapshotJSON(int pid, uint64_t startSeconds, uint64_t startMicroseconds) {
  OutputDuckingSnapshot snapshot;
  snapshot.deviceID = 73;
  snapshot.originalVolume = 0.8f;
  snapshot.appliedVolume = 0.02f;
  snapshot.ownerPID = pid;
  // Combines the pid with the start time, because a pid alone may be reused by a later process.
  snapshot.ownerProcessIdentity = ProcessIdentity{pid, startSeconds, startMicroseconds};
  return snapshot.encode();
}

TEST(LaunchRecovery, VolumeLoweredByADeadProcessIsRestoredAndOneOfALiveProcessIsLeftAlone) {
  // A process that has ended.
  int deadPid = 0;
  {
    // Starting a short process and waiting for its end gives a pid that really existed and whose
    // process is gone.
    ChildProcess gone("/bin/true", {});
    deadPid = gone.pid();
    ASSERT_EQ(gone.wait(), 0);
  }
  // The test process plays the live owner, as it surely outlasts the child. Its real start time is
  // needed so that the stored identity fits the running process.
  auto self = platform::process::startTime(::getpid());
  ASSERT_TRUE(self);
  struct Case {
    std::string name;
    std::string snapshot;
    std::string launchLine;
    bool snapshotKept;
  } cases[] = {
      {"dead owner", snapshotJSON(deadPid, 1, 2),
       "[AudioDucking] reason=launch_recovery restored device=73 volume=0.800", false},
      {"live owner", snapshotJSON(::getpid(), self->seconds, self->microseconds),
       "[AudioDucking] reason=launch_recovery live_owner_preserved pid=" + std::to_string(::getpid()), true},
      // Bad input: a snapshot that does not decode is ignored, the launch goes on.
      {"unreadable snapshot", "{\"deviceID\":\"seventy-three\"",
       "[AudioDucking] reason=launch_recovery no_snapshot", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(test::currentHome() / "Library");
    // Written after Library was cleared, since the suite file lies in it, and before the child
    // starts, since the recovery happens during launch.
    writeDuckingSnapshot(c.snapshot);
    test::TempDir apps;
    auto launched = layOut(apps, kHelper);
    ChildProcess child(launched.bundle.executablePath, {},
                       withToken({{"RIREREZUDU_SIM_OUTPUT_VOLUME", "0.02"}}));
    ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << child.standardError();
    auto line = test::findRecord(launched.log, "[AudioDucking] reason=launch_recovery");
    ASSERT_TRUE(line.has_value());
    // Compares the whole message and not just its beginning, so the device, the volume and the
    // preserved pid are checked too.
    EXPECT_EQ(line->message, c.launchLine);
    // Only the restored snapshot disappears. One with a live owner stays for that owner, and an
    // unreadable one is left where it is.
    EXPECT_EQ(duckingSnapshotStored(), c.snapshotKept);
    EXPECT_EQ(terminate(child), 0);
    // What the launch restored is not restored again at termination.
    if (!c.snapshotKept) {
      EXPECT_EQ(test::countRecords(launched.log, "[AudioDucking] reason=application_termination"), 0);
    }
  }
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// Covers what the environment and the bundle's channel decide together: the variable has to be
// exactly "1", and production does not run the diagnostic even then.
TEST(Launch, ControlledCrashReportingDiagnosticRunsOnlyWhereAsked) {
  struct Case {
    std::string name;
    Mode mode;
    Environment environment;
    bool diagnostic;
    // The readiness line to wait for, or no value where the log must hold no telemetry line at
    // all.
    std::optional<std::string> readiness;
  } cases[] = {
      {"not exactly 1", kHelper, withToken({{"RIREREZUDU_SENTRY_SMOKE_TEST", "true"}}), false, std::nullopt},
      {"production", kHelper, withToken({{"RIREREZUDU_SENTRY_SMOKE_TEST", "1"}}), false, std::nullopt},
      {"release-test with analytics smoke",
       {"release-test", "Rirerezudu Dictation Helper.app",
        "com.rirerezudu-app.Rirerezudu.ReleaseTest.DictationHelper", "release-test", "RirerezuduReleaseTest"},
       withToken({{"RIREREZUDU_SENTRY_SMOKE_TEST", "1"}, {"RIREREZUDU_POSTHOG_SMOKE_TEST", "1"}}),
       true, std::nullopt},
      // The canary's analytics event is not accepted without an analytics
      // service, so no readiness record is written.
      {"isolated canary", kHelperCanary,
       withToken({{"RIREREZUDU_SENTRY_SMOKE_TEST", "1"}, {"RIREREZUDU_POSTHOG_SMOKE_TEST", "1"}}), true,
       "[UpdateCanaryTelemetry] readiness=failed reason=posthog_not_accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(test::currentHome() / "Library");
    test::TempDir apps;
    auto launched = layOut(apps, c.mode);
    auto ready = test::currentTmp() / "ready.json";
    // The table row is const, so the path is added to a copy.
    auto environment = c.environment;
    // Set in every case, also where no readiness is expected, so that the final check for the file
    // means something in each of them.
    environment["RIREREZUDU_UPDATE_CANARY_TELEMETRY_READY_PATH"] = ready.string();
    ChildProcess child(launched.bundle.executablePath, {}, environment);
    ASSERT_TRUE(test::waitForRecord(launched.log, kTrustLine)) << child.standardError();
    if (c.diagnostic) {
      // The trust line is not taken as proof that the flush is done, so the flush has a wait of
      // its own before the records are examined.
      ASSERT_TRUE(test::waitForRecord(launched.log, "[SentrySmokeTest] flush completed"));
      auto diagnostic = test::findRecord(launched.log, "[SentrySmokeTest] controlled recoverable native diagnostic");
      ASSERT_TRUE(diagnostic.has_value());
      EXPECT_EQ(diagnostic->level, DiagnosticLevel::error);
      EXPECT_EQ(diagnostic->metadata.at("applicationBundle"), "rod.odadod.avida");
      EXPECT_EQ(diagnostic->metadata.at("elapsedMs"), "321");
    }
    if (c.readiness) {
      // Waited for before SIGTERM is sent, so that ending the process cannot cut off the line.
      EXPECT_TRUE(test::waitForRecord(launched.log, *c.readiness));
    }
    EXPECT_EQ(terminate(child), 0);
    // Counted after the child has exited, so a diagnostic line written late in a case that should
    // have none would still be found.
    EXPECT_EQ(test::countRecords(launched.log, "[SentrySmokeTest]") > 0, c.diagnostic);
    if (!c.readiness) {
      EXPECT_EQ(test::countRecords(launched.log, "[UpdateCanaryTelemetry]"), 0);
    }
    // Holds for the canary as well: its readiness failed, and that is reported in the log without
    // creating the file.
    EXPECT_FALSE(fs::exists(ready));
  }
}

}  // namespace
}  // namespace rz
