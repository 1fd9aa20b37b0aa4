/*
 * Holds the draft of a dictation in one of two modes: forwarded to a server mirror when `remote_`
 * is set, or kept in `state_` and improved by asynchronous reviews. In local mode, provider events
 * enter through `consume`, which updates the state, records undo steps and launches review tasks;
 * each answer returns through `finishTask`, which accepts, retries or drops it. `tasks_` and
 * `generations_` decide which answer still counts, while `recording_`, `cancelled_` and
 * `hasUnresolvedSpeech_` gate launches and offers. Host callbacks may call back in, so flags and
 * maps are generally settled before the host is told. `cancel` is final, and the text for delivery
 * must be read before it.
 */
#include "transport/DictationRecordingReview.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/DraftHistoryTrim.h"
#include "transcript/TranscriptArtifactFilter.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

// Both limits count bytes, not characters. This one bounds the draft text alone; the next bounds
// the whole encoded continuation, history and protections included.
constexpr std::size_t kMaximumContinuationPresentationBytes = 131'072;
constexpr std::size_t kMaximumContinuationBytes = 262'144;

std::string flag(bool value) { return value ? "true" : "false"; }

void log(const std::string& line) { Diagnostics::shared().record(line, DiagnosticLevel::notice, {}, true); }

// The lambda takes `unsigned char` because `std::toupper` is undefined for negative values, which
// a plain `char` can hold for non-ASCII bytes.
std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool hasVisibleText(const std::string& text) { return !platform::trimmingWhitespaceAndNewlines(text).empty(); }

}  // namespace

// One review task: the request it reviews, the generation that owns it and
// whether it was cancelled. The reviewer's completion may run on another
// thread; it reads nothing but `cancelled` and `answered`.
struct DictationRecordingReview::Task {
  SpeculativeTranscriptRewriteRequest request;  // as launched, before rebasing
  // Built at launch from the draft as it then stood. The reviewer and the host callbacks get this
  // one; `request` is kept so a retry can be rebased again from the start.
  SpeculativeTranscriptRewriteRequest rebased;
  std::vector<ProtectedCorrection> protections;
  // Compared with `generations_[request.id]`: a retry reuses the request id but gets a new
  // generation, so the older task no longer matches.
  std::string generation;
  int retry = 0;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> answered{false};
};

SpeculativeTranscriptRecoveryConfiguration DictationRecordingReview::dictationConfiguration() {
  return SpeculativeTranscriptRecoveryConfiguration{};
}

std::shared_ptr<DictationRecordingReview> DictationRecordingReview::make(
    std::shared_ptr<TranscriptReviewing> reviewer, bool serverOwned, uint64_t sessionID,
    std::shared_ptr<DictationFeedbackTrace> feedbackTrace, std::weak_ptr<DictationRecordingReviewHost> host,
    platform::Scheduler& scheduler, platform::TaskRunner& mainThread) {
  // The constructor is private, which rules out `make_shared`. The mirror is wired only afterwards
  // because `shared_from_this` needs an owning `shared_ptr` to exist already.
  std::shared_ptr<DictationRecordingReview> review(new DictationRecordingReview(
      std::move(reviewer), sessionID, std::move(feedbackTrace), std::move(host), scheduler, mainThread));
  if (serverOwned) review->wireMirror();
  return review;
}

