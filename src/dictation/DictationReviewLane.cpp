// The recording review beside a speech-stream session, as it runs while the
// user speaks, the user's draft edits and the feedback finish's draft
// continuation (the stop of a reviewed dictation: DictationReviewFinish.cpp).
//
// Main thread only. The review's host holds the owner weakly and carries the
// session it was made for.

#include "dictation/DictationReviewLane.h"

#include <algorithm>
#include <cmath>

#include "dictation/SpeechBubbleProcessing.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/SpeechStreamSession.h"
#include "transcript/CorrectionUndo.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

// Used for the diagnostics; a missing checkpoint and a checkpoint without history both count as
// depth 0.
std::size_t historyDepth(const std::optional<ServerDictationCheckpoint>& checkpoint) {
  return checkpoint && checkpoint->history ? checkpoint->history->entries.size() : 0;
}

}  // namespace

DictationReviewLane::DictationReviewLane(Host& host, std::weak_ptr<void> owner, platform::Scheduler& scheduler,
                                         platform::TaskRunner& mainThread, Settings settings)
    : host_(host), owner_(std::move(owner)), scheduler_(scheduler), mainThread_(mainThread),
      settings_(std::move(settings)) {}

DictationReviewLane::~DictationReviewLane() = default;

// ---- Derived values

uint64_t DictationReviewLane::revision() const { return review_ ? review_->revision() : 0; }

// Empty without a review. The finish treats an empty presentation as uncovered audio until the
// stream's drain is complete.
std::string DictationReviewLane::presentation() const { return review_ ? review_->presentation() : std::string(); }

// While this holds, the review's drafts are not published and its bubble events are held back. The
// user's own edits are still shown.
bool DictationReviewLane::supplementalOwnsPresentation() const {
  const auto recovery = host_.supplementalRecovery();
  return recovery && recovery->ownsPresentation();
}

// ---- Beginning and ending a review

DictationReviewLane::SessionReviewHost::SessionReviewHost(DictationReviewLane& lane, uint64_t sessionID)
    : lane_(lane), owner_(lane.owner_), sessionID_(sessionID) {}

// The owner is tested first, because the lane behind lane_ may be used only while its owner lives.
// The ID test then rejects callbacks from a review made for an earlier session.
bool DictationReviewLane::SessionReviewHost::current() const {
  return ownerAlive() && lane_.host_.currentSessionID() == sessionID_;
}

bool DictationReviewLane::SessionReviewHost::recordingNow() const { return current() && lane_.host_.recording(); }

// A missing offer reaches the host as null. Otherwise the pointer refers into the caller's
// optional, so it is good only for the duration of the call.
bool DictationReviewLane::SessionReviewHost::offerUndo(const std::optional<CorrectionUndoOffer>& offer) {
  return current() && lane_.host_.offerUndo(offer ? &*offer : nullptr);
}

bool DictationReviewLane::SessionReviewHost::offerRedo(const std::optional<DraftRedoOffer>& offer) {
  return current() && lane_.host_.offerRedo(offer ? &*offer : nullptr);
}

void DictationReviewLane::SessionReviewHost::publishDraft(const std::string& text) {
  if (!recordingNow() || lane_.supplementalOwnsPresentation()) return;
  // A local draft's accepted text is journalled with the raw text it stands
  // for; a server-owned draft journals the service's checkpoints.
  if (!lane_.settings_.serverOwned)
    if (const auto stream = lane_.host_.speechSession())
      stream->preserveAcceptedTranscript(lane_.host_.liveTranscript(), text);
  lane_.publishDictationReviewPresentation(text, sessionID_);
}

// Unlike publishDraft(), this does not give way to the supplemental recovery: an edit the user
// makes must show even while the recovery owns the text.
void DictationReviewLane::SessionReviewHost::publishUserEdit(const std::string& text) {
  if (recordingNow()) lane_.publishDictationReviewPresentation(text, sessionID_);
}

