#pragma once
// Destination control: the control bubble's insert, send, discard and
// history controls (which reach here through the destination gate,
// DestinationControlGate.h, once focus is back in the recording's field);
// the send the destination offers and the send asked for; and clicks
// outside the floating UI while a dictation records, with the presentation
// that returns the bubbles to the field.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/DestinationSendPresentation.h"
#include "coordination/InsertionFlow.h"
#include "coordination/TargetTracking.h"
#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

class DestinationControl {
 public:
  // What the primary button reads and drives.
  struct Collaborators {
    std::function<DictationController::State()> dictationState;
    std::function<bool()> insertionInFlight;
    std::function<void(const std::string& notice)> recordNotice;
    // Forgets the send asked for with the recording.
    std::function<void()> clearPendingSubmission;
    // Finishes the recording into its field (the dictation's toggle).
    std::function<void()> finishRecording;

    // The send: where the pending send lives, what the control bubble
    // offers, the recording's field and the desktop it is read through.
    std::function<InsertionFlow*()> insertion;
    std::function<DestinationSendPresentation()> sendPresentation;
    std::function<std::optional<EditableDestination>()> destination;
    std::optional<AXFacilities> ax;
    // Hooks whose owners may be absent (then the step does nothing): a
    // feedback report on its way refuses the control; an empty dictation
    // into a search field sends the search the field already holds (true
    // when it did); the completion is remembered as a send.
    std::function<bool()> feedbackSubmissionInFlight;
    std::function<bool(SubmissionShortcut)> submitExistingSearch;
    std::function<void()> noteSendCompletion;
  };

  explicit DestinationControl(Collaborators collaborators = {}) : collaborators_(std::move(collaborators)) {}
  DestinationControl(const DestinationControl&) = delete;
  DestinationControl& operator=(const DestinationControl&) = delete;

  // Control bubble actions, through the destination gate. The primary
  // button finishes a recording (or a start still asking for the
  // microphone) into its field; it never starts one.
  void bubbleClicked();
  void discardBubbleClicked();
  void sendBubbleClicked(SubmissionShortcut shortcut);
  void navigateProductTranscriptHistory(int direction);
  void correlateRecordingOutsideInteraction(std::optional<int32_t> clickedWindowPID);
  // Termination.
  void cancelRecordingOutsideInteraction() { cancelTask(recordingOutsideInteractionTask_); }
  // The interaction ended: no outside-interaction task and no return
  // presentation remain.
  void resetForEndedInteraction() {
    cancelAndClearTask(recordingOutsideInteractionTask_);
    destinationReturnPresentationIsActive_ = false;
    destinationReturnFieldControlCenter_.reset();
    destinationReturnTranscriptAnchor_.reset();
  }

  // The send asked for with the recording (the insertion flow's).
  DestinationSendPresentation pendingSubmissionPresentation() const;
  bool hasPendingWebAction() const;
  std::optional<SubmissionShortcut> pendingSubmissionShortcut() const;
  const std::optional<TaskHandle>& recordingOutsideInteractionTask() const {
    return recordingOutsideInteractionTask_;
  }
  bool destinationReturnPresentationIsActive() const { return destinationReturnPresentationIsActive_; }
  std::optional<platform::Point> destinationReturnFieldControlCenter() const {
    return destinationReturnFieldControlCenter_;
  }
  std::optional<platform::Point> destinationReturnTranscriptAnchor() const {
    return destinationReturnTranscriptAnchor_;
  }

 private:
  const PendingSubmission* pendingSubmission() const;

  Collaborators collaborators_;
  std::optional<TaskHandle> recordingOutsideInteractionTask_;
  bool destinationReturnPresentationIsActive_ = false;
  std::optional<platform::Point> destinationReturnFieldControlCenter_;
  std::optional<platform::Point> destinationReturnTranscriptAnchor_;
};

}  // namespace rz