DictationRecordingReview::DictationRecordingReview(std::shared_ptr<TranscriptReviewing> reviewer, uint64_t sessionID,
                                                   std::shared_ptr<DictationFeedbackTrace> feedbackTrace,
                                                   std::weak_ptr<DictationRecordingReviewHost> host,
                                                   platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : state_(dictationConfiguration(), SpeculativeTranscriptRecoveryMode::primarySpeechOnly, 0),
      reviewer_(std::move(reviewer)),
      host_(std::move(host)),
      feedbackTrace_(std::move(feedbackTrace)),
      sessionID_(sessionID),
      scheduler_(scheduler),
      mainThread_(mainThread),
      live_(std::make_shared<std::atomic<bool>>(true)) {}

DictationRecordingReview::~DictationRecordingReview() {
  // Reviewers may still hold `isCurrent` closures and completions after the review is gone. The
  // shared flag tells them the work is stale, and their weak pointer then fails to lock.
  live_->store(false);
  for (auto& [id, task] : tasks_) task->cancelled.store(true);
}

void DictationRecordingReview::wireMirror() {
  // The host shares the review's lifetime; the mirror holds it weakly.
  // The mirror's offers and publications reach this review's host through
  // the review, so a host that is gone hears nothing from the mirror either.
  std::shared_ptr<ServerDictationMirrorHost> host(shared_from_this(), static_cast<ServerDictationMirrorHost*>(this));
  remote_ = ServerDictationMirror::make(sessionID_, std::move(host), scheduler_);
}

bool DictationRecordingReview::mirrorOfferUndo(const std::optional<CorrectionUndoOffer>& offer) {
  return offerUndo(offer);
}

bool DictationRecordingReview::mirrorOfferRedo(const std::optional<DraftRedoOffer>& offer) {
  return offerRedo(offer);
}

void DictationRecordingReview::mirrorPublish(const std::string& text) {
  if (const auto host = this->host()) host->publishDraft(text);
}

// False means either that no host is alive or that the host did not show the offer.
// `refreshUndoOffer` remembers an offer only on true, so an id nobody saw can't be undone.
bool DictationRecordingReview::offerUndo(const std::optional<CorrectionUndoOffer>& offer) const {
  const auto host = this->host();
  return host && host->offerUndo(offer);
}

bool DictationRecordingReview::offerRedo(const std::optional<DraftRedoOffer>& offer) const {
  const auto host = this->host();
  return host && host->offerRedo(offer);
}

void DictationRecordingReview::mirrorNeedsConnection() {
  if (const auto host = this->host()) host->resyncNeeded();
}

void DictationRecordingReview::mirrorUserEdit(const std::string& text) {
  if (const auto host = this->host()) host->publishUserEdit(text);
}

void DictationRecordingReview::mirrorTraceEvent(const std::string& name, const Fields& fields) {
  appendTrace(name, fields);
}

void DictationRecordingReview::mirrorReviewEvidence(const std::string& envelope) {
  appendTrace("server_review_evidence", {{"envelope", envelope}});
}

void DictationRecordingReview::mirrorReviewPhase(const std::string& phase) {
  if (const auto host = this->host()) host->serverPhase(phase);
}

void DictationRecordingReview::mirrorCheckpoint(const ServerDictationCheckpoint& checkpoint) {
  if (const auto host = this->host()) host->serverCheckpoint(checkpoint);
}

void DictationRecordingReview::appendTrace(const std::string& kind,
                                           const std::map<std::string, std::string>& fields) const {
  if (feedbackTrace_) feedbackTrace_->append(kind, fields);
}

std::string DictationRecordingReview::presentation() const {
  return remote_ ? remote_->presentation() : state_.stored().currentPresentationTranscript;
}

uint64_t DictationRecordingReview::revision() const {
  return remote_ ? remote_->revision() : state_.stored().revision;
}

void DictationRecordingReview::publishUnder(const std::string& text, LocalRecordingSource source, const std::string& reason,
                                            const std::optional<std::string>& revision) {
  // The scope must stay a named local: as a temporary it would end before `publishDraft` runs, and
  // the draft would be published outside this origin.
  LocalRecordingTrace::PresentationOriginScope origin(
      LocalRecordingTrace::PresentationOrigin{source, reason, revision});
  if (const auto host = this->host()) host->publishDraft(text);
}

// Must follow each change to `recording_` or `cancelled_`, since reviewers on other threads read
// only this combined flag.
void DictationRecordingReview::updateLive() { live_->store(recording_ && !cancelled_); }

// --- Session -----------------------------------------------------------------

void DictationRecordingReview::consume(const ProviderEvent& event) {
  if (cancelled_) return;
  if (remote_) {
    remote_->consume(event.transcript, event.supportingAppleTranscript, event.elapsedMilliseconds);
    return;
  }
  const auto& type = event.eventType;
  if (type == "speechStart" || type == "transcript" || type == "speechEnd") {
    // New speech makes the draft unsettled, which blocks undo and redo until the turn completes.
    // It also ends the redo list, whose entries would overwrite the new words.
    hasUnresolvedSpeech_ = true;
    redoHistory_.clear();
  } else if (type == "speechComplete") {
    // Without a completed text the transcript is compared with itself, so the turn counts as
    // resolved. If cleaning leaves both texts as they are, transcript "send it now" against
    // completed "send it" stays unresolved, because words beyond the completed turn are still
    // open.
    const auto& completed = event.completedTranscript ? *event.completedTranscript : event.transcript;
    hasUnresolvedSpeech_ = TranscriptArtifactFilter::cleanProviderText(event.transcript) !=
                           TranscriptArtifactFilter::cleanProviderText(completed);
  }
  AlternateSpeechEvent speech;
  if (!event.transcript.empty()) speech.transcript = event.transcript;
  speech.eventType = type;
  speech.audioElapsedMilliseconds = event.elapsedMilliseconds;
  speech.allowsRewriteRequest = recording_;
  speech.alternateSpeechTurnTranscript = event.turnText;
  speech.completedProviderTranscript = event.completedTranscript;
  speech.supportingAppleTranscript = event.supportingAppleTranscript;
  // The state takes the event first, because `recordDraftChange` reads the completed draft back
  // from it.
  const auto actions = state_.consumeAlternateSpeech(speech);
  // Only a completed turn becomes an undo step; partial transcripts change the live text without
  // adding to the history.
  if (type == "speechComplete") recordDraftChange("speech");
  refreshUndoOffer();
  for (const auto& action : actions) {
    if (action.kind == SpeculativeTranscriptRecoveryAction::Kind::requestRewrite && action.request) {
      launch(*action.request, 0);
    }
  }
}

void DictationRecordingReview::recordingControlsDidBecomeReady() {
  if (!remote_) {
    // An offer the host declined earlier was not remembered, so it is made again here. An undo
    // offer already showing with the same texts keeps its id.
    refreshUndoOffer();
    return;
  }
  remote_->readvertiseHistory();
}

void DictationRecordingReview::beginFinish() {
  if (remote_) remote_->beginFinish();
  // From here on `launch`, undo and redo refuse, and queued tasks are released when they run.
  // Reviews already started are not cancelled: an accepted answer still updates the state and
  // reaches the host, but is no longer published as a draft.
  recording_ = false;
  updateLive();
  redoOffer_.reset();
  (void)offerRedo(std::nullopt);
  if (undoOffer_) {
    undoOffer_.reset();
    (void)offerUndo(std::nullopt);
  }
}

void DictationRecordingReview::cancel() {
  // Flags first: a callback below that calls back in finds the review over.
  const bool hadUndo = undoOffer_.has_value();
  recording_ = false;
  cancelled_ = true;
  updateLive();
  redoOffer_.reset();
  undoOffer_.reset();
  // The tasks are moved to a local so that a host callback calling back in finds both maps empty.
  // With `generations_` cleared, a late `release` of one of these tasks returns without doing
  // anything.
  auto tasks = std::move(tasks_);
  tasks_.clear();
  generations_.clear();
  for (auto& [id, task] : tasks) task->cancelled.store(true);
  (void)offerRedo(std::nullopt);
  if (remote_) remote_->cancel();
  if (hadUndo) (void)offerUndo(std::nullopt);
}

void DictationRecordingReview::markWorkComplete() {
  if (remote_) remote_->markWorkCompleted();
}

void DictationRecordingReview::markWorkDiscarded() {
  if (remote_) remote_->markWorkDiscarded();
}

bool DictationRecordingReview::hasAcceptedReview() const {
  if (remote_) return remote_->hasAcceptedReview();
  return state_.stored().latestRewrite.has_value();
}

int DictationRecordingReview::pendingReviews() const {
  if (remote_) return remote_->reviewPending() ? 1 : 0;
  // Counts tasks still waiting in the main thread's queue as well as those the reviewer is working
  // on.
  return static_cast<int>(tasks_.size());
}

std::optional<std::string> DictationRecordingReview::availableTextForExplicitFinish(
    const std::string& openingText) const {
  if (cancelled_) return std::nullopt;
  if (remote_) return remote_->availableTextForExplicitFinish(openingText);
  const auto& presentation = state_.stored().currentPresentationTranscript;
  // An empty draft falls back to the opening text only if nothing made it empty on purpose. After
  // an undo back to an empty draft, `hasRestoredTimeline_` is set, so an opening text "hello" is
  // not brought back and the result is none.
  const std::string& candidate =
      (!presentation.empty() || hasAcceptedReview() || hasRestoredTimeline_) ? presentation : openingText;
  if (!hasVisibleText(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> DictationRecordingReview::commitRecognizedTextForExplicitFinish(const std::string& text) {
  if (cancelled_) return std::nullopt;
  // The mirror commits the text it holds itself; `text` matters only in local mode.
  if (remote_) return remote_->commitRecognizedTextForExplicitFinish();
  if (!hasVisibleText(text)) return std::nullopt;
  // Cleared before `refreshUndoOffer` below, which withholds offers while speech is unresolved.
  hasUnresolvedSpeech_ = false;
  AlternateSpeechEvent speech;
  speech.transcript = text;
  // The recognised text is replayed as a finished turn, with the same words as transcript, turn
  // and completed text, so it passes through the state like a provider event.
  speech.eventType = "speechComplete";
  speech.allowsRewriteRequest = recording_;
  speech.alternateSpeechTurnTranscript = text;
  speech.completedProviderTranscript = text;
  speech.supportingAppleTranscript = std::string();
  const auto actions = state_.consumeAlternateSpeech(speech);
  // The final recognition is authoritative: words it merged or dropped must
  // not survive from the live text.
  state_.refreshPresentationAllowingWordCountChange();
  recordDraftChange("speech");
  refreshUndoOffer();
  for (const auto& action : actions) {
    if (action.kind == SpeculativeTranscriptRecoveryAction::Kind::requestRewrite && action.request) {
      launch(*action.request, 0);
    }
  }
  // Taken before `cancel`, after which this method and `availableTextForExplicitFinish` return
  // none.
  auto result = presentation();
  cancel();
  return result;
}

std::string DictationRecordingReview::availableTextForHistory(const std::string& fallback) const {
  auto text = presentation();
  // An empty draft counts as the real text once a review was accepted; otherwise the fallback is
  // used.
  if (!text.empty() || hasAcceptedReview()) return text;
  return fallback;
}

// --- Review tasks --------------------------------------------------------------

void DictationRecordingReview::launch(const SpeculativeTranscriptRewriteRequest& request, int retry) {
  if (!reviewer_) return;
  if (!recording_ || cancelled_) return;
  // One task per request id at a time. The retry in `finishTask` therefore removes its old entry
  // before launching again.
  if (tasks_.contains(request.id)) return;
  auto task = std::make_shared<Task>();
  task->request = request;
  task->rebased = state_.rebasedRewriteRequest(request);
  // After an undo, redo or restored continuation, the recognition history describes text the draft
  // no longer follows, so it is kept out of the request.
  if (hasRestoredTimeline_) {
    task->rebased.window.scribePartialHistory.clear();
    task->rebased.window.supportingAppleTranscript.clear();
    task->rebased.window.suppressHistoricalEvidence = true;
  }
  task->protections = state_.stored().spokenCorrectionProtections;
  task->generation = upperCased(platform::makeUUID());
  task->retry = retry;
  // Both maps are set together: `tasks_` counts and cancels the work, `generations_` says whose
  // answer is valid.
  generations_[request.id] = task->generation;
  tasks_[request.id] = task;
  std::weak_ptr<DictationRecordingReview> weak = weak_from_this();
  // Posting with a weak pointer lets the caller finish its own update before the reviewer starts,
  // and a queued task does not keep the review alive.
  mainThread_.post([weak, task] { runTask(weak, task); });
}

void DictationRecordingReview::runTask(const std::weak_ptr<DictationRecordingReview>& weak,
                                       const std::shared_ptr<Task>& task) {
  auto self = weak.lock();
  if (!self) return;
  const auto id = task->request.id;
  // The recording may have finished or been cancelled between the post and this run.
  if (!self->recording_ || self->cancelled_ || task->cancelled.load()) {
    self->release(task);
    return;
  }
  if (const auto host = self->host()) host->reviewStarted(task->rebased);
  // The owner may have ended the review from inside the callback.
  if (self->cancelled_ || task->cancelled.load()) {
    self->release(task);
    return;
  }
  log("[DictationCorrection] request=" + std::to_string(id) + " phase=review_started baselineRetry=" +
      std::to_string(task->retry));

  // The closure copies the shared flag rather than the review, so the reviewer can ask from any
  // thread, even after the review is destroyed.
  auto live = self->live_;
  std::function<bool()> isCurrent = [live] { return live->load(); };
  // May run on any thread, so it touches only the atomic `answered` and the runner, which outlives
  // the review. The weak pointer is locked only once back on the main thread.
  TranscriptReviewing::Completion completion = [weak, task, mainThread = &self->mainThread_](
                                                   std::optional<ScopedTranscriptReview> result,
                                                   std::exception_ptr error) {
    if (task->answered.exchange(true)) return;  // a second answer is ignored
    mainThread->post(
        [weak, task, result = std::move(result), error]() mutable {
          if (auto review = weak.lock()) review->finishTask(task, std::move(result), error);
        });
  };
  auto reviewer = self->reviewer_;
  // A reviewer that throws is treated like one that answers with an error. If it had already
  // answered before throwing, `answered` discards the exception.
  try {
    reviewer->review(task->rebased, task->protections, std::move(isCurrent),
                     TranscriptReviewContext{self->feedbackTrace_, task->generation}, completion);
  } catch (...) {
    completion(std::nullopt, std::current_exception());
  }
}

void DictationRecordingReview::finishTask(const std::shared_ptr<Task>& task,
                                          std::optional<ScopedTranscriptReview> result, std::exception_ptr error) {
  // Keeps the review alive while owner callbacks run, whatever they release.
  auto self = shared_from_this();
  const auto id = task->request.id;
  const auto idText = std::to_string(id);
  // False once the request was retired by an undo or redo, dropped by `cancel`, or relaunched
  // under a new generation.
  const auto isOwner = [this, &task, id] {
    const auto it = generations_.find(id);
    return it != generations_.end() && it->second == task->generation;
  };
  // An answer with neither result nor error is turned into a failure, so the code below the error
  // branch can dereference `result`.
  if (!result && !error) error = std::make_exception_ptr(TranscriptRewriteError::invalidOutput());

  if (error) {
    // A cancelled review is not a failure: it is traced and released, and the host gets no
    // `reviewFailed`.
    if (platform::CaughtError(error).isCancellation()) {
      appendTrace("review_cancelled", {{"request", idText}, {"operation", task->generation}});
      release(task);
      return;
    }
    appendTrace("review_failed", {{"request", idText},
                                  {"operation", task->generation},
                                  {"reason", DictationFeedbackTrace::errorCode(error)}});
    // A failure is traced in any case, but the host hears of it only if the task still owns the
    // request.
    if (!task->cancelled.load() && !cancelled_ && isOwner()) {
      log("[DictationCorrection] request=" + idText + " phase=review_failed fallback=preserved_draft");
      if (const auto host = this->host()) host->reviewFailed(task->rebased);
    }
    release(task);
    return;
  }

  // A good answer that arrives too late must not touch the draft, which may have been restored to
  // other text meanwhile.
  if (task->cancelled.load() || cancelled_ || !isOwner()) {
    appendTrace("review_cancelled", {{"request", idText}, {"operation", task->generation}});
    release(task);
    return;
  }
  // The state returns only accepted or not, so the counter is compared around the call to learn
  // why. If it goes from 2 to 3, the answer was rejected because its baseline had been superseded.
  const auto rejectionsBefore = state_.stored().supersededBaselineRejectionCount;
  const SpeculativeTranscriptRewriteResult rewrite{task->rebased, result->response.transcript,
                                                   result->response.moreFluentTranscript};
  const bool accepted = state_.acceptReviewedRewrite(rewrite, *result);
  const bool superseded = state_.stored().supersededBaselineRejectionCount > rejectionsBefore;
  const auto revision = this->revision();
  appendTrace("review_decision",
              {{"request", idText},
               {"operation", task->generation},
               {"revision", std::to_string(task->rebased.sourceRevision)},
               {"candidate", result->response.transcript},
               {"accepted", flag(accepted)},
               {"reason", accepted ? "accepted" : (superseded ? "superseded_baseline" : "invalid_or_unusable")},
               {"presentation", presentation()},
               {"presentation_revision", "local:" + std::to_string(revision)}});
  log("[DictationCorrection] request=" + idText + " phase=review_result accepted=" + flag(accepted) +
      " supersededBaseline=" + flag(superseded));
  if (accepted) {
    // After `beginFinish` the accepted text stays in the state for delivery, but is neither
    // published nor recorded as an undo step.
    if (recording_) {
      publishUnder(presentation(), LocalRecordingSource::mixed, "accepted_review",
                   "local:" + std::to_string(state_.stored().revision));
      recordDraftChange("automatic");
    }
    // `cancelled_` is tested again because `publishDraft` above may have made the host cancel.
    if (const auto host = this->host(); host && !cancelled_) {
      // The host gets a copy, so anything it changes by calling back in does not alter the state
      // it is reading.
      const SpeculativeTranscriptRecoveryState copy = state_;
      host->reviewFinished(task->rebased, copy, recording_);
    }
  } else if (superseded && task->retry == 0 && recording_ && !cancelled_) {
    // Retries once, rebasing the original request on the current draft. Removing the entry lets
    // `launch` pass its duplicate check; the new generation then makes the `release` below a no-op
    // for this task. A second superseded answer has `retry` 1 and ends in `reviewFailed`.
    tasks_.erase(id);
    launch(task->request, 1);
  } else if (const auto host = this->host(); host && !cancelled_) {
    host->reviewFailed(task->rebased);
  }
  release(task);
}

void DictationRecordingReview::release(const std::shared_ptr<Task>& task) {
  const auto id = task->request.id;
  const auto it = generations_.find(id);
  // Keeps an outdated task from removing the entry of the one that replaced it under the same id.
  if (it == generations_.end() || it->second != task->generation) return;
  tasks_.erase(id);
  generations_.erase(it);
  // Told last, so a host that asks for `pendingReviews` here already sees the lower count.
  if (const auto host = this->host()) host->reviewRetired(id);
}

void DictationRecordingReview::retireDraftTasks() {
  // The ids are collected and the maps cleared before any callback, because a host calling back in
  // could change a map that is still being walked.
  std::vector<uint64_t> ids;
  for (auto& [id, task] : tasks_) {
    ids.push_back(id);
    task->cancelled.store(true);
  }
  tasks_.clear();
  generations_.clear();
  for (const auto id : ids) {
    if (const auto host = this->host()) host->reviewRetired(id);
  }
  hasRestoredTimeline_ = true;
}

// --- Undo and redo -------------------------------------------------------------

void DictationRecordingReview::recordDraftChange(const std::string& kind) {
  // After finishing or cancelling, the undo history stays frozen.
  if (!recording_ || cancelled_) return;
  auto completed = state_.completedDraftTranscript();
  auto protections = state_.stored().spokenCorrectionProtections;
  // Texts compare as characters: the same words in another Unicode
  // normalisation form are no change (and must not end the redo).
  if (platform::canonicallyEquivalent(completed, committedDraft_.text)) {
    // The text is equivalent, but the protections may have changed, so the snapshot is replaced
    // without adding an undo step.
    committedDraft_ = DictationDraftSnapshot{std::move(completed), std::move(protections)};
    return;
  }
  redoHistory_.clear();
  // `history_` holds earlier drafts, oldest first, and never the current one. With "a" committed
  // and "a b" completed, "a" is pushed here and "a b" becomes `committedDraft_`, which must be
  // reassigned because it was just moved from.
  history_.push_back(std::move(committedDraft_));
  trimDraftHistory(history_);
  committedDraft_ = DictationDraftSnapshot{std::move(completed), std::move(protections)};
  refreshUndoOffer();
  log("[DraftUndo] phase=recorded session=" + std::to_string(sessionID_) + " kind=" + kind +
      " depth=" + std::to_string(history_.size()));
}

void DictationRecordingReview::refreshUndoOffer() {
  refreshRedoOffer();
  if (recording_ && !cancelled_ && !hasUnresolvedSpeech_ && !history_.empty()) {
    const auto& last = history_.back();
    // The same pair of texts keeps its offer and id, so a user's tap on the offer already showing
    // still matches in `undoCorrection`.
    if (undoOffer_ && platform::canonicallyEquivalent(undoOffer_->correction.before, last.text) &&
        platform::canonicallyEquivalent(undoOffer_->correction.corrected, committedDraft_.text)) {
      return;
    }
    // A fresh id for each new pair makes a late tap on an older offer fail the id check.
    ++nextUndoID_;
    CorrectionUndoOffer offer{CorrectionUndo{nextUndoID_, last.text, committedDraft_.text}, sessionID_,
                              scheduler_.clock().uptimeSeconds()};
    undoOffer_.reset();
    if (offerUndo(offer)) undoOffer_ = std::move(offer);
    return;
  }
  if (undoOffer_) {
    undoOffer_.reset();
    (void)offerUndo(std::nullopt);
  }
}

void DictationRecordingReview::refreshRedoOffer() {
  if (recording_ && !cancelled_ && !hasUnresolvedSpeech_ && !redoHistory_.empty()) {
    // Unlike the undo offer, this one is sent again on each refresh; its id comes from the redo
    // entry and so stays the same.
    redoOffer_.reset();
    DraftRedoOffer offer{redoHistory_.back().id, sessionID_};
    if (offerRedo(offer)) redoOffer_ = std::move(offer);
    return;
  }
  redoOffer_.reset();
  (void)offerRedo(std::nullopt);
}

bool DictationRecordingReview::undoCorrection(uint64_t id, double now) {
  // `now` is passed on to the mirror; local undo does not use it.
  if (remote_) return !cancelled_ && remote_->undoCorrection(id, now);
  if (!recording_ || cancelled_ || hasUnresolvedSpeech_) return false;
  if (!undoOffer_ || undoOffer_->sessionID != sessionID_ || undoOffer_->correction.id != id) return false;
  if (history_.empty()) return false;
  auto snapshot = std::move(history_.back());
  history_.pop_back();
  // The draft being left becomes the next redo entry. With history ["a"] and "a b" committed, undo
  // leaves an empty history, redo ["a b"] and "a" committed.
  redoHistory_.push_back(DictationRedoEntry{platform::makeUUID(), committedDraft_.text, committedDraft_.protections});
  DraftText::trimRedo(redoHistory_);
  // Counted before `retireDraftTasks` empties the map; it is used only in the log line.
  const auto retired = tasks_.size();
  // Pending reviews were asked about the text being replaced, so they are retired before the
  // restore and their answers are dropped.
  retireDraftTasks();
  state_.restoreDraftTimeline(snapshot.text, snapshot.protections);
  // Set directly rather than through `recordDraftChange`, which would clear the redo entry just
  // added.
  committedDraft_ = std::move(snapshot);
  appendTrace("undo", {{"text", state_.stored().currentPresentationTranscript}, {"correction", std::to_string(id)}});
  publishUnder(state_.stored().currentPresentationTranscript, LocalRecordingSource::user,
               "user_undo", std::nullopt);
  refreshUndoOffer();
  log("[DraftUndo] phase=restored session=" + std::to_string(sessionID_) + " change=" + std::to_string(id) +
      " depth=" + std::to_string(history_.size()) + " staleTasksRetired=" + std::to_string(retired) +
      " archiveWritten=false");
  return true;
}

bool DictationRecordingReview::redoLastChange(const std::string& id) {
  if (remote_) return !cancelled_ && remote_->redoLastChange(id);
  if (!recording_ || cancelled_ || hasUnresolvedSpeech_) return false;
  if (!redoOffer_ || redoOffer_->id != id) return false;
  // The offered id must also be the newest entry, since the list may have changed after the offer
  // was made.
  if (redoHistory_.empty() || redoHistory_.back().id != id) return false;
  auto entry = std::move(redoHistory_.back());
  redoHistory_.pop_back();
  // The reverse of undo: with "a" committed and redo ["a b"], "a" returns to the history and "a b"
  // is committed. Older redo entries remain for further steps.
  history_.push_back(committedDraft_);
  trimDraftHistory(history_);
  retireDraftTasks();
  state_.restoreDraftTimeline(entry.text, entry.protections);
  committedDraft_ = DictationDraftSnapshot{entry.text, entry.protections};
  appendTrace("redo", {{"text", state_.stored().currentPresentationTranscript}, {"correction", id}});
  publishUnder(state_.stored().currentPresentationTranscript, LocalRecordingSource::user,
               "user_redo", std::nullopt);
  refreshUndoOffer();
  log("[DraftRedo] phase=restored session=" + std::to_string(sessionID_) +
      " redoDepth=" + std::to_string(redoHistory_.size()) + " depth=" + std::to_string(history_.size()) +
      " inferenceRequested=false");
  return true;
}

// --- Feedback continuation -----------------------------------------------------

std::optional<ServerDictationCheckpoint> DictationRecordingReview::feedbackContinuation(
    const std::optional<ServerDictationCheckpoint>& previous) const {
  std::string presentation;
  std::vector<ProtectedCorrection> protections;
  std::vector<DictationHistoryEntry> entries;
  uint64_t serial = 0;
  std::vector<DictationRedoEntry> redo;
  std::string current;
  std::vector<ProtectedCorrection> currentProtections;
  if (remote_) {
    const auto& checkpoint = remote_->checkpoint();
    if (!checkpoint || !checkpoint->history) return std::nullopt;
    presentation = remote_->presentation();
    protections = checkpoint->accepted.protections;
    const auto& history = *checkpoint->history;
    entries = history.entries;
    serial = history.serial;
    redo = history.redo.value_or(std::vector<DictationRedoEntry>{});
    current = history.current;
    // The checkpoint's history gives the current text without its protections. They are taken from
    // `previous` only if its accepted text is identical, and otherwise stay empty.
    if (previous && previous->accepted.text == current) currentProtections = previous->accepted.protections;
  } else {
    presentation = state_.stored().currentPresentationTranscript;
    protections = state_.stored().spokenCorrectionProtections;
    // Local snapshots have no serials, so they are numbered from 1: three snapshots get 1, 2 and
    // 3, and `serial` ends at 3.
    for (const auto& snapshot : history_) {
      entries.push_back(DictationHistoryEntry{++serial, snapshot.text, snapshot.protections, std::nullopt});
    }
    redo = redoHistory_;
    current = committedDraft_.text;
    currentProtections = committedDraft_.protections;
  }
  if (presentation.size() > kMaximumContinuationPresentationBytes) return std::nullopt;
  // The live text has moved past the last committed draft, so that draft becomes one more undo
  // step and redo no longer applies. With two snapshots, "a b" committed and "a b c" showing, "a
  // b" is added as entry 3.
  if (current != presentation) {
    // Incrementing the largest serial would wrap to 0 and break the rising order of the entries.
    if (serial == UINT64_MAX) return std::nullopt;
    ++serial;
    entries.push_back(DictationHistoryEntry{serial, current, std::move(currentProtections), std::nullopt});
    redo.clear();
  }
  // Trimmed after the extra entry is added, so that entry counts towards the limit too.
  trimDraftHistory(entries);
  ServerDictationCheckpoint result;
  result.accepted = ServerDictationAccepted{"", presentation, std::move(protections)};
  result.history = DictationHistoryCheckpoint{serial, presentation, std::move(entries), std::move(redo)};
  try {
    // Measured on the whole encoded result after trimming. A draft that is still too large is
    // refused, not cut short.
    if (encodeDraft(result).size() > kMaximumContinuationBytes) return std::nullopt;
  } catch (const DraftEncodingError&) {
    return std::nullopt;
  }
  return result;
}

bool DictationRecordingReview::restoreFeedbackContinuation(const ServerDictationCheckpoint& checkpoint) {
  if (cancelled_) return false;
  if (remote_) {
    remote_->restore(checkpoint);
    return true;
  }
  // Encoding serves only as a check here. It runs before any member changes, so a refused
  // continuation leaves the draft as it was.
  try {
    (void)encodeDraft(checkpoint.accepted);
  } catch (const DraftEncodingError&) {
    return false;
  }
  // Both lists are built and trimmed as locals first, then moved in together with the restored
  // state.
  std::vector<DictationDraftSnapshot> history;
  std::vector<DictationRedoEntry> redo;
  if (checkpoint.history) {
    for (const auto& entry : checkpoint.history->entries) history.push_back({entry.text, entry.protections});
    if (checkpoint.history->redo) redo = *checkpoint.history->redo;
  }
  trimDraftHistory(history);
  DraftText::trimRedo(redo);
  state_.restoreDraftTimeline(checkpoint.accepted.text, checkpoint.accepted.protections);
  history_ = std::move(history);
  redoHistory_ = std::move(redo);
  committedDraft_ = DictationDraftSnapshot{checkpoint.accepted.text, checkpoint.accepted.protections};
  // Has to be cleared before `refreshUndoOffer`, which would otherwise withhold the offers for the
  // restored history.
  hasUnresolvedSpeech_ = false;
  hasRestoredTimeline_ = true;
  refreshUndoOffer();
  return true;
}

}  // namespace rz
