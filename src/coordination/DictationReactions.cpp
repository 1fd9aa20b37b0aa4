/*
 * Carries changes in a dictation over to what the user sees and hears: the control and speech
 * bubbles, the listening cue, the lowered output volume, the offers to undo or redo, and the ends
 * by discard or timeout. State changes arrive in productDictationStateChanged, which settles the
 * feedback flow first and then brings the bubbles, volume, analytics, hotkeys and update admission
 * into line. Partial words, processing events and network quality come in separately, and like
 * state changes they leave the bubbles alone while feedback holds an original trace. Delayed steps
 * hold the object weakly and ask again whether their session still counts.
 */
#include "coordination/DictationReactions.h"

#include "coordination/CompletedDictationActions.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "coordination/FeedbackFlow.h"
#include "coordination/FeedbackReporting.h"
#include "coordination/FloatingInterfaceRules.h"
#include "coordination/GestureActivation.h"
#include "coordination/InsertionFlow.h"
#include "coordination/TargetTracking.h"
#include "coordination/TranscriptPresentation.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/ListeningCuePreparation.h"
#include "dictation/SystemOutputDucker.h"
#include "foundation/Diagnostics.h"
#include "foundation/MainActorWatchdog.h"
#include "platform/audio_engine.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/sound.h"
#include "services/AppUpdateAdmission.h"
#include "services/ProductUsageAnalytics.h"
#include "transcript/CorrectionUndo.h"
#include "transcript/TranscriptDestination.h"
#include "providers/DevelopmentTranscriptionProvider.h"
#include "speechstream/DraftWireTypes.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/controls/NetworkQualityMessageController.h"
#include "ui/bubble/DevelopmentBubblePlacement.h"
#include "ui/bubble/DevelopmentBubbleViews.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/bubble/SpeechBubbleOutlineView.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/DictationBubbleLifecyclePolicy.h"

