// The launch policy against a host that writes down each step it is asked
// for: which steps each kind of process takes, in which order, and where a
// refusal stops the launch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/LaunchPolicy.h"

namespace rz {
namespace {

// Runs LaunchPolicy against a fake LaunchHost whose overrides append one text token per call to a
// shared vector, so that a whole launch can be compared with an expected list. Builder functions
// make a baseline set of facts for a helper or a standalone process, and with() changes one detail
// of it per table row. The policy calls the host synchronously, and the two lock requests are the
// calls whose answer can steer it. Comparing full vectors catches a missing, extra or moved step
// alike, including steps that should not follow a refusal.
class StepLog final : public LaunchHost {
 public:
  // The answer both lock requests give. It has to be set before launch(); tests that do not care
  // about the lock keep the default and run the full sequence.
  bool engineFree = true;
  // Grows in call order and is not cleared, which is why the table tests build a new StepLog per
  // case and why LaunchesOnce can see whether a second launch added anything.
  std::vector<std::string> steps;

  // Both values are written out, so a call with false ("defer:no") can be told from a call that
  // did not happen.
  void deferCursorRuntime(bool deferred) override { note(std::string("defer:") + (deferred ? "yes" : "no")); }
  void becomeAccessory() override { note("accessory"); }
  // The step is noted before the answer is given, so a refused request still shows up: a held lock
  // yields "lock:standalone" followed by "exit:locked".
  bool acquireStandaloneCursorEngine(bool replacement) override {
    note(std::string("lock:standalone") + (replacement ? ":replacement" : ""));
    return engineFree;
  }
  bool acquireHelperCursorEngine() override {
    note("lock:helper");
    return engineFree;
  }
  // Returns like an ordinary step instead of ending anything. The policy therefore has to stop by
  // itself; a further call would land behind "exit:locked" and fail the comparison.
  void exitCursorEngineDenied() override { note("exit:locked"); }
  void skipCursorEngineForUpdateCanary() override { note("lock:skipped"); }
  void refuseLinkSecret() override { note("refuse:secret"); }
  void recoverOutputVolume() override { note("volume"); }
  void installCallbacks() override { note("callbacks"); }
  void restorePendingDictation() override { note("restore"); }
  void prepareAudio() override { note("audio"); }
  void startWatchdogs() override { note("watchdogs"); }
  void startCursorRuntime() override { note("cursor"); }
  void recordCursorRuntimeDeferred() override { note("cursor:deferred"); }
  void startTranscriptHistory(const std::string& channel) override { note("history:" + channel); }
  void startReporting() override { note("reporting"); }
  void recordLaunchIdentity(const std::string& channel, bool replacement) override {
    note("identity:" + channel + (replacement ? ":replacement" : ""));
  }
  // The suffixes have a fixed order: with both flags set the token is
  // "diagnostic:isolated:analytics", with neither it is plain "diagnostic".
  void runCrashReportingDiagnostic(bool isolated, bool analytics) override {
    note(std::string("diagnostic") + (isolated ? ":isolated" : "") + (analytics ? ":analytics" : ""));
  }
  void probeAccessibilityTrust(bool skipped) override { note(skipped ? "trust:skipped" : "trust"); }
  void configureEvidenceCollection(const std::string& channel) override { note("evidence:" + channel); }
  void resumeEvidenceCollection() override { note("evidence:resume"); }
  void startRecoveryStorageCleanup() override { note("cleanup"); }
  void startAccountService(const std::string& channel) override { note("account:" + channel); }
  // Notes the length and not the content, so the 32-byte baseline secret appears as "link:32".
  void startLink(const std::string& secret) override { note("link:" + std::to_string(secret.size())); }
  void observePermissionReadiness(const std::string& reason) override { note("readiness:" + reason); }
  void recordStandaloneInterfaceRetired() override { note("retired"); }

