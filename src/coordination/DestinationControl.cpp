/*
 * Carries out the control bubble's clicks: finish a recording into its field, finish it with a
 * send, or close it into the history. Each handler turns away the states it can't act in before it
 * changes anything. The finish and send paths then let a retained history page on screen take the
 * place of the live recording, and otherwise hide the bubbles and have the host finish. The
 * pending send must be settled before either ending starts. State reports keep the recording's
 * attempt here, so a send can name the recording it belongs to.
 */
#include "coordination/DestinationControl.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/random.h"

namespace rz {

namespace {

using State = DictationController::State;

const char* boolText(bool value) { return value ? "true" : "false"; }

// An empty string counts as blank, because all_of holds over an empty range; " \n" is blank too
// and " a" is not. The unsigned char parameter matters: isspace is undefined for the negative
// values that bytes of non-ASCII text can have as plain char.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

// The attempt is copied, so the pointer need only be valid during the call. Every report other
// than recording with an attempt clears the copy, finishing included, and sendBubbleClicked does
// nothing without one.
void DestinationControl::productDictationStateChanged(State state, const DictationAttempt* attempt) {
  if (state == State::recording && attempt) {
    recording_ = *attempt;
  } else {
    recording_.reset();
  }
}

void DestinationControl::bubbleClicked() {
  if (host_.feedbackSubmissionInFlight()) {
    Diagnostics::shared().record("[SentryFeedbackDispatch] status=pending control=add action=rejected");
    return;
  }
  const State state = host_.dictationState();
  Diagnostics::shared().record("[App] microphone button clicked state=" + DictationController::stateName(state));
  // Checked before the state switch, so a click while an insertion runs gets the notice even when
  // the dictation is already idle.
  if (host_.insertionInFlight()) {
    Diagnostics::shared().record("[PasteTransaction] action=ignored_new_recording reason=insertion_in_flight",
                                 DiagnosticLevel::warning);
    host_.recordNotice(std::string("Finishing the previous insertion\u2014try again in a moment."));
    return;
  }
  // Only the last three states go on to the finish below. There is no default case, so a state
  // added to the enum but not listed here would also reach the finish.
  switch (state) {
    case State::recovering:
    case State::recoveryAvailable:
      // The speech bubble's Retry and Discard own a failed recording.
      Diagnostics::shared().record("[RecoveryPresentation] action=inactive_primary_click_ignored state=" +
                                   DictationController::stateName(state) + " activeSurface=speech_bubble");
      return;
    case State::idle:
      Diagnostics::shared().record("[Activation] state=rejected trigger=control_click reason=gesture_required");
      return;
    case State::requestingPermission:
    case State::recording:
    case State::finishing:
      break;
  }
  // The refusal comes before the pending send is cleared: a refused click leaves both the
  // recording and an earlier requested send as they were.
  if (rejectQuarantinedHistoryCompletion(DevelopmentBubbleCompletionAction::done)) return;
  // A plain finish must not carry a send asked for earlier, whether the text comes from a history
  // page or from the live recording, so this precedes both.
  host_.clearPendingSubmission();
  if (completeSelectedTranscriptHistoryImmediately(DevelopmentBubbleCompletionAction::done)) return;
  dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction::done);
  host_.finishRecording();
}

void DestinationControl::discardBubbleClicked() {
  auto& diagnostics = Diagnostics::shared();
  if (host_.feedbackSubmissionInFlight()) {
    diagnostics.record("[SentryFeedbackDispatch] status=pending control=close action=rejected");
    return;
  }
  const State state = host_.dictationState();
  // Finishing is ignored here, whereas bubbleClicked lets it through: once the recording is being
  // finished there is nothing left for this control to close.
  if (state != State::requestingPermission && state != State::recording) return;
  if (host_.returnedFeedbackRecordingRunning()) {
    host_.closeReturnedFeedbackRecording();
    return;
  }
  TranscriptPresentation& transcript = host_.transcript();
  // A start still asking for permission is discarded whatever the transcript holds, and logs
  // "startup". A recording is discarded only when its transcript is blank, so "  " is dropped and
  // "hi" goes to the history.
  if (state == State::requestingPermission || isBlank(transcript.currentProviderTranscript())) {
    diagnostics.record(std::string("[TranscriptHistory] action=close_requested route=immediate_discard reason=") +
                       (state == State::recording ? "empty_transcript" : "startup"));
    host_.discardActiveDictation("cancel_control");
    return;
  }
  // Words were heard: they are kept in the history and nothing is pasted.
  host_.clearPendingSubmission();
  // Read before the history is hidden on the next line, since the log line below reports whether a
  // page was on screen.
  const bool historyWasVisible = transcript.historyVisible();
  transcript.setHistoryVisible(false);
  transcript.history().selectedIndex.reset();
  transcript.clearContinuationPrefix();
  transcript.setCompletionAction(DevelopmentBubbleCompletionAction::historyOnly);
  transcript.refreshHistoryPresentation();
  diagnostics.record(std::string("[TranscriptHistory] action=close_requested route=history_only "
                                 "providerTextAvailable=true retainedPageCleared=") +
                     boolText(historyWasVisible) + " insertion=false submission=false");
  // The recording is ended before the bubbles are dismissed, the reverse of the finish and send
  // clicks, so the dismissal's host calls run after finishIntoHistory.
  host_.finishIntoHistory();
  dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction::historyOnly);
}

