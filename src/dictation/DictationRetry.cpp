// The user's Retry of an offered recording: the supplemental recovery when
// it owns the session's text, a replay of the audio the speech session
// retains under a deadline, or a new series of batch attempts on the saved
// recording; and the delivery of a replayed transcript, checked against the
// wording a restored run had accepted and against the recording review.

#include <chrono>

#include "dictation/DictationRecoveryFlow.h"
#include "dictation/DictationRecoveryLane.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "recovery/RecoveryRecording.h"
#include "speechstream/SpeechStreamSession.h"
#include "transcript/SpeculativeTranscriptDelivery.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

constexpr const char* kSavedRecordingGone = "The saved recording is no longer available. Start a new dictation.";
constexpr const char* kStillCouldNotConnect = "Still couldn’t connect. Retry or Discard.";
constexpr const char* kCouldNotVerify = "Recovery could not verify the complete recording. Retry or Discard.";
constexpr const char* kWordingNotVerified = "The saved wording could not be verified. Retry or Discard.";

using recovery_log::record;

// Transcribes the retained audio again and waits for the review's recovered
// draft; the transcript, or none when either failed. Cancellation and a
// replay that went stale end it without an answer.
platform::Task<void> replay(std::shared_ptr<SpeechStreamSessionControlling> session, DictationTask task,
                            std::function<std::optional<std::shared_ptr<ServerDictationMirror>>()> mirrorIfCurrent,
                            std::function<void(std::optional<std::string>)> ended) {
  // Stays empty unless both waits succeed. The assignment is the last step of the try block, so a
  // failed draft wait gives no transcript even though the replay had returned text.
  std::optional<std::string> transcript;
  try {
    auto text = co_await session->retryRetainedAudio();
    if (task->isCancelled()) co_return;
    // Two levels of absence matter here. An empty optional means the replay is stale, so the task
    // ends without reporting. A filled optional holding a null mirror means the replay is current
    // but has no remote draft, so the wait is skipped.
    auto mirror = mirrorIfCurrent();
    if (!mirror) co_return;
    if (*mirror) co_await (*mirror)->waitForRecoveredDraft();
    transcript = std::move(text);
  } catch (const platform::CancellationError&) {
    co_return;
  } catch (...) {
  }
  // Checked again because the task may have been cancelled during the draft wait, or while another
  // exception was being swallowed above.
  if (task->isCancelled()) co_return;
  ended(std::move(transcript));
}

}  // namespace

// The session ID alone cannot tell two replays of one session apart, so the generation is compared
// as well. If replay 3 passes its deadline, the generation becomes 4 and a late result carrying 3
// is refused.
bool DictationRecoveryLane::replayIsCurrent(uint64_t sessionID, uint64_t generation) const {
  return host_.sessionID() == sessionID && host_.recovering() && manualGeneration_ == generation;
}

void DictationRecoveryLane::retry() {
  const auto recording = recording_;
  if (!host_.recoveryAvailable()) {
    record("[AlternateSpeechRetry] manual retry ignored state=" + host_.stateName() +
               " recoveryAvailable=" + (DictationRecoveryFlow::usable(recording) ? "true" : "false"),
           DiagnosticLevel::warning);
    return;
  }
  const auto session = host_.primarySpeechSession();
  // The supplemental recovery's whole recording comes first: the stream's
  // own retained audio is gone once it gave up.
  if (host_.finishThroughSupplementalRecovery()) return;
  // Without retained audio the saved recording, when there is one, is
  // transcribed again rather than deleted.
  if (session && !session->hasRetainedAudioForRetry() && !DictationRecoveryFlow::usable(recording)) {
    // Reached with a session that retains no audio and no usable recording. Another Retry would
    // have nothing to work on, so the session fails instead of being offered again.
    host_.failSession(kSavedRecordingGone);
    return;
  }
  // Retained audio is preferred over the saved recording when both exist.
  if (session && session->hasRetainedAudioForRetry()) {
    startReplay(session);
    return;
  }
  if (DictationRecoveryFlow::usable(recording)) {
    // The count is raised before it is used and is not reset here, so each series gets its own
    // label: after "manual_1" comes "manual_2".
    const int64_t manual = ++manualAttemptCount_;
    attempts_.resetAttempts();
    attempts_.startNext("manual_" + std::to_string(manual));
    return;
  }
  record("[AlternateSpeechRetry] manual retry ignored state=" + host_.stateName() + " recoveryAvailable=false",
         DiagnosticLevel::warning);
}

