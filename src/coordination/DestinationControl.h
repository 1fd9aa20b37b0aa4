#pragma once
// Destination control: the control bubble's insert, send, discard and
// history controls (which reach here through the destination gate,
// DestinationControlGate.h, once focus is back in the recording's field);
// the send the destination offers and the send asked for. Clicks outside
// the floating UI while a dictation records are RecordingDestinationReturn's.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/DestinationSendPresentation.h"
#include "coordination/InsertionFlow.h"
#include "coordination/TargetTracking.h"
#include "coordination/TranscriptPresentation.h"
#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"
#include "platform/clock.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

// What the controls read and drive in their owner. It outlives the
// controls.
class DestinationControlHost {
 public:
  virtual ~DestinationControlHost() = default;
  virtual DictationController::State dictationState() = 0;
  virtual bool insertionInFlight() = 0;
  virtual void recordNotice(const std::string& notice) = 0;
  // Forgets the send asked for with the recording.
  virtual void clearPendingSubmission() = 0;
  // Finishes the recording into its field (the dictation's stop).
  virtual void finishRecording() = 0;

  // The send: where the pending send lives, what the control bubble offers
  // and the recording's field.
  virtual InsertionFlow& insertion() = 0;
  virtual DestinationSendPresentation sendPresentation() = 0;
  virtual std::optional<EditableDestination> destination() = 0;
  // A feedback report on its way refuses the control.
  virtual bool feedbackSubmissionInFlight() = 0;
  // An empty dictation into a search field sends the search the field
  // already holds; answers whether it did.
  virtual bool submitExistingSearch(SubmissionShortcut shortcut, const DictationAttempt& attempt) = 0;
  // The dictation is to end with a send.
  virtual void noteSendCompletion() = 0;

  // The session transcript, its history and the completion asked for.
  virtual TranscriptPresentation& transcript() = 0;
  // Ends whatever dictation runs without inserting anything.
  virtual void discardActiveDictation(const std::string& reason) = 0;
  // Drops the live recording without finalising it (a history page
  // replaces it); the attempt of the session it ended, none when idle.
  virtual std::optional<DictationAttempt> dropLiveRecording() = 0;
  // Ends the recording into the history only.
  virtual void finishIntoHistory() = 0;
  // The original recording restarted after spoken feedback is running (the
  // returned recording); it has a close of its own.
  virtual bool returnedFeedbackRecordingRunning() = 0;
  virtual void closeReturnedFeedbackRecording() = 0;
  // Delivers a retained history page's text into the recording's field, as
  // the recording's attempt.
  virtual void insertRetainedTranscript(const std::string& text, const DictationAttempt& attempt) = 0;

  // The bubbles at a completion click.
  virtual void hideControlBubbleWhileSettling() = 0;
  virtual void hideSpeechBubble() = 0;
  virtual void hideNetworkMessage() = 0;
  virtual bool networkMessageVisible() = 0;
  virtual bool controlBubbleVisible() = 0;
  virtual bool speechBubbleVisible() = 0;
  virtual std::string controlBubbleDescription() = 0;
  virtual void recordCompletionPresentation(const std::string& stage,
                                            const CompletionPresentationObservation& observation,
                                            const std::string& result) = 0;
  virtual uint64_t providerSessionID() = 0;
  virtual void reevaluateUpdateAdmission() = 0;
  // The network message stays no longer for a recording closed into the
  // history.
  virtual void releaseRecoveryCapsule() = 0;
};

class DestinationControl {
 public:
  // `ax` reads the recording's field; it, `host` and `scheduler` (the settle
  // check's timer and the requests' clock) outlive the controls.
  DestinationControl(DestinationControlHost& host, AXFacilities ax, platform::Scheduler& scheduler,
                     platform::TaskRunner& mainThread)
      : host_(host), ax_(ax), scheduler_(scheduler), mainThread_(mainThread) {}
  DestinationControl(const DestinationControl&) = delete;
  DestinationControl& operator=(const DestinationControl&) = delete;

  // Control bubble actions, through the destination gate. The primary
  // button finishes a recording (or a start still asking for the
  // microphone) into its field; it never starts one.
  void bubbleClicked();
  void discardBubbleClicked();
  void sendBubbleClicked(SubmissionShortcut shortcut);
  // The product dictation's state reports, with the attempt of the session
  // each belongs to: the send names the recording it ends.
  void productDictationStateChanged(DictationController::State state, const DictationAttempt* attempt);

  // A completion click while an older history page is on screen: a page
  // that may not be inserted refuses the click (the recording goes on); an
  // insertable one is delivered at once and the recording dropped. Each
  // answers whether it acted.
  bool rejectQuarantinedHistoryCompletion(DevelopmentBubbleCompletionAction action);
  bool completeSelectedTranscriptHistoryImmediately(DevelopmentBubbleCompletionAction action);
  // Hides the bubbles for a completion click and times how long that takes.
  void dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction action);
  // How long after a completion click its first settled frame is checked.
  static constexpr int kSettleCheckMilliseconds = 34;
  // The send asked for with the recording (the insertion flow's).
  DestinationSendPresentation pendingSubmissionPresentation() const;
  bool hasPendingWebAction() const;
  std::optional<SubmissionShortcut> pendingSubmissionShortcut() const;

 private:
  const PendingSubmission* pendingSubmission() const;
  // The retained page on screen, if a completion must deal with it.
  std::optional<DevelopmentTranscriptHistorySelection> shownRetainedPage() const;

  DestinationControlHost& host_;
  const AXFacilities ax_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  // The attempt of the recording under way, from the report that it began
  // to the report that it stopped; none otherwise.
  std::optional<DictationAttempt> recording_;
  // Settle checks hold the controls weakly through this token.
  const std::shared_ptr<DestinationControl*> lifetime_ = std::make_shared<DestinationControl*>(this);
};

}  // namespace rz