namespace rz {

namespace {

using State = DictationController::State;

void log(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().recordWithRemoteReceipt(line, level);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string stateName(State state) { return DictationController::stateName(state); }


}  // namespace

DictationReactions::DictationReactions(Collaborators collaborators, DictationReactionsHost& host,
                                       platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : collaborators_(std::move(collaborators)), host_(host), scheduler_(scheduler), mainThread_(mainThread) {}

DictationReactions::~DictationReactions() = default;

// Asks the audio engine itself and not the dictation state, so the cue's log lines show whether
// capture had really begun. A route without an engine counts as not started.
bool DictationReactions::microphoneStarted() const {
  const auto& engine = collaborators_.product->microphoneRoute().engine();
  return engine && engine->isRunning();
}

// Applies one state to all surfaces in a fixed order: feedback transition, exit claim, network
// message, anchor, controls, volume, then the first transcript. Returns false when the surfaces
// were left alone because a returned original is being closed, otherwise true. `attempt` may be
// null; it is read only to open a workflow when recording starts.
bool DictationReactions::productDictationStateChanged(State state, const DictationAttempt* attempt) {
  RZ_ASSERT_MAIN_THREAD();
  auto& admission = AppUpdateAdmission::shared();
  BubbleController& bubble = *collaborators_.bubble;
  FeedbackFlow& feedback = *collaborators_.feedback;
  using Transition = FeedbackFlow::RecordingTransition;
  // Any dictation activity starts the account session's idle period again.
  host_.noteDictationActivity();
  // Everything but idle counts as busy here and for the uploads below, so a recording that merely
  // waits for Retry or Discard still holds both back.
  host_.setEventHistoryBusy(state != State::idle);
  // Diagnostic uploads wait while a dictation runs.
  host_.suspendDiagnosticUploads(state != State::idle);
  // Stands before the early return below, so admission hears of a recording even while the
  // returned original is still being closed.
  if (state == State::recording) admission.dictationStartedRecording();
  if (state == State::idle) {
    bubble.setOnboardingPracticeCompletion(false);
    bubble.updateLayout();
    bubble.updateAppearance();
  }
  // While the returned recording is closed its own task settles it; the
  // surfaces stay as the close left them.
  if (feedback.originalTrace()) {
    log("[FeedbackCapture] action=original_state_deferred state=" + stateName(state));
    // Hotkeys and update admission follow the state on this path too, just as at the end of the
    // method; only the work on the surfaces is skipped.
    host_.followDictationStateWithHotkeys(state);
    admission.reevaluate();
    return false;
  }
  if (state != State::requestingPermission && state != State::recording) {
    log("[SpeechBubbleOutline] action=stop reason=engine_state state=" + stateName(state));
    if (collaborators_.speechBubble) collaborators_.speechBubble->outline().setOutlineState(SpeechBubbleOutlineState::off, "");
  }

  // A recovery that arrives while the feedback menu is up waits behind it.
  bool held = false;
  // The dedicated start overwrites the transition it was recognized by, so these flags carry the
  // finding down to the first transcript. At most one becomes true: a dedicated start empties the
  // bubble, a resumed original gets its earlier words back.
  bool dedicatedFeedbackStarted = false;
  bool originalResumed = false;
  const bool recoveryState = state == State::recovering || state == State::recoveryAvailable;
  if (bubble.isFeedbackModePresented && recoveryState) {
    held = true;
    const bool original = feedback.recordingTransition() == Transition::finalizingOriginal;
    feedback.holdRecoveryState(state, original);
    bubble.retainsFeedbackModeAcrossRecordingBoundary = true;
    log("[FeedbackRecovery] action=presentation_deferred state=" + stateName(state) + " original=" + boolText(original));
    // A report on this dictation shows why its recovery never appeared.
    if (const auto& reported = collaborators_.feedbackReporting->reportedTrace())
      reported->append("feedback_recovery_deferred", {{"state", stateName(state)}});
  } else if (!bubble.isFeedbackModePresented && state == State::recovering) {
    // Only `recovering` hides both bubbles here. `recoveryAvailable` passes through the last
    // branch unchanged and loses just the control bubble further down, because its offer stands in
    // the speech bubble.
    bubble.hide();
    if (collaborators_.speechBubble) collaborators_.speechBubble->hide();
  } else {
    // A recovery held for the feedback mode belongs to the recording that
    // offered it; a new recording or the end of the dictation drops it.
    if (state == State::idle || state == State::recording) feedback.dropDeferredRecovery();
    if (state == State::recording) {
      host_.recordCursorMessageApplicationActivity();
      if (feedback.recordingTransition() == Transition::startingFeedback) {
        feedback.setRecordingTransition(Transition::recordingFeedback);
        bubble.retainsFeedbackModeAcrossRecordingBoundary = false;
        dedicatedFeedbackStarted = true;
      } else if (feedback.recordingTransition() == Transition::restartingOriginal) {
        feedback.originalRecordingRestarted(collaborators_.product->currentSessionID());
        originalResumed = true;
      }
    }
  }
  const bool feedbackActive = feedback.feedbackActiveInProductSession();

  // Read once, before the gesture phase may be moved to recording below. The activity shown
  // therefore follows the phase the gesture had when the state arrived.
  const GestureInteractionPhase phase = collaborators_.gestures->interactionPhase();
  const BubbleActivityState activity = DictationBubbleLifecyclePolicy::activityState(state, phase);
  if (state != State::recording) {
    // A recording that ends while its words are feedback ends as feedback:
    // its text is never inserted, and closing the feedback mode no longer
    // brings the original back in its place.
    if (held || feedback.recordingTransition() == Transition::startingFeedback) {
      // Tested before `feedbackActive`, so a held recovery or a dedicated feedback recording that
      // is still starting is never claimed as a feedback exit, even if feedback counts as active
      // at that moment.
      feedback.setModeOwnedRecordingExit(false);
    } else if (feedbackActive) {
      feedback.setModeOwnedRecordingExit(true);
      log("[FeedbackDictation] action=recording_exit_claimed feedbackExcluded=true insertion=false");
    }
    // Takes back the offline mode that networkQualityChanged may have set during the recording;
    // otherwise the next recording would open still marked as offline.
    if (collaborators_.speechBubble) collaborators_.speechBubble->indicators().setLiveTranscriptionMode(DictationLiveTranscriptionMode::streaming);
  }
  if (state == State::idle) {
    // Cleared at idle so that a recognizer lag noted in one dictation cannot keep the network
    // message up when the next one finishes.
    keepsRecoveryCapsuleVisible_ = false;
    admission.reevaluate();
  }
  if (state == State::recording) {
    feedback.setModeOwnedRecordingExit(false);
    // A workflow is opened only when both the attempt and the destination's application are known;
    // a recording without either goes on without one.
    if (attempt) {
      if (auto bundle = collaborators_.targets->destinationApplicationBundleIdentifier()) {
        Diagnostics::shared().beginWorkflow(attempt->id(), bundle);
      }
    }
  }
  // Example: after a recognizer lag the flag is true, so `finishing` and both recovery states
  // leave the message standing. At idle the flag was cleared just above and idle is not among
  // these states, so the message goes. A degradation for another reason leaves the flag false, and
  // the message goes as soon as recording ends.
  const bool keepsMessage = keepsRecoveryCapsuleVisible_ && (state == State::finishing || recoveryState);
  if (state != State::recording && !keepsMessage && collaborators_.networkQualityMessage) {
    const auto& panel = collaborators_.networkQualityMessage->panel();
    // Has to be read before hiding, or the log could not tell a message that was really taken down
    // from one that was never up.
    const bool wasVisible = panel && panel->isVisible();
    collaborators_.networkQualityMessage->hideImmediately();
    if (wasVisible) log("[NetworkQualityUI] action=hidden reason=dictation_state_" + stateName(state));
  }
  if (state == State::recording) {
    // Every later presentation of this recording stands where it started.
    collaborators_.transcript->fixTranscriptAnchor(collaborators_.floatingInterface->resolvedTranscriptAnchor());
    // Needs the anchor fixed on the line before, since the rail is computed from the stored
    // anchor; swapped, it would use the anchor of an earlier presentation.
    applyLabPlacement();
  } else {
    host_.dropRecordingDestinationReturn();
    // No recording, no transcript placed beside it.
    if (bubble.developmentInteractionLabEnabled()) bubble.developmentTranscriptPlacement.reset();
  }

  // A held recovery is shown as starting, because its own activity would give away a recovery that
  // is still waiting behind the feedback menu.
  bubble.setActivityState(held ? BubbleActivityState::starting : activity);
  // The controls belong to a transcript surface: a recording whose surface
  // is not prepared yet shows none here.
  const bool surfacePrepared = collaborators_.transcript->transcriptSurfacePrepared();
  // The first two branches need a prepared surface, the recovery branch does not: a recovery hides
  // the control bubble whether or not a transcript surface was ever prepared.
  if (surfacePrepared && state == State::requestingPermission) {
    bubble.suppressDevelopmentControlDuringTranscriptStartup();
  } else if (surfacePrepared && state == State::recording) {
    // The controls come in beside the target once the microphone runs.
    const auto cursor = collaborators_.transcript->activationCursor();
    bubble.placement().showDevelopmentDictationControls(cursor, collaborators_.transcript->transcriptAnchor(),
                                                        host_.productVisibleFrame(cursor));
  } else if (recoveryState && !held) {
    // A held recovery does not get here, as hiding the control bubble would take the open feedback
    // menu away with it.
    bubble.hide();
    log("[RecoveryPresentation] action=primary_surface_suppressed state=" + stateName(state) +
        " activeSurface=speech_bubble " + bubble.presentationDiagnosticDescription());
  }
  log("[BubblePresentation] reason=dictation_state_" + stateName(state) + " " +
      bubble.presentationDiagnosticDescription());
  // Comes after the bubbles were changed for this state; moved further up it would report the
  // interface as applied too early.
  collaborators_.product->recordStartupUIApplied(state);
  host_.showRecordingInStatusItem(state == State::recording);
  // Every state in which the microphone no longer records gives the volume
  // back; a recording that ends in a recovery offer waits for the user's
  // Retry or Discard, and must not leave the machine nearly silent meanwhile.
  if (state == State::idle || state == State::finishing || recoveryState) {
    host_.restoreOutputVolume("dictation_state_" + stateName(state));
  }

  // Either kind of target is enough. A recording without one still gets its anchor, its controls
  // and the status item, but the gesture phase, the analytics timing and the first transcript
  // below are all skipped.
  const bool hasTarget = collaborators_.targets->destination() || collaborators_.targets->opaqueIBeamTarget();
  if (state == State::recording && hasTarget) {
    if (phase != GestureInteractionPhase::recording) {
      collaborators_.gestures->setInteractionPhase(GestureInteractionPhase::recording);
    }
    admission.reevaluate();
    static constexpr const char* kRecordingTransitionLine =
        "[GestureActivation] transition=recording targetPolicy=saved_editor_restore "
        "caretPolicy=preserve_focused_append_newly_focused";
    if (dedicatedFeedbackStarted) {
      // The feedback is spoken into a fresh draft; the original's words stay
      // in the session, out of the bubble, and the feedback is no dictation
      // of its own for analytics.
      log(kRecordingTransitionLine);
      showProviderTranscript(std::string());
      log("[FeedbackDictation] action=dedicated_recording_started providerBoundary=fresh originalPreserved=true");
    } else {
      // The analytics timing opens once; a repeated recording state keeps the
      // first start.
      collaborators_.analytics->startDictation(scheduler_.clock().referenceDateSeconds());
      log(kRecordingTransitionLine);
      if (originalResumed) {
        // The original goes on from the words it had; the feedback spoken
        // meanwhile stays out of them.
        showProviderTranscript(feedback.productSession().currentPresentationTranscript());
        log("[FeedbackDictation] action=original_recording_resumed feedbackExcluded=true");
      } else {
        // A recording no gesture prepared (or one the interaction reset
        // cleared since) gets its surface now, before its words arrive.
        host_.beginTranscriptSurfaceIfNeeded();
        log("[TranscriptSurface] trace=" + collaborators_.transcript->transcriptTraceID() +
            " phase=recording_started provider=" +
            developmentTranscriptionProviderName(collaborators_.product->activeTranscriptionProvider()));
      }
    }
  }
  host_.followDictationStateWithHotkeys(state);
  admission.reevaluate();
  return true;
}

// Sets the stored live text and the bubble's text together, so the two cannot differ after a
// switch between feedback and the original. Without a speech bubble the stored text is still set.
void DictationReactions::showProviderTranscript(const std::string& text) {
  collaborators_.transcript->setCurrentProviderTranscript(text);
  if (collaborators_.speechBubble) collaborators_.speechBubble->updateTranscript(text, true, false);
}

// Does nothing unless the interaction lab is enabled. The anchor serves both as the point to place
// beside and as the point whose visible frame bounds the placement, and the reading rail is
// applied last because it follows the placement just stored.
void DictationReactions::applyLabPlacement() {
  BubbleController& bubble = *collaborators_.bubble;
  if (!bubble.developmentInteractionLabEnabled()) return;
  const auto& configuration = collaborators_.transcript->bubbleConfiguration();
  const platform::Point anchor = collaborators_.transcript->transcriptAnchor();
  bubble.developmentTranscriptPlacement = DevelopmentBubblePlacementEngine::railPlacement(
      anchor, host_.productVisibleFrame(anchor), configuration.placement,
      configuration.transcriptCompletedLineAlignment);
  collaborators_.transcript->applyReadingRail();
}

void DictationReactions::networkQualityChanged(const DictationNetworkQualityState& quality) {
  RZ_ASSERT_MAIN_THREAD();
  if (collaborators_.feedback->originalTrace()) return;
  const State state = collaborators_.product->state();
  const bool degraded = quality.kind == DictationNetworkQualityState::Kind::degraded;
  // A finishing dictation that goes only to the history drops the flag even for a recognizer lag,
  // and returns before the speech bubble's mode is touched.
  if (collaborators_.transcript->completionAction() == DevelopmentBubbleCompletionAction::historyOnly &&
      state == State::finishing) {
    keepsRecoveryCapsuleVisible_ = false;
    AppUpdateAdmission::shared().reevaluate();
    log("[NetworkQualityUI] action=show_suppressed reason=history_close");
    return;
  }
  // Recognizer lag is the one reason that lets the message outlive the recording. Each new reading
  // decides afresh, so a recovered network or an offline degradation clears the flag again;
  // productDictationStateChanged reads it at the next state change.
  keepsRecoveryCapsuleVisible_ = degraded && quality.assessment.reason == NetworkQualityReason::recognizerLag;
  AppUpdateAdmission::shared().reevaluate();
  if (collaborators_.speechBubble) {
    if (state != State::recording) {
      collaborators_.speechBubble->indicators().setLiveTranscriptionMode(DictationLiveTranscriptionMode::streaming);
    } else if (degraded && quality.assessment.reason == NetworkQualityReason::offlineTranscription) {
      // Nothing in this method takes the offline mode back while the recording runs: a better
      // reading leaves it in place, and streaming returns once the state is no longer recording.
      collaborators_.speechBubble->indicators().setLiveTranscriptionMode(DictationLiveTranscriptionMode::appleSpeechAnalyzerOffline);
    }
  }
  if (!degraded) return;
  const bool afterRecording = state == State::finishing || state == State::recovering || state == State::recoveryAvailable;
  // Example: a recognizer lag in `finishing` has just set the flag and passes, an offline
  // degradation in `finishing` has cleared it and is logged as suppressed. In idle even a lag is
  // suppressed, since idle is not among the states after a recording.
  if (state != State::recording && !(afterRecording && keepsRecoveryCapsuleVisible_)) {
    log("[NetworkQualityUI] action=show_suppressed dictationState=" + stateName(state));
  }
}

// ---- Listening cue and output ducking

void DictationReactions::prepareAudioCapture(std::function<void(bool)> completion) {
  RZ_ASSERT_MAIN_THREAD();
  // With no completion nobody could learn the outcome, so neither the cue is played nor the volume
  // lowered.
  if (!completion) return;
  cueAndDuck(std::move(completion));
}

// Works in two waits: first for the prepared cue, then for the lead time after playback has
// started. Each path through the callbacks answers `completion` once, with false for a lost owner,
// a discarded start, a missing cue or failed playback. The volume is lowered only in the last
// step, so the cue itself sounds at the normal level.
void DictationReactions::cueAndDuck(std::function<void(bool)> completion) {
  auto& preparation = *collaborators_.listeningCuePreparation;
  preparation.prepare();
  // A failed lock means this object is gone. The callbacks must still answer `completion` then,
  // because the capture that is waiting would otherwise hear nothing.
  std::weak_ptr<DictationReactions*> weak = lifetime_;
  // The start this cue belongs to; one discarded meanwhile gets no cue and,
  // above all, no lowered volume: nothing would ever give it back.
  const uint64_t session = collaborators_.product->currentSessionID();
  preparation.value([weak, completion, session](std::shared_ptr<const PreparedListeningCue> cue) {
    auto self = weak.lock();
    if (!self) {
      completion(false);
      return;
    }
    DictationReactions& reactions = **self;
    if (!reactions.collaborators_.product->awaitsAudioCapture(session)) {
      completion(false);
      return;
    }
    if (!cue || !cue->sound) {
      log(std::string("[ListeningCue] phase=failed reason=bundled_cue_missing bundled=false microphoneStarted=") +
              boolText(reactions.microphoneStarted()),
          DiagnosticLevel::error);
      completion(false);
      return;
    }
    // Named for the watchdog: a stall while the cue starts is the cue's.
    const bool played = MainActorOperation::measure("listening_cue_playback", [&sound = *cue->sound] {
      // The prepared sound may still be playing or stand at its end from an earlier start;
      // stopping and rewinding it lets every start hear the cue from the beginning.
      sound.stop();
      sound.setCurrentTime(0);
      return sound.play();
    });
    log(std::string("[ListeningCue] phase=started outputDucked=false bundled=true played=") + boolText(played) +
        " microphoneStarted=" + boolText(reactions.microphoneStarted()));
    if (!played) {
      log(std::string("[ListeningCue] phase=failed microphoneStarted=") + boolText(reactions.microphoneStarted()),
          DiagnosticLevel::error);
      completion(false);
      return;
    }
    // The cue's opening is heard before the volume drops and capture begins.
    reactions.scheduler_.schedule(
        std::chrono::milliseconds(kListeningCueLeadMilliseconds), reactions.mainThread_,
        [weak, completion, session] {
          auto self = weak.lock();
          if (!self) {
            completion(false);
            return;
          }
          DictationReactions& reactions = **self;
          // Asked a second time because the start may have been discarded during the lead. It has
          // to come before the ducker begins: the volume is given back on a later state change,
          // and a start that is already over may bring none.
          if (!reactions.collaborators_.product->awaitsAudioCapture(session)) {
            completion(false);
            return;
          }
          log(std::string("[ListeningCue] phase=finished microphoneStarted=") + boolText(reactions.microphoneStarted()));
          const OutputDuckingResult result = reactions.collaborators_.outputDucker->begin();
          log("[AudioDucking] reason=audio_capture_ready afterListeningCue=true " + result.diagnosticDescription());
          // Only a volume another running helper lowered keeps the
          // microphone shut; any other outcome lets capture begin.
          completion(result.kind() != OutputDuckingResult::Kind::snapshotOwnedByLiveProcess);
        },
        platform::TimerClock::continuous);
  });
}

// ---- Live transcript and offers

void DictationReactions::refreshWordDelete() {
  const bool available = collaborators_.product->draftEdits().canDeleteLastWord();
  // Runs with each partial text, so the bubble is redrawn only when the availability really flips
  // and not for every word that arrives.
  if (available == collaborators_.bubble->wordDeleteAvailable()) return;
  collaborators_.bubble->setWordDeleteAvailable(available);
  collaborators_.bubble->updateAppearance();
}

// One rule for showing an offer and for accepting it. It is asked again on acceptance because
// things may have changed since: an undo offered on the live page is refused once the user has
// turned to an older page, started feedback or sent a report.
bool DictationReactions::offersAllowed() const {
  return !collaborators_.transcript->history().selected() && !collaborators_.feedback->feedbackActiveInProductSession() &&
         !collaborators_.feedbackReporting->submissionInFlight();
}

void DictationReactions::productPartialTranscript(const std::string& text) {
  RZ_ASSERT_MAIN_THREAD();
  refreshWordDelete();
  if (collaborators_.feedback->originalTrace()) {
    // The words are handed to the feedback flow and neither the stored transcript nor the bubble
    // changes, since both stay as the close left them.
    collaborators_.feedback->keepReturnedOriginalPartial(text);
    return;
  }
  // While feedback is spoken only its own words show; the original's stay
  // apart.
  const std::string shown = collaborators_.feedback->observeProductPartial(text);
  collaborators_.transcript->setCurrentProviderTranscript(shown);
  // On an older page the bubble keeps showing that page, as the field the
  // dictation is for would take it; the live words are kept for when the
  // user comes back.
  const auto selected = collaborators_.transcript->history().selected();
  const std::string displayed =
      selected ? transcriptPresentation(collaborators_.targets->verifiedTranscriptDestination(), selected->transcript)
               : shown;
  // Stays 0 in the log when there is no speech bubble to render the text.
  int renderRevision = 0;
  if (collaborators_.speechBubble) {
    collaborators_.speechBubble->updateTranscript(displayed, false, false);
    renderRevision = collaborators_.speechBubble->lastRender().renderRevision;
  }
  const auto& history = collaborators_.transcript->history();
  // Filled in only for the log line below. Example: on the live page with three retained entries
  // it gives count 3, position 0, back possible and forward not. On a retained page forward is
  // always possible, because the live page lies ahead of it.
  DevelopmentTranscriptHistoryPagePresentation page;
  page.transcript = displayed;
  page.count = static_cast<int>(history.entries.size());
  page.position = selected ? selected->position : 0;
  page.canGoBackAgain = selected ? selected->canGoBackAgain : !history.entries.empty();
  page.canGoForward = selected.has_value();
  page.source = selected ? DevelopmentTranscriptHistoryPagePresentation::Source::retained
                         : DevelopmentTranscriptHistoryPagePresentation::Source::live;
  log("[TranscriptSurface] trace=" + collaborators_.transcript->transcriptTraceID() + " phase=partial words=" +
      std::to_string(DevelopmentTranscriptTokenReceipt::make(displayed).tokenCount) +
      " renderRevision=" + std::to_string(renderRevision) + " " + page.diagnosticDescription());
}

void DictationReactions::productProcessingEvent(const SpeechBubbleProcessingEvent& event) {
  RZ_ASSERT_MAIN_THREAD();
  if (collaborators_.feedback->originalTrace()) return;
  const uint64_t current = collaborators_.product->currentSessionID();
  // Events carry the session they were made for. One from session 4 that arrives while session 5
  // is current is logged and dropped, so it cannot move the new recording's outline.
  if (event.session != current) {
    log("[SpeechBubbleOutline] event=ignored reason=stale_session eventSession=" + std::to_string(event.session) +
        " processingSession=" + std::to_string(current));
    return;
  }
  log("[SpeechBubbleOutline] event=accepted session=" + std::to_string(event.session));
  // Noted before the checks below, so the transcript presentation knows of the event even when an
  // older page, feedback or a report keeps it from the outline.
  collaborators_.transcript->noteProcessingEvent(event);
  if (collaborators_.transcript->history().selected()) return;
  if (!collaborators_.feedback->feedbackActiveInProductSession() && !collaborators_.feedbackReporting->submissionInFlight() &&
      collaborators_.speechBubble) {
    collaborators_.speechBubble->outline().consumeProcessingEvent(event);
  }
}

// A null `offer` withdraws the one on show, and so does an offer that arrives while offers are not
// allowed. The result says whether the offer was presented, so a withdrawal returns false. While a
// returned original is being closed an offer already up stays untouched.
bool DictationReactions::presentCorrectionUndoOffer(const CorrectionUndoOffer* offer) {
  RZ_ASSERT_MAIN_THREAD();
  refreshWordDelete();
  if (collaborators_.feedback->originalTrace()) return false;
  auto& offers = collaborators_.bubble->draftOffers();
  if (offer && offersAllowed()) return offers.presentCorrectionUndo(*offer);
  if (offers.developmentUndoOffer()) offers.retireCorrectionUndo();
  return false;
}

bool DictationReactions::undoOfferedCorrection() {
  RZ_ASSERT_MAIN_THREAD();
  const auto& offer = collaborators_.bubble->draftOffers().developmentUndoOffer();
  if (!offer || !offersAllowed()) return false;
  return collaborators_.product->draftEdits().undoCorrection(offer->correction.id, scheduler_.clock().systemUptimeSeconds());
}

// Follows the same contract as the correction offer: null or a moment that allows no offers
// dismisses the redo on show and returns false.
bool DictationReactions::presentRedoOffer(const DraftRedoOffer* offer) {
  RZ_ASSERT_MAIN_THREAD();
  if (collaborators_.feedback->originalTrace()) return false;
  if (offer && offersAllowed()) return collaborators_.bubble->draftOffers().presentRedo(*offer);
  collaborators_.bubble->draftOffers().dismissRedo();
  return false;
}

bool DictationReactions::redoLastDraftChange() {
  RZ_ASSERT_MAIN_THREAD();
  const auto& offer = collaborators_.bubble->draftOffers().redoOffer();
  if (!offer || collaborators_.feedback->originalTrace() || !offersAllowed()) return false;
  return collaborators_.product->draftEdits().redoLastChange(offer->id);
}

// Acts only on the live draft. On an older page, during feedback or while a report is being sent
// the words in view are not the ones that would be deleted, so the request is refused with false.
bool DictationReactions::deleteLastDictatedWord() {
  RZ_ASSERT_MAIN_THREAD();
  if (collaborators_.feedback->originalTrace()) return false;
  if (collaborators_.feedbackReporting->rejectControlDuringSubmission("delete_word")) return false;
  if (collaborators_.transcript->history().selected()) return false;
  if (collaborators_.feedback->feedbackActiveInProductSession()) return false;
  const bool deleted = collaborators_.product->draftEdits().deleteLastWord();
  // Deleting the only word leaves nothing more to delete, so the control has to be brought up to
  // date at once and not with the next partial.
  refreshWordDelete();
  return deleted;
}

// ---- Ends the bubbles ask for

void DictationReactions::handleCompletionTimeout(DevelopmentBubbleCompletionAction action) {
  RZ_ASSERT_MAIN_THREAD();
  // The paste, the return to the destination and the pending submission are called off first, so
  // none of them can still act after the timeout has been recorded as a failure.
  collaborators_.insertion->cancelPasteInsertion();
  host_.cancelDestinationReturn();
  collaborators_.insertion->clearPendingSubmission();
  // discardActiveDictation records the failure and ends the workflow itself. The other branch does
  // the same work for a dictation that is already idle, where the discard would return at once;
  // running both would count one timeout twice.
  if (collaborators_.product->state() != State::idle) {
    discardActiveDictation("completion_timeout");
  } else {
    collaborators_.analytics->failDictation("completion_timeout", scheduler_.clock().referenceDateSeconds());
    collaborators_.bubble->setActivityState(BubbleActivityState::idle);
    host_.clearInteractionState();
    // The dictation is over and what timed out is its paste (or a last
    // dictation's): the workflow still open is that attempt's.
    auto& diagnostics = Diagnostics::shared();
    if (const auto open = diagnostics.activeWorkflowID()) diagnostics.endWorkflow(*open, "completion_timeout");
  }
  if (collaborators_.speechBubble) collaborators_.speechBubble->hide();
  // In the discard branch the volume was already asked back; this call covers the idle one.
  host_.restoreOutputVolume("completion_timeout");
  const auto& panel = collaborators_.bubble->panel();
  const auto& speechPanel = collaborators_.speechBubble ? collaborators_.speechBubble->panel() : nullptr;
  // Read after the clean-up, so the line shows what is still pending or visible once everything
  // was told to stop.
  log(std::string("[CompletionTimeout] action=") + rawText(action) +
          " result=hard_failure dictationIdle=" + boolText(collaborators_.product->state() == State::idle) +
          " submissionPending=" + boolText(collaborators_.insertion->pendingSubmission().shortcut.has_value()) +
          " primaryVisible=" + boolText(panel && panel->isVisible()) +
          " transcriptVisible=" + boolText(speechPanel && speechPanel->isVisible()),
      DiagnosticLevel::error);
}

void DictationReactions::discardActiveDictation(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  // Taken before the discard changes it, since the state decides whether the words are kept.
  // `recoveryAvailable` keeps them, and so does a timeout in any active state; discarding a
  // running recording for another reason does not.
  const State state = collaborators_.product->state();
  if (state == State::idle) return;
  const bool recovery = state == State::recoveryAvailable || reason == "completion_timeout";
  collaborators_.insertion->clearPendingSubmission();
  if (recovery) {
    // The words heard so far stay in the history before the audio goes.
    CompletedDictationActions::keepPartialTranscriptBeforeDiscard(*collaborators_.transcript);
  }
  // The attempt returned here is held until the end, where its workflow is closed; a discard that
  // returns none closes no workflow.
  const auto attempt = collaborators_.product->discard("controller_cleanup");
  if (reason == "completion_timeout") {
    collaborators_.analytics->failDictation("completion_timeout", scheduler_.clock().referenceDateSeconds());
  } else {
    collaborators_.analytics->discardDictation(scheduler_.clock().referenceDateSeconds());
  }
  collaborators_.bubble->setActivityState(BubbleActivityState::idle);
  host_.restoreOutputVolume("recording_discarded");
  host_.clearInteractionState();
  log(std::string("[GestureActivation] recording_action=discard insertion=false recovery=") + boolText(recovery) +
      " reason=" + reason);
  if (attempt) {
    Diagnostics::shared().endWorkflow(attempt->id(), reason == "completion_timeout" ? "completion_timeout" : "discarded");
  }
}

void DictationReactions::retryProductRecovery() {
  RZ_ASSERT_MAIN_THREAD();
  const State state = collaborators_.product->state();
  // Only a recording on offer can be retried. A second press while the first retry is still
  // `recovering` is logged and ignored, so two retries never overlap from here.
  if (state == State::recoveryAvailable) {
    collaborators_.product->recovery().retry();
    return;
  }
  log("[SpeechBubbleRecovery] action=retry_ignored reason=nonterminal_state state=" + stateName(state),
      DiagnosticLevel::warning);
}

void DictationReactions::discardProductRecovery() {
  RZ_ASSERT_MAIN_THREAD();
  const State state = collaborators_.product->state();
  // Unlike a retry, a discard is also accepted in `recovering`, so the user can give up while an
  // attempt is still running.
  if (state != State::recovering && state != State::recoveryAvailable) {
    log("[SpeechBubbleRecovery] action=discard_ignored reason=nonterminal_state state=" + stateName(state),
        DiagnosticLevel::warning);
    return;
  }
  // Asked before the discard, because afterwards the recovery it describes is over.
  const bool restored = collaborators_.product->recovery().restoredDurableRecovery();
  discardActiveDictation("speech_bubble_recovery_discard");
  if (!restored) return;
  // The next recording an earlier run left behind is offered in turn.
  std::weak_ptr<DictationReactions*> weak = lifetime_;
  // Posted and not called directly, so the next offer begins only after this discard and whoever
  // called it have returned. If the object is gone by then, nothing is offered.
  mainThread_.post([weak] {
    if (auto self = weak.lock())
      (*self)->collaborators_.product->recovery().restorePending(std::nullopt, std::nullopt, {});
  });
}

}  // namespace rz
