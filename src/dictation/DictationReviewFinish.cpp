// The stop of a speech-stream dictation that runs beside a recording
// review. Capture ends at once, but nothing is delivered before the review
// has covered the audio that was sent:
// - a normal stop waits for the session's final transcript and lets the
//   review commit it ("dictation_recognition_complete");
// - a history-only stop delivers the review's best text 0.2 s after the
//   stop ("dictation_history_snapshot");
// - a stop for spoken feedback waits (0.4 s, then every 50 ms, at most
//   9.5 s after the stop) for the review or the service to cover the audio,
//   then delivers ("dictation_reviewed_best_ready") or keeps the recording
//   for Retry;
// - a normal stop that cannot be settled keeps the recording for the
//   supplemental recovery or a Retry, and fails with the saved-draft text
//   only when there is no recording left to keep.
//
// Main thread only. Each task holds the lane's owner weakly and, after every
// suspension, acts only while its session is current and finishing; a newer
// finish cancels the previous task of the same kind, and the owner's
// clean-up cancels both.

#include <chrono>
#include <cmath>
#include <utility>

#include "dictation/DictationReviewLane.h"
#include "dictation/SpeechStreamSessionEnd.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/text.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSavedDraftText = "The last words aren’t final yet. Your draft is saved in History.";
constexpr const char* kKeptWhileReconnectingText =
    "Your recording is kept while Dictation reconnects. Choose Retry or Discard.";
constexpr platform::Duration kHistoryDeadline = 200ms;
constexpr platform::Duration kFirstCoverageCheck = 400ms;
constexpr platform::Duration kCoveragePoll = 50ms;
constexpr platform::Duration kCoverageDeadline = 9500ms;

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

struct DictationReviewLane::Finish {
  // The lane while its owner lives and `sessionID` is current and
  // finishing; the owner is held in `alive` for the step.
  static DictationReviewLane* finishingCurrent(DictationReviewLane* lane, const std::weak_ptr<void>& owner,
                                               std::shared_ptr<void>& alive, uint64_t sessionID) {
    alive = owner.lock();
    if (!alive) return nullptr;
    return lane->host_.finishing() && lane->host_.currentSessionID() == sessionID ? lane : nullptr;
  }

  // The review has not covered the audio yet.
  static bool needsDrain(const DictationReviewLane& lane) {
    const bool drained = lane.state_.terminalDrainComplete;
    return lane.host_.speechStreamRecoveryPending() || (lane.requiresDrain_ && !drained) ||
           (lane.presentation().empty() && !drained);
  }

  // Ends the session's stream for a history-only or feedback finish.
  static platform::Task<void> drain(DictationReviewLane* lane, std::weak_ptr<void> owner, DictationTask cancelled,
                                    uint64_t sessionID) {
    std::shared_ptr<SpeechStreamSessionControlling> session;
    {
      std::shared_ptr<void> alive;
      if (cancelled->isCancelled() || !finishingCurrent(lane, owner, alive, sessionID)) co_return;
      session = lane->host_.speechSession();
      if (!session) co_return;
    }
    const auto end = co_await endSpeechStreamSession(session);
    if (end.cancelled) co_return;
    std::shared_ptr<void> alive;
    if (!finishingCurrent(lane, owner, alive, sessionID)) co_return;
    if (end.failure) {
      lane->host_.speechStreamFailed(*end.failure, sessionID);
      co_return;
    }
    lane->state_.terminalDrainComplete = true;
  }

  // Delivers a history-only finish at its short deadline.
  static platform::Task<void> deliverHistory(DictationReviewLane* lane, std::weak_ptr<void> owner,
                                             DictationTask cancelled, uint64_t sessionID,
                                             platform::Duration deadline) {
    platform::Scheduler* scheduler = nullptr;
    platform::Duration now{};
    {
      const auto alive = owner.lock();
      if (!alive) co_return;
      scheduler = &lane->scheduler_;
      now = scheduler->clock().continuous();
    }
    if (deadline > now) co_await platform::sleepFor(*scheduler, deadline - now, {}, platform::TimerClock::continuous);
    std::shared_ptr<void> alive;
    if (cancelled->isCancelled() || !finishingCurrent(lane, owner, alive, sessionID) ||
        !lane->state_.historyFinishSnapshot)
      co_return;
    const std::string snapshot = *std::exchange(lane->state_.historyFinishSnapshot, std::nullopt);
    const std::string text = lane->review_ ? lane->review_->availableTextForHistory(snapshot) : snapshot;
    lane->host_.cancelSpeechStreamFinish();
    lane->host_.complete(text, "dictation_history_snapshot");
  }

