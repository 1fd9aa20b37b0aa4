/*
 * Decides which launch steps a process takes and in what order, from its runtime mode, its
 * channel, its onboarding version and its arguments. ofProcess() gathers these facts, the
 * constructor keeps them, and launch() turns them into calls on the host, which does the actual
 * work. admit() stands between the first two host calls and the rest: when it answers false,
 * launch() returns with nothing further started.
 */
#include "shell/LaunchPolicy.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "foundation/BuildPolicy.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/settings_store.h"
#include "platform/process.h"
#include "recordinglog/CentralEvidenceCollection.h"
#include "shell/Permissions.h"

namespace rz {

namespace {

std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

bool hasArgument(const std::vector<std::string>& arguments, const std::string& wanted) {
  return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
}

}  // namespace

LaunchFacts LaunchFacts::ofProcess(AppRuntimeMode runtimeMode) {
  LaunchFacts facts;
  facts.runtimeMode = runtimeMode;
  facts.channel = AppBuildPolicy::channel();
  facts.arguments = platform::process::arguments();
  facts.linkSecret = environment("RIREREZUDU_HELPER_TOKEN");
  // Only the exact value "1" turns a smoke test on: an unset variable is an empty optional and
  // compares unequal, and so does "true".
  facts.crashReportingSmokeTest = environment("RIREREZUDU_SENTRY_SMOKE_TEST") == std::optional<std::string>("1");
  facts.analyticsSmokeTest = environment("RIREREZUDU_POSTHOG_SMOKE_TEST") == std::optional<std::string>("1");
  facts.onboardingVersion = TaskTestRuntime::defaults().integer(TaskTestRuntime::kOnboardingVersionKey);
  return facts;
}

LaunchPolicy::LaunchPolicy(LaunchHost& host, LaunchFacts facts) : host_(host), facts_(std::move(facts)) {}

bool LaunchPolicy::linkSecretAccepted(const std::optional<std::string>& secret) {
  return secret && secret->size() >= kMinimumLinkSecretBytes;
}

// Each false answer follows a host call that exits or refuses, so the caller has only to stop. The
// canary exemption from the lock applies in helper mode alone and comes after the secret check: a
// canary helper still needs an accepted secret, and a standalone process on that channel still has
// to take the lock.
bool LaunchPolicy::admit(bool helper, bool isolated) {
  if (!helper) {
    if (host_.acquireStandaloneCursorEngine(hasArgument(facts_.arguments, Permissions::kRelaunchArgument))) return true;
    host_.exitCursorEngineDenied();
    return false;
  }
  // Refused before the volume, the lock or any callback is touched: a
  // process the parent app did not start leaves nothing behind.
  if (!linkSecretAccepted(facts_.linkSecret)) {
    host_.refuseLinkSecret();
    return false;
  }
  if (isolated) {
    host_.skipCursorEngineForUpdateCanary();
    return true;
  }
  if (host_.acquireHelperCursorEngine()) return true;
  host_.exitCursorEngineDenied();
  return false;
}

void LaunchPolicy::launch() {
  if (launched_) return;
  // Set before the first host call, so a launch() reached again from inside one returns at once,
  // and a denied launch is not tried again.
  launched_ = true;

  const bool isolated = facts_.channel == kUpdateCanaryChannel;
  const bool helper = facts_.runtimeMode == AppRuntimeMode::electronHelper;
  const bool deferred = helper && facts_.onboardingVersion < TaskTestRuntime::kCompletedOnboardingVersion;
  const bool replacement = hasArgument(facts_.arguments, Permissions::kRelaunchArgument);

  host_.deferCursorRuntime(deferred);
  host_.becomeAccessory();
  if (!admit(helper, isolated)) return;

  // The canary shares the user's machine with the user's helper: it leaves
  // the volume, the pending dictation, the watchdogs and the cursor alone.
  if (!isolated) host_.recoverOutputVolume();
  host_.installCallbacks();
  if (!isolated) {
    host_.restorePendingDictation();
    host_.prepareAudio();
    host_.startWatchdogs();
    if (deferred) {
      host_.recordCursorRuntimeDeferred();
    } else {
      host_.startCursorRuntime();
    }
    host_.startTranscriptHistory(facts_.channel);
  }

  host_.startReporting();
  host_.recordLaunchIdentity(facts_.channel, replacement);
  if (facts_.crashReportingSmokeTest && facts_.channel != kProductionChannel) {
    host_.runCrashReportingDiagnostic(isolated, facts_.analyticsSmokeTest);
  }
  host_.probeAccessibilityTrust(isolated);

  host_.configureEvidenceCollection(facts_.channel);
  if (CentralEvidenceCollection::shouldResume(facts_.arguments, isolated)) host_.resumeEvidenceCollection();

  if (!isolated) {
    host_.startRecoveryStorageCleanup();
    host_.startAccountService(facts_.channel);
  }
  if (helper) {
    // The dereference holds because a helper gets this far only after admit() found the secret
    // present and long enough.
    host_.startLink(*facts_.linkSecret);
    if (!isolated) host_.observePermissionReadiness("helper_launch");
  }
  if (!helper) host_.recordStandaloneInterfaceRetired();
}

}  // namespace rz
