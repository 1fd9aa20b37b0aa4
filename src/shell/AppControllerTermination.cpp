// Termination: put back what the user expects to find (output volume,
// clipboard), call off running work, remove observers and monitors, release
// the single-instance lock and make sure the last log line is on disk.

#include "accessibility/HybridDetector.h"
#include "bridge/ElectronHelperBridge.h"
#include "dictation/SystemOutputDucker.h"
#include "foundation/Diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/ProductionFirstTapMicrophonePrewarmLease.h"
#include "gestures/RawTrackpadMonitor.h"
#include "insertion/OpaqueIBeamPasteboardLease.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "recordinglog/LocalRecordingLog.h"
#include "reporting/DictationFeedback.h"
#include "services/AccountSessionRenewal.h"
#include "shell/AppController.h"
#include "services/AppUpdateAdmission.h"
#include "ui/controls/CursorMessageCapsuleController.h"

namespace rz {

namespace {

void log(const std::string& message) { Diagnostics::shared().record(message); }

void cancel(std::optional<TaskHandle>& task) {
  if (task) task->cancel();
}

void cancelAndClear(std::optional<TaskHandle>& task) {
  cancel(task);
  task.reset();
}

const char* restoreLogWord(PasteboardRestoreOutcome outcome) {
  switch (outcome) {
    case PasteboardRestoreOutcome::restored: return "restored";
    case PasteboardRestoreOutcome::preservedNewerClipboard: return "preserved_newer_clipboard";
    case PasteboardRestoreOutcome::restoreFailed: return "restore_failed";
    case PasteboardRestoreOutcome::alreadyFinished: return "already_finished";
    case PasteboardRestoreOutcome::notOwned: return nullptr;
  }
  return nullptr;
}

}  // namespace

void AppController::applicationWillTerminate() {
  RZ_ASSERT_MAIN_THREAD();
  if (terminated_) return;
  terminated_ = true;

  if (dictation->state() == DictationController::State::recording &&
      dictation->interruptedBatchTranscribe()) {
    if (const auto& session = dictation->speechStreamSession()) session->markApplicationClosing();
  }
  restoreOutputVolume("application_termination");
  cancel(pasteInsertionTask_);

  if (const char* word = restoreLogWord(opaqueIBeamPasteboardLease->restoreIfOwned(nullptr))) {
    log(std::string("[PasteboardRestore] outcome=") + word + " source=application_termination");
  }
  cursorMessageCapsule->resetPresentation(true);
  if (const auto& panel = cursorMessageCapsule->panel()) panel->orderOut();

  cancel(activationFocusTask);
  cancel(recordingOutsideInteractionTask);
  cancel(betaServiceInitializationTask);

  if (accountRenewalTimer) accountRenewalTimer->cancel();
  if (accountRenewal) {
    accountRenewal->stopped = true;
    if (accountRenewal->inFlight) accountRenewal->inFlight->cancel();
    accountRenewal->inFlight.reset();
  }

  cancel(googleSignInTask);
  cancel(onboardingSpeechTimeoutTask);
  cancel(recoveryStorageCleanupTask);
  cancel(lastDictationRecoveryExpiryTask);

  stopFieldInputObservability();
  stopApplicationTransitionObservability(activeApplicationChangeToken);
  stopApplicationTransitionObservability(activeSpaceChangeToken);
  if (detector) detector->stop();
  mainActorWatchdog->stop();
  cpuWatchdog->stop();

  onboardingDictation->discard("controller_cleanup");
  closeOtherFeedback(false);
  feedbackMenu->dismiss();
  feedbackFailureWindow->dismiss();

  if (electronHelperBridge) electronHelperBridge->transport().detachInput();
  CursorEngineOwnership::releaseAtTermination(*cursorEngineLock, ownsCursorEngineLock);

  auto& diagnostics = Diagnostics::shared();
  if (auto workflow = diagnostics.activeWorkflowID()) {
    diagnostics.endWorkflow(*workflow, "application_termination");
  }
  LocalRecordingLog::shared().flush();
  log("[App] clean termination");
  diagnostics.persistentLog().flush();
}

void AppController::restoreOutputVolume(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  OutputDuckingResult result = OutputDuckingResult::noSnapshot();
  if (const auto& active = outputDucker->activeSnapshot()) {
    result = outputDucker->restore(active);
  } else {
    auto saved = outputDucker->store()->load();
    if (!saved) return;
    auto owner = outputDucker->liveOwner(*saved);
    if (owner && *owner != platform::process::pid()) {
      result = OutputDuckingResult::snapshotOwnedByLiveProcess(*owner);
    } else {
      result = outputDucker->restore(saved);
    }
  }
  if (result.kind() == OutputDuckingResult::Kind::noSnapshot) return;
  log("[AudioDucking] reason=" + reason + " " + result.diagnosticDescription());
}

void AppController::stopFieldInputObservability() {
  RZ_ASSERT_MAIN_THREAD();
  if (actionHotkeyMonitor) actionHotkeyMonitor->stop();
  actionHotkeyMonitor.reset();
  if (developmentMouseHold) developmentMouseHold->stop();
  for (auto* anticipation : {mouseSpeechAnticipation.get(), firstTapSpeechAnticipation.get()}) {
    if (anticipation) anticipation->complete(false, "input_observation_stopped");
  }
  cancel(fieldInputGlobalMonitor);
  cancel(fieldInputLocalMonitor);
  if (fieldInputPreDispatchKeyDownObserver) fieldInputPreDispatchKeyDownObserver->stop();
  fieldInputGlobalMonitor.reset();
  fieldInputLocalMonitor.reset();
  fieldInputPreDispatchKeyDownObserver.reset();
  if (productionFirstTapMicrophonePrewarm) {
    productionFirstTapMicrophonePrewarm->stop("field input observability stopped");
  }
  ++trackpadMonitorGeneration;
  if (trackpadMonitor) trackpadMonitor->stop();
  trackpadMonitor.reset();
  cancelAndClear(trackpadHealthTimeoutTask);
  cancelAndClear(trackpadRecoveryTask);
  trackpadRecoveryAttempt = 0;
  cancelAndClear(trackpadWakeToken);
}

void AppController::stopApplicationTransitionObservability(std::optional<TaskHandle>& token) {
  RZ_ASSERT_MAIN_THREAD();
  cancelAndClear(token);
}

void AppController::closeOtherFeedback(bool) {
  RZ_ASSERT_MAIN_THREAD();
  spokenFeedbackGeneration.reset();
  AppUpdateAdmission::shared().reevaluate();
  spokenFeedbackWindow->dismiss();
  feedbackMenu->dismiss();
  if (!feedbackAcceptanceWithoutMicrophone &&
      feedbackDictation->state() != DictationController::State::idle) {
    feedbackDictation->discard("controller_cleanup");
  }
  cancel(feedbackReturnTask);
}

}  // namespace rz
