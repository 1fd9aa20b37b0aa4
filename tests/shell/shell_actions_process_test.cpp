// The built helper driven by the test parent in a scripted desktop: the
// permission actions (lines, settings links, alerts, state pushes), the
// readiness probes that end the helper for a restart or keep it running, the
// sign-in and sign-out on both account roads, and the launch's clean-up of
// recovery recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/scenario.h"
#include "shell/CursorEngineOwnership.h"
#include "shell/process_harness.h"
#include "support/child_process.h"
#include "support/sanitizer_room.h"
#include "support/test_parent.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestParent;

constexpr const char* kWaitingForSystem = "-25211";

std::vector<json> readJournal(const fs::path& file) {
  std::ifstream in(file);
  std::vector<json> entries;
  for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
  return entries;
}

std::vector<std::string> journalField(const fs::path& file, const std::string& kind, const std::string& field) {
  std::vector<std::string> values;
  for (const auto& entry : readJournal(file)) {
    if (entry.value("kind", "") == kind) values.push_back(entry.at("fields").value(field, ""));
  }
  return values;
}

std::vector<std::string> messagesStartingWith(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& message : test::helperLogMessages()) {
    if (test::startsWith(message, prefix)) found.push_back(message);
  }
  return found;
}

int statePushes(const std::vector<json>& objects) {
  return static_cast<int>(std::count_if(objects.begin(), objects.end(),
                                        [](const json& o) { return TestParent::isNativeMessage(o, "state"); }));
}

// A helper started by the test parent over a scenario file of its own.
class ScriptedHelper {
 public:
  explicit ScriptedHelper(json scenario, std::vector<std::string> arguments = {},
                          std::optional<std::string> serviceURL = std::nullopt)
      : journal_(folder_.path() / "journal.jsonl") {
    scenario["journal"] = journal_.string();
    const auto file = folder_.path() / "scenario.json";
    std::ofstream(file) << scenario.dump();
    TestParent::Options options;
    options.arguments = std::move(arguments);
    options.environment[platform::scenario::kEnvironmentVariable] = file.string();
    if (serviceURL) {
      platform::PlistDictionary info{{"CFBundleIdentifier", std::string("com.rirerezudu-app.Rirerezudu.DictationHelper")},
                                     {"RirerezuduBuildChannel", std::string("development")},
                                     {"RirerezuduServiceURL", *serviceURL}};
      options.executable = test::makeBundle(folder_.path(), "Helper.app", info, test::kBuiltHelper).executablePath;
    }
    parent_ = std::make_unique<TestParent>(std::move(options));
  }

  TestParent& parent() { return *parent_; }

  // Appends what arrives before one more sentinel's answer.
  void collectInto(std::vector<json>& seen) {
    auto more = parent_->objectsBeforeSentinel("collect-" + std::to_string(++collections_));
    seen.insert(seen.end(), more.begin(), more.end());
  }
  // Pushes that follow a later answer (an alert's, a revocation's) may come
  // after the line and the sentinel: collects until `pushes` states beyond
  // `baseline` are in, then one more round trip shows that no others follow.
  void collectUntilPushes(std::vector<json>& seen, int baseline, int pushes) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * test::kSanitizerSlowdown);
         statePushes(seen) - baseline < pushes && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      collectInto(seen);
    }
    collectInto(seen);
  }
  // The same, until `done` holds.
  void collectUntil(std::vector<json>& seen, const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * test::kSanitizerSlowdown);
         !done() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      collectInto(seen);
    }
    collectInto(seen);
  }
  const fs::path& journal() const { return journal_; }

  // Waits until the first states are out, so that pushes read later are
  // the actions' own.
  void awaitStart() {
    ASSERT_TRUE(parent_->waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
        << parent_->standardError();
    // The account start pushes its own states; they are out before the
    // sentinel's answer.
    ASSERT_TRUE(test::waitForLogMessage("[BetaService] initialization=finished")) << parent_->standardError();
    parent_->objectsBeforeSentinel("start");
  }

  // Sends the action on the surface, waits for its result, then gives the
  // main loop a sentinel round trip; answers everything read on the way.
  std::vector<json> act(const std::string& surface, const std::string& action, const std::string& id) {
    parent_->sendRequest(surface, TestParent::actionEnvelope(action, id));
    std::vector<json> seen;
    auto result = parent_->waitForResult(id, TestParent::kDefaultTimeout, &seen);
    EXPECT_TRUE(result) << action << " " << parent_->standardError();
    if (result) seen.push_back(*result);
    auto rest = parent_->objectsBeforeSentinel(id + "-after");
    seen.insert(seen.end(), rest.begin(), rest.end());
    return seen;
  }

 private:
  test::TempDir folder_;
  fs::path journal_;
  std::unique_ptr<TestParent> parent_;
  int collections_ = 0;
};