// The speech bubble shows the review's progress.
void DictationReviewLane::SessionReviewHost::reviewStarted(const SpeculativeTranscriptRewriteRequest& request) {
  // Checks only the owner; beginSpeechBubbleReview() tests the recording state and the session
  // itself.
  if (ownerAlive()) lane_.beginSpeechBubbleReview(request, sessionID_);
}

void DictationReviewLane::SessionReviewHost::reviewFinished(const SpeculativeTranscriptRewriteRequest& request,
                                                            const SpeculativeTranscriptRecoveryState& state,
                                                            bool recording) {
  if (!ownerAlive()) return;
  const auto& stored = state.stored();
  // Ready only for the newest review, with nothing heard or appended since
  // it began.
  if (recording && lane_.speechBubbleReviewIsCurrent(request, sessionID_) &&
      stored.latestAcceptedRewriteID == request.id && stored.alternateSpeechCompletedTurnEvidence.empty() &&
      stored.latestGPTAppendedTailWordCount == 0)
    lane_.host_.sendSpeechBubbleEvent(SpeechBubbleProcessingEvent::ready(sessionID_, request.sourceRevision, true));
  // Comes after the ready event, because speechBubbleReviewIsCurrent() looks up the generation
  // entry that this call erases. It runs for an outdated review too, so that its entry does not
  // stay behind.
  lane_.retireSpeechBubbleReview(request.id, sessionID_);
}

void DictationReviewLane::SessionReviewHost::reviewFailed(const SpeculativeTranscriptRewriteRequest& request) {
  if (!ownerAlive()) return;
  if (lane_.speechBubbleReviewIsCurrent(request, sessionID_))
    lane_.host_.sendSpeechBubbleEvent(SpeechBubbleProcessingEvent::failed(sessionID_, request.sourceRevision));
  // Retired last for the same reason as in reviewFinished(): the check above needs the entry.
  lane_.retireSpeechBubbleReview(request.id, sessionID_);
}

void DictationReviewLane::SessionReviewHost::reviewRetired(uint64_t requestID) {
  if (ownerAlive()) lane_.retireSpeechBubbleReview(requestID, sessionID_);
}

void DictationReviewLane::SessionReviewHost::resyncNeeded() {
  if (!recordingNow()) return;
  if (const auto stream = lane_.host_.speechSession()) stream->reconnectForPendingEdits();
}

void DictationReviewLane::SessionReviewHost::serverPhase(const std::string& phase) {
  // started_ is passed by reference, so the activity generation noted at "started" is still there
  // when the same review's "accepted" or "failed" arrives.
  if (recordingNow()) lane_.handleServerPhase(phase, sessionID_, started_);
}

void DictationReviewLane::SessionReviewHost::serverCheckpoint(const ServerDictationCheckpoint& checkpoint) {
  // Asks for the current session but not for recording, so a checkpoint that arrives after capture
  // has stopped is still preserved.
  if (!current()) return;
  if (const auto stream = lane_.host_.speechSession()) stream->preserveServerCheckpoint(checkpoint);
}

void DictationReviewLane::endReview() {
  // Cancelled while its host still hears it: the offers are withdrawn.
  if (review_) review_->cancel();
  review_.reset();
  reviewHost_.reset();
}

// Ends the previous review and clears its finish state before a new one is made. A feedback
// continuation left by prepareFeedbackDraftContinuation() is handed to the new review.
void DictationReviewLane::begin(uint64_t sessionID) {
  host_.reviewBeginning();
  endReview();
  state_ = DictationReviewState{};
  requiresDrain_ = false;
  // Without a server-owned draft or a reviewer there is nothing to run. review_ stays null, and
  // methods such as finish() and the draft edits return early.
  if (!settings_.serverOwned && !settings_.reviewer) return;

  reviewHost_ = std::make_shared<SessionReviewHost>(*this, sessionID);
  auto review = DictationRecordingReview::make(settings_.reviewer, settings_.serverOwned, sessionID,
                                               host_.feedbackTrace(), reviewHost_, scheduler_, mainThread_);
  // Set before the continuation is restored, so that a callback during the restore which reads
  // revision() or presentation() reaches the new review.
  review_ = review;

  if (pendingFeedbackDraftContinuation_) {
    // Taken out and cleared before use, so that one continuation is restored into one review and a
    // later begin() does not apply it again.
    const ServerDictationCheckpoint checkpoint = std::move(*pendingFeedbackDraftContinuation_);
    pendingFeedbackDraftContinuation_.reset();
    review->restoreFeedbackContinuation(checkpoint);
    Diagnostics::shared().record("[FeedbackUndo] phase=owner_restored session=" + std::to_string(sessionID) +
                                 " depth=" + std::to_string(historyDepth(checkpoint)));
  }
}

