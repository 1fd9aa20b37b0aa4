// The recording review beside a speech-stream session, as the controller
// runs it while the user speaks: the review is created for the session with
// callbacks that act only for it, every provider event is fed to it, its
// text becomes the live partial, its progress becomes the speech bubble's
// processing events, a review accepted while the batch recovery owned the
// text is shown once the recovery hands the text back, and the user's draft
// edits reach the batch recovery and, when they start a new audio branch,
// the mirror and the speech-stream session.
//
// Main thread only. The review's callbacks hold the controller weakly and
// carry the session they were made for.

#include <algorithm>
#include <cmath>

#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/DictationController.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "dictation/AlternateSpeechLiveRepair.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/RecoveryStorage.h"
#include "transcript/CorrectionUndo.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {


// Ties a session's recording review to the live text and the speech bubble. Beginning a session
// replaces the old review and wires the new one's callbacks; provider events then flow into the
// review, and its text and progress flow back through those callbacks. Bubble events hang on two
// counters, the review revision and the bubble's activity generation, which together show whether
// a result still matches what was heard. While the supplemental recovery owns the presentation, no
// bubble events are sent; server phases are only noted, for the hand-back to use later.
std::size_t historyDepth(const ServerDictationCheckpoint& checkpoint) {
  return checkpoint.history ? checkpoint.history->entries.size() : 0;
}

}  // namespace

// ---- Derived values

uint64_t DictationController::reviewRevision() const {
  // The mirror, when there is one, takes precedence over the locally stored state, here and in
  // reviewPresentation, so the revision and the text describe the same draft. Without a review the
  // revision is 0 and the text is empty.
  if (!dictationRecordingReview_) return 0;
  if (const auto& mirror = dictationRecordingReview_->remote()) return mirror->revision();
  return dictationRecordingReview_->state().stored().revision;
}

std::string DictationController::reviewPresentation() const {
  if (!dictationRecordingReview_) return {};
  if (const auto& mirror = dictationRecordingReview_->remote()) return mirror->presentation();
  return dictationRecordingReview_->state().stored().currentPresentationTranscript;
}

bool DictationController::supplementalRecoveryOwnsPresentation() const {
  return supplementalRecovery_ && supplementalRecovery_->ownsPresentation();
}

std::string DictationController::onDeviceEvidenceTranscript() const {
  return onDeviceProvisional_ ? onDeviceProvisional_->latestEvidenceTranscript() : std::string();
}

void DictationController::sendSpeechBubbleProcessingEvent(const SpeechBubbleProcessingEvent& event) {
  if (onSpeechBubbleProcessingEvent) onSpeechBubbleProcessingEvent(event);
}

// ---- Beginning a review

// The speech bubble shows the review's progress.
void DictationController::connectSpeechBubbleReview(DictationRecordingReview& review, uint64_t sessionID) {
  // These callbacks do not compare the session themselves. They pass the one they were made for to
  // helpers that do, so a late callback from an earlier session changes nothing.
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  review.onReviewStarted = [weakSelf, sessionID](const SpeculativeTranscriptRewriteRequest& request) {
    if (auto self = weakSelf.lock()) self->beginSpeechBubbleReview(request, sessionID);
  };
  review.onReviewFinished = [weakSelf, sessionID](const SpeculativeTranscriptRewriteRequest& request,
                                                  const SpeculativeTranscriptRecoveryState& state, bool accepted) {
    auto self = weakSelf.lock();
    if (!self) return;
    const auto& stored = state.stored();
    // Ready only for the newest review, with nothing heard or appended
    // since it began.
    if (accepted && self->speechBubbleReviewIsCurrent(request, sessionID) &&
        stored.latestAcceptedRewriteID == request.id && stored.alternateSpeechCompletedTurnEvidence.empty() &&
        stored.latestGPTAppendedTailWordCount == 0)
      self->sendSpeechBubbleProcessingEvent(SpeechBubbleProcessingEvent::ready(sessionID, request.sourceRevision, true));
    // Retiring has to follow the check above, because it erases the generation that
    // speechBubbleReviewIsCurrent looks up. In the other order no review would count as current
    // and neither ready nor failed would be sent.
    self->retireSpeechBubbleReview(request.id, sessionID);
  };
  review.onReviewFailed = [weakSelf, sessionID](const SpeculativeTranscriptRewriteRequest& request) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (self->speechBubbleReviewIsCurrent(request, sessionID))
      self->sendSpeechBubbleProcessingEvent(SpeechBubbleProcessingEvent::failed(sessionID, request.sourceRevision));
    self->retireSpeechBubbleReview(request.id, sessionID);
  };
  review.onReviewRetired = [weakSelf, sessionID](uint64_t id) {
    if (auto self = weakSelf.lock()) self->retireSpeechBubbleReview(id, sessionID);
  };
}

