// The callbacks the coordinator installs on its bubbles and dictation
// controllers at launch, and the update busy test.

#include "accessibility/HybridDetector.h"
#include "bridge/ElectronHelperBridgeController.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/main_loop.h"
#include "platform/memory_release.h"
#include "platform/pasteboard.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/AutomaticRecoveryAttempt.h"
#include "services/BetaAccountSessionStore.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "services/AppUpdateAdmission.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/DictationBubbleLifecyclePolicy.h"

namespace rz {

// What the product dictation tells the coordinator. Each notice is dropped
// once the coordinator is gone; a capture asked for then may not begin.
class AppController::ProductDictationObserver final : public DictationControllerObserver {
 public:
  // The observer keeps only a weak reference: hosts_, which belongs to the coordinator, owns this
  // object, so a shared pointer here would form a cycle and the coordinator would never be
  // destroyed.
  explicit ProductDictationObserver(std::weak_ptr<AppController> app) : app_(std::move(app)) {}

  // The state goes to reactions_ first, and its answer decides whether the floating interface and
  // the transcript hear of it. destinationControl_ and the memory release are told either way, so
  // a state that is not presented still counts there. An attempt may be missing, which is why it
  // travels as a pointer.
  void dictationStateChanged(State s, const DictationAttempt* attempt) override {
    // The locked pointer is held to the end of the method, so the coordinator cannot be destroyed
    // between these steps even if one of them drops another reference to it.
    auto c = app_.lock();
    if (!c) return;
    const bool presented = c->reactions_->productDictationStateChanged(s, attempt);
    c->destinationControl_->productDictationStateChanged(s, attempt);
    if (presented) {
      // keepsRecoveryCapsuleVisible is read after reactions_ has handled the state, so the
      // floating interface gets the answer that belongs to the new state and not to the previous
      // one.
      c->floatingInterface_->dictationStateChangedForNetworkQuality(s, c->reactions_->keepsRecoveryCapsuleVisible());
      // Between the recordings of the feedback hand-off the speech bubble
      // stays: the next recording shows its text in it.
      using Transition = FeedbackFlow::RecordingTransition;
      const Transition transition = c->feedback_->recordingTransition();
      // With none or recordingFeedback the transcript follows the state as usual. With any other
      // transition the call is skipped: an idle arriving then reaches the floating interface and
      // the memory release but not the transcript.
      if (transition == Transition::none || transition == Transition::recordingFeedback) {
        c->transcript_->productDictationStateChanged(s);
      }
    }
    // Only idle counts as quiet. Every other state, including those after the recording has ended,
    // is noted as activity, and this happens outside the presented test above.
    if (s == State::idle) {
      c->dictationMemoryRelease_->noteQuiet();
    } else {
      c->dictationMemoryRelease_->noteActivity();
    }
  }
  // Same order as for the state: reactions_ takes in the new quality before it is asked whether
  // the recovery capsule stays, and the floating interface receives both together.
  void networkQualityChanged(const DictationNetworkQualityState& s) override {
    auto c = app_.lock();
    if (!c) return;
    c->reactions_->networkQualityChanged(s);
    c->floatingInterface_->networkQualityChanged(s, c->reactions_->keepsRecoveryCapsuleVisible());
  }
  void prepareAudioCapture(std::function<void(bool)> mayBegin) override {
    auto c = app_.lock();
    if (!c) {
      // The refusal is given at once, so the caller is not left waiting for an answer. An empty
      // function is tolerated on this path, because calling an empty std::function would throw.
      if (mayBegin) mayBegin(false);
      return;
    }
    // Ownership of the answer passes to reactions_ here. From this point this method neither calls
    // mayBegin nor knows when it is called.
    c->reactions_->prepareAudioCapture(std::move(mayBegin));
  }
  std::optional<std::string> destinationApplication() override {
    auto c = app_.lock();
    // A missing coordinator gives nullopt, not an empty string, so callers need only one test for
    // an unknown destination.
    return c ? c->targets_->dictationDestinationApplicationID() : std::nullopt;
  }
  void automaticRecoveryAttempted(const AutomaticRecoveryAttempt& a) override {
    if (auto c = app_.lock()) c->ending_->presentAutomaticRecoveryAttempt(a);
  }
  void audioLevel(double level) override {
    if (auto c = app_.lock()) c->transcript_->productAudioLevel(level);
  }
  void partialTranscript(const std::string& text) override {
    if (auto c = app_.lock()) c->reactions_->productPartialTranscript(text);
  }
  // The result tells the controller whether the offer was presented. It is false without a
  // coordinator, and otherwise it is whatever reactions_ answers. The offer is passed as a pointer
  // and is not tested here, so a null one reaches reactions_ as it is.
  bool correctionUndoOffered(const CorrectionUndoOffer* offer) override {
    auto c = app_.lock();
    return c && c->reactions_->presentCorrectionUndoOffer(offer);
  }
  bool redoOffered(const DraftRedoOffer* offer) override {
    auto c = app_.lock();
    return c && c->reactions_->presentRedoOffer(offer);
  }
  void speechBubbleProcessing(const SpeechBubbleProcessingEvent& e) override {
    if (auto c = app_.lock()) c->reactions_->productProcessingEvent(e);
  }
  // The outcomes of a dictation, meaning its final text, an available recovery or a failure, go to
  // ending_ together with their attempt. Partial text and processing events go to reactions_
  // instead.
  void finalTranscript(const std::string& text, const DictationAttempt& attempt) override {
    if (auto c = app_.lock()) c->ending_->deliverFinalTranscript(text, attempt);
  }
  void recoveryAvailable(const std::string& message, const DictationAttempt& attempt) override {
    if (auto c = app_.lock()) c->ending_->presentRecoveryAvailable(message, attempt);
  }
  void dictationFailed(const std::string& message, const DictationAttempt& attempt) override {
    if (auto c = app_.lock()) c->ending_->handleDictationFailure(message, attempt);
  }