// Resets the finish state and drops the review. The order matters for a feedback finish: the
// continuation is read from the review, so that must happen before endReview() releases it.
void DictationReviewLane::endSession() {
  state_.explicitFinishPending = false;
  state_.historyFinishSnapshot.reset();
  requiresDrain_ = false;
  // The feedback draft survives only a feedback finish.
  if (host_.feedbackFinishActive()) {
    if (review_) {
      // The draft captured earlier is passed in. If the review returns nothing, that draft is kept
      // rather than cleared.
      if (auto continuation = review_->feedbackContinuation(feedbackDraftContinuation_))
        feedbackDraftContinuation_ = std::move(continuation);
    }
    Diagnostics::shared().record("[FeedbackUndo] phase=settled depth=" +
                                 std::to_string(historyDepth(feedbackDraftContinuation_)));
  } else {
    feedbackDraftContinuation_.reset();
    pendingFeedbackDraftContinuation_.reset();
  }
  endReview();
}

// ---- Publishing the review's text

void DictationReviewLane::publishDictationReviewPresentation(const std::string& text, uint64_t sessionID) {
  std::optional<LocalRecordingSource> source;
  std::string shown;
  // Once a review has been accepted, the text is shown as it stands and marked as mixed. Before
  // that it is the recognizer's text, and the host builds the opening presentation from it.
  if (review_ && review_->hasAcceptedReview()) {
    shown = text;
    source = LocalRecordingSource::mixed;
  } else {
    shown = host_.openingPresentation(text, sessionID);
    source = LocalRecordingSource::primaryRecognizer;
  }
  // An origin the review already bound for this publication stands.
  if (LocalRecordingTrace::presentationOrigin()) source.reset();
  host_.publishPartial(shown, source, "primary_update");
}

// ---- Server phases

void DictationReviewLane::handleServerPhase(const std::string& phase, uint64_t sessionID,
                                            std::optional<uint64_t>& started) {
  // Other phases do not affect the bubble.
  if (phase != "started" && phase != "accepted" && phase != "failed") return;
  auto& bubble = host_.speechBubble();
  // While the supplemental recovery owns the text, the phases are only noted in flags and no event
  // is sent. The flags let a review that starts now and is accepted after the hand-back still be
  // completed.
  if (supplementalOwnsPresentation()) {
    if (phase == "started") bubble.supplementalRecoveryReviewInFlight = true;
    if (phase == "accepted") bubble.supplementalRecoveryAcceptedReview = true;
    return;
  }
  // The review began under the supplemental recovery and was accepted after it gave the text back.
  // Its start generation was not noted, so the comparison further down cannot judge it; the
  // hand-back compares the transcripts instead.
  if (phase == "accepted" && bubble.supplementalRecoveryReviewInFlight) {
    bubble.supplementalRecoveryAcceptedReview = true;
    completeReviewAcceptedDuringSupplementalRecovery(sessionID);
    return;
  }
  if (phase == "started") {
    bubble.supplementalRecoveryReviewInFlight = false;
    bubble.supplementalRecoveryAcceptedReview = false;
    // Notes how much had been heard when the review began. If it starts at generation 4 and speech
    // raises the count to 5, its "accepted" no longer matches and no ready event is sent. An end
    // phase with no noted start fails the same comparison.
    started = bubble.activityGeneration();
  }
  // Only while the user has not spoken since the review started.
  if (bubble.turnActive() || started != bubble.activityGeneration()) return;
  // Read when the phase arrives, so the event carries the review's present revision, not the one
  // at its start.
  const uint64_t current = revision();
  if (phase == "started") {
    host_.sendSpeechBubbleEvent(SpeechBubbleProcessingEvent::refining(sessionID, current));
  } else if (phase == "accepted") {
    host_.sendSpeechBubbleEvent(SpeechBubbleProcessingEvent::ready(sessionID, current, true));
  } else {
    host_.sendSpeechBubbleEvent(SpeechBubbleProcessingEvent::failed(sessionID, current));
  }
}

