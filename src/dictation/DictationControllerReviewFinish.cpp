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
// Main thread only. Each task holds the controller weakly and, after every
// suspension, acts only while its session is current and finishing; a newer
// finish cancels the previous task of the same kind, and clean-up cancels
// both.

#include <chrono>
#include <cmath>
#include <utility>

#include "dictation/DictationAudioCapture.h"
#include "dictation/DictationController.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "dictation/SpeechStreamSessionEnd.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/text.h"
#include "speechstream/SpeechStreamAudioInput.h"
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

struct DictationController::ReviewFinish {
  static bool finishingCurrent(const std::shared_ptr<DictationController>& self, uint64_t sessionID) {
    return self && self->state_ == State::finishing && self->currentSessionID_ == sessionID;
  }

  // The review has not covered the audio yet.
  static bool needsDrain(const DictationController& self) {
    const bool drained = self.reviewState_.terminalDrainComplete;
    return self.speechStream_->recoveryPending() ||
           (self.dictationFinishRequiresDrain_ && !drained) || (self.reviewPresentation().empty() && !drained);
  }

  // Capture ends; what was already captured still reaches the session.
  static void endCapture(DictationController& self, const std::string& reason) {
    self.capture_->stopAudioEngineAndReleaseFirstTapPreparation(reason);
    self.removeInputTapIfNeeded();
    if (self.hybridFanout_) self.hybridFanout_->flush(false);
    self.speechStream_->endInput();
  }

  // Ends the session's stream for a history-only or feedback finish.
  static platform::Task<void> drain(std::weak_ptr<DictationController> weak, DictationTask cancelled,
                                    uint64_t sessionID) {
    std::shared_ptr<SpeechStreamSessionControlling> session;
    {
      auto self = weak.lock();
      if (cancelled->isCancelled() || !finishingCurrent(self, sessionID) || !self->speechStream_->stream()) co_return;
      session = self->speechStream_->stream();
    }
    const auto end = co_await endSpeechStreamSession(session);
    if (end.cancelled) co_return;
    auto self = weak.lock();
    if (!finishingCurrent(self, sessionID)) co_return;
    if (end.failure) {
      self->handleSpeechStreamFailure(*end.failure, sessionID);
      co_return;
    }
    self->reviewState_.terminalDrainComplete = true;
  }