 private:
  const std::weak_ptr<AppController> app_;
};

// What the onboarding's voice test dictation tells the coordinator.
class AppController::OnboardingDictationObserver final : public DictationControllerObserver {
 public:
  // This mirrors the product observer's weak hold, but everything is routed to onboarding_, so the
  // voice test's text never enters the product's delivery through ending_.
  explicit OnboardingDictationObserver(std::weak_ptr<AppController> app) : app_(std::move(app)) {}

  void dictationStateChanged(State s, const DictationAttempt* attempt) override {
    if (auto c = app_.lock()) c->onboarding_->stateChanged(s, attempt);
  }
  void audioLevel(double level) override {
    if (auto c = app_.lock()) c->onboarding_->audioLevel(level);
  }
  void partialTranscript(const std::string& text) override {
    if (auto c = app_.lock()) c->onboarding_->partialTranscript(text);
  }
  // The attempt is dropped here and in the two methods below. Only the state change passes it on
  // to onboarding_.
  void finalTranscript(const std::string& text, const DictationAttempt&) override {
    if (auto c = app_.lock()) c->onboarding_->transcript(text);
  }
  void recoveryAvailable(const std::string& message, const DictationAttempt&) override {
    if (auto c = app_.lock()) c->onboarding_->recoveryAvailable(message);
  }
  void dictationFailed(const std::string& message, const DictationAttempt&) override {
    if (auto c = app_.lock()) c->onboarding_->failure(message);
  }