// Answers nothing when the history is hidden, no entry is selected or the entry is blank. In those
// cases both completion checks below return false and the click applies to the live recording.
std::optional<DevelopmentTranscriptHistorySelection> DestinationControl::shownRetainedPage() const {
  TranscriptPresentation& transcript = host_.transcript();
  if (!transcript.historyVisible()) return std::nullopt;
  auto selected = transcript.history().selected();
  if (!selected || isBlank(selected->transcript)) return std::nullopt;
  return selected;
}

// Anything but insertable is refused, so a disposition added later is kept out of the field until
// it is handled here. Callers must stop when this answers true, as the recording is still running.
bool DestinationControl::rejectQuarantinedHistoryCompletion(DevelopmentBubbleCompletionAction action) {
  const auto page = shownRetainedPage();
  if (!page || page->disposition == DevelopmentTranscriptHistoryDisposition::insertable) return false;
  Diagnostics::shared().record(std::string("[TranscriptHistory] action=quarantined_completion_rejected completion=") +
                                   rawText(action) + " insertion=false recordingContinues=true",
                               DiagnosticLevel::warning);
  host_.recordNotice(std::string(
      "This recovered item contains an uncertain rewrite and can\u2019t be inserted automatically."));
  return true;
}

// A false answer means nothing was changed and the caller goes on to finish the live recording.
// True means the live recording has been dropped, so the caller must not finish it as well.
bool DestinationControl::completeSelectedTranscriptHistoryImmediately(DevelopmentBubbleCompletionAction action) {
  const auto page = shownRetainedPage();
  if (!page || page->disposition != DevelopmentTranscriptHistoryDisposition::insertable) return false;
  TranscriptPresentation& transcript = host_.transcript();
  // The page had to be looked up before this point: with the history hidden or the selection
  // reset, shownRetainedPage would find nothing.
  transcript.setHistoryVisible(false);
  transcript.history().selectedIndex.reset();
  transcript.clearContinuationPrefix();
  transcript.setCurrentProviderTranscript(std::string());
  transcript.refreshHistoryPresentation();
  // The page stands in for the recording under way and ends its attempt.
  const auto attempt = host_.dropLiveRecording();
  Diagnostics::shared().recordWithRemoteReceipt(
      std::string("[TranscriptHistory] action=insert_retained_page_without_provider_finalize completion=") +
      rawText(action) + " pageSource=retained liveTranscriptIncluded=false networkDependency=false");
  dismissCompletedBubbleImmediately(action);
  // Without an attempt there is no session to deliver the text under, so nothing is inserted; the
  // click still counts as handled.
  if (attempt) host_.insertRetainedTranscript(page->transcript, *attempt);
  return true;
}