  // Waits for coverage, then delivers the review's text or keeps the
  // recording for Retry.
  static platform::Task<void> deliverCovered(DictationReviewLane* lane, std::weak_ptr<void> owner,
                                             DictationTask cancelled, uint64_t sessionID,
                                             platform::Duration deadline) {
    platform::Scheduler* scheduler = nullptr;
    {
      const auto alive = owner.lock();
      if (!alive) co_return;
      scheduler = &lane->scheduler_;
    }
    co_await platform::sleepFor(*scheduler, kFirstCoverageCheck, {}, platform::TimerClock::continuous);
    std::shared_ptr<void> alive;
    if (cancelled->isCancelled() || !finishingCurrent(lane, owner, alive, sessionID)) co_return;
    bool pending = needsDrain(*lane);
    // Written once, not on every check.
    if (pending) Diagnostics::shared().record("[DictationCorrection] phase=finish_waiting_for_coverage newReview=false");
    while (pending && scheduler->clock().continuous() < deadline) {
      alive.reset();
      co_await platform::sleepFor(*scheduler, kCoveragePoll, {}, platform::TimerClock::continuous);
      if (cancelled->isCancelled() || !finishingCurrent(lane, owner, alive, sessionID)) co_return;
      pending = needsDrain(*lane);
    }
    std::optional<std::string> text;
    if (const auto& review = lane->review_) {
      if (const auto& mirror = review->remote()) {
        if (auto delivery = mirror->delivery(pending)) text = delivery->text;
      } else if (!pending && !review->cancelled()) {
        if (auto delivery = review->terminalDelivery()) text = delivery->text;
      }
    }
    if (text) {
      Diagnostics::shared().record("[DictationCorrection] phase=delivery_selected recoveryPending=false newReview=false");
      lane->host_.complete(*text, "dictation_reviewed_best_ready");
      co_return;
    }
    lane->host_.cancelSpeechStreamFinish();
    const bool manualOffered = lane->host_.offerKeptRecording(kKeptWhileReconnectingText);
    Diagnostics::shared().record("[DictationCorrection] phase=delivery_deferred recoveryPending=" + boolText(pending) +
                                 " manualRecoveryOffered=" + boolText(manualOffered));
  }

  // Waits for the session's final transcript after a normal stop and lets
  // the review commit it.
  static platform::Task<void> recognize(DictationReviewLane* lane, std::weak_ptr<void> owner, DictationTask cancelled,
                                        uint64_t sessionID, double finishRequestedAt) {
    auto stillPending = [&](std::shared_ptr<void>& alive) {
      return !cancelled->isCancelled() && finishingCurrent(lane, owner, alive, sessionID) &&
             lane->state_.explicitFinishPending;
    };
    std::shared_ptr<SpeechStreamSessionControlling> session;
    {
      std::shared_ptr<void> alive;
      if (!stillPending(alive)) co_return;
      session = lane->host_.speechSession();
      if (!session) {
        lane->failExplicitFinish(sessionID, "provider_failure");
        co_return;
      }
    }
    const auto end = co_await endSpeechStreamSession(session);
    if (end.cancelled) co_return;
    std::shared_ptr<void> alive;
    if (!stillPending(alive)) co_return;
    if (end.failure) {
      lane->failExplicitFinish(sessionID, "provider_failure");
      co_return;
    }
    if (session->isRecoveryPending()) {
      lane->failExplicitFinish(sessionID, "unsettled_draft");
      co_return;
    }
    const auto review = lane->review_;
    const auto text = review ? review->commitRecognizedTextForExplicitFinish(end.transcript) : std::nullopt;
    if (!text) {
      lane->failExplicitFinish(sessionID, "unsettled_draft");
      co_return;
    }
    lane->state_.explicitFinishPending = false;
    const double elapsed = (lane->scheduler_.clock().systemUptimeSeconds() - finishRequestedAt) * 1000.0;
    Diagnostics::shared().record("[SpeechFinish] phase=recognized session=" + std::to_string(sessionID) +
                                 " reason=terminal_receipt elapsedMs=" +
                                 std::to_string(static_cast<int64_t>(std::trunc(elapsed))) + " newReview=false");
    lane->host_.complete(*text, "dictation_recognition_complete");
  }
};