 private:
  void note(std::string step) { steps.push_back(std::move(step)); }
};

using Steps = std::vector<std::string>;

// 32 bytes is the shortest length these tests expect to be accepted, so taking away one byte
// already makes a refused secret.
const std::string kSecret(32, 's');

// A baseline that gets past the secret check and has its onboarding done. Rows then break one
// condition at a time, so a changed sequence points to that condition.
LaunchFacts helper(std::string channel = "development") {
  LaunchFacts facts;
  facts.runtimeMode = AppRuntimeMode::electronHelper;
  facts.channel = std::move(channel);
  facts.arguments = {"helper", "--electron-helper"};
  facts.linkSecret = kSecret;
  // With 8 the cursor runtime starts; the first-run case lowers it to 7 and expects "defer:yes"
  // and "cursor:deferred" instead.
  facts.onboardingVersion = 8;
  return facts;
}

// Sets no link secret and no onboarding version: the expected standalone sequences have no "link"
// step, and a version of 0 does not hold the cursor back.
LaunchFacts standalone(std::string channel = "development") {
  LaunchFacts facts;
  facts.runtimeMode = AppRuntimeMode::standaloneLegacy;
  facts.channel = std::move(channel);
  facts.arguments = {"standalone"};
  return facts;
}

// Takes the facts by value, so the change works on a copy and a table row can stay a single
// expression.
template <typename Change>
LaunchFacts with(LaunchFacts facts, Change change) {
  change(facts);
  return facts;
}

// Everything after the lock, for a process that is not the update canary.
Steps runningAfterLock(const std::string& channel, Steps tail) {
  // Holds the steps that a helper and a standalone process share. Cases that differ in the middle,
  // such as a first run or a replacement process, cannot use it and spell out their list.
  Steps steps{"volume",    "callbacks", "restore",         "audio", "watchdogs", "cursor",
              "history:" + channel,     "reporting",       "identity:" + channel,
              "trust",     "evidence:" + channel,          "evidence:resume",
              "cleanup",   "account:" + channel};
  // The tail is where the two kinds part: "link:32" and "readiness:helper_launch" for a helper,
  // "retired" for a standalone process.
  steps.insert(steps.end(), tail.begin(), tail.end());
  return steps;
}

Steps concat(Steps head, const Steps& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(LaunchPolicy, EachKindOfProcessTakesItsStepsInOrder) {
  struct Case {
    std::string name;
    LaunchFacts facts;
    bool engineFree;
    Steps expected;
  } cases[] = {
      {"helper", helper(), true,
       concat({"defer:no", "accessory", "lock:helper"},
              runningAfterLock("development", {"link:32", "readiness:helper_launch"}))},
      {"helper on its first run holds the cursor back",
       with(helper(), [](LaunchFacts& f) { f.onboardingVersion = 7; }), true,
       {"defer:yes", "accessory", "lock:helper", "volume", "callbacks", "restore", "audio", "watchdogs",
        "cursor:deferred", "history:development", "reporting", "identity:development", "trust",
        "evidence:development", "evidence:resume", "cleanup", "account:development", "link:32",
        "readiness:helper_launch"}},
      {"standalone", standalone(), true,
       concat({"defer:no", "accessory", "lock:standalone"}, runningAfterLock("development", {"retired"}))},
      {"standalone ignores the onboarding version",
       with(standalone(), [](LaunchFacts& f) { f.onboardingVersion = 0; }), true,
       concat({"defer:no", "accessory", "lock:standalone"}, runningAfterLock("development", {"retired"}))},
      {"standalone replacement process",
       with(standalone(), [](LaunchFacts& f) { f.arguments.push_back("--accessibility-permission-relaunch"); }),
       true,
       {"defer:no", "accessory", "lock:standalone:replacement", "volume", "callbacks", "restore", "audio",
        "watchdogs", "cursor", "history:development", "reporting", "identity:development:replacement", "trust",
        "evidence:development", "evidence:resume", "cleanup", "account:development", "retired"}},
      // The canary runs beside the user's helper and leaves its things alone.
      {"helper update canary", helper("update-canary-qa"), true,
       {"defer:no", "accessory", "lock:skipped", "callbacks", "reporting", "identity:update-canary-qa",
        "trust:skipped", "evidence:update-canary-qa", "link:32"}},
      {"standalone update canary", standalone("update-canary-qa"), true,
       {"defer:no", "accessory", "lock:standalone", "callbacks", "reporting", "identity:update-canary-qa",
        "trust:skipped", "evidence:update-canary-qa", "retired"}},
      // A run the tools start for validation keeps its evidence to itself.
      {"validation run does not resume the evidence",
       with(helper(), [](LaunchFacts& f) { f.arguments.push_back("--E2E-check"); }), true,
       {"defer:no", "accessory", "lock:helper", "volume", "callbacks", "restore", "audio", "watchdogs", "cursor",
        "history:development", "reporting", "identity:development", "trust", "evidence:development", "cleanup",
        "account:development", "link:32", "readiness:helper_launch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepLog host;
    host.engineFree = c.engineFree;
    LaunchPolicy(host, c.facts).launch();
    EXPECT_EQ(host.steps, c.expected);
  }
}

// Two gates are covered in their order, first the secret and then the lock. A refused secret
// leaves no "lock:" token even though the engine is free, so the check must stay ahead of the lock
// request.
TEST(LaunchPolicy, ARefusalStopsTheLaunchBeforeItTouchesAnything) {
  struct Case {
    std::string name;
    LaunchFacts facts;
    bool engineFree;
    Steps expected;
  } cases[] = {
      {"helper without a secret", with(helper(), [](LaunchFacts& f) { f.linkSecret.reset(); }), true,
       {"defer:no", "accessory", "refuse:secret"}},
      {"helper with a secret one byte short",
       with(helper(), [](LaunchFacts& f) { f.linkSecret = std::string(31, 's'); }), true,
       {"defer:no", "accessory", "refuse:secret"}},
      {"helper with an empty secret", with(helper(), [](LaunchFacts& f) { f.linkSecret = ""; }), true,
       {"defer:no", "accessory", "refuse:secret"}},
      // The canary is refused as well: a secret is what ties it to its parent.
      {"update canary without a secret",
       with(helper("update-canary-qa"), [](LaunchFacts& f) { f.linkSecret.reset(); }), true,
       {"defer:no", "accessory", "refuse:secret"}},
      {"helper whose lock is held", helper(), false, {"defer:no", "accessory", "lock:helper", "exit:locked"}},
      {"standalone whose lock is held", standalone(), false,
       {"defer:no", "accessory", "lock:standalone", "exit:locked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepLog host;
    host.engineFree = c.engineFree;
    LaunchPolicy(host, c.facts).launch();
    EXPECT_EQ(host.steps, c.expected);
  }
}

// Calls the static check directly, without a host. The limit lies between 31 and 32; the
// multi-byte case would be refused if characters were counted, as 11 is below 32.
TEST(LaunchPolicy, SecretLengthCountsBytes) {
  struct Case {
    std::optional<std::string> secret;
    bool accepted;
  } cases[] = {
      {std::nullopt, false},
      {std::string(31, 'a'), false},
      {std::string(32, 'a'), true},
      // Eleven three-byte characters: 33 bytes, though 11 characters.
      {[] {
         std::string text;
         for (int i = 0; i < 11; ++i) text += "\xE2\x82\xAC";
         return text;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret.value_or("<none>"));
    EXPECT_EQ(LaunchPolicy::linkSecretAccepted(c.secret), c.accepted);
  }
}

// Needs the crash reporting flag and a channel other than production. The analytics flag adds a
// suffix to the step but does not cause the step by itself.
TEST(LaunchPolicy, CrashReportingDiagnosticRunsOnlyWhenAskedOutsideProduction) {
  struct Case {
    std::string name;
    LaunchFacts facts;
    std::optional<std::string> expected;  // the step, or none
  } cases[] = {
      {"not asked", helper(), std::nullopt},
      {"asked", with(helper(), [](LaunchFacts& f) { f.crashReportingSmokeTest = true; }), "diagnostic"},
      {"asked in production",
       with(helper("production"), [](LaunchFacts& f) { f.crashReportingSmokeTest = true; }), std::nullopt},
      {"analytics alone", with(helper(), [](LaunchFacts& f) { f.analyticsSmokeTest = true; }), std::nullopt},
      {"both in the update canary",
       with(helper("update-canary-qa"),
            [](LaunchFacts& f) { f.crashReportingSmokeTest = f.analyticsSmokeTest = true; }),
       "diagnostic:isolated:analytics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepLog host;
    LaunchPolicy(host, c.facts).launch();
    std::optional<std::string> ran;
    // The positions start one past the last index, so an identity step that was not found cannot
    // pass for one at index 0 and fails the order check below.
    std::size_t identity = host.steps.size(), diagnostic = host.steps.size(), trust = host.steps.size();
    for (std::size_t i = 0; i < host.steps.size(); ++i) {
      const auto& step = host.steps[i];
      // rfind with position 0 matches at the very start only, which makes it a prefix test; the
      // channel after the colon may differ from case to case.
      if (step.rfind("identity:", 0) == 0) identity = i;
      if (step.rfind("diagnostic", 0) == 0) {
        ran = step;
        diagnostic = i;
      }
      // The prefix covers both "trust" and the canary's "trust:skipped".
      if (step.rfind("trust", 0) == 0) trust = i;
    }
    EXPECT_EQ(ran, c.expected);
    // Between the identity lines and the trust probe, when it runs.
    if (ran) {
      EXPECT_LT(identity, diagnostic);
      EXPECT_LT(diagnostic, trust);
    }
  }
}

// The second call goes to the same policy object, so this pins state kept in the policy. A new
// LaunchPolicy over the same host is not covered.
TEST(LaunchPolicy, LaunchesOnce) {
  StepLog host;
  LaunchPolicy policy(host, helper());
  policy.launch();
  // Has to be a copy. A reference would compare the vector with itself after the second launch and
  // pass whatever was added.
  const auto first = host.steps;
  policy.launch();
  EXPECT_EQ(host.steps, first);
}

}  // namespace
}  // namespace rz