void DictationController::beginApprovedDictationReview(uint64_t sessionID) {
  // Reset ahead of the early return below, so a session that gets no review also starts with these
  // flags cleared.
  alternate_->repairLadder().state().primarySpeechUsesLiveBackup = false;
  if (dictationRecordingReview_) {
    // Cancelled explicitly, since consumeApprovedDictationReview may hold its own reference during
    // a call, and dropping this pointer would then not end the review.
    dictationRecordingReview_->cancel();
    dictationRecordingReview_.reset();
  }
  reviewState_ = DictationReviewState{};
  dictationFinishRequiresDrain_ = false;
  // With neither a server-owned draft nor a local reviewer the pointer stays null, which the other
  // methods here take as no review.
  if (!serverOwnedDictation_ && !dictationReviewer_) return;

  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  // Each callback acts for its own session only.
  auto current = [weakSelf, sessionID]() -> std::shared_ptr<DictationController> {
    // The strong reference returned keeps the controller alive for the rest of the callback; null
    // means it is gone or has moved to another session.
    auto self = weakSelf.lock();
    return self && self->currentSessionID_ == sessionID ? self : nullptr;
  };
  auto recordingNow = [current]() -> std::shared_ptr<DictationController> {
    auto self = current();
    return self && self->state_ == State::recording ? self : nullptr;
  };
  auto offerUndo = [current](const std::optional<CorrectionUndoOffer>& offer) {
    auto self = current();
    // False goes back to the review when the session has moved on or no owner listens. An absent
    // offer reaches the owner as a null pointer.
    if (!self || !self->onCorrectionUndoOffer) return false;
    return self->onCorrectionUndoOffer(offer ? &*offer : nullptr);
  };
  auto offerRedo = [current](const std::optional<DraftRedoOffer>& offer) {
    auto self = current();
    if (!self || !self->onRedoOffer) return false;
    return self->onRedoOffer(offer ? &*offer : nullptr);
  };
  auto publish = [recordingNow, sessionID](const std::string& text) {
    auto self = recordingNow();
    if (!self || self->supplementalRecoveryOwnsPresentation()) return;
    // A local draft's accepted text is journalled with the raw text it
    // stands for; a server-owned draft journals the service's checkpoints.
    if (!self->serverOwnedDictation_ && self->speechStream_->stream())
      self->speechStream_->stream()->preserveAcceptedTranscript(self->live_.transcript(), text);
    self->publishDictationReviewPresentation(text, sessionID);
  };
  auto review = DictationRecordingReview::make(dictationReviewer_, serverOwnedDictation_, sessionID, feedback_.trace(),
                                               offerUndo, offerRedo, publish, clock_);
  dictationRecordingReview_ = review;

  review->onResyncNeeded = [recordingNow] {
    auto self = recordingNow();
    if (self && self->speechStream_->stream()) self->speechStream_->stream()->reconnectForPendingEdits();
  };
  review->onUserPublish = [recordingNow, sessionID](const std::string& text) {
    // Unlike the publish callback above, this one does not stop when the supplemental recovery
    // owns the presentation, so text published for the user is still shown then.
    if (auto self = recordingNow()) self->publishDictationReviewPresentation(text, sessionID);
  };
  // One started generation for the whole session, kept by the callback.
  auto started = std::make_shared<std::optional<uint64_t>>();
  review->onServerPhase = [recordingNow, sessionID, started](const std::string& phase) {
    if (auto self = recordingNow()) self->handleServerReviewPhase(phase, sessionID, *started);
  };
  review->onServerCheckpoint = [current](const ServerDictationCheckpoint& checkpoint) {
    // Uses the session check without the recording check, so a checkpoint that arrives while the
    // dictation is finishing is still preserved.
    auto self = current();
    if (self && self->speechStream_->stream()) self->speechStream_->stream()->preserveServerCheckpoint(checkpoint);
  };
  connectSpeechBubbleReview(*review, sessionID);

  // Done last, when the review is stored and its callbacks are connected, so anything the restore
  // triggers finds them in place. The pending checkpoint is moved out and cleared first, so that
  // only one session continues from it.
  if (pendingFeedbackDraftContinuation_) {
    const ServerDictationCheckpoint checkpoint = std::move(*pendingFeedbackDraftContinuation_);
    pendingFeedbackDraftContinuation_.reset();
    review->restoreFeedbackContinuation(checkpoint);
    Diagnostics::shared().record("[FeedbackUndo] phase=owner_restored session=" + std::to_string(sessionID) +
                                 " depth=" + std::to_string(historyDepth(checkpoint)));
  }
}

