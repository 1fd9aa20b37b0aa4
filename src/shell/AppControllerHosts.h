#pragma once
// The coordinator's private header: its own adapters, one per component
// (what each component reaches of the coordinator, behind the host interface
// the component owns; each holds the coordinator by reference and keeps no
// state), and the components its files reach into. Private to the
// coordinator's files; everything else includes the lean public header.
//
// Threads: main thread only, as the coordinator.

#include <memory>
#include <type_traits>

#include "coordination/CompletedDictationActions.h"
#include "coordination/ContextObservation.h"
#include "coordination/CursorMessagePresentation.h"
#include "coordination/DestinationControl.h"
#include "coordination/DestinationControlGate.h"
#include "coordination/DictationEnding.h"
#include "coordination/DictationReactions.h"
#include "coordination/FeedbackModeAlignment.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/FeedbackReporting.h"
#include "coordination/FloatingInterfaceRules.h"
#include "coordination/GestureActivation.h"
#include "coordination/GestureObjects.h"
#include "coordination/InsertionFlow.h"
#include "coordination/InteractionReset.h"
#include "coordination/LastDictationRecovery.h"
#include "coordination/PointerDestinations.h"
#include "coordination/RecordingDestinationReturn.h"
#include "coordination/SavedFieldInsertion.h"
#include "coordination/TargetPreparation.h"
#include "coordination/TargetTracking.h"
#include "coordination/TrackpadActivation.h"
#include "coordination/TrackpadGestureDecisions.h"
#include "coordination/TranscriptPresentation.h"
#include "coordination/VisibleFeedbackSubmission.h"
#include "dictation/DictationController.h"
#include "dictation/LaunchMicrophone.h"
#include "foundation/CpuWatchdog.h"
#include "foundation/MainActorWatchdog.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/views.h"
#include "recordinglog/LocalRecordingLog.h"
#include "reporting/DictationFeedback.h"
#include "shell/AccountSignIn.h"
#include "shell/AppController.h"
#include "shell/AppRuntimeMode.h"
#include "shell/BackgroundServices.h"
#include "shell/CursorEngineOwner.h"
#include "shell/MicrophoneCatalogue.h"
#include "shell/Onboarding.h"
#include "shell/OutputVolumeRecovery.h"
#include "shell/ParentAppLink.h"
#include "shell/Permissions.h"
#include "shell/StatusMenu.h"
#include "shell/WorkUnderWay.h"
#include "shell/UpdateHandOff.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "ui/controls/UserNoticeController.h"

namespace rz {

// What the control bubble tells the coordinator, and with it the speech
// bubble's alignment in front of it. The bubble's actions reach the
// coordinator once the launch has wired it (`wired`) and are dropped once
// the coordinator is gone; the feedback mode reaches it from construction.
// Defined beside the flows they reach (AppControllerCallbacks.cpp,
// AppControllerDestinations.cpp).
class AppController::ProductBubbleObserver final : public BubbleControllerObserver {
 public:
  explicit ProductBubbleObserver(std::weak_ptr<AppController> app) : app_(std::move(app)) {}

  // Set by the launch.
  bool wired = false;
  // Whether the panel's visibility reevaluates the update admission (from
  // the link's start on).
  bool followsUpdateAdmission = false;

  void primaryClicked() override;
  bool deleteWordRequested() override;
  void sendRequested(SubmissionShortcut shortcut) override;
  void discardRequested() override;
  void thumbsDownFeedback() override;
  void useLastDictationRequested() override;
  void historyBackRequested() override;
  void historyForwardRequested() override;
  bool correctionUndoRequested(uint64_t correctionID) override;
  bool redoRequested(const std::string& offerID) override;
  void submitFeedbackRequested() override;
  void feedbackSubmissionFailed() override;
  void completionTimedOut() override;
  void visibilityChanged(bool visible) override;
  void feedbackModeChanged(bool active) override;

