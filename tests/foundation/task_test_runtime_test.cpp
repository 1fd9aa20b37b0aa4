/*
 * Checks how a task-test process finds its private run folder, redirects settings and files into
 * it, and applies the start-up record found there. The base fixture builds run folders and fake
 * application bundles under a temporary directory, and a derived fixture adds launches, the
 * settings suite of the run and captured log output. Control runs from the main bundle's property
 * list to the folder, from the folder to bootstrap.json, and from that record to settings, the
 * account file and the service status. The folder and the outcome of preparing are kept for the
 * process, so tests reset that state before they simulate another launch.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "foundation/TaskTestRuntime.h"
#include "foundation/captured_diagnostics.h"
#include "platform/bundle.h"
#include "platform/settings_store.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceError.h"
#include "services/BetaServiceStatusCache.h"
#include "services/OwnerOnlyFileCredentialStorage.h"
#include "services/TaskTestBootstrap.h"
#include "support/bundle_fixture.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using platform::PlistDictionary;
using platform::PlistValue;

// Settings suites are process-wide objects keyed by name, so every test uses
// run identifiers of its own.
std::string freshRunIdentifier() {
  // The generator is seeded once and then keeps advancing, so later calls in the same process
  // continue one sequence instead of restarting it.
  static std::mt19937_64 generator(std::random_device{}());
  static const char* hex = "0123456789abcdef";
  std::string run;
  // Run identifiers are 32 lower-case hex digits, the form the folder check accepts. Sixteen
  // divides the generator's 64-bit range evenly, so the remainder favours no digit.
  for (int i = 0; i < 32; ++i) run += hex[generator() % 16];
  return run;
}

// Replaces the contents of the file and then sets exactly the given mode, whatever the umask made
// of a newly created file. The inner scope closes the stream first, so the bytes are flushed
// before the mode changes and before a caller loads the file.
void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::permissions(path, mode);
}

// Builds a version 3 record as raw JSON text. tokenField is pasted in just before the closing
// brace, so it has to bring its own leading comma, as in ,"sessionToken":null. Left empty, it
// omits the key altogether, which is a different case from a null value.
std::string record(const std::string& run, bool signedIn, bool onboardingComplete,
                   const std::string& tokenField = "") {
  return std::string("{\"version\":3,\"run\":\"") + run + "\",\"signedIn\":" +
         (signedIn ? "true" : "false") + ",\"onboardingComplete\":" +
         (onboardingComplete ? "true" : "false") + tokenField + "}";
}

// The count excludes the 11-character prefix, so token(21) is 32 characters long. The length
// limits tested below are counted the same way.
std::string token(std::size_t charactersAfterPrefix, char fill = 'a') {
  return "kv_session_" + std::string(charactersAfterPrefix, fill);
}

// Keeps tests apart although the main bundle and the task-test state are process-wide. Process
// state is reset before and after a test, while files live under root_, so a test only has to
// create its folder and choose a main bundle.
class TaskTestRuntimeTest : public testing::Test {
 protected:
  void SetUp() override { TaskTestBootstrap::resetForTesting(); }
  void TearDown() override {
    // The override outlives the fixture object unless it is cleared here; a later test would
    // otherwise start with a main bundle that points into this test's temporary folder.
    platform::Bundle::overrideMainForTesting(std::nullopt);
    TaskTestBootstrap::resetForTesting();
  }

  // "<root>/project/.build/task-tests/<run>", private as the task runner makes it.
  fs::path makeRunFolder(const std::string& run) {
    fs::path named = root_.path() / "project" / ".build" / "task-tests" / run;
    fs::create_directories(named);
    // The mode is set explicitly because create_directories leaves it to the umask, and loading a
    // record throws when the run folder grants even group execute permission.
    fs::permissions(named, fs::perms::owner_all);
    return named;
  }

  // An argument of nullopt leaves its key out of the property list, so a missing key can be told
  // apart from one with an unsuitable value. The directory value is a PlistValue rather than a
  // string so that a test can also supply a number.
  platform::Bundle bundle(const std::optional<std::string>& identifier,
                          const std::optional<PlistValue>& directoryValue) {
    PlistDictionary info;
    if (identifier) info["CFBundleIdentifier"] = *identifier;
    if (directoryValue) info[TaskTestRuntime::kDirectoryKey] = *directoryValue;
    // The counter gives successive bundles folders of their own (bundles/0, bundles/1 and so on),
    // because they share the name "Task Test.app" and one test creates many of them.
    auto layout = test::makeBundle(root_.path() / "bundles" / std::to_string(bundles_++),
                                   "Task Test.app", info);
    return platform::Bundle::at(layout.bundlePath);
  }

  // Makes the task-test bundle of `named` the process's main bundle.
  void launchAsTaskTest(const fs::path& named) {
    // The property list names the run folder itself, not its data subfolder. The runtime appends
    // "data", so bootstrap.json sits beside the redirected files and not among them.
    platform::Bundle::overrideMainForTesting(
        bundle(TaskTestRuntime::kBundleIdentifier, PlistValue(named.string())));
  }

  test::TempDir root_{"rz-task-test"};
  int bundles_ = 0;
};

TEST_F(TaskTestRuntimeTest, FolderOnlyForTheTaskTestBundleWithAWellFormedRunPath) {
  // This test creates nothing under /work, so the accepted row shows that the decision rests on
  // the identifier and the text of the path, not on a folder being present.
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string base = "/work/project/.build/task-tests/";
  const std::optional<std::string> taskTest = TaskTestRuntime::kBundleIdentifier;
  struct Row {
    const char* name;
    std::optional<std::string> identifier;
    std::optional<PlistValue> value;
    bool hasFolder;
  };
  // Apart from the first row, a row departs from the accepted case in one respect, so a failure
  // points at a single rule. The 31-character row, for instance, drops the first digit with
  // substr(1), and the line feed row guards against a pattern match that tolerates a final
  // newline.
  const Row rows[] = {
      {"well formed", taskTest, PlistValue(base + hex32), true},
      {"ordinary bundle", std::string("com.rirerezudu-app.Rirerezudu.DictationHelper"),
       PlistValue(base + hex32), false},
      {"no identifier", std::nullopt, PlistValue(base + hex32), false},
      {"identifier with suffix", std::string(TaskTestRuntime::kBundleIdentifier) + "x",
       PlistValue(base + hex32), false},
      {"missing key", taskTest, std::nullopt, false},
      {"not a string", taskTest, PlistValue(int64_t{42}), false},
      {"31 characters", taskTest, PlistValue(base + hex32.substr(1)), false},
      {"33 characters", taskTest, PlistValue(base + hex32 + "a"), false},
      {"upper case", taskTest, PlistValue(base + "0123456789ABCDEF0123456789abcdef"), false},
      {"trailing slash", taskTest, PlistValue(base + hex32 + "/"), false},
      {"trailing line feed", taskTest, PlistValue(base + hex32 + "\n"), false},
      {"not a hidden build folder", taskTest, PlistValue("/work/project/build/task-tests/" + hex32),
       false},
      {"non-hex letter", taskTest, PlistValue(base + "g123456789abcdef0123456789abcdef"), false},
  };
  for (const auto& row : rows) {
    auto folder = TaskTestRuntime::directoryFor(bundle(row.identifier, row.value));
    EXPECT_EQ(folder.has_value(), row.hasFolder) << row.name;
    // EXPECT_EQ lets the test continue after a mismatch, so the folder is tested again before it
    // is dereferenced.
    if (row.hasFolder && folder) {
      EXPECT_EQ(*folder, fs::path(base + hex32) / "data") << row.name;
      EXPECT_EQ(TaskTestRuntime::runIdentifier(*folder), hex32);
      EXPECT_EQ(TaskTestRuntime::suiteName(*folder),
                "com.rirerezudu-app.Rirerezudu.TaskTest." + hex32);
    }
  }
}

TEST_F(TaskTestRuntimeTest, TaskTestRunRedirectsSettingsAndFilesWithoutEvaluatingTheFallback) {
  const auto run = freshRunIdentifier();
  const auto named = makeRunFolder(run);
  launchAsTaskTest(named);

  ASSERT_EQ(TaskTestRuntime::directory(), named / "data");
  EXPECT_EQ(TaskTestRuntime::defaults().domain(), "com.rirerezudu-app.Rirerezudu.TaskTest." + run);
  // Comparing addresses shows that repeated calls return the same store object, not merely equal
  // ones.
  EXPECT_EQ(&TaskTestRuntime::defaults(), &TaskTestRuntime::defaults());
  // Counts calls of the fallback. Checking the path alone would miss a fallback that was run and
  // then discarded.
  int evaluated = 0;
  auto account = TaskTestRuntime::path("account", [&] {
    ++evaluated;
    return fs::path("/elsewhere");
  });
  EXPECT_EQ(account, named / "data" / "account");
  EXPECT_EQ(evaluated, 0);
}

TEST_F(TaskTestRuntimeTest, OrdinaryBundleIgnoresTheTaskTestKey) {
  const auto named = makeRunFolder(freshRunIdentifier());
  // The directory value is valid and its folder exists, so the bundle identifier is the only
  // reason left for ignoring it.
  platform::Bundle::overrideMainForTesting(
      bundle(std::string("com.rirerezudu-app.Rirerezudu.DictationHelper"), PlistValue(named.string())));

  EXPECT_FALSE(TaskTestRuntime::directory());
  EXPECT_EQ(&TaskTestRuntime::defaults(), &platform::UserDefaults::standard());
  int evaluated = 0;
  auto account = TaskTestRuntime::path("account", [&] {
    ++evaluated;
    return fs::path("/fallback/account");
  });
  EXPECT_EQ(account, fs::path("/fallback/account"));
  EXPECT_EQ(evaluated, 1);
}

TEST_F(TaskTestRuntimeTest, FolderIsComputedOnceEvenWhenFirstUsesRace) {
  const auto named = makeRunFolder(freshRunIdentifier());
  launchAsTaskTest(named);

  // Both vectors get their full size before any thread starts. Each thread writes only its own
  // element, so the results need no lock and no reallocation can move them.
  std::vector<std::optional<fs::path>> seen(8);
  std::vector<platform::UserDefaults*> stores(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable goes on changing while the threads
    // run; the vectors are captured by reference so that the results reach the test.
    threads.emplace_back([&, i] {
      seen[i] = TaskTestRuntime::directory();
      stores[i] = &TaskTestRuntime::defaults();
    });
  }
  // Joining comes before the reads below: it makes the threads' writes visible and ensures that
  // they have finished.
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], named / "data");
    EXPECT_EQ(stores[i], stores[0]);
  }

  // A later change of the main bundle does not move the folder of this process.
  platform::Bundle::overrideMainForTesting(bundle(std::nullopt, std::nullopt));
  EXPECT_EQ(TaskTestRuntime::directory(), named / "data");
}

// --- Loading the start-up record ------------------------------------------

enum class Outcome { accepted, refused, malformed };

// Turns the result of a load into a value that tables can compare. A refusal must also carry the
// invalidResponse kind. CredentialStorageError is deliberately not mapped: it escapes from here,
// so tests of file privacy call load directly and expect the exception.
Outcome loadOutcome(const fs::path& file, const std::string& run) {
  try {
    TaskTestBootstrap::load(file, run);
    return Outcome::accepted;
  } catch (const BetaServiceError& error) {
    EXPECT_EQ(error.kind(), BetaServiceError::Kind::invalidResponse);
    return Outcome::refused;
  } catch (const TaskTestBootstrap::DecodingError&) {
    return Outcome::malformed;
  }
}

TEST_F(TaskTestRuntimeTest, RecordContentsAreCheckedStrictly) {
  const auto run = freshRunIdentifier();
  const auto named = makeRunFolder(run);
  std::string otherRun = run;
  // Changes the last digit to one that is sure to differ and is still valid hex: a final 'a'
  // becomes 'b', anything else becomes 'a'. The row then fails on the comparison of runs, not on
  // the form of the identifier.
  otherRun[31] = otherRun[31] == 'a' ? 'b' : 'a';
  // Left without version, signedIn and the closing brace, so that rows can supply those parts with
  // wrong values or types.
  const std::string base = "{\"run\":\"" + run + "\",\"onboardingComplete\":false";
  struct Row {
    const char* name;
    std::string json;
    Outcome expected;
  };
  // Refused means that the JSON has the right shape but a value breaks a rule; malformed means
  // broken JSON, a missing flag or a wrong type. Tokens may have 21 to 245 characters after the
  // prefix: token(241) plus the four characters Z9_- makes exactly 245. The line feed row writes
  // the JSON escape, so the text stays valid JSON and only the decoded token contains the newline.
  // The truncated row keeps 20 characters, ending just after the quote that opens the run value.
  const Row rows[] = {
      {"signed out", record(run, false, true), Outcome::accepted},
      {"unknown keys ignored", base + ",\"version\":3,\"signedIn\":false,\"extra\":[1,{}]}",
       Outcome::accepted},
      {"null token counts as absent", record(run, false, false, ",\"sessionToken\":null"),
       Outcome::accepted},
      {"token of 21", record(run, true, true, ",\"sessionToken\":\"" + token(21) + "\""),
       Outcome::accepted},
      {"token of 245 with every allowed character",
       record(run, true, true, ",\"sessionToken\":\"" + token(241) + "Z9_-\""), Outcome::accepted},
      {"version 2", base + ",\"version\":2,\"signedIn\":false}", Outcome::refused},
      {"version 4", base + ",\"version\":4,\"signedIn\":false}", Outcome::refused},
      {"run off by one character", record(otherRun, false, false), Outcome::refused},
      {"signed in without token", record(run, true, false), Outcome::refused},
      {"signed in with null token", record(run, true, false, ",\"sessionToken\":null"),
       Outcome::refused},
      {"signed out with token", record(run, false, false, ",\"sessionToken\":\"" + token(30) + "\""),
       Outcome::refused},
      {"token of 20", record(run, true, false, ",\"sessionToken\":\"" + token(20) + "\""),
       Outcome::refused},
      {"token of 246", record(run, true, false, ",\"sessionToken\":\"" + token(246) + "\""),
       Outcome::refused},
      {"token with a dot", record(run, true, false, ",\"sessionToken\":\"" + token(25) + ".\""),
       Outcome::refused},
      {"token with a trailing line feed",
       record(run, true, false, ",\"sessionToken\":\"" + token(25) + "\\n\""), Outcome::refused},
      {"token without prefix", record(run, true, false, ",\"sessionToken\":\"" + std::string(30, 'a') + "\""),
       Outcome::refused},
      {"version as text", base + ",\"version\":\"3\",\"signedIn\":false}", Outcome::malformed},
      {"version as fraction", base + ",\"version\":3.0,\"signedIn\":false}", Outcome::malformed},
      {"flag as text", base + ",\"version\":3,\"signedIn\":\"false\"}", Outcome::malformed},
      {"flag as number", base + ",\"version\":3,\"signedIn\":0}", Outcome::malformed},
      {"missing flag", "{\"version\":3,\"run\":\"" + run + "\",\"signedIn\":false}",
       Outcome::malformed},
      {"run as number", "{\"version\":3,\"run\":7,\"signedIn\":false,\"onboardingComplete\":false}",
       Outcome::malformed},
      {"token as number", record(run, true, false, ",\"sessionToken\":5"), Outcome::malformed},
      {"not an object", "[3]", Outcome::malformed},
      {"truncated", record(run, false, false).substr(0, 20), Outcome::malformed},
      {"trailing comma", base + ",\"version\":3,\"signedIn\":false,}", Outcome::malformed},
      {"empty", "", Outcome::malformed},
  };
  for (const auto& row : rows) {
    // The same path is rewritten for each row, which works because load reads the file on every
    // call; only prepare keeps its outcome.
    writeFile(named / "bootstrap.json", row.json, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(loadOutcome(named / "bootstrap.json", run), row.expected) << row.name;
  }

  writeFile(named / "bootstrap.json", record(run, true, true, ",\"sessionToken\":\"" + token(21) + "\""),
            fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = TaskTestBootstrap::load(named / "bootstrap.json", run);
  // The table shows only that records are accepted, so this compares the decoded value as a whole,
  // token included.
  EXPECT_EQ(loaded, (TaskTestBootstrap{3, run, true, true, token(21)}));
}

TEST_F(TaskTestRuntimeTest, RecordSizeLimitIsInBytes) {
  const auto run = freshRunIdentifier();
  const auto named = makeRunFolder(run);
  const auto file = named / "bootstrap.json";
  const std::string body = record(run, false, true);
  // Pads the object with an ignored key up to `bytes` bytes, using `unit`.
  auto padded = [&](std::size_t bytes, const std::string& unit) {
    // Drops the closing brace of the record and opens one more string member; tail closes the
    // string and the object again. The loops fill with whole units while they fit, then with
    // single bytes, so a two-byte character is never split. With é and 4097 bytes, head and tail
    // take 106, leaving 3991: 1995 characters of two bytes and one x.
    std::string head = body.substr(0, body.size() - 1) + ",\"pad\":\"";
    std::string tail = "\"}";
    std::string pad;
    while (head.size() + pad.size() + unit.size() + tail.size() <= bytes) pad += unit;
    while (head.size() + pad.size() + tail.size() < bytes) pad += "x";
    return head + pad + tail;
  };
  struct Row {
    const char* name;
    std::size_t bytes;
    std::string unit;
    Outcome expected;
  };
  // The limit is 4096 bytes inclusive. The last two-byte row has 4097 bytes but only 2102
  // characters, so a check that counted characters would wrongly let it through.
  const Row rows[] = {
      {"4096 bytes", 4096, "x", Outcome::accepted},
      {"4097 bytes", 4097, "x", Outcome::refused},
      {"4096 bytes of two-byte characters", 4096, "\xC3\xA9", Outcome::accepted},
      {"4097 bytes, fewer characters", 4097, "\xC3\xA9", Outcome::refused},
      {"far larger", 1 << 20, "x", Outcome::refused},
  };
  for (const auto& row : rows) {
    const auto json = padded(row.bytes, row.unit);
    // Stops the test if the padding missed its target, since a boundary result for another size
    // would prove nothing.
    ASSERT_EQ(json.size(), row.bytes) << row.name;
    writeFile(file, json, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(loadOutcome(file, run), row.expected) << row.name;
  }
}

TEST_F(TaskTestRuntimeTest, RecordMustBePresentPrivateAndRegular) {
  const auto run = freshRunIdentifier();
  const auto named = makeRunFolder(run);
  const auto file = named / "bootstrap.json";
  const auto privateMode = fs::perms::owner_read | fs::perms::owner_write;

  // A missing file or folder counts as a refused record, unlike the cases below, where something
  // exists but fails the storage checks and CredentialStorageError is thrown.
  EXPECT_EQ(loadOutcome(file, run), Outcome::refused) << "missing file";
  EXPECT_EQ(loadOutcome(root_.path() / "absent" / "bootstrap.json", run), Outcome::refused)
      << "missing folder";

  writeFile(file, record(run, false, false), privateMode | fs::perms::group_read);
  EXPECT_THROW(TaskTestBootstrap::load(file, run), CredentialStorageError) << "readable file";

  writeFile(file, record(run, false, false), privateMode);
  fs::permissions(named, fs::perms::owner_all | fs::perms::group_exec);
  EXPECT_THROW(TaskTestBootstrap::load(file, run), CredentialStorageError) << "open folder";
  // Restoring the folder mode and loading the same file successfully shows that the group
  // permission on the folder alone caused the failure above.
  fs::permissions(named, fs::perms::owner_all);
  EXPECT_NO_THROW(TaskTestBootstrap::load(file, run));

  const auto target = root_.path() / "real-bootstrap.json";
  // The target is a private, valid record, so the link itself is the only thing left to object to.
  writeFile(target, record(run, false, false), privateMode);
  // create_symlink fails if the name is already taken, so the regular file has to go first.
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_THROW(TaskTestBootstrap::load(file, run), CredentialStorageError) << "symbolic link";

  // This removes the link and leaves its target. Without it, writeFile would follow the link and
  // the next check would again meet a symbolic link instead of bad text.
  fs::remove(file);
  // The byte 0xFF cannot occur in UTF-8. The failure is expected as a storage error and not as a
  // DecodingError, so it is kept distinct from malformed JSON.
  writeFile(file, "{\"version\":3,\"run\":\"\xff\"}", privateMode);
  EXPECT_THROW(TaskTestBootstrap::load(file, run), CredentialStorageError) << "not UTF-8";
}

// --- Applying the record ---------------------------------------------------

class TaskTestPrepareTest : public TaskTestRuntimeTest {
 protected:
  // Creates the run folder but does not launch: a test first writes its record and then calls
  // relaunch(). The status cache is shared by the process, so it is set to a known value here;
  // otherwise an active status left by an earlier test could hide a missing update.
  void SetUp() override {
    TaskTestRuntimeTest::SetUp();
    run_ = freshRunIdentifier();
    named_ = makeRunFolder(run_);
    BetaServiceStatusCache::shared().set(BetaServiceConnectionStatus::unconfigured);
  }

  void writeBootstrap(const std::string& json) {
    writeFile(named_ / "bootstrap.json", json, fs::perms::owner_read | fs::perms::owner_write);
  }
  // A new launch of the same run: nothing computed once survives.
  void relaunch() {
    // Only state held by the process is dropped. The run folder and the settings suite stay as
    // they are, which is what lets a second launch find the marks of the first.
    TaskTestBootstrap::resetForTesting();
    launchAsTaskTest(named_);
  }
  platform::UserDefaults& suite() {
    // Looks the suite up by its name instead of through TaskTestRuntime::defaults(), so the checks
    // do not depend on the redirection they are meant to verify.
    return platform::UserDefaults::suite("com.rirerezudu-app.Rirerezudu.TaskTest." + run_);
  }
  std::string suiteFileBytes() { return test::readWholeFile(suite().filePath()); }

  std::string run_;
  fs::path named_;
  // Collects for the whole test and is not cleared by relaunch(), so the lines of several launches
  // add up.
  test::CapturedDiagnostics log_;
};

TEST_F(TaskTestPrepareTest, WithoutATaskTestFolderNothingIsReadWrittenOrLogged) {
  platform::Bundle::overrideMainForTesting(bundle(std::nullopt, std::nullopt));
  // Reading this text would raise a decoding error, so a quiet prepare() shows that the file was
  // left alone.
  writeBootstrap("not even JSON");
  EXPECT_NO_THROW(TaskTestBootstrap::prepare());
  // Without a task-test folder, defaults() is the standard store, so these two checks also show
  // that no marks leaked into the ordinary settings.
  EXPECT_FALSE(TaskTestRuntime::defaults().object(TaskTestRuntime::kAppliedKey));
  EXPECT_FALSE(TaskTestRuntime::defaults().object(TaskTestRuntime::kOnboardingVersionKey));
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(TaskTestPrepareTest, FirstLaunchAppliesTheRecordAndLaterLaunchesOnlyLog) {
  writeBootstrap(record(run_, false, true));
  relaunch();
  TaskTestBootstrap::prepare();

  // A completed onboarding is stored as version 8; the signed-in test below, whose record says it
  // is not complete, reads 0 from the same key.
  EXPECT_EQ(suite().integer(TaskTestRuntime::kOnboardingVersionKey), 8);
  EXPECT_TRUE(suite().boolean(TaskTestRuntime::kAppliedKey));
  auto lines = log_.events("[TaskTestBootstrap]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[TaskTestBootstrap] signedIn=false onboardingComplete=true");
  EXPECT_EQ(lines[0].level, DiagnosticLevel::notice);
  EXPECT_TRUE(lines[0].metadata.empty());
  EXPECT_FALSE(fs::exists(named_ / "data" / "account")) << "no token, no account file";

  // The run moves on; the next launch must keep what it reached.
  ASSERT_TRUE(suite().set(TaskTestRuntime::kOnboardingVersionKey, int64_t{5}));
  // Taken after the value was changed to 5, so applying the record again would put back 8 and
  // alter the bytes. Comparing the whole file also catches changes to keys that this test does not
  // name.
  const auto before = suiteFileBytes();
  relaunch();
  TaskTestBootstrap::prepare();
  EXPECT_EQ(suiteFileBytes(), before);
  EXPECT_EQ(suite().integer(TaskTestRuntime::kOnboardingVersionKey), 5);
  EXPECT_EQ(log_.messages("[TaskTestBootstrap]"),
            (std::vector<std::string>{"[TaskTestBootstrap] signedIn=false onboardingComplete=true",
                                      "[TaskTestBootstrap] signedIn=false onboardingComplete=true"}));
}

TEST_F(TaskTestPrepareTest, SignedInRecordInstallsTheAccountSessionPrivately) {
  // The body is 40 times 'Q', a run unlikely to turn up in the log by chance, which keeps the
  // search at the end meaningful.
  const auto sessionToken = token(40, 'Q');
  writeBootstrap(record(run_, true, false, ",\"sessionToken\":\"" + sessionToken + "\""));
  relaunch();
  TaskTestBootstrap::prepare();

  const auto account = named_ / "data" / "account";
  const auto file = account / "account-session-v1";
  EXPECT_EQ(test::readWholeFile(file), sessionToken);
  struct stat st {};
  ASSERT_EQ(::stat(account.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits before comparing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(BetaAccountSessionStore::shared().cachedToken(), sessionToken);
  EXPECT_EQ(BetaServiceStatusCache::shared().status(), BetaServiceConnectionStatus::active);
  EXPECT_EQ(suite().integer(TaskTestRuntime::kOnboardingVersionKey), 0);
  EXPECT_TRUE(suite().boolean(TaskTestRuntime::kAppliedKey));
  EXPECT_EQ(log_.messages("[TaskTestBootstrap]"),
            (std::vector<std::string>{"[TaskTestBootstrap] signedIn=true onboardingComplete=false"}));
  // Skips the 11-character prefix and searches for the secret part alone, so a token logged
  // without its prefix is found too.
  EXPECT_EQ(log_.rawLog().find(sessionToken.substr(11)), std::string::npos);
}

TEST_F(TaskTestPrepareTest, FailedTokenSaveWritesNoSettingsAndTheNextLaunchRetries) {
  const auto sessionToken = token(30);
  writeBootstrap(record(run_, true, true, ",\"sessionToken\":\"" + sessionToken + "\""));
  // Something that is not a folder where the account folder belongs.
  fs::create_directories(named_ / "data");
  // A regular file occupies the name of the account folder, so saving the token has to fail after
  // the record itself has been accepted.
  writeFile(named_ / "data" / "account", "", fs::perms::owner_read | fs::perms::owner_write);
  relaunch();

  EXPECT_THROW(TaskTestBootstrap::prepare(), CredentialStorageError);
  // The applied mark must be missing after a failed save. Were it written before the token, the
  // next launch would take the record as done and stay without a session.
  EXPECT_FALSE(suite().object(TaskTestRuntime::kAppliedKey));
  EXPECT_FALSE(suite().object(TaskTestRuntime::kOnboardingVersionKey));
  EXPECT_FALSE(BetaAccountSessionStore::shared().cachedToken());
  EXPECT_NE(BetaServiceStatusCache::shared().status(), BetaServiceConnectionStatus::active);
  EXPECT_TRUE(log_.events("[TaskTestBootstrap]").empty());

  fs::remove(named_ / "data" / "account");
  // Clearing the obstacle is not enough, because the process keeps the failed outcome; only a new
  // launch tries again.
  relaunch();
  TaskTestBootstrap::prepare();
  EXPECT_EQ(test::readWholeFile(named_ / "data" / "account" / "account-session-v1"), sessionToken);
  EXPECT_EQ(suite().integer(TaskTestRuntime::kOnboardingVersionKey), 8);
  EXPECT_TRUE(suite().boolean(TaskTestRuntime::kAppliedKey));
}

TEST_F(TaskTestPrepareTest, RefusedRecordThrowsEveryTimeAndTouchesNothing) {
  relaunch();  // no bootstrap.json at all
  EXPECT_THROW(TaskTestBootstrap::prepare(), BetaServiceError);
  // The outcome is kept for the process: a record appearing later changes nothing.
  writeBootstrap(record(run_, false, true));
  EXPECT_THROW(TaskTestBootstrap::prepare(), BetaServiceError);
  EXPECT_FALSE(suite().object(TaskTestRuntime::kAppliedKey));
  EXPECT_FALSE(suite().object(TaskTestRuntime::kOnboardingVersionKey));
  EXPECT_TRUE(log_.events().empty());

  // A truncated record must surface as a DecodingError and also leave the applied mark unset, so
  // both kinds of bad record can be corrected before another launch.
  writeBootstrap("{\"version\":3,");
  relaunch();
  EXPECT_THROW(TaskTestBootstrap::prepare(), TaskTestBootstrap::DecodingError);
  EXPECT_FALSE(suite().object(TaskTestRuntime::kAppliedKey));
}

TEST_F(TaskTestPrepareTest, RecordIsReadOncePerProcess) {
  writeBootstrap(record(run_, false, false));
  relaunch();
  TaskTestBootstrap::prepare();
  writeBootstrap("garbage");
  EXPECT_NO_THROW(TaskTestBootstrap::prepare());
  // Both calls log a line although the file was read only once: the second works from the kept
  // record, since reading the garbage would have thrown.
  EXPECT_EQ(log_.messages("[TaskTestBootstrap]").size(), 2u);
}

}  // namespace
}  // namespace rz