// ---- Publishing the review's text

void DictationController::publishDictationReviewPresentation(const std::string& text, uint64_t sessionID) {
  std::optional<LocalRecordingSource> source;
  std::string shown;
  // Until a review has been accepted, the text passes through the opening presentation and counts
  // as the recognizer's own. Afterwards it is shown unchanged and marked as mixed.
  if (dictationRecordingReview_ && dictationRecordingReview_->hasAcceptedReview()) {
    shown = text;
    source = LocalRecordingSource::mixed;
  } else {
    shown = dictationOpeningPresentation(text, sessionID);
    source = LocalRecordingSource::primaryRecognizer;
  }
  // An origin the review already bound for this publication stands.
  if (LocalRecordingTrace::presentationOrigin()) source.reset();
  publishFeedbackObservedPartial(shown, source, "primary_update");
}

// ---- Server phases

void DictationController::handleServerReviewPhase(const std::string& phase, uint64_t sessionID,
                                                  std::optional<uint64_t>& started) {
  if (phase != "started" && phase != "accepted" && phase != "failed") return;
  auto& bubble = speechBubbleProcessing_;
  // The bubble is not the review's to drive now, so the phase is only remembered. A failed phase
  // leaves both flags as they were.
  if (supplementalRecoveryOwnsPresentation()) {
    if (phase == "started") bubble.supplementalRecoveryReviewInFlight = true;
    if (phase == "accepted") bubble.supplementalRecoveryAcceptedReview = true;
    return;
  }
  // This review started under the recovery and was accepted after the hand-back. For example, a
  // start noted under the recovery sets the in-flight flag, ownership ends, and the acceptance
  // then lands here instead of on the ordinary path, whose generation was never recorded for it.
  if (phase == "accepted" && bubble.supplementalRecoveryReviewInFlight) {
    bubble.supplementalRecoveryAcceptedReview = true;
    completeReviewAcceptedDuringSupplementalRecovery(sessionID);
    return;
  }
  // A review started after the hand-back replaces the one begun under the recovery, so the notes
  // about that one are dropped.
  if (phase == "started") {
    bubble.supplementalRecoveryReviewInFlight = false;
    bubble.supplementalRecoveryAcceptedReview = false;
    // Written through to the storage the callback keeps, so the later phase can compare. If a
    // review starts at generation 4 and new speech moves it to 5, its acceptance is ignored. An
    // empty value equals no generation, so an acceptance without a recorded start sends nothing
    // either.
    started = bubble.activityGeneration();
  }
  // Only while the user has not spoken since the review started.
  if (bubble.turnActive() || started != bubble.activityGeneration()) return;
  const uint64_t revision = reviewRevision();
  if (phase == "started") {
    sendSpeechBubbleProcessingEvent(SpeechBubbleProcessingEvent::refining(sessionID, revision));
  } else if (phase == "accepted") {
    sendSpeechBubbleProcessingEvent(SpeechBubbleProcessingEvent::ready(sessionID, revision, true));
  } else {
    sendSpeechBubbleProcessingEvent(SpeechBubbleProcessingEvent::failed(sessionID, revision));
  }
}

// ---- Provider events

