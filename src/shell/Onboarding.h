#pragma once
// The onboarding flow: the voice test on its own dictation controller (its
// signal, partial transcript, attempt and time-out), the practice switch and
// its attempt, and the cursor runtime held back until onboarding completes.
//
// Threads: main thread only; the onboarding controller calls back on the
// main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/WebInterface.h"
#include "coordination/OnboardingPracticeAttempt.h"
#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"

namespace rz {

class Onboarding {
 public:
  explicit Onboarding(std::shared_ptr<DictationController> voiceTestDictation)
      : dictation_(std::move(voiceTestDictation)) {}
  Onboarding(const Onboarding&) = delete;
  Onboarding& operator=(const Onboarding&) = delete;

  // The voice test's reactions to its controller.
  void stateChanged(DictationController::State state);
  void audioLevel(double level);
  void partialTranscript(const std::string& text);
  void transcript(const std::string& text);
  void recoveryAvailable(const std::string& message);
  void failure(const std::string& message);

  // The launch's deferral of the cursor runtime while onboarding is pending.
  void deferCursorRuntime(bool deferred) { cursorRuntimeDeferred_ = deferred; }
  // The cursor runtime started, for whatever reason: nothing is deferred.
  void cursorRuntimeStarted() { cursorRuntimeDeferred_ = false; }
  // Accessibility became operational during onboarding: detection may run.
  void cursorRuntimePreparedForOnboarding() { cursorRuntimePrepared_ = true; }

  // Termination, in its two places.
  void cancelSpeechTimeout() { cancelTask(speechTimeoutTask_); }
  void discardVoiceTest() { dictation_->discard("controller_cleanup"); }

  const std::shared_ptr<DictationController>& dictation() const { return dictation_; }
  bool cursorRuntimeDeferred() const { return cursorRuntimeDeferred_; }
  bool cursorRuntimePrepared() const { return cursorRuntimePrepared_; }
  bool speechHadSignal() const { return speechHadSignal_; }
  bool speechDidLogSignal() const { return speechDidLogSignal_; }
  int64_t speechPartialCharacters() const { return speechPartialCharacters_; }
  const std::optional<std::string>& speechAttemptID() const { return speechAttemptID_; }
  const std::optional<TaskHandle>& speechTimeoutTask() const { return speechTimeoutTask_; }
  bool practiceActive() const { return practiceActive_; }
  const std::optional<std::string>& practiceFlowID() const { return practiceFlowID_; }
  std::optional<OnboardingPracticeExercise> practiceExercise() const { return practiceExercise_; }
  const std::optional<OnboardingPracticeAttempt>& practiceAttempt() const { return practiceAttempt_; }
  const std::optional<std::string>& previousAttemptID() const { return previousAttemptID_; }
  int64_t attemptNumber() const { return attemptNumber_; }

 private:
  const std::shared_ptr<DictationController> dictation_;
  bool speechHadSignal_ = false;
  bool speechDidLogSignal_ = false;
  int64_t speechPartialCharacters_ = 0;
  std::optional<std::string> speechAttemptID_;
  std::optional<TaskHandle> speechTimeoutTask_;
  bool practiceActive_ = false;
  std::optional<std::string> practiceFlowID_;
  std::optional<OnboardingPracticeExercise> practiceExercise_;
  std::optional<OnboardingPracticeAttempt> practiceAttempt_;
  bool cursorRuntimeDeferred_ = false;
  bool cursorRuntimePrepared_ = false;
  std::optional<std::string> previousAttemptID_;
  int64_t attemptNumber_ = 0;
};

}  // namespace rz
