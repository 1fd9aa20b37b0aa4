#pragma once
// What the bubbles' controls do to a dictation that is recording or has just
// been set aside: paging through the session's transcript history while the
// recording goes on, closing the original recording restarted after spoken
// feedback into the history, keeping a discarded dictation's partial text in that
// history before its audio is deleted, and sending the query a search field
// already holds when nothing was dictated into it.
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationController.h"
#include "gestures/GestureTypes.h"
#include "transcript/TranscriptDestination.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {

class FeedbackFlow;
class TranscriptPresentation;

// The coordinator as these actions see it. It outlives them.
class CompletedDictationActionsHost {
 public:
  virtual ~CompletedDictationActionsHost() = default;
  virtual DictationController::State dictationState() = 0;
  // Whether the dictation's capture has held voiced audio (at least 80 ms).
  virtual bool captureHeldVoicedAudio() = 0;
  virtual bool hasDestination() = 0;
  virtual GestureInteractionPhase gestureInteractionPhase() = 0;
  virtual TranscriptDestination verifiedTranscriptDestination() = 0;
  virtual TranscriptPresentation& transcript() = 0;
  virtual void recordNotice(const std::string& notice) = 0;

  // The speech bubble, when there is one: a history page shown in it, its
  // processing outline stopped, or the last processing event's outline
  // brought back.
  virtual bool hasSpeechBubble() = 0;
  virtual void showHistoryPageInSpeechBubble(const std::string& text) = 0;
  virtual void stopSpeechBubbleOutline() = 0;
  virtual void restoreSpeechBubbleOutline(const SpeechBubbleProcessingEvent& event) = 0;

  // The empty search's send.
  virtual void discardDictation(const std::string& reason) = 0;
  // Posts the send key to the destination's field; false without a field or
  // when the keys could not be posted.
  virtual bool postSendKeyToDestination(SubmissionShortcut shortcut, const std::string& attemptID,
                                        const std::string& phase) = 0;
  // Forgets the send asked for, sets the control bubble idle and hides both
  // bubbles.
  virtual void clearPendingSubmissionAndHideBubbles() = 0;
  virtual void clearInteractionState() = 0;
  virtual void restoreOutputVolume(const std::string& reason) = 0;
  virtual void playErrorSound(const std::string& reason, const std::string& attemptID) = 0;

  // The returned recording's close.
  virtual FeedbackFlow& feedback() = 0;
  virtual std::shared_ptr<DictationFeedbackTrace> dictationFeedbackTrace() = 0;
  virtual void clearPendingSubmission() = 0;
  // Stops the microphone and finishes without inserting anything.
  virtual void beginFinishForFeedback() = 0;
  // `settled` runs on the main thread once the dictation has come to rest
  // or `timeout` has passed (not at all once the dictation is gone).
  virtual void settleFinishForFeedback(std::chrono::milliseconds timeout, std::function<void()> settled) = 0;
  virtual void dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction action) = 0;
  virtual void setControlBubbleIdle() = 0;
  virtual void hideBubbles() = 0;
  virtual void finishHistoryOnlyAnalytics() = 0;
};

class CompletedDictationActions {
 public:
  static constexpr const char* kReviewOnlyNotice =
      "This recovered item is for review only and can\u2019t be inserted automatically.";

  explicit CompletedDictationActions(CompletedDictationActionsHost& host) : host_(host) {}
  CompletedDictationActions(const CompletedDictationActions&) = delete;
  CompletedDictationActions& operator=(const CompletedDictationActions&) = delete;

  // One page older or newer while the dictation records; the recording goes
  // on. Answers whether a page was shown.
  bool navigateProductTranscriptHistory(DevelopmentTranscriptHistoryNavigationDirection direction);
  // The close button on the original recording restarted after spoken
  // feedback: the bubbles go at once, and what the recording said is kept
  // in the history (insertable only when its final text arrived) once the
  // dictation has settled; nothing is pasted or sent. A second press while
  // it closes does nothing.
  void safelyCloseReturnedFeedbackRecording();
  static constexpr std::chrono::seconds kReturnedCloseSettleTimeout{10};
  // The discard's step before the audio goes (a recovery discard): what was
  // said so far joins the history.
  static void keepPartialTranscriptBeforeDiscard(TranscriptPresentation& transcript);
  // Send pressed in a search field with no dictated words: the dictation is
  // discarded and the field's own query sent (a key that could not be posted
  // is reported with the error sound). A capture that held voiced audio is
  // not thrown away for it, since its words may still be on their way: the
  // send is refused with the error sound and the dictation goes on.
  // The send of the recording `attempt` belongs to.
  void submitExistingSearch(SubmissionShortcut shortcut, const DictationAttempt& attempt);

 private:
  CompletedDictationActionsHost& host_;
  // The settle callback holds the actions weakly through this token.
  const std::shared_ptr<CompletedDictationActions*> lifetime_ = std::make_shared<CompletedDictationActions*>(this);
};

}  // namespace rz
