// The callbacks the coordinator installs on its bubbles and dictation
// controllers at launch, and the launch-time services whose work arrives with
// later subsystems.

#include "accessibility/HybridDetector.h"
#include "bridge/ElectronHelperBridgeController.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/main_loop.h"
#include "platform/pasteboard.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/AutomaticRecoveryAttempt.h"
#include "services/BetaAccountSessionStore.h"
#include "shell/AppController.h"
#include "shell/AppUpdateAdmission.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

void AppController::configureCallbacks() {
  RZ_ASSERT_MAIN_THREAD();
  std::weak_ptr<AppController> weak = weak_from_this();
  // Each callback holds the coordinator weakly and does nothing once it is gone.
  auto with = [weak](auto body) {
    return [weak, body](auto&&... args) {
      if (auto self = weak.lock()) body(*self, std::forward<decltype(args)>(args)...);
    };
  };

  bubble->onDeleteWord = with([](AppController& c) { c.deleteLastDictatedWord(); });
  bubble->onThumbsDownFeedback = with([](AppController& c) { c.recordThumbsDownFeedback(); });
  bubble->onCompletionTimeout = with([](AppController& c) { c.handleCompletionTimeout(); });
  bubble->onClick = with([](AppController& c) { c.bubbleClicked(); });
  bubble->onDiscard = with([](AppController& c) { c.discardBubbleClicked(); });
  bubble->onSend = with([](AppController& c, SubmissionShortcut s) { c.sendBubbleClicked(s); });
  bubble->onSubmitFeedback = with([](AppController& c) { c.submitVisibleFeedback(); });
  bubble->onFeedbackSubmissionFailure = [] {
    Diagnostics::shared().record("[FeedbackDelivery] phase=failed action=submitted");
  };
  bubble->onUseLastDictation = with([](AppController& c) { c.useLastDictation(); });
  bubble->onDevelopmentHistoryBack = with([](AppController& c) { c.navigateProductTranscriptHistory(-1); });
  bubble->onDevelopmentHistoryForward = with([](AppController& c) { c.navigateProductTranscriptHistory(1); });
  if (developmentTranscriptBubble) {
    developmentTranscriptBubble->onRecoveryRetry = with([](AppController& c) { c.retryProductRecovery(); });
    developmentTranscriptBubble->onRecoveryDiscard = with([](AppController& c) { c.discardActiveDictation(); });
  }

  dictation->destinationApplicationID = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->destinationApplicationBundleIdentifier() : std::nullopt;
  };
  dictation->onStateChange =
      with([](AppController& c, DictationController::State s) { c.productDictationStateChanged(s); });
  dictation->onNetworkQualityChange = with(
      [](AppController& c, const DictationNetworkQualityState& s) { c.networkQualityChanged(s); });
  dictation->onPrepareAudioCapture = [weak](std::function<void(bool)> completion) {
    auto self = weak.lock();
    if (!self) {
      if (completion) completion(false);
      return;
    }
    self->prepareAudioCapture(std::move(completion));
  };
  dictation->onAutomaticRecoveryAttempt = with(
      [](AppController& c, const AutomaticRecoveryAttempt& a) { c.presentAutomaticRecoveryAttempt(a); });
  dictation->onAudioLevel = with([](AppController& c, double level) { c.productAudioLevel(level); });
  dictation->onPartialTranscript =
      with([](AppController& c, const std::string& text) { c.productPartialTranscript(text); });
  dictation->onAutomaticTurnCompleted = [](const DictationController::AutomaticTurnCompletion&) {};
  dictation->onCorrectionUndoOffer = [weak](const CorrectionUndoOffer* offer) {
    auto self = weak.lock();
    return self && self->presentCorrectionUndoOffer(offer);
  };
  bubble->onCorrectionUndo = with([](AppController& c) { c.undoOfferedCorrection(); });
  dictation->onRedoOffer = [weak](const DraftRedoOffer* offer) {
    auto self = weak.lock();
    return self && self->presentRedoOffer(offer);
  };
  bubble->onRedo = with([](AppController& c) { c.redoLastDraftChange(); });
  dictation->onSpeechBubbleProcessingEvent = with(
      [](AppController& c, const SpeechBubbleProcessingEvent& e) { c.forwardSpeechBubbleProcessingEvent(e); });
  dictation->onTranscript = with([](AppController& c, const std::string& t) { c.deliverFinalTranscript(t); });
  dictation->onRecoveryAvailable =
      with([](AppController& c, const std::string& m) { c.presentRecoveryAvailable(m); });
  dictation->onFailure = with([](AppController& c, const std::string& m) { c.handleDictationFailure(m); });

  onboardingDictation->onStateChange =
      with([](AppController& c, DictationController::State s) { c.onboardingStateChanged(s); });
  onboardingDictation->onAudioLevel = with([](AppController& c, double level) { c.onboardingAudioLevel(level); });
  onboardingDictation->onPartialTranscript =
      with([](AppController& c, const std::string& t) { c.onboardingPartialTranscript(t); });
  onboardingDictation->onTranscript =
      with([](AppController& c, const std::string& t) { c.onboardingTranscript(t); });
  onboardingDictation->onRecoveryAvailable =
      with([](AppController& c, const std::string& m) { c.onboardingRecoveryAvailable(m); });
  onboardingDictation->onFailure = with([](AppController& c, const std::string& m) { c.onboardingFailure(m); });
}