TEST(ShellActionsProcess, MicrophoneRequestFollowsTheStatusAndTheUsersAnswer) {
  struct Case {
    const char* name;
    const char* authorization;
    const char* request;
    std::vector<std::string> lines;     // in order
    std::vector<std::string> settings;  // links opened
    std::vector<std::string> alerts;    // alert titles
    // States pushed to both surfaces beyond an action's round trip: the
    // status change, and the notice an alert leaves.
    int pushes;
  } cases[] = {
      {"already authorized", "authorized", "grant",
       {"[Permission] Microphone request owner=native_fallback statusBefore=authorized"}, {}, {}, 2},
      {"denied before", "denied", "grant",
       {"[Permission] Microphone request owner=native_fallback statusBefore=denied",
        "[Permission] opened settings destination=Privacy_Microphone accepted=true"},
       {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"}, {}, 0},
      {"restricted", "restricted", "grant",
       {"[Permission] Microphone request owner=native_fallback statusBefore=restricted"}, {},
       {"Microphone access is restricted"}, 2},
      {"granted in the prompt", "notDetermined", "grant",
       {"[Permission] Microphone request owner=native_fallback statusBefore=not_determined",
        "[Permission] Microphone owner=native_fallback granted=true statusAfter=authorized recovery=none"},
       {}, {}, 2},
      {"refused in the prompt", "notDetermined", "deny",
       {"[Permission] Microphone owner=native_fallback granted=false statusAfter=denied recovery=showDeniedMessage"},
       {}, {"Microphone permission is off"}, 4},
      {"prompt never appears", "notDetermined", "noPrompt",
       {"[Permission] Microphone owner=native_fallback granted=false statusAfter=not_determined "
        "recovery=retryAfterRelaunch"},
       {}, {"The microphone prompt did not appear"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    ScriptedHelper helper(json{{"microphone", {{"authorization", c.authorization}, {"request", c.request}}}});
    helper.awaitStart();
    const int baseline = statePushes(helper.act("settings", "revealPermissionApp", "baseline"));
    auto seen = helper.act("settings", "requestMicrophone", "mic-1");
    // The system's answer may be handled after the action's round trip:
    // once its line is out, its pushes are too, ahead of a new sentinel.
    ASSERT_TRUE(test::waitForLogMessage(c.lines.back()));
    ASSERT_TRUE(test::waitForLogMessage("[Permission] revealing app channel="));
    helper.collectInto(seen);
    // The notice an alert leaves is pushed when the alert is answered.
    helper.collectUntilPushes(seen, baseline, c.pushes);

    EXPECT_EQ(test::firstOutOfOrder(test::helperLogMessages(), c.lines), std::nullopt);
    EXPECT_EQ(journalField(helper.journal(), "openURL", "url"), c.settings);
    EXPECT_EQ(journalField(helper.journal(), "alert", "messageText"), c.alerts);
    EXPECT_EQ(statePushes(seen) - baseline, c.pushes);
    // The bare helper lies in no application bundle: it reveals itself.
    EXPECT_EQ(messagesStartingWith("[Permission] revealing app channel=").size(), 1u);
    EXPECT_TRUE(test::startsWith(messagesStartingWith("[Permission] revealing app channel=").at(0),
                                 "[Permission] revealing app channel=development target=current_bundle"));
  }
}

TEST(ShellActionsProcess, AccessibilityRequestsPromptOrOpenTheSettingsAndProbe) {
  test::TempHome home;
  ScriptedHelper helper(json{{"accessibility", {{"trusted", false}, {"grantOnPrompt", true}}}});
  helper.awaitStart();
  ASSERT_TRUE(test::waitForLogMessage("[PermissionProbe] state=completed count=1 reason=helper_launch"));

  helper.act("onboarding", "openAccessibilitySettings", "ax-1");
  ASSERT_TRUE(test::waitForLogMessage("[PermissionProbe] state=completed count=2 reason=direct_settings_request"));
  helper.act("onboarding", "requestAccessibility", "ax-2");
  ASSERT_TRUE(test::waitForLogMessage("[PermissionProbe] state=completed count=3 reason=explicit_request"));
  ASSERT_TRUE(test::waitForLogMessage("[CursorRuntime] state=prepared"));

  EXPECT_EQ(test::firstOutOfOrder(
                test::helperLogMessages(),
                {"[Permission] Accessibility settings requested trusted=false systemPrompt=false probe=scheduled_off_main",
                 "[Permission] opened settings destination=Privacy_Accessibility accepted=true",
                 "[Permission] Accessibility requested trusted=true probe=scheduled_off_main",
                 "[Permission] Accessibility state=changed reason=explicit_request from=waiting_for_system "
                 "trusted=true readiness=operational"}),
            std::nullopt);
  EXPECT_EQ(journalField(helper.journal(), "openURL", "url"),
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
  EXPECT_EQ(journalField(helper.journal(), "accessibilityPrompt", "trusted"), std::vector<std::string>{"true"});
  // Operational during onboarding: the deferred cursor runtime starts.
  EXPECT_EQ(messagesStartingWith("[CursorRuntime] state=started reason=onboarding_accessibility_operational").size(), 1u);
}

TEST(ShellActionsProcess, ReadinessThatKeepsWaitingEndsTheHelperForARestart) {
  test::TempHome home;
  ScriptedHelper helper(json{{"accessibility", {{"trusted", true}, {"elementReadError", -25211}}}});
  helper.awaitStart();
  ASSERT_TRUE(test::waitForLogMessage("[PermissionProbe] state=completed count=1 reason=helper_launch"));
  helper.parent().sendRequest("onboarding", TestParent::actionEnvelope("refresh", "refresh-1"));

  const auto status = helper.parent().wait();
  ASSERT_TRUE(status) << helper.parent().standardError();
  EXPECT_EQ(*status, 75);
  const auto messages = test::helperLogMessages();
  EXPECT_EQ(test::firstOutOfOrder(messages,
                                  {std::string("[PermissionProbe] state=completed count=2 reason=renderer_refresh "
                                               "trusted=true readiness=waiting_for_system probeError=") +
                                       kWaitingForSystem,
                                   "[PermissionRecovery] action=request_parent_helper_restart exitCode=75",
                                   "[App] clean termination"}),
            std::nullopt);
}

TEST(ShellActionsProcess, AnOperationalProbeBetweenOrTheRelaunchArgumentKeepsTheHelperRunning) {
  struct Case {
    const char* name;
    std::vector<int> reads;
    std::vector<std::string> arguments;
    int probes;
  } cases[] = {
      {"operational between", {-25211, 0, -25211}, {}, 3},
      {"replacement process", {-25211}, {"--accessibility-permission-relaunch"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    ScriptedHelper helper(json{{"accessibility", {{"trusted", true}, {"elementReadErrors", c.reads}}}}, c.arguments);
    helper.awaitStart();
    ASSERT_TRUE(test::waitForLogMessage("[PermissionProbe] state=completed count=1 reason=helper_launch"));
    for (int n = 2; n <= c.probes; ++n) {
      helper.act("onboarding", "refresh", "refresh-" + std::to_string(n));
      ASSERT_TRUE(test::waitForLogMessage("[PermissionProbe] state=completed count=" + std::to_string(n)));
    }
    helper.parent().objectsBeforeSentinel("still-there");
    EXPECT_TRUE(test::processAlive(helper.parent().pid()));
    EXPECT_TRUE(messagesStartingWith("[PermissionRecovery] action=").empty());
    helper.parent().closePipe();
    EXPECT_EQ(helper.parent().wait(), 0);
  }
}

TEST(ShellActionsProcess, RefreshesDuringAProbeAreAbsorbedAndTheCursorRuntimeStartsOnce) {
  test::TempHome home;
  // The application under the pointer hangs, so the launch probe takes a
  // while: longer than the helper's start, however slow the build.
  json scenario = {
      {"applications",
       {{{"pid", 4301}, {"bundleID", "com.example.slow"}, {"name", "Slow"}, {"hangsForMs", 4000 * test::kSanitizerSlowdown},
         {"windows",
          {{{"number", 7}, {"frame", {0, 0, 800, 600}},
            {"elements", {{{"id", "body"}, {"role", "AXTextArea"}, {"frame", {0, 0, 800, 600}}}}}}}}}}},
      {"pointer", {400, 600}},
      {"accessibility", {{"trusted", true}}}};
  ScriptedHelper helper(scenario);
  helper.awaitStart();
  for (int i = 0; i < 3; ++i) helper.act("onboarding", "refresh", "absorbed-" + std::to_string(i));
  ASSERT_TRUE(test::waitForLogMessage("[PermissionProbe] state=completed count=1 reason=helper_launch"));
  helper.act("onboarding", "refresh", "after");
  ASSERT_TRUE(test::waitForLogMessage("[PermissionProbe] state=completed count=2 reason=renderer_refresh"));

  EXPECT_EQ(messagesStartingWith("[PermissionProbe] state=scheduled").size(), 2u);
  EXPECT_EQ(messagesStartingWith("[CursorRuntime] state=started reason=onboarding_accessibility_operational").size(), 1u);
  EXPECT_EQ(messagesStartingWith("[CursorRuntime] state=prepared reason=accessibility_operational").size(), 1u);
}

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

fs::path accountFolder() { return test::currentHome() / "Library/Application Support/Rirerezudu Development"; }

// A stored session; `mode` gives the file's permissions.
void plantSession(fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(accountFolder());
  fs::permissions(accountFolder(), fs::perms::owner_all, fs::perm_options::replace);
  const auto file = accountFolder() / "account-session-development-v2";
  std::ofstream(file) << "kv_session_0123456789abcdefghijklmnopqrstuv";
  fs::permissions(file, mode, fs::perm_options::replace);
}

TEST(ShellActionsProcess, SignInOnBothAccountRoadsFailsWithTheAlertAndPushesTwice) {
  struct Case {
    const char* name;
    std::optional<std::string> serviceURL;
    const char* category;
  } cases[] = {{"not configured", std::nullopt, "unconfigured"},
               {"service unreachable", "https://account.example.test", "unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    ScriptedHelper helper(json::object(), {}, c.serviceURL);
    helper.awaitStart();
    const auto seen = helper.act("onboarding", "signInWithGoogle", "sign-in");
    ASSERT_TRUE(test::waitForLogMessage("[AccountSession] signIn=failed"));
    helper.parent().objectsBeforeSentinel("settled");

    EXPECT_EQ(messagesStartingWith("[AccountSession] signIn=requested provider=google").size(), 1u);
    EXPECT_EQ(messagesStartingWith("[AccountSession] signIn=failed"),
              std::vector<std::string>{std::string("[AccountSession] signIn=failed provider=google category=") +
                                       c.category});
    EXPECT_EQ(journalField(helper.journal(), "alert", "messageText"), std::vector<std::string>{"Couldn’t sign in"});
    EXPECT_EQ(journalField(helper.journal(), "alert", "informativeText"),
              std::vector<std::string>{"We couldn’t sign you in. Please try again."});
    // Nothing was opened in a browser on either road.
    EXPECT_TRUE(journalField(helper.journal(), "openURL", "url").empty());
    EXPECT_GE(statePushes(seen), 2);
  }
}

// What a state shows of the account: its status and the latest notice.
using AccountView = std::pair<std::string, std::string>;

AccountView accountView(const json& state) {
  return {state.at("account").value("status", ""), state.value("latestNotice", "")};
}

// For each surface, the account views its state pushes move through, from
// `before` on. A push that shows what the one before it showed adds nothing
// the page can see: the microphone list refreshes itself on demand at most
// every 2 s, so how many of those fall into an action's window is a matter
// of timing, not of the action.
std::map<std::string, std::vector<AccountView>> accountViewsBySurface(const std::vector<json>& objects,
                                                                      const AccountView& before) {
  std::map<std::string, std::vector<AccountView>> views{{"onboarding", {before}}, {"settings", {before}}};
  for (const auto& object : objects) {
    if (!TestParent::isNativeMessage(object, "state")) continue;
    const auto& state = object["message"].at("state");
    auto& shown = views[state.value("surface", "")];
    if (const auto view = accountView(state); shown.back() != view) shown.push_back(view);
  }
  return views;
}

TEST(ShellActionsProcess, SignOutAsksFirstAndRemovesTheCredentialFile) {
  const AccountView signedIn{"signedIn", ""};
  const AccountView signedOut{"signedOut", ""};
  const AccountView signedOutNoticed{"signedOut", "You’re signed out of Rirerezudu."};
  struct Case {
    const char* name;
    std::optional<std::string> serviceURL;
    int answer;  // 0 Sign Out, 1 Cancel
    fs::perms mode;
    bool fileRemains;
    std::vector<std::string> lines;
    std::vector<std::string> alerts;
    // What each surface shows, from before the action on: signed out
    // locally first, then the notice the revocation's answer leaves.
    std::vector<AccountView> shown;
    int pushes;  // at least, both surfaces: signed out locally, the notice, signed out
  } cases[] = {
      {"cancel", std::nullopt, 1, kOwnerOnly, true, {}, {"Sign out of Rirerezudu?"}, {signedIn}, 0},
      {"loose file modes count as signed out", std::nullopt, 0, kOwnerOnly | fs::perms::group_read, true, {}, {},
       {signedOut}, 0},
      {"not configured", std::nullopt, 0, kOwnerOnly, false,
       {"[AccountSession] signOut=succeeded storage=owner_only_file"}, {"Sign out of Rirerezudu?"},
       {signedIn, signedOut, signedOutNoticed}, 6},
      // The revocation's outcome changes nothing: the local sign-out stands.
      {"service unreachable", "https://account.example.test", 0, kOwnerOnly, false,
       {"[AccountSession] signOut=succeeded storage=owner_only_file"}, {"Sign out of Rirerezudu?"},
       {signedIn, signedOut, signedOutNoticed}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    plantSession(c.mode);
    ScriptedHelper helper(json{{"alertAnswers", {c.answer}}}, {}, c.serviceURL);
    helper.awaitStart();
    const auto baseline = helper.act("settings", "revealPermissionApp", "baseline");
    ASSERT_FALSE(baseline.empty());
    const AccountView before = accountView(baseline.back()["message"].at("state"));
    auto seen = helper.act("settings", "signOut", "sign-out");
    for (const auto& line : c.lines) ASSERT_TRUE(test::waitForLogMessage(line));
    // The last pushes follow the revocation's answer.
    const std::map<std::string, std::vector<AccountView>> expected{{"onboarding", c.shown}, {"settings", c.shown}};
    helper.collectUntil(seen, [&] {
      return statePushes(seen) >= c.pushes && accountViewsBySurface(seen, before) == expected;
    });

    EXPECT_EQ(fs::exists(accountFolder() / "account-session-development-v2"), c.fileRemains);
    EXPECT_EQ(messagesStartingWith("[AccountSession] signOut="), c.lines);
    EXPECT_EQ(journalField(helper.journal(), "alert", "messageText"), c.alerts);
    EXPECT_EQ(accountViewsBySurface(seen, before), expected);
    EXPECT_GE(statePushes(seen), c.pushes);
  }
}

TEST(ShellActionsProcess, LaunchRemovesAbandonedRecordingsButNotOneAWriterHolds) {
  test::TempHome home;
  const auto primary = test::currentHome() / "Library/Caches/Rirerezudu/Recovery";
  const auto legacy = test::currentHome() / "Library/Caches/DezodUdividozor/Recovery";
  fs::create_directories(primary);
  fs::create_directories(legacy);
  for (const auto& file : {primary / "a.vtrec", primary / "b.vtrec", legacy / "c.vtrec", primary / "live.vtrec"}) {
    std::ofstream(file) << "sealed";
  }
  // A live writer (this process) holds its recording locked.
  const int held = ::open((primary / "live.vtrec").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ScriptedHelper helper(json::object());
  helper.awaitStart();
  ASSERT_TRUE(test::waitForLogMessage("[EncryptedRecovery] launch_cleanup"));
  ASSERT_TRUE(test::waitForLogMessage("[BetaService] initialization=finished"));
  ::close(held);

  EXPECT_EQ(messagesStartingWith("[EncryptedRecovery]"),
            std::vector<std::string>{"[EncryptedRecovery] launch_cleanup removed=3 reason=keys_are_process_memory_only"});
  EXPECT_FALSE(fs::exists(primary / "a.vtrec"));
  EXPECT_FALSE(fs::exists(legacy / "c.vtrec"));
  EXPECT_TRUE(fs::exists(primary / "live.vtrec"));
  EXPECT_EQ(test::firstOutOfOrder(test::helperLogMessages(),
                                  {"[BetaService] initialization=started access_mode=account_session "
                                   "credential_store=owner_only_file",
                                   "[BetaService] initialization=finished status=unconfigured"}),
            std::nullopt);
}

TEST(ShellActionsProcess, AStandaloneReplacementWaitsForItsPredecessorsLockButAnotherStartDoesNot) {
  test::TempDir apps;
  auto bundle = test::makeHelperBundle(apps.path(), "Rirerezudu.app", "com.example.Rirerezudu");
  const std::string retired = "[App] standalone native UI retired";
  test::ChildProcess first(bundle.executablePath, {}, {});
  ASSERT_TRUE(test::waitForRecord(test::defaultLogFile(), retired)) << first.standardError();

  // A second ordinary start finds the lock taken and leaves at once.
  test::ChildProcess second(bundle.executablePath, {}, {});
  EXPECT_EQ(second.wait(), 76);

  // The replacement started to take over waits while the first one quits.
  // Each attempt opens the lock file and closes it when refused, and the
  // first one, which holds it open, never closes it meanwhile: a close
  // shows the replacement found the lock taken before the first one quits.
  const int closes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(closes, 0);
  ASSERT_GE(::inotify_add_watch(closes, CursorEngineOwnershipLock::defaultPath().c_str(),
                                IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
            0);
  test::ChildProcess replacement(bundle.executablePath, {"--accessibility-permission-relaunch"}, {});
  pollfd watch{closes, POLLIN, 0};
  EXPECT_EQ(::poll(&watch, 1, 20'000), 1) << "the replacement never tried the lock";
  ::close(closes);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  ASSERT_TRUE(test::waitForRecord(test::defaultLogFile(), "[PermissionRecovery] replacement process launched"))
      << replacement.standardError();
  // Its launch ran to the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::countRecords(test::defaultLogFile(), retired) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(test::countRecords(test::defaultLogFile(), retired), 2);
  EXPECT_TRUE(test::processAlive(replacement.pid()));
  replacement.signal(SIGTERM);
  EXPECT_EQ(replacement.wait(), 0);
}

}  // namespace
}  // namespace rz