// Starts two competitors, the deadline timer and the replay task, which carry the same session ID
// and generation. If the deadline wins, it advances the generation and the replay's result is
// dropped; if the replay wins, it cancels the token and the timer returns without acting.
void DictationRecoveryLane::startReplay(const std::shared_ptr<SpeechStreamSessionControlling>& session) {
  const uint64_t sessionID = host_.sessionID();
  const uint64_t generation = ++manualGeneration_;
  // Must come before the task is spawned, because replayIsCurrent() requires the recovering state.
  host_.enterRecovering();
  // The timer of an earlier replay is not removed from the scheduler. Its token is cancelled, and
  // the callback returns when it fires.
  if (manualDeadline_) manualDeadline_->cancel();
  manualDeadline_.emplace();
  const auto deadline = manualDeadline_->token();
  // The allowance grows by two seconds for each second of retained audio. A 10 s setting with 15 s
  // of audio gives 10 + 2 × 15 = 40 s.
  const auto wait = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(
      settings_.manualReplayTimeoutSeconds + 2.0 * session->retainedAudioSeconds()));
  // The callbacks below capture a plain `this`, so each one locks the owner first and keeps it
  // alive while the lane is used.
  std::weak_ptr<void> owner = owner_;
  scheduler_.schedule(
      wait, mainThread_,
      [this, owner, deadline, session, sessionID, generation] {
        if (deadline.isCancelled()) return;
        if (auto alive = owner.lock()) replayDeadlinePassed(session, sessionID, generation);
      },
      platform::TimerClock::continuous);
  record("[PrimarySpeechRecovery] phase=manual_started duplicateRetry=false");
  // A previous handle is replaced, not cancelled.
  auto task = host_.holdFinish();
  auto mirrorIfCurrent = [this, owner, sessionID,
                          generation]() -> std::optional<std::shared_ptr<ServerDictationMirror>> {
    auto alive = owner.lock();
    if (!alive || !replayIsCurrent(sessionID, generation)) return std::nullopt;
    const auto review = host_.recordingReview();
    // A null mirror is still a filled optional here: the replay is current and simply has no
    // remote draft to wait for.
    return review ? review->remote() : nullptr;
  };
  auto ended = [this, owner, sessionID, generation](std::optional<std::string> transcript) {
    if (auto alive = owner.lock()) replayEnded(std::move(transcript), sessionID, generation);
  };
  platform::spawnOnMain(replay(session, task, std::move(mirrorIfCurrent), std::move(ended)),
                        [](std::exception_ptr) {});
}

void DictationRecoveryLane::replayDeadlinePassed(const std::shared_ptr<SpeechStreamSessionControlling>& session,
                                                 uint64_t sessionID, uint64_t generation) {
  if (!replayIsCurrent(sessionID, generation)) return;
  manualDeadline_.reset();
  // Advanced before the interruption, so that a result the interrupted replay still reports no
  // longer matches its generation and cannot undo the offer made below.
  ++manualGeneration_;
  session->interruptRetainedRecovery();
  host_.cancelFinish();
  host_.enterRecoveryAvailable();
  record("[PrimarySpeechRecovery] phase=manual_deadline audioDiscarded=false");
  host_.publishRecoveryAvailable(kStillCouldNotConnect);
}

void DictationRecoveryLane::replayEnded(std::optional<std::string> transcript, uint64_t sessionID,
                                        uint64_t generation) {
  if (!replayIsCurrent(sessionID, generation)) return;
  // The timer holds a copy of the token, so the source is cancelled before it is dropped.
  if (manualDeadline_) manualDeadline_->cancel();
  manualDeadline_.reset();
  if (!transcript) {
    host_.enterRecoveryAvailable();
    host_.publishRecoveryAvailable(kCouldNotVerify);
    return;
  }
  completeReplayedTranscript(*transcript, sessionID);
}

// Puts the wording accepted before the restore in place of its raw text and keeps what follows.
// With raw "hello word" accepted as "Hello world", the replay "hello word again" becomes "Hello
// world again". A replay that does not start with the raw text gives none, since the accepted
// wording cannot be matched to it. Outside a restored run the transcript is returned unchanged.
std::optional<std::string> DictationRecoveryLane::restoredWording(const std::string& transcript) const {
  const auto& accepted = restoredAcceptedTranscript_;
  if (!restoredDurableRecovery_ || !accepted) return transcript;
  if (!platform::hasCharacterPrefix(transcript, accepted->raw)) return std::nullopt;
  // The cut is found by counting characters in the replayed transcript itself; the last boundary
  // is the byte offset at which its new part begins.
  const auto boundaries = platform::characterBoundaries(transcript, platform::characterCount(accepted->raw));
  return accepted->text + transcript.substr(boundaries.back());
}

void DictationRecoveryLane::completeReplayedTranscript(const std::string& transcript, uint64_t sessionID) {
  const auto session = host_.primarySpeechSession();
  if (sessionID != host_.sessionID() || !session) return;
  auto text = restoredWording(transcript);
  if (!text) {
    host_.enterRecoveryAvailable();
    host_.publishRecoveryAvailable(kWordingNotVerified);
    return;
  }
  // With a review, the restored wording serves as a check only: the text delivered is the review's
  // own. Without a review, the restored wording is what is delivered.
  if (const auto review = host_.recordingReview()) {
    review->beginFinish();
    const bool pending = session->isRecoveryPending();
    std::optional<SpeculativeTranscriptDelivery> delivery;
    // A remote mirror is told whether recovery is pending and decides for itself whether it can
    // deliver. A local review is asked only when nothing is pending and it was not cancelled.
    if (const auto& mirror = review->remote()) {
      delivery = mirror->delivery(pending);
    } else if (!pending && !review->cancelled()) {
      delivery = review->terminalDelivery();
    }
    if (!delivery) {
      host_.enterRecoveryAvailable();
      host_.publishRecoveryAvailable(kCouldNotVerify);
      return;
    }
    text = delivery->text;
  }
  record("[PrimarySpeechRecovery] session=" + std::to_string(sessionID) +
         " phase=delivery_selected completeProviderDrain=true characters=" +
         std::to_string(platform::characterCount(*text)));
  host_.complete(*text, "primary_recovered");
}

}  // namespace rz
