// The built helper's web surfaces driven through the test parent, with a
// scenario file scripting the simulated desktop: the first states, the
// microphone chooser, the voice test's refusals, practice and completion,
// and the update canary's refresh-only pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "shell/process_harness.h"
#include "support/test_parent.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestParent;

// The canary test expects this text for all three actions it tries besides refresh.
constexpr const char* kGeneric = "Something went wrong. Please try again.";

// One running helper and the files it uses. Members are destroyed in reverse order, so parent goes
// first and root, which holds the scenario and the bundle, goes last. Keep parent at the end, or
// the directory would go while the helper is still being driven from it.
struct Helper {
  test::TempDir root;
  test::BundleLayout bundle;
  fs::path log;
  std::unique_ptr<TestParent> parent;

  std::vector<std::string> logMessages() const { return test::readMessages(log); }
  int count(const std::string& prefix) const { return test::countRecords(log, prefix); }
  bool waitForLog(const std::string& prefix) const { return test::waitForRecord(log, prefix); }
};

// The tests fill this by position, so a new field belongs at the end. With bootstrap set, channel
// is not used; without it, run plays no part.
struct Start {
  std::string scenario = "{}";
  std::optional<std::string> channel;
  // A task-test run with this start-up record ("signedIn", "onboardingComplete").
  std::optional<json> bootstrap;
  // The run's identifier; a run's settings outlive it, so each run is new.
  std::string run = "0123456789abcdef0123456789abcdef";
};

// Writes everything to disk before the process starts: the scenario, then either a task-test run
// directory with its record or a plain helper bundle. The parent that launches the helper is made
// last.
std::unique_ptr<Helper> startHelper(const Start& start) {
  auto helper = std::make_unique<Helper>();
  const auto scenario = helper->root.path() / "scenario.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the helper started below finds the whole scenario.
  std::ofstream(scenario) << start.scenario;
  if (start.bootstrap) {
    const auto named = helper->root.path() / ".build/task-tests" / start.run;
    fs::create_directories(named);
    fs::permissions(named, fs::perms::owner_all, fs::perm_options::replace);
    json record = *start.bootstrap;
    // The caller's record holds just the facts under test. The version and the run are added here,
    // so the run inside the file cannot differ from the directory name it is stored under.
    record["version"] = 3;
    record["run"] = start.run;
    std::ofstream(named / "bootstrap.json") << record.dump();
    fs::permissions(named / "bootstrap.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    platform::PlistDictionary info{{"CFBundleIdentifier", "com.rirerezudu-app.Rirerezudu.TaskTest.DictationHelper"},
                                   {"RirerezuduBuildChannel", "task-test"},
                                   {"RirerezuduTaskTestDirectory", named.string()}};
    helper->bundle = test::makeBundle(helper->root.path(), "Rirerezudu Dictation Helper.app", info, test::kBuiltHelper);
    helper->log = named / "data/logs/DezodUdividozor.jsonl";
  } else {
    helper->bundle = test::makeHelperBundle(helper->root.path(), "Rirerezudu Dictation Helper.app",
                                            "com.rirerezudu-app.Rirerezudu.DictationHelper", start.channel);
    helper->log = test::helperLogFile();
  }
  TestParent::Options options;
  options.executable = helper->bundle.executablePath;
  options.environment["RIREREZUDU_SIM_SCENARIO"] = scenario.string();
  helper->parent = std::make_unique<TestParent>(options);
  // The check does not stop the test: a helper that never became ready is reported here and still
  // returned.
  EXPECT_TRUE(helper->parent->waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }));
  return helper;
}

// Sends one action and reads up to its result.
json act(TestParent& parent, const std::string& surface, const std::string& action, const std::string& id,
         json extra = json::object()) {
  // The id ties the answer to the request, so a caller needs a new one for each call on the same
  // parent; otherwise an earlier answer could be taken for this one.
  parent.sendRequest(surface, TestParent::actionEnvelope(action, id, std::move(extra)));
  auto result = parent.waitForResult(id);
  // A missing answer is recorded as a failure and a null value is returned. Indexing that null
  // with a key turns it into an object holding null, so the callers' comparisons fail instead of
  // throwing.
  EXPECT_TRUE(result) << action;
  return result ? (*result)["message"] : json();
}

bool isResultFor(const json& object, const std::string& requestID) {
  // The kind is checked first: the object is const, and reading an absent key from a const value
  // is undefined, so the message must be known to be there.
  return TestParent::isNativeMessage(object, "actionResult") && object["message"].value("requestID", "") == requestID;
}