// ---- Provider events

void DictationReviewLane::consumeApprovedDictationReview(const std::string& event,
                                                         const std::optional<std::string>& turn,
                                                         std::optional<int64_t> turnID) {
  // Held for the call: a callback below may end the review.
  const auto review = review_;
  if (!review) return;
  // An event that arrives after recording has stopped first puts the review into its finish, then
  // is consumed.
  if (!host_.recording()) review->beginFinish();
  // Compared with the revision after consume() to tell whether this event changed the text.
  const uint64_t before = revision();
  int64_t elapsed = 0;
  // Whole milliseconds since recording began, cut off rather than rounded: 1.2347 s gives 1234. A
  // start time ahead of the clock gives 0, as does a missing one.
  if (const auto startedAt = host_.recordingStartedAt())
    elapsed = std::max<int64_t>(
        0, static_cast<int64_t>(std::trunc((scheduler_.clock().referenceDateSeconds() - *startedAt) * 1000.0)));
  DictationRecordingReview::ProviderEvent providerEvent;
  providerEvent.eventType = event;
  providerEvent.transcript = host_.liveTranscript();
  providerEvent.turnText = turn;
  // The completed transcript is attached only when a turn has completed; for other events the
  // field is left unset.
  if (event == "speechComplete") providerEvent.completedTranscript = host_.completedTranscript();
  providerEvent.supportingAppleTranscript = host_.onDeviceEvidenceTranscript();
  providerEvent.elapsedMilliseconds = elapsed;
  // A cancelled review takes nothing; the bubble still hears of the event.
  review->consume(providerEvent);
  observeSpeechBubbleActivity(event, host_.currentSessionID(), revision() != before, turnID);
}

// ---- The speech bubble's processing events

