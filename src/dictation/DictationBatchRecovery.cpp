/*
 * Runs a series of automatic attempts on the host's saved recording and ends it with an offer or a
 * failed session. `startNext` counts an attempt, `start` gives it a generation and a task and
 * posts `begin`, which chains decryption, the access token and the request through callbacks. Each
 * step checks through `isCurrent` that its generation, its task, the recovering state and the
 * recording still hold. A failure goes through `continueAfterFailure`, which loops back to
 * `startNext` or, once the count is used up, to `presentAvailable`. The lambdas capture `this`
 * bare, so each must lock `owner` before it touches a member.
 */
#include "dictation/DictationBatchRecovery.h"

#include <utility>
#include <vector>

#include "dictation/DictationRecoveryFlow.h"
#include "foundation/Diagnostics.h"
#include "platform/cancellation_error.h"
#include "platform/clock.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

// Shown when the series is used up and also as the message of a failed batch request.
constexpr const char* kStillHavingTrouble = "Transcription is still having trouble, but your saved recording is safe.";
constexpr const char* kRecordingNoLongerAvailable = "The recovery recording is no longer available.";
constexpr const char* kRecordingUnverifiable = "The saved recording could not be verified for retry.";
constexpr const char* kBetaAccessUnavailable = "The saved recording is ready, but beta access is unavailable.";

using recovery_log::record;

// Prefixes a line with its attempt so that interleaved attempts can be told apart: source
// "empty_transcript", generation 2 and rest "phase=preparing" give "[AlternateSpeechBatchRecovery]
// source=empty_transcript generation=2 phase=preparing".
std::string batchLine(const std::string& source, uint64_t generation, const std::string& rest) {
  return "[AlternateSpeechBatchRecovery] source=" + source + " generation=" + std::to_string(generation) + " " + rest;
}

}  // namespace

DictationBatchRecovery::DictationBatchRecovery(Host& host, std::weak_ptr<void> owner, platform::TaskRunner& mainThread)
    : host_(host), owner_(std::move(owner)), mainThread_(mainThread) {}

DictationBatchRecovery::~DictationBatchRecovery() {
  // An attempt that outlives its owner stops at its next step.
  if (task_) task_->cancel();
}

// Leaves `generation_` and `attemptCount_` as they are; steps still pending stop on their
// cancelled task.
void DictationBatchRecovery::cancel() { cancelDictationTask(task_); }

void DictationBatchRecovery::startNext(const std::string& source) {
  const int64_t attempts = attemptCount_;
  if (DictationRecoveryFlow::usable(host_.savedRecording()) && attempts < DictationRecoveryFlow::kAutomaticAttemptLimit) {
    // The count goes up before the attempt starts, so `continueAfterFailure` reads a count that
    // already includes the running attempt. Numbers are 1-based: a count of 0 starts attempt 1.
    attemptCount_ = attempts + 1;
    start(source, AutomaticRecoveryAttempt{attempts + 1});
    return;
  }
  presentAvailable(kStillHavingTrouble);
}

void DictationBatchRecovery::start(const std::string& source, AutomaticRecoveryAttempt attempt) {
  if (!DictationRecoveryFlow::usable(host_.savedRecording())) {
    host_.failSession(kRecordingNoLongerAvailable);
    return;
  }
  // Transports stop before the state changes, so nothing of the earlier session still runs while
  // the attempt works on the recording.
  host_.stopTransportKeepingRecording();
  // Taking a new number makes each step of an earlier attempt stale at once, even one whose task
  // was never cancelled.
  const uint64_t generation = ++generation_;
  host_.enterRecovering();
  record(batchLine(source, generation,
                   "phase=attempt_started attempt=" + std::to_string(attempt.number) + " limit=" +
                       std::to_string(DictationRecoveryFlow::kAutomaticAttemptLimit) + " surface=speech_bubble"));
  host_.attemptStarted(attempt);
  // Must follow both the new generation and `enterRecovering`: `setStage` drops a stage whose
  // generation is old or whose session is not recovering.
  setStage(AlternateSpeechBatchTranscriptionStage::preparing, source, generation);
  auto task = restartDictationTask(task_);
  std::weak_ptr<void> owner = owner_;
  mainThread_.post([this, owner, source, attempt, generation, task] {
    // The task is captured by value, so it can be read before the owner is known to live; `this`
    // is touched only after the lock succeeds.
    if (task->isCancelled()) return;
    if (auto alive = owner.lock()) begin(source, attempt, generation, task);
  });
}