// Stores an observation of the click, logs it as requested, hides the bubbles, logs it as applied,
// and schedules one later check. It only deals with presentation: ending the recording is left to
// the caller.
void DestinationControl::dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction action) {
  CompletionPresentationObservation observation;
  // A short id that ties the log stages of one click together: a UUID starting "3F2A9C1E-" gives
  // "3f2a9c1e".
  observation.id = platform::makeUUID().substr(0, 8);
  std::transform(observation.id.begin(), observation.id.end(), observation.id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  observation.action = action;
  observation.providerSessionID = host_.providerSessionID();
  observation.requestedAt = scheduler_.clock().systemUptimeSeconds();
  // Stored before anything is hidden. It replaces the previous click's observation, and the
  // delayed check compares against it.
  host_.transcript().setCompletionPresentationObservation(observation);
  auto& diagnostics = Diagnostics::shared();
  if (action == DevelopmentBubbleCompletionAction::historyOnly) {
    host_.releaseRecoveryCapsule();
    host_.reevaluateUpdateAdmission();
    host_.hideNetworkMessage();
    diagnostics.recordWithRemoteReceipt(std::string("[NetworkQualityUI] action=hidden reason=history_close visible=") +
                                        boolText(host_.networkMessageVisible()));
  }
  host_.recordCompletionPresentation("requested", observation, "hide_requested");
  // Done and send ask only for the speech bubble to be hidden here; cancel and historyOnly hide
  // the control bubble as well.
  if (action == DevelopmentBubbleCompletionAction::cancel || action == DevelopmentBubbleCompletionAction::historyOnly) {
    host_.hideControlBubbleWhileSettling();
  }
  host_.hideSpeechBubble();
  host_.recordCompletionPresentation("applied", observation, "hide_applied");
  // A newer click replaces the observation, so only the latest click's
  // first settled frame is recorded.
  std::weak_ptr<DestinationControl*> weak = lifetime_;
  scheduler_.schedule(
      std::chrono::milliseconds(kSettleCheckMilliseconds), mainThread_,
      [weak, observation] {
        // The token dies with the controls, so a timer firing after their destruction gets null
        // here and returns before touching the host.
        auto self = weak.lock();
        if (!self) return;
        DestinationControlHost& host = (*self)->host_;
        const auto& current = host.transcript().completionPresentationObservation();
        // With clicks at 0 and 10 ms, the check at 34 ms finds the second click's id and returns,
        // and the one at 44 ms records. A cleared observation ends the check too.
        if (!current || current->id != observation.id) return;
        host.recordCompletionPresentation("first_settled_frame", observation, "frame_checked");
      },
      platform::TimerClock::continuous);
  diagnostics.recordWithRemoteReceipt(std::string("[BubblePresentation] reason=completion_click action=") +
                                      rawText(action) + " primaryVisible=" + boolText(host_.controlBubbleVisible()) +
                                      " transcriptVisible=" + boolText(host_.speechBubbleVisible()) + " " +
                                      host_.controlBubbleDescription());
}

// Reads through to the insertion flow on each call, so the three readers below reflect the latest
// send set or cleared, with nothing cached here.
const PendingSubmission* DestinationControl::pendingSubmission() const {
  return &host_.insertion().pendingSubmission();
}

DestinationSendPresentation DestinationControl::pendingSubmissionPresentation() const {
  const auto* pending = pendingSubmission();
  return pending ? pending->presentation : DestinationSendPresentation::hidden;
}

bool DestinationControl::hasPendingWebAction() const {
  const auto* pending = pendingSubmission();
  return pending && pending->webAction.has_value();
}

std::optional<SubmissionShortcut> DestinationControl::pendingSubmissionShortcut() const {
  const auto* pending = pendingSubmission();
  return pending ? pending->shortcut : std::nullopt;
}

void DestinationControl::sendBubbleClicked(SubmissionShortcut shortcut) {
  auto& diagnostics = Diagnostics::shared();
  if (host_.feedbackSubmissionInFlight()) {
    diagnostics.record("[SentryFeedbackDispatch] status=pending control=send action=rejected");
    return;
  }
  const State state = host_.dictationState();
  if (state != State::recording) {
    diagnostics.record("[Submit] ignored send click state=" + DictationController::stateName(state),
                       DiagnosticLevel::warning);
    return;
  }
  if (rejectQuarantinedHistoryCompletion(DevelopmentBubbleCompletionAction::send)) return;
  // A recording always has its attempt; the send is part of it.
  const auto attempt = recording_;
  if (!attempt) return;
  // Refers into the local copy, not into recording_, which a state report may reset while the
  // calls below end the recording.
  const std::string& attemptID = attempt->id();
  InsertionFlow* insertion = &host_.insertion();
  const DestinationSendPresentation presentation = host_.sendPresentation();
  // Nothing dictated into a search field: the search it already holds is
  // what the user sends. What the provider heard decides, not the words the
  // bubble has revealed so far, so a Send right after speaking finishes the
  // dictation instead of sending the old search.
  if (presentation == DestinationSendPresentation::search && !host_.transcript().history().selected() &&
      isBlank(host_.transcript().currentProviderTranscript()) && host_.submitExistingSearch(shortcut, *attempt)) {
    // The existing search was sent, so no pending send is stored and no finish is requested here.
    // Had submitExistingSearch answered false, the click would continue as an ordinary send.
    return;
  }
  diagnostics.record("[Submit] id=" + attemptID + " requested shortcut=" +
                     (shortcut == SubmissionShortcut::commandReturn ? "command_return" : "return"));
  const auto destination = host_.destination();
  // A missing target doesn't stop the send; it only skips the diagnostic snapshot and the capture
  // of the page's button.
  const bool hasTarget = destination && destination->target;
  if (hasTarget) {
    diagnostics.record("[RecordingDestination] id=" + attemptID + " stage=send_click policy=saved_editor_restore " +
                       AccessibilitySupport::insertionDiagnosticSnapshot(ax_, *destination->target)
                           .diagnosticDescription());
  }
  PendingSubmission pending;
  pending.shortcut = shortcut;
  pending.presentation = presentation;
  // A page's composer is sent with its own button: capture it now, while
  // the field the recording belongs to is known.
  const bool webComposer = presentation == DestinationSendPresentation::post ||
                           presentation == DestinationSendPresentation::reply ||
                           presentation == DestinationSendPresentation::comment;
  if (webComposer && hasTarget) {
    WebComposerAccessibility composer(ax_, WebComposerAccessibility::kSendBudget);
    pending.webAction = composer.capture(*destination->target);
    // A captured button must match what the bubble offered: if it offered reply and the capture
    // found post, the button is dropped and the pending send keeps just its shortcut and
    // presentation.
    if (pending.webAction && pending.webAction->presentation != presentation) pending.webAction.reset();
  }
  // Must be in place before either ending below, since both can deliver text and the send belongs
  // with that delivery. Unlike bubbleClicked, nothing clears it before a history page is inserted.
  insertion->setPendingSubmission(std::move(pending));
  host_.noteSendCompletion();
  if (completeSelectedTranscriptHistoryImmediately(DevelopmentBubbleCompletionAction::send)) return;
  dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction::send);
  host_.finishRecording();
}

}  // namespace rz