void DictationReviewLane::observeSpeechBubbleActivity(const std::string& eventType, uint64_t sessionID,
                                                      bool transcriptChanged, std::optional<int64_t> turnID) {
  // Events of another session, after recording, or during the supplemental recovery's ownership
  // leave the bubble's turns and activity untouched.
  if (sessionID != host_.currentSessionID() || !host_.recording() || supplementalOwnsPresentation()) return;
  host_.beginSpeechBubbleProcessingIfNeeded();
  auto& bubble = host_.speechBubble();
  // Tested after the begin call, since the bubble may still belong to another session or to none.
  if (bubble.session() != sessionID) return;
  if (eventType == "speechStart") {
    // Turns with an ID are kept in a set, so a repeated start counts once and overlapping turns
    // end independently. Turns without an ID share a single flag, which any end without an ID
    // clears.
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
  // A speech start counts as activity even when no text has changed; other events count only when
  // the revision moved. Advancing the generation makes reviews begun earlier outdated, so their
  // results do not show as ready.
  if (eventType == "speechStart" || transcriptChanged) {
    bubble.advanceActivity();
    host_.sendSpeechBubbleEvent(SpeechBubbleProcessingEvent::working(sessionID, revision()));
  }
}

void DictationReviewLane::beginSpeechBubbleReview(const SpeculativeTranscriptRewriteRequest& request,
                                                  uint64_t sessionID) {
  auto& bubble = host_.speechBubble();
  if (request.evidenceSource != SpeculativeTranscriptEvidenceSource::primarySpeech || !host_.recording() ||
      supplementalOwnsPresentation() || bubble.session() != sessionID)
    return;
  // try_emplace keeps the first generation if the same request is reported again. Overwriting it
  // would make a review look current although speech had been heard since it began.
  bubble.reviewGenerations.try_emplace(request.id, bubble.activityGeneration());
  // A review reported late does not displace a newer one: with 7 as the latest, request 5 gets its
  // generation entry but sends no event.
  if (bubble.latestReviewID && request.id < *bubble.latestReviewID) return;
  bubble.latestReviewID = request.id;
  // While a turn is active the bubble keeps its working state; the review is recorded all the
  // same.
  if (!bubble.turnActive())
    host_.sendSpeechBubbleEvent(SpeechBubbleProcessingEvent::refining(sessionID, request.sourceRevision));
}

// True only if nothing has moved since the review began. A review begun at generation 3 for
// revision 12 stops being current once a new turn starts, the revision becomes 13, a newer review
// begins or the supplemental recovery takes the text.
bool DictationReviewLane::speechBubbleReviewIsCurrent(const SpeculativeTranscriptRewriteRequest& request,
                                                      uint64_t sessionID) const {
  const auto& bubble = host_.speechBubble();
  if (!host_.recording() || sessionID != host_.currentSessionID() || bubble.session() != sessionID) return false;
  if (bubble.latestReviewID != request.id) return false;
  const auto generation = bubble.reviewGenerations.find(request.id);
  // A missing entry means the review was retired or was not recorded when it began, and counts as
  // not current.
  if (generation == bubble.reviewGenerations.end() || generation->second != bubble.activityGeneration()) return false;
  return revision() == request.sourceRevision && !bubble.turnActive() && !supplementalOwnsPresentation();
}

void DictationReviewLane::retireSpeechBubbleReview(uint64_t requestID, uint64_t sessionID) {
  auto& bubble = host_.speechBubble();
  if (sessionID != host_.currentSessionID() || bubble.session() != sessionID) return;
  // latestReviewID is left alone, so a review older than the retired one still cannot become the
  // latest.
  bubble.reviewGenerations.erase(requestID);
}

// ---- Hand-back after the batch recovery

void DictationReviewLane::completeReviewAcceptedDuringSupplementalRecovery(uint64_t sessionID) {
  auto& bubble = host_.speechBubble();
  // If any check here or below fails, the method returns with the flags unchanged, so the accepted
  // review stays noted.
  if (!bubble.supplementalRecoveryAcceptedReview || !host_.recording() || sessionID != host_.currentSessionID() ||
      supplementalOwnsPresentation())
    return;
  const auto& review = review_;
  if (!review || review->pendingReviews() != 0 || !review->remote() || !review->remote()->checkpoint()) return;
  const auto& checkpoint = *review->remote()->checkpoint();
  const std::string& accepted = checkpoint.accepted.raw;
  // The accepted raw text must equal the live transcript, the completed transcript and the visible
  // draft. If "send it" was accepted and the live text is already "send it now", some words are
  // still unreviewed and the bubble must not show ready.
  if (accepted != host_.liveTranscript() || accepted != host_.completedTranscript() ||
      accepted != checkpoint.visible_raw)
    return;
  if (bubble.turnActive()) return;
  // Cleared only after every check has passed, so that one accepted review is announced once.
  bubble.supplementalRecoveryAcceptedReview = false;
  bubble.supplementalRecoveryReviewInFlight = false;
  host_.sendSpeechBubbleEvent(SpeechBubbleProcessingEvent::ready(sessionID, revision(), true));
  Diagnostics::shared().record("[RecoveryPresentation] session=" + std::to_string(sessionID) +
                               " phase=review_restored outline=completing");
}

// ---- User edits of the draft

bool DictationReviewLane::canDeleteLastWord() const {
  // Only a remote draft can drop its last word, so a local review answers false.
  if (!host_.recording() || !review_) return false;
  const auto& mirror = review_->remote();
  return mirror && mirror->canDeleteLastWord();
}

// Requires a review; the callers test review_ first. The checkpoint's visible text is preferred,
// and the live transcript stands in while there is no mirror or no checkpoint yet.
std::string DictationReviewLane::draftTextBeforeEdit() const {
  const auto& mirror = review_->remote();
  if (mirror && mirror->checkpoint()) return mirror->checkpoint()->visible_raw;
  return host_.liveTranscript();
}

bool DictationReviewLane::deleteLastWord() {
  if (!host_.recording() || !review_) return false;
  const auto& mirror = review_->remote();
  if (!mirror) return false;
  // Read before the deletion, because the edit may change the text that draftTextBeforeEdit()
  // returns. The same order holds for redo and undo.
  const std::string before = draftTextBeforeEdit();
  if (!mirror->deleteLastWord()) return false;
  preserveUserDraftEdit(before);
  return true;
}

bool DictationReviewLane::redoLastChange(const std::string& id) {
  if (!host_.recording() || !review_) return false;
  const std::string before = draftTextBeforeEdit();
  // Goes through the review rather than the mirror, so no remote draft is required here. A refused
  // change returns false before anything is reported to the supplemental recovery.
  if (!review_->redoLastChange(id)) return false;
  preserveUserDraftEdit(before);
  return true;
}

bool DictationReviewLane::undoCorrection(uint64_t id, double now) {
  if (!host_.recording() || !review_) return false;
  const std::string before = draftTextBeforeEdit();
  if (!review_->undoCorrection(id, now)) return false;
  preserveUserDraftEdit(before);
  return true;
}

// Tells the supplemental recovery about an edit that has already been applied. If the recovery
// owns the text, audio from the edit onwards is put on a new branch, so that the text before the
// edit does not come back over the user's change.
void DictationReviewLane::preserveUserDraftEdit(const std::string& sourceBeforeEdit) {
  const auto recovery = host_.supplementalRecovery();
  if (!recovery) return;
  // The recovery gets the text before the edit first and the edited presentation second, and from
  // the two it gives the audio position of the edit. Without a position no branch is started.
  recovery->prepareUserEdit(sourceBeforeEdit);
  const auto position = recovery->userEditedDraft(presentation());
  // Two edits that resolve to the same position start one branch.
  if (!recovery->ownsPresentation() || !position || position == state_.lastUserAudioBranch) return;
  // Stored before the branch starts. begin() resets it along with the rest of state_, so the
  // comparison does not reach across sessions.
  state_.lastUserAudioBranch = position;
  // The mirror and the stream are given the same position, so that the draft and the audio divide
  // at one point. The live text from before the branch is cleared between the two.
  if (review_ && review_->remote()) review_->remote()->startAudioBranch(*position);
  host_.clearLiveForAudioBranch();
  if (const auto stream = host_.speechSession()) stream->startAudioBranchAfterUserEdit(*position);
}

// ---- The feedback finish's draft

void DictationReviewLane::captureFeedbackContinuation() {
  // Replaces any earlier capture, also with nothing when there is no review or it has no
  // continuation to give.
  feedbackDraftContinuation_ = review_ ? review_->feedbackContinuation(std::nullopt) : std::nullopt;
  Diagnostics::shared().record("[FeedbackUndo] phase=captured depth=" +
                               std::to_string(historyDepth(feedbackDraftContinuation_)));
}

// Decides whether the next review may continue the captured draft. The capture is passed on only
// if its accepted text, presented for the current destination, equals the text being preserved.
// With any difference its undo history would belong to other wording, so the new review starts
// without it.
bool DictationReviewLane::prepareFeedbackDraftContinuation(const std::string& preserving) {
  bool restored = false;
  if (feedbackDraftContinuation_ &&
      transcriptPresentation(host_.destination(), feedbackDraftContinuation_->accepted.text) == preserving) {
    // Held until begin() moves it into the next review; endSession() drops it if the session ends
    // without a feedback finish.
    pendingFeedbackDraftContinuation_ = feedbackDraftContinuation_;
    Diagnostics::shared().record("[FeedbackUndo] phase=restart historyRestored=true depth=" +
                                 std::to_string(historyDepth(feedbackDraftContinuation_)));
    restored = true;
  } else {
    pendingFeedbackDraftContinuation_.reset();
    Diagnostics::shared().record("[FeedbackUndo] phase=restart historyRestored=false reason=no_matching_draft");
  }
  // Dropped in both cases, so one capture can be offered to one restart only.
  feedbackDraftContinuation_.reset();
  return restored;
}

}  // namespace rz