void DictationBatchRecovery::setStage(AlternateSpeechBatchTranscriptionStage stage, const std::string& source,
                                      uint64_t generation) {
  // A late step of a superseded attempt must not overwrite the stage shown for the newer one.
  if (generation != generation_ || !host_.recovering()) return;
  record(batchLine(source, generation, "phase=" + alternateSpeechBatchTranscriptionStageName(stage)));
  host_.stageChanged(stage);
}

// The test to repeat after every asynchronous step, since the session may have changed in between.
// The recording is asked for anew each time, because the host can drop it while an attempt waits.
bool DictationBatchRecovery::isCurrent(uint64_t generation, const Task& task) const {
  return !dictationTaskCancelled(task) && host_.recovering() && generation == generation_ &&
         DictationRecoveryFlow::usable(host_.savedRecording());
}

void DictationBatchRecovery::begin(const std::string& source, AutomaticRecoveryAttempt attempt, uint64_t generation,
                                   Task task) {
  // Fetched before the check but used only after it: `isCurrent` has to refuse a missing recording
  // before the lines below dereference this pointer.
  auto recording = host_.savedRecording();
  if (!isCurrent(generation, task)) {
    endStale(generation, task);
    return;
  }
  record(batchLine(source, generation,
                   "phase=preparing chunks=" + std::to_string(recording->chunkCount()) +
                       " bytes=" + std::to_string(recording->plaintextByteCount())));
  std::weak_ptr<void> owner = owner_;
  // A failure of a current attempt is recorded and the series goes on; one
  // of an attempt that is no longer current (or a cancellation) ends it.
  auto failed = [this, owner, source, attempt, generation, task](std::exception_ptr error, const std::string& phase,
                                                                 const std::string& message) {
    auto alive = owner.lock();
    // A cancellation stops here without a log line, a state change or another attempt; whoever
    // cancelled decides what follows.
    if (!alive || platform::isCancellationError(error)) return;
    if (!isCurrent(generation, task)) {
      endStale(generation, task);
      return;
    }
    // Recorded first, because the next call may start a new attempt, whose lines would otherwise
    // come before this failure.
    recordFailure(error, source, generation, phase);
    continueAfterFailure(source, attempt, generation, message);
  };
  recording->decryptedData([this, owner, source, generation, task, failed](std::optional<std::vector<uint8_t>> audio,
                                                                           std::exception_ptr error) {
    auto alive = owner.lock();
    if (!alive) return;
    // A callback with neither audio nor an error also counts as a failure. It gets a substitute
    // exception so that `recordFailure` has something to describe.
    if (error || !audio) {
      failed(error ? error : std::make_exception_ptr(RecoveryUnavailable()), "decrypt", kRecordingUnverifiable);
      return;
    }
    if (!isCurrent(generation, task)) {
      endStale(generation, task);
      return;
    }
    // Shared because `TokenCompletion` is a `std::function`, which copies its captures when it is
    // copied: the audio bytes then stay in one place, and one `reset` on the last holder frees
    // them.
    auto decrypted = std::make_shared<std::vector<uint8_t>>(std::move(*audio));
    host_.accessToken(
        DictationRecoveryFlow::kAccessTokenMinimumValiditySeconds,
        [this, owner, source, generation, task, failed, decrypted](std::optional<std::string> token,
                                                                   std::exception_ptr error) mutable {
          // The failure path needs no owner check of its own: `failed` locks the owner and tests
          // the attempt itself. The success path below touches members directly and so has to do
          // both here.
          if (error || !token) {
            failed(error ? error : std::make_exception_ptr(BetaServiceError::unconfigured()), "credential",
                   kBetaAccessUnavailable);
            return;
          }
          auto alive = owner.lock();
          if (!alive) return;
          if (!isCurrent(generation, task)) {
            endStale(generation, task);
            return;
          }
          setStage(AlternateSpeechBatchTranscriptionStage::uploading, source, generation);
          // No batch transcriber serves this road: the request fails as not
          // configured and the decrypted audio is let go.
          decrypted.reset();
          // The failure is posted as a step of its own, so a following attempt does not start
          // inside the token callback. `failed` tests owner and attempt again when it runs, as
          // either may have gone by then.
          mainThread_.post([failed] {
            failed(std::make_exception_ptr(SpeechStreamSessionError::notConfigured()), "batch_request",
                   kStillHavingTrouble);
          });
        });
  });
}