  // Delivers a history-only finish at its short deadline.
  static platform::Task<void> deliverHistory(std::weak_ptr<DictationController> weak, DictationTask cancelled,
                                             uint64_t sessionID, platform::Duration deadline) {
    platform::Duration now{};
    platform::Scheduler* scheduler = nullptr;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      now = self->clock_.continuous();
      scheduler = &self->scheduler_;
    }
    if (deadline > now) co_await platform::sleepFor(*scheduler, deadline - now, {}, platform::TimerClock::continuous);
    auto self = weak.lock();
    if (cancelled->isCancelled() || !finishingCurrent(self, sessionID) || !self->reviewState_.historyFinishSnapshot) co_return;
    const std::string snapshot = *std::exchange(self->reviewState_.historyFinishSnapshot, std::nullopt);
    const std::string text =
        self->dictationRecordingReview_ ? self->dictationRecordingReview_->availableTextForHistory(snapshot) : snapshot;
    self->finish_->cancelSpeechStreamFinish();
    self->completer_->complete(text, "dictation_history_snapshot");
  }

  // Waits for coverage, then delivers the review's text or keeps the
  // recording for Retry.
  static platform::Task<void> deliverCovered(std::weak_ptr<DictationController> weak, DictationTask cancelled,
                                             uint64_t sessionID, platform::Duration deadline) {
    platform::Scheduler* scheduler = nullptr;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      scheduler = &self->scheduler_;
    }
    co_await platform::sleepFor(*scheduler, kFirstCoverageCheck, {}, platform::TimerClock::continuous);
    auto self = weak.lock();
    if (cancelled->isCancelled() || !finishingCurrent(self, sessionID)) co_return;
    bool pending = needsDrain(*self);
    // Written once, not on every check.
    if (pending) Diagnostics::shared().record("[DictationCorrection] phase=finish_waiting_for_coverage newReview=false");
    while (pending && self->clock_.continuous() < deadline) {
      self.reset();
      co_await platform::sleepFor(*scheduler, kCoveragePoll, {}, platform::TimerClock::continuous);
      self = weak.lock();
      if (cancelled->isCancelled() || !finishingCurrent(self, sessionID)) co_return;
      pending = needsDrain(*self);
    }
    std::optional<std::string> text;
    if (const auto& review = self->dictationRecordingReview_) {
      if (const auto& mirror = review->remote()) {
        if (auto delivery = mirror->delivery(pending)) text = delivery->text;
      } else if (!pending && !review->cancelled()) {
        if (auto delivery = review->terminalDelivery()) text = delivery->text;
      }
    }
    if (text) {
      Diagnostics::shared().record("[DictationCorrection] phase=delivery_selected recoveryPending=false newReview=false");
      self->completer_->complete(*text, "dictation_reviewed_best_ready");
      co_return;
    }
    self->finish_->cancelSpeechStreamFinish();
    const bool manualOffered = !self->recovery_->interruptedBatchTranscribe();
    self->setState(State::recoveryAvailable);
    self->publishRecoveryAvailable(kKeptWhileReconnectingText);
    Diagnostics::shared().record("[DictationCorrection] phase=delivery_deferred recoveryPending=" + boolText(pending) +
                                 " manualRecoveryOffered=" + boolText(manualOffered));
  }

  // Waits for the session's final transcript after a normal stop and lets
  // the review commit it.
  static platform::Task<void> recognize(std::weak_ptr<DictationController> weak, DictationTask cancelled,
                                        uint64_t sessionID, double finishRequestedAt) {
    auto stillPending = [&](const std::shared_ptr<DictationController>& self) {
      return !cancelled->isCancelled() && finishingCurrent(self, sessionID) && self->reviewState_.explicitFinishPending;
    };
    std::shared_ptr<SpeechStreamSessionControlling> session;
    {
      auto self = weak.lock();
      if (!stillPending(self)) co_return;
      session = self->speechStream_->stream();
      if (!session) {
        self->failExplicitSpeechFinish(sessionID, "provider_failure");
        co_return;
      }
    }
    const auto end = co_await endSpeechStreamSession(session);
    if (end.cancelled) co_return;
    auto self = weak.lock();
    if (!stillPending(self)) co_return;
    if (end.failure) {
      self->failExplicitSpeechFinish(sessionID, "provider_failure");
      co_return;
    }
    if (session->isRecoveryPending()) {
      self->failExplicitSpeechFinish(sessionID, "unsettled_draft");
      co_return;
    }
    const auto review = self->dictationRecordingReview_;
    const auto text = review ? review->commitRecognizedTextForExplicitFinish(end.transcript) : std::nullopt;
    if (!text) {
      self->failExplicitSpeechFinish(sessionID, "unsettled_draft");
      co_return;
    }
    self->reviewState_.explicitFinishPending = false;
    const double elapsed = (self->clock_.systemUptimeSeconds() - finishRequestedAt) * 1000.0;
    Diagnostics::shared().record("[SpeechFinish] phase=recognized session=" + std::to_string(sessionID) +
                                 " reason=terminal_receipt elapsedMs=" +
                                 std::to_string(static_cast<int64_t>(std::trunc(elapsed))) + " newReview=false");
    self->completer_->complete(*text, "dictation_recognition_complete");
  }
};