void DictationReviewLane::finish(uint64_t sessionID, bool historyOnly) {
  const auto review = review_;
  if (!review) return;
  review->beginFinish();
  const bool feedback = host_.feedbackFinishActive();
  if (!feedback && !historyOnly) {
    finishExplicit(review, sessionID);
    return;
  }
  // The close keeps what the user saw: the review may not hold those words
  // yet (a first partial before any turn was settled, or the backup's text
  // while the service was away), and an empty snapshot would end the close
  // as "no speech" and lose them.
  std::string shown = presentation();
  if (platform::trimmingWhitespaceAndNewlines(shown).empty()) shown = host_.shownPartial();
  state_.historyFinishSnapshot = feedback ? std::nullopt : std::optional<std::string>(std::move(shown));
  const auto& clock = scheduler_.clock();
  const auto shortDeadline = clock.continuous() + kHistoryDeadline;
  requiresDrain_ = feedback || host_.speechStreamRecoveryPending();
  host_.endCapture("approved Dictation recording finalized");

  auto drain = host_.holdSpeechStreamFinish();
  spawnOnMainOnceInputSent(host_.speechStreamProvider(), Finish::drain(this, owner_, drain, sessionID));

  const auto longDeadline = clock.continuous() + kCoverageDeadline;
  auto delivery = host_.restartFinishTask();
  if (state_.historyFinishSnapshot) {
    platform::spawnOnMain(Finish::deliverHistory(this, owner_, delivery, sessionID, shortDeadline),
                          [](std::exception_ptr) {});
  } else {
    platform::spawnOnMain(Finish::deliverCovered(this, owner_, delivery, sessionID, longDeadline),
                          [](std::exception_ptr) {});
  }
}

void DictationReviewLane::finishExplicit(const std::shared_ptr<DictationRecordingReview>& review,
                                         uint64_t sessionID) {
  state_.explicitFinishPending = true;
  host_.endCapture("explicit speech completion");
  const double finishRequestedAt =
      host_.explicitFinishRequestedAt().value_or(scheduler_.clock().systemUptimeSeconds());
  host_.cancelFinishTask();

  const auto available = review->availableTextForExplicitFinish(host_.onDeviceOpening());
  // Nothing heard by either provider closes empty, but only when the
  // on-device lane really listened to this session: without it its silence
  // proves nothing, and the session's final transcript is awaited instead.
  if (!available && host_.onDeviceListened() && host_.onDeviceEvidenceTranscript().empty()) {
    state_.explicitFinishPending = false;
    Diagnostics::shared().record("[SpeechFinish] phase=closed_empty session=" + std::to_string(sessionID) +
                                 " reason=no_apple_word newReview=false");
    host_.closeEmpty();
    return;
  }
  Diagnostics::shared().record("[SpeechFinish] phase=waiting session=" + std::to_string(sessionID) +
                               " reason=finish_waiting_for_coverage newReview=false");
  auto task = host_.holdSpeechStreamFinish();
  spawnOnMainOnceInputSent(host_.speechStreamProvider(),
                           Finish::recognize(this, owner_, task, sessionID, finishRequestedAt));
}

void DictationReviewLane::failExplicitFinish(uint64_t sessionID, const std::string& reason) {
  if (sessionID != host_.currentSessionID() || !host_.finishing() || !state_.explicitFinishPending) return;
  state_.explicitFinishPending = false;
  Diagnostics::shared().record("[SpeechFinish] phase=deferred session=" + std::to_string(sessionID) +
                               " reason=" + reason + " partialDelivered=false");
  // The service lost while finishing must not lose the words after the
  // draft: a recording that can still be transcribed is kept and offered,
  // as every other failed recovery is. Only without one does the draft in
  // the history stand in for the dictation.
  if (host_.keepRecordingAfterFailedFinish(sessionID)) return;
  host_.fail(kSavedDraftText);
}

}  // namespace rz