 private:
  std::shared_ptr<AppController> wiredApp() const { return wired ? app_.lock() : nullptr; }
  // The press goes into the dictation's trace before anything may refuse
  // it, so a refused press is traced too.
  void trace(AppController& app, const char* action) const;
  // The control's action, run through the gate while the coordinator exists.
  void throughGate(DestinationControlGate::Intent intent, std::function<void(AppController&)> body) const;

  const std::weak_ptr<AppController> app_;
};

struct AppController::Hosts {
  // The adapters whose class lives beside the flow it serves.
  static std::unique_ptr<CursorMessagePresentationHost> makeHint(AppController& app);  // AppControllerCursorMessage.cpp
  static std::unique_ptr<ContextObservationHost> makeContext(AppController& app);      // AppControllerContext.cpp
  static std::unique_ptr<RecordingDestinationReturnHost> makeReturn(AppController& app);
  static std::unique_ptr<VisibleFeedbackSubmissionHost> makeFeedbackSubmission(AppController& app);
  // A dictation recording in an application keeps the hint away there
  // (AppControllerCursorMessage.cpp, beside the hint it feeds).
  static void recordCursorMessageApplicationActivity(AppController& app);

  // Keeps `made` in `slot` and answers it, for a component built in the
  // same expression.
  template <typename Interface>
  static Interface& keep(std::unique_ptr<Interface>& slot, std::type_identity_t<std::unique_ptr<Interface>> made) {
    slot = std::move(made);
    return *slot;
  }

  // In the order the components are built.
  std::unique_ptr<PermissionsHost> permissions;
  std::unique_ptr<OnboardingHost> onboarding;
  std::unique_ptr<MicrophoneCatalogueHost> microphones;
  std::unique_ptr<BackgroundServicesHost> services;
  std::unique_ptr<AccountSessionOperations> accountSession;
  std::unique_ptr<AccountSignInHost> account;
  std::unique_ptr<TargetTrackingHost> targets;
  std::unique_ptr<CursorMessagePresentationHost> hint;
  std::unique_ptr<RecordingDestinationReturnHost> destinationReturn;
  std::unique_ptr<ContextObservationHost> context;
  std::unique_ptr<TrackpadActivationHost> trackpad;
  // The activation and the focus commitment both report through it.
  std::unique_ptr<GestureActivationHost> gestures;
  std::unique_ptr<DestinationControlHost> control;
  std::unique_ptr<LastDictationRecoveryHost> lastDictation;
  std::unique_ptr<FeedbackFlowHost> feedback;
  std::unique_ptr<VisibleFeedbackSubmissionHost> feedbackSubmission;
  std::unique_ptr<DictationReactionsHost> reactions;
  std::unique_ptr<FloatingInterfaceRulesHost> floating;
  // Built once the coordinator is shared.
  std::unique_ptr<TargetPreparation::Collaborators> preparation;
  std::unique_ptr<DestinationControlGateHost> gate;
  std::unique_ptr<TrackpadGestureDecisionsHost> decisions;
  std::unique_ptr<InteractionResetHost> reset;
  std::unique_ptr<SavedFieldInsertionHost> paste;
  std::unique_ptr<DictationEndingHost> ending;
  std::unique_ptr<CompletedDictationActionsHost> completedActions;
  // What the product and onboarding dictation tell the coordinator; set on
  // them by `configureCallbacks` and taken off as the coordinator goes.
  std::unique_ptr<DictationControllerObserver> productDictation;
  std::unique_ptr<DictationControllerObserver> onboardingDictation;
  // What the control bubble tells the coordinator, behind the speech
  // bubble's alignment; set on the bubble as the coordinator is wired and
  // taken off as it goes.
  std::unique_ptr<ProductBubbleObserver> productBubble;
  std::unique_ptr<TranscriptFeedbackAlignment> bubbleAlignment;
};

}  // namespace rz