void DictationController::consumeApprovedDictationReview(const std::string& event,
                                                         const std::optional<std::string>& turn,
                                                         std::optional<int64_t> turnID) {
  // Held for the call: a callback below may end the review.
  const auto review = dictationRecordingReview_;
  if (!review) return;
  // Events can still arrive once recording has stopped; the review is told that it is finishing
  // before it takes in such an event.
  if (state_ != State::recording) review->beginFinish();
  // Read before the event is consumed, because the comparison at the end uses it to tell whether
  // the event changed the draft.
  const uint64_t before = reviewRevision();
  int64_t elapsed = 0;
  // The part below a millisecond is cut off, so 1.2345 seconds becomes 1234. A clock that has
  // moved back before the start gives 0, as does a missing start time.
  if (recordingStartedAt_)
    elapsed = std::max<int64_t>(0, static_cast<int64_t>(std::trunc((clock_.referenceDateSeconds() - *recordingStartedAt_) * 1000.0)));
  DictationRecordingReview::ProviderEvent providerEvent;
  providerEvent.eventType = event;
  providerEvent.transcript = live_.transcript();
  providerEvent.turnText = turn;
  if (event == "speechComplete") providerEvent.completedTranscript = live_.completedTranscript();
  providerEvent.supportingAppleTranscript = onDeviceEvidenceTranscript();
  providerEvent.elapsedMilliseconds = elapsed;
  // A cancelled review takes nothing; the bubble still hears of the event.
  review->consume(providerEvent);
  observeSpeechBubbleActivity(event, currentSessionID_, reviewRevision() != before, turnID);
}

// ---- The speech bubble's processing events

void DictationController::observeSpeechBubbleActivity(const std::string& eventType, uint64_t sessionID,
                                                      bool transcriptChanged, std::optional<int64_t> turnID) {
  if (sessionID != currentSessionID_ || state_ != State::recording || supplementalRecoveryOwnsPresentation()) return;
  beginSpeechBubbleProcessingIfNeeded();
  auto& bubble = speechBubbleProcessing_;
  // The call above may decline to begin, for instance with a provider other than the speech
  // stream, and then the bubble does not belong to this session.
  if (bubble.session() != sessionID) return;
  if (eventType == "speechStart") {
    // Turns with an ID are tracked one by one, so overlapping turns stay apart: after turns 1 and
    // 2 start and 1 ends, 2 still counts as active. Turns without an ID share a single flag, which
    // the first end clears.
    if (turnID) {
      bubble.activeTurns.insert(*turnID);
    } else {
      bubble.unidentifiedTurnActive = true;
    }
  } else if (eventType == "speechEnd" || eventType == "speechComplete") {
    if (turnID) {
      bubble.activeTurns.erase(*turnID);
    } else {
      bubble.unidentifiedTurnActive = false;
    }
  }
  // Advancing the generation is what makes reviews already running out of date. The end of a turn
  // that leaves the revision unchanged does not advance it.
  if (eventType == "speechStart" || transcriptChanged) {
    bubble.advanceActivity();
    sendSpeechBubbleProcessingEvent(SpeechBubbleProcessingEvent::working(sessionID, reviewRevision()));
  }
}

void DictationController::beginSpeechBubbleReview(const SpeculativeTranscriptRewriteRequest& request,
                                                  uint64_t sessionID) {
  auto& bubble = speechBubbleProcessing_;
  if (request.evidenceSource != SpeculativeTranscriptEvidenceSource::primarySpeech || state_ != State::recording ||
      supplementalRecoveryOwnsPresentation() || bubble.session() != sessionID)
    return;
  // A repeated call for the same request keeps the generation first recorded, so a review cannot
  // be made to look newer than it is.
  bubble.reviewGenerations.try_emplace(request.id, bubble.activityGeneration());
  // Request IDs are taken as rising with time. If 7 is the latest, a late 5 has its generation
  // recorded but does not become the latest and sends no event.
  if (bubble.latestReviewID && request.id < *bubble.latestReviewID) return;
  bubble.latestReviewID = request.id;
  // During a turn the review is registered without announcing that it is refining.
  if (!bubble.turnActive())
    sendSpeechBubbleProcessingEvent(SpeechBubbleProcessingEvent::refining(sessionID, request.sourceRevision));
}