// The next state pushed to `surface` that satisfies `match`.
std::optional<json> waitForState(TestParent& parent, const std::string& surface,
                                 const std::function<bool(const json&)>& match) {
  // States of the other surface and states that do not match yet are passed over, so a test can
  // wait for the push its action leads to without knowing how many come before it.
  auto object = parent.waitFor([&](const json& o) {
    return TestParent::isNativeMessage(o, "state") && o.value("surface", "") == surface && match(o["message"]["state"]);
  });
  if (!object) return std::nullopt;
  return (*object)["message"]["state"];
}

TEST(WebActionsProcess, FirstStatesCarryTheDesktopsValues) {
  auto helper = startHelper({R"({"accessibility": {"trusted": true}, "microphone": {"authorization": "denied"}})"});
  std::set<std::string> seen;
  // A surface may push more than one state before the other has pushed its first. The set lets the
  // first state of each surface through and skips repeats, and the loop ends when two different
  // surfaces have been checked.
  while (seen.size() < 2) {
    auto object = helper->parent->waitFor([](const json& o) { return TestParent::isNativeMessage(o, "state"); });
    ASSERT_TRUE(object);
    const auto surface = object->value("surface", "");
    if (!seen.insert(surface).second) continue;
    SCOPED_TRACE(surface);
    const auto& state = (*object)["message"]["state"];
    // Trusted at launch: the system is still letting the process act.
    EXPECT_EQ(state["permissions"]["accessibility"], (json{{"status", "finishing"}, {"label", "Finishing in macOS…"}}));
    EXPECT_EQ(state["permissions"]["microphone"], (json{{"status", "denied"}, {"label", "Off in System Settings"}}));
    EXPECT_EQ(state["updates"]["label"], "Managed by the Rirerezudu desktop app");
    EXPECT_EQ(state["updates"]["canCheck"], false);
    EXPECT_EQ(state["microphoneInput"]["canChange"], false);
    EXPECT_EQ(state["microphoneInput"]["message"], "Allow microphone access in Privacy to choose an input.");
    EXPECT_EQ(state["microphoneInput"]["selectedUID"], "");
    EXPECT_EQ(state["activation"],
              (json{{"method", "trackpadDoubleTap"},
                    {"available", false},
                    {"label", "One-finger trackpad double-tap is temporarily unavailable; retrying"}}));
    EXPECT_EQ(state["transcriptionService"]["connectionConfirmed"], false);
    EXPECT_EQ(state["anonymousDiagnostics"],
              (json{{"enabled", false}, {"configured", false}, {"label", "Unavailable in this build"}}));
    EXPECT_FALSE(state.contains("latestNotice"));
  }
}

