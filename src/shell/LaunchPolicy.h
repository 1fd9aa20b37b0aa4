#pragma once
// The launch policy: what the helper does between construction and running,
// and in which order. The order matters to the user and to the parent app:
// the single-instance lock is taken before anything could disturb a first
// instance, a missing link secret refuses the process before it touches the
// output volume, the callbacks are installed before anything can call them,
// and the trust probe is the last launch line every combination writes.
//
// The policy owns the decisions (which runtime mode, whether this is the
// isolated update canary, whether the first-run onboarding holds the cursor
// runtime back, whether the crash-reporting diagnostic runs, whether the
// evidence collection resumes) and the order; each step itself is the
// host's. It reads nothing of the process: the facts come in through its
// constructor (`LaunchFacts::ofProcess` reads them for the helper).
//
// Threads: main thread only. The host outlives the policy; the policy is
// made for one launch and `launch` acts once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/AppRuntimeMode.h"

namespace rz {

// What this process is, as far as the launch is concerned.
struct LaunchFacts {
  AppRuntimeMode runtimeMode = AppRuntimeMode::standaloneLegacy;
  // The build channel.
  std::string channel;
  // The process's arguments, the executable first.
  std::vector<std::string> arguments;
  // The secret the parent app hands its helper ("RIREREZUDU_HELPER_TOKEN").
  std::optional<std::string> linkSecret;
  // "RIREREZUDU_SENTRY_SMOKE_TEST" and "RIREREZUDU_POSTHOG_SMOKE_TEST" read
  // exactly "1".
  bool crashReportingSmokeTest = false;
  bool analyticsSmokeTest = false;
  // The stored onboarding version: below the completed one, the helper's
  // first run holds the cursor runtime back until the onboarding lets it go.
  int64_t onboardingVersion = 0;

  // The facts of this process: its arguments, environment, build channel and
  // stored defaults.
  static LaunchFacts ofProcess(AppRuntimeMode runtimeMode);
};

// The steps of the launch, in the order the policy takes them. Each one acts;
// none decides whether it should run.
class LaunchHost {
 public:
  virtual ~LaunchHost() = default;

  // The first-run onboarding holds the cursor runtime back (or lets it go).
  virtual void deferCursorRuntime(bool deferred) = 0;
  // The helper runs as an accessory: no Dock icon, no menu of its own.
  virtual void becomeAccessory() = 0;
  // Takes the single-instance lock of the standalone application (and, once
  // taken, its status item); false when another instance holds it.
  [[nodiscard]] virtual bool acquireStandaloneCursorEngine(bool replacementProcess) = 0;
  // Takes the helper's single-instance lock; false when another holds it.
  [[nodiscard]] virtual bool acquireHelperCursorEngine() = 0;
  // The lock is held elsewhere: the process ends.
  virtual void exitCursorEngineDenied() = 0;
  // The isolated update canary runs beside the user's helper, without the lock.
  virtual void skipCursorEngineForUpdateCanary() = 0;
  // A helper without an acceptable secret logs the refusal and terminates.
  virtual void refuseLinkSecret() = 0;
  // Puts back an output volume a dead process left lowered.
  virtual void recoverOutputVolume() = 0;
  // Installs the callbacks of the bubbles, the dictations and the notices.
  virtual void installCallbacks() = 0;
  // Restores the dictation an earlier process left pending (on a later turn
  // of the main loop).
  virtual void restorePendingDictation() = 0;
  // Readies the listening cue and the launch microphone.
  virtual void prepareAudio() = 0;
  virtual void startWatchdogs() = 0;
  virtual void startCursorRuntime() = 0;
  virtual void recordCursorRuntimeDeferred() = 0;
  virtual void startTranscriptHistory(const std::string& channel) = 0;
  // Starts the crash reporting and records the app's opening.
  virtual void startReporting() = 0;
  // The launch's identity lines.
  virtual void recordLaunchIdentity(const std::string& channel, bool replacementProcess) = 0;
  virtual void runCrashReportingDiagnostic(bool isolated, bool analyticsSmokeTest) = 0;
  // Probes (or, skipped, assumes untrusted) the Accessibility trust.
  virtual void probeAccessibilityTrust(bool skipped) = 0;
  // Points the evidence collection at this channel's service.
  virtual void configureEvidenceCollection(const std::string& channel) = 0;
  virtual void resumeEvidenceCollection() = 0;
  virtual void startRecoveryStorageCleanup() = 0;
  virtual void startAccountService(const std::string& channel) = 0;
  // Opens the link to the parent app with its accepted secret.
  virtual void startLink(const std::string& secret) = 0;
  virtual void observePermissionReadiness(const std::string& reason) = 0;
  // The standalone application's own windows are gone; the parent app shows everything.
  virtual void recordStandaloneInterfaceRetired() = 0;
};

class LaunchPolicy {
 public:
  static constexpr size_t kMinimumLinkSecretBytes = 32;
  static constexpr const char* kUpdateCanaryChannel = "update-canary-qa";
  static constexpr const char* kProductionChannel = "production";

  LaunchPolicy(LaunchHost& host, LaunchFacts facts);

  // Takes every step this process's launch has, in order; does nothing the
  // second time.
  void launch();

  // The parent link's secret: at least 32 UTF-8 bytes.
  static bool linkSecretAccepted(const std::optional<std::string>& secret);

 private:
  // Whether `launch` went on past the single-instance lock and the secret.
  bool admit(bool helper, bool isolated);

  LaunchHost& host_;
  const LaunchFacts facts_;
  bool launched_ = false;
};

}  // namespace rz