void DictationBatchRecovery::endStale(uint64_t generation, const Task& task) {
  // Cancelled, superseded or already ended: silent. Still the running
  // attempt but its recording went away: nothing further could come, so
  // the session ends rather than staying recovering.
  if (!dictationTaskCancelled(task) && host_.recovering() && generation == generation_ &&
      !DictationRecoveryFlow::usable(host_.savedRecording()))
    host_.failSession(kRecordingNoLongerAvailable);
}

void DictationBatchRecovery::recordFailure(std::exception_ptr error, const std::string& source, uint64_t generation,
                                           const std::string& phase) {
  record(batchLine(source, generation,
                   "phase=failed failurePhase=" + phase + " " + DictationRecoveryFlow::failureDetail(error)),
         DiagnosticLevel::warning);
}

void DictationBatchRecovery::continueAfterFailure(const std::string& source, AutomaticRecoveryAttempt attempt,
                                                  uint64_t generation, const std::string& message) {
  // The same conditions as `isCurrent` except the task, so a series goes on only for the session
  // and generation that failed.
  if (!host_.recovering() || generation != generation_ || !DictationRecoveryFlow::usable(host_.savedRecording()))
    return;
  const int64_t count = attemptCount_;
  // With a limit of 3, failures at counts 1 and 2 lead to another attempt; at 3 the test 3 <= 2 is
  // false and the offer follows. The logged `next` is then 0, meaning none.
  const bool another = count <= DictationRecoveryFlow::kAutomaticAttemptLimit - 1;
  record(batchLine(source, generation,
                   "phase=attempt_failed attempt=" + std::to_string(attempt.number) +
                       " limit=" + std::to_string(DictationRecoveryFlow::kAutomaticAttemptLimit) +
                       " next=" + std::to_string(another ? count + 1 : 0) + " surface=speech_bubble"),
         DiagnosticLevel::warning);
  if (another) {
    startNext(source);
  } else {
    // The offer carries the message of the last failure, for example that beta access is
    // unavailable, rather than the general text `startNext` uses.
    presentAvailable(message);
  }
}

void DictationBatchRecovery::presentAvailable(const std::string& message) {
  const auto recording = host_.savedRecording();
  if (!DictationRecoveryFlow::usable(recording)) {
    // There is nothing to offer, so the session ends with the caller's message and never enters
    // the available state.
    host_.failSession(message);
    return;
  }
  host_.stopTransportKeepingRecording();
  // The caller may be the running attempt: it is forgotten, not cancelled.
  task_.reset();
  // The state changes before the offer is published, so an owner that reacts at once to the
  // message finds the session already waiting for Retry or Discard.
  host_.enterRecoveryAvailable();
  record("[EmptyTranscriptRecovery] action=manual_recovery_available attempts=" + std::to_string(attemptCount_) +
         " limit=" + std::to_string(DictationRecoveryFlow::kAutomaticAttemptLimit) +
         " surface=speech_bubble bytes=" + std::to_string(host_.savedRecording()->plaintextByteCount()));
  host_.publishRecoveryAvailable(message);
}

}  // namespace rz