bool DictationController::speechBubbleReviewIsCurrent(const SpeculativeTranscriptRewriteRequest& request,
                                                      uint64_t sessionID) const {
  const auto& bubble = speechBubbleProcessing_;
  if (state_ != State::recording || sessionID != currentSessionID_ || bubble.session() != sessionID) return false;
  // Being the newest request is not enough. The generation must also be unchanged since it began,
  // the draft must still have the revision it was made from, and nobody may be speaking. A retired
  // request has no generation left and so fails the lookup.
  if (bubble.latestReviewID != request.id) return false;
  const auto generation = bubble.reviewGenerations.find(request.id);
  if (generation == bubble.reviewGenerations.end() || generation->second != bubble.activityGeneration()) return false;
  return reviewRevision() == request.sourceRevision && !bubble.turnActive() && !supplementalRecoveryOwnsPresentation();
}

void DictationController::retireSpeechBubbleReview(uint64_t requestID, uint64_t sessionID) {
  // Only the recorded generation goes; the latest ID stays, so an older request still cannot take
  // its place. Erasing an ID that was never recorded does nothing.
  if (sessionID != currentSessionID_ || speechBubbleProcessing_.session() != sessionID) return;
  speechBubbleProcessing_.reviewGenerations.erase(requestID);
}

// ---- Hand-back after the batch recovery

void DictationController::completeReviewAcceptedDuringSupplementalRecovery(uint64_t sessionID) {
  auto& bubble = speechBubbleProcessing_;
  // Each early return here and below leaves both flags set, so a later call can still complete the
  // hand-back once its conditions hold.
  if (!bubble.supplementalRecoveryAcceptedReview || state_ != State::recording || sessionID != currentSessionID_ ||
      supplementalRecoveryOwnsPresentation())
    return;
  const auto& review = dictationRecordingReview_;
  // Needs a mirror with a checkpoint and no review still pending, since a pending one could yet
  // change the draft.
  if (!review || review->pendingReviews() != 0 || !review->remote() || !review->remote()->checkpoint()) return;
  const auto& checkpoint = *review->remote()->checkpoint();
  const std::string& accepted = checkpoint.accepted.raw;
  // The accepted raw text must cover all that was heard. If "send it" was accepted but the live
  // transcript now reads "send it now", the last word is unreviewed and the bubble must not show
  // ready.
  if (accepted != live_.transcript() || accepted != live_.completedTranscript() || accepted != checkpoint.visible_raw)
    return;
  if (bubble.turnActive()) return;
  // Cleared before the event is sent, so one acceptance is announced once.
  bubble.supplementalRecoveryAcceptedReview = false;
  bubble.supplementalRecoveryReviewInFlight = false;
  sendSpeechBubbleProcessingEvent(SpeechBubbleProcessingEvent::ready(sessionID, reviewRevision(), true));
  Diagnostics::shared().record("[RecoveryPresentation] session=" + std::to_string(sessionID) +
                               " phase=review_restored outline=completing");
}

// ---- User edits of the draft

void DictationController::preserveUserDraftEdit(const std::string& sourceBeforeEdit) {
  const auto recovery = supplementalRecovery_;
  if (!recovery) return;
  // The recovery gets the text from before the edit first and the edited draft second. It receives
  // both even when no new branch follows.
  recovery->prepareUserEdit(sourceBeforeEdit);
  const auto position = recovery->userEditedDraft(reviewPresentation());
  // Two edits that resolve to the same position start one branch.
  if (!recovery->ownsPresentation() || !position || position == reviewState_.lastUserAudioBranch) return;
  // Remembered before the branch starts. A second edit resolving to the same position is stopped
  // by the check above, while a different position starts another branch.
  reviewState_.lastUserAudioBranch = position;
  if (dictationRecordingReview_ && dictationRecordingReview_->remote())
    dictationRecordingReview_->remote()->startAudioBranch(*position);
  // The mirror, the live transcript and the stream all move to the new branch together. Text left
  // in the live transcript would mix words from before the edit into it.
  live_.clearForAudioBranch();
  if (const auto& stream = speechStream_->stream()) stream->startAudioBranchAfterUserEdit(*position);
}

}  // namespace rz