// The onboarding voice test's reactions arrive with the onboarding flow; until
// then an onboarding attempt is never started, so there is nothing to report.
void AppController::onboardingStateChanged(DictationController::State) {}
void AppController::onboardingAudioLevel(double) {}
void AppController::onboardingPartialTranscript(const std::string&) {}
void AppController::onboardingTranscript(const std::string&) {}
void AppController::onboardingRecoveryAvailable(const std::string&) {}
void AppController::onboardingFailure(const std::string&) {}

// Launch-time services and the parent link arrive with their own issues; the
// launch already calls them at their place in the sequence. Of the account
// initialisation, only bringing up the persistent dictation connection is
// here yet.
void AppController::startRecoveryStorageCleanup() {}

void AppController::startBetaServiceInitialization() {
  RZ_ASSERT_MAIN_THREAD();
  if (betaServiceInitializationTask) betaServiceInitializationTask->cancel();
  Diagnostics::shared().record(
      "[BetaService] initialization=started access_mode=account_session credential_store=owner_only_file",
      DiagnosticLevel::notice);
  const TaskHandle task;
  betaServiceInitializationTask = task;
  std::weak_ptr<AppController> weak = weak_from_this();
  const std::string channel = AppBuildPolicy::channel();
  // The session file is read off the main thread; the connection is taken
  // once the cache knows the session, so its upkeep starts with it.
  platform::BackgroundPool::detach([weak, task, channel] {
    BetaAccountSessionStore::shared().refresh(channel);
    platform::MainLoop::shared().post([weak, task] {
      auto self = weak.lock();
      if (!self || task.isCancelled()) return;
      auto transport = PersistentDictationPool::transport(DictationProductComposition::relay());
      self->persistentDictationConnection = transport;
      if (!transport) return;
      auto connectionChanged = [weak] {
        platform::MainLoop::shared().post([weak] {
          auto owner = weak.lock();
          if (!owner) return;
          AppUpdateAdmission::shared().reevaluate();
          if (owner->electronHelperBridge) owner->electronHelperBridge->refreshAll("rirerezuduConnectionChanged");
        });
      };
      transport->observeConnectionChanges(connectionChanged);
      connectionChanged();
    });
  });
}
void AppController::observeOnboardingPermissionReadiness(const std::string&) {}

void AppController::startTranscriptHistoryPersistence(LocalRecordingLog& store, const std::string& channel) {
  transcriptHistoryStore = &store;
  transcriptHistoryChannel = channel;
}

bool AppController::isBusyForUpdate() const {
  using State = DictationController::State;
  if (dictation->state() != State::idle || onboardingDictation->state() != State::idle) return true;
  if (spokenFeedbackGeneration) return true;
  if (feedbackOriginalTrace) return true;
  if (feedbackDictation->state() != State::idle || pasteInsertionTask_ || activationFocusTask) return true;
  if (gestureInteractionPhase == GestureInteractionPhase::activationCommitted ||
      gestureInteractionPhase == GestureInteractionPhase::recording) {
    return true;
  }
  if (keepsRecoveryCapsuleVisible) return true;
  if (bubble->panel() && bubble->panel()->isVisible()) return true;
  if (developmentTranscriptBubble && developmentTranscriptBubble->panel() &&
      developmentTranscriptBubble->panel()->isVisible()) {
    return true;
  }
  return false;
}

void AppController::copyRecoveredTranscript() {
  RZ_ASSERT_MAIN_THREAD();
  if (!recoverableTranscript) return;
  auto& pasteboard = desktop_.pasteboard();
  pasteboard.clearContents();
  pasteboard.setString(*recoverableTranscript);
  Diagnostics::shared().record("[TranscriptRecovery] copied characters=" +
                               std::to_string(platform::characterCount(*recoverableTranscript)));
  recoverableTranscript.reset();
}

}  // namespace rz
