#pragma once
// The dictation flow's reactions to the product dictation controller and to
// the control bubble's dictation buttons: what one state change does to
// every surface (the event history's busy token, the diagnostic uploads,
// update admission, both bubbles, the speech bubble's outline, the output
// volume, the status item, the hotkeys, the diagnostic workflow, the
// analytics start and the feedback recording hand-off), the network quality, the
// live transcript and the undo and redo offers, the listening cue and output
// ducking before capture, the delete-word button, the completion time-out,
// the discard and the speech bubble's Retry and Discard. The end of a
// dictation (final text, recovery offers and attempts, failures) and the
// error sound are DictationEnding's.
//
// Threads: main thread only; the controller calls back on the main thread.
// The capture preparation is asynchronous (the cue loads off the main thread
// and sounds for a moment before the volume drops); its completion arrives
// on the main thread and never once this object is gone.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationController.h"
#include "platform/clock.h"
#include "platform/views.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {

class BubbleController;
struct CorrectionUndoOffer;
class DevelopmentStreamingBubbleController;
struct DictationNetworkQualityState;
struct DraftRedoOffer;
class FeedbackFlow;
class FeedbackReporting;
class FloatingInterfaceRules;
class GestureActivation;
class InsertionFlow;
class ListeningCuePreparation;
class NetworkQualityMessageController;
class ProductDictationAnalytics;
class SystemOutputDucker;
class TargetTracking;
class TranscriptPresentation;

// What only the composition root can do for the reactions. It outlives them.
class DictationReactionsHost {
 public:
  virtual ~DictationReactionsHost() = default;
  // Puts back the output volume a recording lowered, logging the outcome
  // under `reason`.
  virtual void restoreOutputVolume(const std::string& reason) = 0;
  // The one reset of all per-interaction state.
  virtual void clearInteractionState() = 0;
  // The menu-bar item shows whether the microphone records.
  virtual void showRecordingInStatusItem(bool recording) = 0;
  // The event history holds its uploads while a dictation runs.
  virtual void setEventHistoryBusy(bool busy) = 0;
  // The visible frame of the screen that shows `point`, else the main
  // screen's, else 1000 by 700 centred on `point`.
  virtual platform::Rect productVisibleFrame(platform::Point point) = 0;
  // A control's return of focus to the recording's field stops.
  virtual void cancelDestinationReturn() = 0;
  // The recording ended: a pending correlation of an outside click is called
  // off and the bubbles' detached state dropped, where they stand.
  virtual void dropRecordingDestinationReturn() = 0;
  // Prepares the recording's transcript surface unless the gesture did.
  virtual void beginTranscriptSurfaceIfNeeded() = 0;
  // A dictation did something: the account session's idle period starts
  // again.
  virtual void noteDictationActivity() = 0;
  // The diagnostic uploads pause while a dictation runs.
  virtual void suspendDiagnosticUploads(bool suspended) = 0;
  // The recording's application was dictated into: the cursor message's
  // memory of it is renewed (nothing without a target).
  virtual void recordCursorMessageApplicationActivity() = 0;
  // The control bubble's hotkeys listen only while a dictation runs.
  virtual void followDictationStateWithHotkeys(DictationController::State state) = 0;
};

class DictationReactions {
 public:
  // What the reactions read and drive; each outlives them. The speech bubble
  // may be absent.
  struct Collaborators {
    std::shared_ptr<DictationController> product;
    std::shared_ptr<BubbleController> bubble;
    std::shared_ptr<DevelopmentStreamingBubbleController> speechBubble;
    std::shared_ptr<NetworkQualityMessageController> networkQualityMessage;  // may be null
    std::shared_ptr<ListeningCuePreparation> listeningCuePreparation;
    std::shared_ptr<SystemOutputDucker> outputDucker;
    ProductDictationAnalytics* analytics = nullptr;
    TranscriptPresentation* transcript = nullptr;
    InsertionFlow* insertion = nullptr;
    FeedbackFlow* feedback = nullptr;
    FeedbackReporting* feedbackReporting = nullptr;
    TargetTracking* targets = nullptr;
    GestureActivation* gestures = nullptr;
    // Where the recording's words are shown when no gesture placed them.
    FloatingInterfaceRules* floatingInterface = nullptr;
  };

  // How long the cue sounds before the volume drops and capture begins.
  static constexpr int kListeningCueLeadMilliseconds = 120;

  // The cue's lead waits on `scheduler`, whose clock also dates an undo;
  // it and `host` outlive the reactions.
  DictationReactions(Collaborators collaborators, DictationReactionsHost& host, platform::Scheduler& scheduler,
                     platform::TaskRunner& mainThread);
  ~DictationReactions();
  DictationReactions(const DictationReactions&) = delete;
  DictationReactions& operator=(const DictationReactions&) = delete;

  // Each state report with the attempt of the session it belongs to.
  // Answers false when the change belongs to the returned recording being
  // closed, whose surfaces the close owns: nothing beyond the busy marks,
  // the hotkeys and the update admission followed it.
  bool productDictationStateChanged(DictationController::State state, const DictationAttempt* attempt);
  void networkQualityChanged(const DictationNetworkQualityState& state);
  // Listening cue and output ducking before capture; answers whether capture
  // may begin.
  void prepareAudioCapture(std::function<void(bool mayBegin)> completion);
  void productPartialTranscript(const std::string& text);
  void productProcessingEvent(const SpeechBubbleProcessingEvent& event);
  bool presentCorrectionUndoOffer(const CorrectionUndoOffer* offer);
  bool undoOfferedCorrection();
  bool presentRedoOffer(const DraftRedoOffer* offer);
  bool redoLastDraftChange();
  bool deleteLastDictatedWord();
  // The control bubble's completion progress did not end in time.
  void handleCompletionTimeout(DevelopmentBubbleCompletionAction action);
  // Ends whatever dictation runs without inserting anything.
  void discardActiveDictation(const std::string& reason);
  // The speech bubble's Retry and Discard on a failed recording.
  void retryProductRecovery();
  void discardProductRecovery();

  const std::shared_ptr<ListeningCuePreparation>& listeningCuePreparation() const {
    return collaborators_.listeningCuePreparation;
  }
  bool keepsRecoveryCapsuleVisible() const { return keepsRecoveryCapsuleVisible_; }
  // A recording closed into the history keeps no network message.
  void releaseRecoveryCapsule() { keepsRecoveryCapsuleVisible_ = false; }

 private:
  void refreshWordDelete();
  // The recording's provider text and the speech bubble's final text.
  void showProviderTranscript(const std::string& text);
  // The control bubble learns where the recording's transcript opens and
  // which side it is read on.
  void applyLabPlacement();
  // The undo and redo buttons act only on the live page while feedback
  // neither owns the text nor is on its way.
  bool offersAllowed() const;
  void cueAndDuck(std::function<void(bool)> completion);
  bool microphoneStarted() const;

  Collaborators collaborators_;
  DictationReactionsHost& host_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  bool keepsRecoveryCapsuleVisible_ = false;
  // Continuations this object starts hold it weakly through this token.
  const std::shared_ptr<DictationReactions*> lifetime_ = std::make_shared<DictationReactions*>(this);
};

}  // namespace rz
