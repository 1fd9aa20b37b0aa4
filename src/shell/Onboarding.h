#pragma once
// The onboarding flow: the voice test on its own dictation controller (one
// attempt at a time, bounded by a 20-second time-out, its signal, partial
// and final transcript, readiness and failures sent to the onboarding
// surface), the practice switch, onboarding completion, and the cursor
// runtime held back until onboarding completes.
//
// Threads: main thread only; the onboarding controller calls back on the
// main thread and the time-out fires there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/WebInterface.h"
#include "coordination/OnboardingPracticeAttempt.h"
#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"
#include "platform/clock.h"
#include "platform/microphone_authorization.h"

namespace rz {

class ElectronHelperBridgeController;
namespace platform {
class UserDefaults;
}

// What the flow reads and asks of the rest of the helper; the application
// controller implements it. Called on the main thread.
class OnboardingHost {
 public:
  virtual ~OnboardingHost() = default;
  // The parent app's link; null while there is none.
  virtual ElectronHelperBridgeController* bridge() = 0;
  virtual bool signedIn() = 0;
  // Read afresh at each start.
  virtual platform::MicrophoneAuthorizationStatus microphoneStatus() = 0;
  virtual DictationController::State productDictationState() = 0;
  // The voice test's state changed: activity for the idle account renewal.
  virtual void noteActivity() = 0;
  virtual void reevaluateUpdateAdmission() = 0;
  virtual void clearUserNotice() = 0;
  virtual void setCursorPresentation(bool active, const std::string& reason) = 0;
  // Whether the cursor runtime (its detector) runs, and its start.
  virtual bool cursorRuntimeRunning() = 0;
  virtual void startCursorRuntime(const std::string& reason) = 0;
  virtual void captureOnboardingCompleted() = 0;
};

class Onboarding {
 public:
  static constexpr double kSignalThreshold = 0.18;
  static constexpr auto kAttemptTimeout = std::chrono::seconds(20);
  static constexpr const char* kSignInRefusal = "Please sign in to Rirerezudu and try again.";
  static constexpr const char* kMicrophoneRefusal = "Allow microphone access in Settings to start dictating.";
  static constexpr const char* kDictationBusyRefusal = "Finish the current dictation before testing your microphone.";
  static constexpr const char* kAlreadyRunningRefusal = "The microphone test is already running.";
  static constexpr const char* kConnectionLostText =
      "We couldn\u2019t connect. Please check your internet connection and try again.";
  static constexpr const char* kTimeoutText = "The microphone check took too long to finish. Please try again.";

  // The host, the defaults (where completion is stored), the scheduler the
  // attempt's time-out waits on and the main thread's runner it fires on
  // outlive the flow.
  Onboarding(std::shared_ptr<DictationController> voiceTestDictation, OnboardingHost& host,
             platform::UserDefaults& defaults, platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  ~Onboarding();
  Onboarding(const Onboarding&) = delete;
  Onboarding& operator=(const Onboarding&) = delete;

  // ---- The voice test.
  // Throws WebInterfaceActionFailure with the first refusal that applies
  // (signed out, no microphone access, dictation busy, test running); a
  // refused start changes nothing.
  void startSpeechTest(const std::string& attemptID);
  void stopSpeechTest();
  void startSpeechTimeout(const std::string& attemptID);
  void finishSpeechAttempt(const std::string& outcome);
  // The text sent to the page for a failure: approved, with the attempt's
  // support reference when its id is a UUID.
  std::string speechFailureMessage(const std::string& text) const;

  // The voice test's reactions to its controller. A state report carries
  // the attempt of the recording it belongs to (null while idle).
  void stateChanged(DictationController::State state, const DictationAttempt* attempt);
  void audioLevel(double level);
  void partialTranscript(const std::string& text);
  void transcript(const std::string& text);
  void recoveryAvailable(const std::string& message);
  void failure(const std::string& message);

  // ---- Practice and completion.
  void setPracticeActive(bool active, OnboardingPracticeExercise exercise);
  void complete();

  // The launch's deferral of the cursor runtime while onboarding is pending.
  void deferCursorRuntime(bool deferred) { cursorRuntimeDeferred_ = deferred; }
  // The cursor runtime started, for whatever reason: nothing is deferred.
  void cursorRuntimeStarted() { cursorRuntimeDeferred_ = false; }

  // Termination, in its two places.
  void cancelSpeechTimeout();
  void discardVoiceTest() { dictation_->discard("controller_cleanup"); }

  const std::shared_ptr<DictationController>& dictation() const { return dictation_; }
  bool cursorRuntimeDeferred() const { return cursorRuntimeDeferred_; }
  bool speechHadSignal() const { return speechHadSignal_; }
  const std::optional<std::string>& speechAttemptID() const { return speechAttemptID_; }
  const std::optional<TaskHandle>& speechTimeoutTask() const { return speechTimeoutTask_; }
  bool practiceActive() const { return practiceActive_; }
  const std::optional<std::string>& practiceFlowID() const { return practiceFlowID_; }
  std::optional<OnboardingPracticeExercise> practiceExercise() const { return practiceExercise_; }
  const std::optional<OnboardingPracticeAttempt>& practiceAttempt() const { return practiceAttempt_; }
  // A settled paste forgets the practice attempt it carried; one started
  // meanwhile is kept.
  void forgetPracticeAttempt(const std::optional<OnboardingPracticeAttempt>& carried) {
    if (practiceAttempt_ == carried) practiceAttempt_.reset();
  }
  const std::optional<std::string>& previousAttemptID() const { return previousAttemptID_; }
  int64_t attemptNumber() const { return attemptNumber_; }

 private:
  void sendFailure(const std::string& text);
  void timeoutFired(const std::string& attemptID);

  const std::shared_ptr<DictationController> dictation_;
  OnboardingHost& host_;
  platform::UserDefaults& defaults_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  bool speechHadSignal_ = false;
  bool speechDidLogSignal_ = false;
  int64_t speechPartialCharacters_ = 0;
  std::optional<std::string> speechAttemptID_;
  std::optional<TaskHandle> speechTimeoutTask_;
  std::optional<platform::TimerHandle> speechTimeoutTimer_;
  bool practiceActive_ = false;
  std::optional<std::string> practiceFlowID_;
  std::optional<OnboardingPracticeExercise> practiceExercise_;
  std::optional<OnboardingPracticeAttempt> practiceAttempt_;
  bool cursorRuntimeDeferred_ = false;
  std::optional<std::string> previousAttemptID_;
  int64_t attemptNumber_ = 0;
  // Timers hold this weakly: a time-out that fires after the flow is gone
  // finds it expired.
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace rz
