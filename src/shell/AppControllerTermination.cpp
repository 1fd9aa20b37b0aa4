// Termination: put back what the user expects to find (output volume,
// clipboard), call off running work, remove observers and monitors, release
// the single-instance lock and make sure the last log line is on disk.

#include "accessibility/HybridDetector.h"
#include "bridge/ElectronHelperBridge.h"
#include "dictation/SystemOutputDucker.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/Diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/ProductionFirstTapMicrophonePrewarmLease.h"
#include "gestures/RawTrackpadMonitor.h"
#include "insertion/OpaqueIBeamPasteboardLease.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "recordinglog/LocalRecordingLog.h"
#include "reporting/DictationFeedback.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "services/AppUpdateAdmission.h"
#include "ui/controls/CursorMessageCapsuleController.h"

namespace rz {

namespace {

// The monitors of the field input: the hotkeys, the mouse hold, the taps and
// the trackpad.
void stopFieldInputObservability(ContextObservation& context, GestureObjects& objects, TrackpadActivation& trackpad) {
  context.stopActionHotkeys();
  objects.stopMouseHold();
  objects.completeAnticipations("input_observation_stopped");
  context.stopFieldInputMonitors();
  objects.stopMicrophonePrewarm("field input observability stopped");
  trackpad.stop();
}

void stopApplicationTransitionObservability(ContextObservation& context) {
  context.stopApplicationTransitionObservability();
  context.stopSpaceTransitionObservability();
}

}  // namespace

void AppController::applicationWillTerminate() {
  RZ_ASSERT_MAIN_THREAD();
  if (terminated_) return;
  terminated_ = true;

  if (dictation_->state() == DictationController::State::recording &&
      dictation_->recovery().interruptedBatchTranscribe()) {
    if (const auto& session = dictation_->speechStreamSession()) session->markApplicationClosing();
  }
  outputVolume_->restoreAndRecord("application_termination");
  insertion_->cancelPasteInsertion();

  if (auto restoration = insertion_->pasteboardLease()->restoreIfOwned(nullptr)) {
    Diagnostics::shared().record(std::string("[PasteboardRestore] outcome=") + rawText(*restoration) +
                                 " source=application_termination");
  }
  cursorMessageCapsule_->resetPresentation(true);
  if (const auto& panel = cursorMessageCapsule_->panel()) panel->orderOut();

  gestures_->cancelActivationFocus();
  destinationReturn_->cancelRecordingOutsideInteraction();
  backgroundServices_->stopAccountService();

  accountSignIn_->cancelSignIn();
  permissions_->cancelReadinessProbe();
  permissions_->reportHeldBackProbeLines();
  onboarding_->cancelSpeechTimeout();
  backgroundServices_->cancelRecoveryStorageCleanup();
  lastDictation_->cancelExpiry();

  stopFieldInputObservability(*context_, *gestureObjects_, *trackpad_);
  stopApplicationTransitionObservability(*context_);
  targetPreparation_->stop();
  mainActorWatchdog_->stop();
  cpuWatchdog_->stop();

  onboarding_->discardVoiceTest();
  feedback_->closeOtherFeedback(false);
  feedback_->dismissPanelsAtTermination();

  parentLink_->close();
  cursorEngine_->releaseAtTermination();

  auto& diagnostics = Diagnostics::shared();
  if (auto workflow = diagnostics.activeWorkflowID()) {
    diagnostics.endWorkflow(*workflow, "application_termination");
  }
  LocalRecordingLog::shared().flush();
  // The process leaves by _exit: settings still held are written now.
  platform::UserDefaults::flushHeldWrites();
  Diagnostics::shared().record("[App] clean termination");
  // The history takes the log's records and writes their local copies
  // itself, a batch at a time: what it gathered goes first.
  if (auto history = UnifiedEventHistory::shared()) history->flush();
  diagnostics.persistentLog().flush();
}

}  // namespace rz