 private:
  const std::weak_ptr<AppController> app_;
};

// --- What the control bubble tells the coordinator ---------------------------------

bool AppController::ProductBubbleObserver::deleteWordRequested() {
  // wiredApp can return nothing, so its result is tested before use. The request then reports
  // false, the same answer as when reactions_ deletes no word.
  auto c = wiredApp();
  return c && c->reactions_->deleteLastDictatedWord();
}

void AppController::ProductBubbleObserver::thumbsDownFeedback() {
  // The trace is fetched at the moment of the press, so the report concerns whatever trace the
  // product dictation holds then. The second argument is left empty.
  if (auto c = wiredApp()) c->feedbackReporting_->recordThumbsDown(c->dictation_->feedbackTrace(), {});
}

void AppController::ProductBubbleObserver::useLastDictationRequested() {
  if (auto c = wiredApp()) c->lastDictation_->useLastDictation();
}

// The argument goes unused: undoOfferedCorrection takes none and settles by itself what is undone.
// redoRequested treats its string the same way.
bool AppController::ProductBubbleObserver::correctionUndoRequested(uint64_t) {
  auto c = wiredApp();
  return c && c->reactions_->undoOfferedCorrection();
}

bool AppController::ProductBubbleObserver::redoRequested(const std::string&) {
  auto c = wiredApp();
  return c && c->reactions_->redoLastDraftChange();
}

void AppController::ProductBubbleObserver::submitFeedbackRequested() {
  if (auto c = wiredApp()) c->visibleFeedback_->submit();
}

void AppController::ProductBubbleObserver::feedbackSubmissionFailed() {
  // The flag alone is tested because the method only writes a diagnostic and needs nothing from
  // the coordinator. Before configureCallbacks has run, the failure is not recorded.
  if (!wired) return;
  Diagnostics::shared().record("[FeedbackDelivery] phase=failed action=submitted", DiagnosticLevel::error, {}, false);
}

void AppController::ProductBubbleObserver::completionTimedOut() {
  // The bubble has already let go of its progress; the completion asked
  // for is the one the transcript carries.
  if (auto c = wiredApp()) c->reactions_->handleCompletionTimeout(c->transcript_->completionAction());
}

void AppController::ProductBubbleObserver::visibilityChanged(bool) {
  // The new visibility is not passed on; the change only prompts the shared admission to evaluate
  // again. The step depends on followsUpdateAdmission and not on the wired flag.
  if (followsUpdateAdmission) AppUpdateAdmission::shared().reevaluate();
}

void AppController::ProductBubbleObserver::feedbackModeChanged(bool active) {
  // This one locks app_ directly instead of going through wiredApp, so the wired flag plays no
  // part in whether the feedback flow hears of the mode.
  if (auto c = app_.lock()) c->feedback_->feedbackDictationModeChanged(active);
}

// Must run on the main thread, and only once a shared_ptr owns the coordinator. Called from the
// constructor, weak_from_this would give an empty pointer, and every observer and callback built
// from it would silently do nothing.
void AppController::configureCallbacks() {
  RZ_ASSERT_MAIN_THREAD();
  std::weak_ptr<AppController> weak = weak_from_this();
  // Each callback holds the coordinator weakly and does nothing once it is gone.
  auto with = [weak](auto body) {
    // The body is copied into the returned callback, so it outlives this method. The lock lasts
    // for the whole call, and the body receives the coordinator as a reference ahead of the
    // callback's own arguments.
    return [weak, body](auto&&... args) {
      if (auto self = weak.lock()) body(*self, std::forward<decltype(args)>(args)...);
    };
  };

  // From here on the control bubble's observer acts on notices that test this flag.
  // feedbackSubmissionFailed, for one, returns early until it is set.
  hosts_->productBubble->wired = true;
  // The speech bubble is optional. Without it there is nothing to offer retry or discard from, and
  // the remaining wiring goes on unchanged.
  if (developmentTranscriptBubble_) {
    developmentTranscriptBubble_->onRecoveryRetry = with([](AppController& c) { c.reactions_->retryProductRecovery(); });
    developmentTranscriptBubble_->onRecoveryDiscard =
        with([](AppController& c) { c.reactions_->discardProductRecovery(); });
  }

  hosts_->productDictation = std::make_unique<ProductDictationObserver>(weak);
  // The controller gets a raw pointer while hosts_ owns the observer, so the observer has to stay
  // in hosts_ for as long as the controller may call it.
  dictation_->setObserver(hosts_->productDictation.get());
  hosts_->onboardingDictation = std::make_unique<OnboardingDictationObserver>(weak);
  // The onboarding has a dictation controller of its own, which must already exist at this point
  // because it is dereferenced without a test.
  onboarding_->dictation()->setObserver(hosts_->onboardingDictation.get());
}

}  // namespace rz