void DictationController::finishApprovedDictationReview(uint64_t sessionID, bool historyOnly) {
  const auto review = dictationRecordingReview_;
  if (!review) return;
  review->beginFinish();
  if (!feedbackFinishIsActive_ && !historyOnly) {
    finishExplicitSpeechReview(review, sessionID);
    return;
  }
  // The close keeps what the user saw: the review may not hold those words
  // yet (a first partial before any turn was settled, or the backup's text
  // while the service was away), and an empty snapshot would end the close
  // as "no speech" and lose them.
  std::string shown = reviewPresentation();
  if (platform::trimmingWhitespaceAndNewlines(shown).empty()) shown = feedback_.shownPartial();
  reviewState_.historyFinishSnapshot =
      feedbackFinishIsActive_ ? std::nullopt : std::optional<std::string>(std::move(shown));
  const auto shortDeadline = clock_.continuous() + kHistoryDeadline;
  dictationFinishRequiresDrain_ =
      feedbackFinishIsActive_ || speechStream_->recoveryPending();
  ReviewFinish::endCapture(*this, "approved Dictation recording finalized");

  auto drain = finish_->holdSpeechStreamFinish();
  spawnOnMainOnceInputSent(*speechStream_, ReviewFinish::drain(weak_from_this(), drain, sessionID));

  cancelDictationTask(finishTask_);
  const auto longDeadline = clock_.continuous() + kCoverageDeadline;
  auto delivery = makeDictationTask();
  finishTask_ = delivery;
  if (reviewState_.historyFinishSnapshot) {
    platform::spawnOnMain(ReviewFinish::deliverHistory(weak_from_this(), delivery, sessionID, shortDeadline),
                          [](std::exception_ptr) {});
  } else {
    platform::spawnOnMain(ReviewFinish::deliverCovered(weak_from_this(), delivery, sessionID, longDeadline),
                          [](std::exception_ptr) {});
  }
}

void DictationController::finishExplicitSpeechReview(const std::shared_ptr<DictationRecordingReview>& review,
                                                     uint64_t sessionID) {
  reviewState_.explicitFinishPending = true;
  ReviewFinish::endCapture(*this, "explicit speech completion");
  const double finishRequestedAt =
      explicitFinishRequestedAt_.value_or(clock_.systemUptimeSeconds());
  cancelDictationTask(finishTask_);

  std::string opening;
  if (!live_.authorityEstablished() && onDeviceProvisional_ && onDeviceProvisional_->provisionalWordsShown() >= 1)
    opening = onDeviceProvisional_->latestProvisionalTranscript();
  const auto available = review->availableTextForExplicitFinish(opening);
  // Nothing heard by either provider closes empty, but only when the
  // on-device lane really listened to this session: without it its silence
  // proves nothing, and the session's final transcript is awaited instead.
  const bool onDeviceListened = onDevice_->bridge()->session() != nullptr && !onDevice_->bridge()->startupFailed();
  if (!available && onDeviceListened && !onDevice_->startupFailed() && onDeviceEvidenceTranscript().empty()) {
    reviewState_.explicitFinishPending = false;
    Diagnostics::shared().record("[SpeechFinish] phase=closed_empty session=" + std::to_string(sessionID) +
                                 " reason=no_apple_word newReview=false");
    cleanUp();
    publishFeedbackObservedFinal("");
    return;
  }
  Diagnostics::shared().record("[SpeechFinish] phase=waiting session=" + std::to_string(sessionID) +
                               " reason=finish_waiting_for_coverage newReview=false");
  auto task = finish_->holdSpeechStreamFinish();
  spawnOnMainOnceInputSent(*speechStream_,
                           ReviewFinish::recognize(weak_from_this(), task, sessionID, finishRequestedAt));
}

void DictationController::failExplicitSpeechFinish(uint64_t sessionID, const std::string& reason) {
  if (sessionID != currentSessionID_ || state_ != State::finishing || !reviewState_.explicitFinishPending) return;
  reviewState_.explicitFinishPending = false;
  Diagnostics::shared().record("[SpeechFinish] phase=deferred session=" + std::to_string(sessionID) +
                               " reason=" + reason + " partialDelivered=false");
  // The service lost while finishing must not lose the words after the
  // draft: a recording that can still be transcribed is kept and offered,
  // as every other failed recovery is. Only without one does the draft in
  // the history stand in for the dictation.
  if (keepRecordingAfterFailedFinish(sessionID)) return;
  fail(kSavedDraftText, false);
}

}  // namespace rz