TEST(WebActionsProcess, MicrophoneChoices) {
  auto helper = startHelper({R"({"audioDevices": {"devices": [
      {"id": 1, "uid": "builtin-uid", "name": "Built-in Microphone"},
      {"id": 2, "uid": "usb-uid", "name": "USB Microphone", "transport": "usb"},
      {"id": 3, "uid": "dead-uid", "name": "Unplugged Microphone", "alive": false}],
    "defaultInput": 1}})"});
  auto& parent = *helper->parent;
  // Three entries show that the list includes the device marked as not alive. Waiting for the full
  // count also passes over any state pushed before the devices were read.
  auto listed = waitForState(parent, "settings", [](const json& s) { return s["microphoneInput"]["devices"].size() == 3; });
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["microphoneInput"]["devices"][0], (json{{"uid", "builtin-uid"}, {"name", "Built-in Microphone"}}));

  // A UID outside the list is refused in the answer itself, unlike the listed but unusable device
  // below, whose refusal arrives in a later state.
  auto refused = act(parent, "settings", "setMicrophoneInput", "m-1", {{"microphoneUID", "unlisted-uid"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["message"],
            "That microphone is unavailable. Reconnect it or choose another microphone in Dictation settings.");

  // A device that cannot be prepared: accepted, then rejected in the push.
  const std::string rejected = "Microphone was not changed. Finish recording, check the connection, and try again.";
  EXPECT_EQ(act(parent, "settings", "setMicrophoneInput", "m-2", {{"microphoneUID", "dead-uid"}})["ok"], true);
  auto afterReject = waitForState(parent, "settings", [&](const json& s) { return s["microphoneInput"]["message"] == rejected; });
  ASSERT_TRUE(afterReject);
  EXPECT_EQ((*afterReject)["microphoneInput"]["selectedUID"], "");
  EXPECT_EQ((*afterReject)["microphoneInput"]["canChange"], true);
  EXPECT_TRUE(helper->waitForLog("[MicrophoneInput] phase=selection_rejected preferenceUnchanged=true"));
  // The message stays on later pushes.
  EXPECT_EQ(act(parent, "settings", "refresh", "m-3")["state"]["microphoneInput"]["message"], rejected);

  EXPECT_EQ(act(parent, "settings", "setMicrophoneInput", "m-4", {{"microphoneUID", "usb-uid"}})["ok"], true);
  // The state is what proves the change: an answer of ok means the request was accepted, as the
  // rejected device above showed.
  auto usb = waitForState(parent, "settings", [](const json& s) { return s["microphoneInput"]["selectedUID"] == "usb-uid"; });
  ASSERT_TRUE(usb);
  EXPECT_EQ((*usb)["microphoneInput"]["message"], "Choose the microphone Rirerezudu uses.");

  // The system default: applied, stored, pushed.
  EXPECT_EQ(act(parent, "settings", "setMicrophoneInput", "m-5", {{"microphoneUID", ""}})["ok"], true);
  auto systemDefault = waitForState(parent, "settings", [](const json& s) { return s["microphoneInput"]["selectedUID"] == ""; });
  ASSERT_TRUE(systemDefault);
  EXPECT_EQ((*systemDefault)["microphoneInput"]["message"], "Choose the microphone Rirerezudu uses.");
  EXPECT_TRUE(helper->waitForLog("[MicrophoneInput] phase=selection_applied engines=3 capture=false systemDefault=true"));
  EXPECT_EQ(helper->count("[MicrophoneInput] phase=selection_applied"), 2);

  // Bad UIDs are dropped as malformed before any handler: no answer, no change.
  for (const auto& uid : {std::string("usb\x01uid"), std::string(1025, 'u')}) {
    // One UID has a control character, the other is 1025 characters long. In the first literal the
    // hex escape ends before the letter u, which is no hex digit, so the byte is 0x01. Both
    // requests share one id, so a single check below covers both.
    parent.sendRequest("settings", TestParent::actionEnvelope("setMicrophoneInput", "m-bad", {{"microphoneUID", uid}}));
  }
  for (const auto& object : parent.objectsBeforeSentinel("sentinel")) {
    EXPECT_FALSE(isResultFor(object, "m-bad")) << object.dump();
  }
  EXPECT_EQ(act(parent, "settings", "refresh", "m-6")["state"]["microphoneInput"]["selectedUID"], "");
  // Three records in all: one rejection and two applied choices. The refused unlisted UID and both
  // malformed ones therefore added none.
  EXPECT_EQ(helper->count("[MicrophoneInput]"), 3);
}

TEST(WebActionsProcess, VoiceTestRefusalsComeInOrder) {
  struct Case {
    const char* name;
    bool signedIn;
    std::string microphone;
    std::string text;
  };
  // Microphone access is denied in both cases, so the signed-out case shows that the account is
  // checked first; with a session present the same scenario reaches the microphone refusal.
  const std::vector<Case> cases = {
      {"signed out, no microphone access", false, "denied", "Please sign in to Rirerezudu and try again."},
      {"signed in by the run's record, no microphone access", true, "denied",
       "Allow microphone access in Settings to start dictating."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json record{{"signedIn", c.signedIn}, {"onboardingComplete", false}};
    if (c.signedIn) record["sessionToken"] = "kv_session_0123456789abcdefghijklmnop";
    // The run id is 31 repeated letters and a final 1, so 32 characters like the default, with a
    // different letter per case so that neither inherits the other's settings.
    auto helper = startHelper({R"({"microphone": {"authorization": ")" + c.microphone + R"("}})", std::nullopt, record,
                               std::string(31, c.signedIn ? 'a' : 'b') + "1"});
    // The account service reads the run's record in the background; until it
    // has, the helper holds no session.
    json result;
    // Up to 100 tries 50 ms apart give the session about five seconds to appear, plus the time of
    // the answers. Signed out, the first answer is final. Signed in, the loop goes on while the
    // sign-in text comes back; if it never changes, the last answer fails the comparison below.
    // The try number keeps the ids distinct.
    for (int i = 0; i < 100; ++i) {
      result = act(*helper->parent, "onboarding", "startOnboardingSpeechTest", "v-" + std::to_string(i));
      if (!c.signedIn || result["message"] != "Please sign in to Rirerezudu and try again.") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["message"], c.text);
    // Covers the retries as well: no refused attempt may get as far as writing a voice test
    // record.
    EXPECT_EQ(helper->count("[OnboardingVoice]"), 0);
  }
}

TEST(WebActionsProcess, PracticeAndCompletingTwice) {
  auto helper = startHelper({"{}", std::nullopt, json{{"signedIn", false}, {"onboardingComplete", false}},
                             std::string(31, 'c') + "2"});
  auto& parent = *helper->parent;
  // Completion first: the cursor runtime held back for onboarding starts once.
  EXPECT_EQ(act(parent, "onboarding", "completeOnboarding", "c-1")["state"]["onboarding"]["completed"], true);
  // Completing again is accepted. The counts at the end show what it repeats: two completion
  // records, but a single start of the runtime.
  EXPECT_EQ(act(parent, "onboarding", "completeOnboarding", "c-2")["ok"], true);
  ASSERT_TRUE(helper->waitForLog("[CursorRuntime] state=started reason=onboarding_completed"));
  EXPECT_EQ(act(parent, "onboarding", "setOnboardingPracticeActive", "p-1",
                {{"enabled", true}, {"exercise", "normal"}})["ok"],
            true);
  EXPECT_EQ(act(parent, "onboarding", "setOnboardingPracticeActive", "p-2",
                {{"enabled", false}, {"exercise", "normal"}})["ok"],
            true);
  // An exercise the helper does not know is dropped before anything runs.
  parent.sendRequest("onboarding", TestParent::actionEnvelope("setOnboardingPracticeActive", "p-3",
                                                              {{"enabled", true}, {"exercise", "shout"}}));
  for (const auto& object : parent.objectsBeforeSentinel("sentinel")) {
    EXPECT_FALSE(isResultFor(object, "p-3")) << object.dump();
  }

  // The log is written off the main thread: the last line may still be on its way.
  ASSERT_TRUE(helper->waitForLog("[OnboardingFlow] practiceSurfaceActive=false exercise=normal"));
  // The record for switching off is the last one expected, so once it is there the earlier one can
  // be read too.
  std::vector<std::string> flow;
  for (const auto& m : helper->logMessages()) {
    // Cuts off a trailing flow value, which is not compared. Where there is none, find gives npos
    // and substr keeps the whole line.
    if (m.starts_with("[OnboardingFlow]")) flow.push_back(m.substr(0, m.find(" flow=")));
  }
  // Comparing the whole list also shows that the unknown exercise of p-3 added no record.
  EXPECT_EQ(flow, (std::vector<std::string>{"[OnboardingFlow] practiceSurfaceActive=true exercise=normal",
                                            "[OnboardingFlow] practiceSurfaceActive=false exercise=normal"}));
  EXPECT_EQ(helper->count("[Onboarding] completed host=electron version=8"), 2);
  EXPECT_EQ(helper->count("[CursorRuntime] state=started"), 1);
  EXPECT_EQ(helper->count("[CursorRuntime] state=deferred reason=first_run_onboarding"), 1);
}

TEST(WebActionsProcess, TheUpdateCanaryPagesOnlyRefresh) {
  auto helper = startHelper({"{}", std::string("update-canary-qa")});
  auto& parent = *helper->parent;
  for (const char* surface : {"onboarding", "settings"}) {
    SCOPED_TRACE(surface);
    parent.sendRequest(surface, TestParent::actionEnvelope("refresh", std::string("r-") + surface));
    // Gathers what is read on the way to the answer; without it the order of push and answer could
    // not be checked.
    std::vector<json> before;
    auto refreshed = parent.waitForResult(std::string("r-") + surface, TestParent::kDefaultTimeout, &before);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ((*refreshed)["message"]["ok"], true);
    // The refresh pushes a state to the surface before it is answered.
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const json& o) {
      return TestParent::isNativeMessage(o, "state") && o.value("surface", "") == surface;
    }));
    for (const char* action : {"requestMicrophone", "signInWithGoogle", "updateAvailable"}) {
      auto result = act(parent, surface, action, std::string("x-") + surface + action);
      EXPECT_EQ(result["ok"], false) << action;
      EXPECT_EQ(result["message"], kGeneric) << action;
    }
  }
  (void)parent.objectsBeforeSentinel("sentinel");
  // Refresh is accepted on these pages, but it must not schedule the permission probe or write a
  // record that gives the renderer refresh as its reason.
  EXPECT_EQ(helper->count("[PermissionProbe] state=scheduled count=2"), 0);
  for (const auto& m : helper->logMessages()) EXPECT_EQ(m.find("reason=renderer_refresh"), std::string::npos) << m;
}

}  // namespace
}  // namespace rz
