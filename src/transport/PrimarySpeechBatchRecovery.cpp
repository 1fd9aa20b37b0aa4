/*
 * Transcribes the retained copy of a dictation's recording and reconciles the result with what the
 * user edited. Audio enters through the capture hooks into the recording, and an edit is kept as a
 * prefix, with the source text it was made from if that is known. finish runs finishTranscript on
 * the main loop, which picks a transcription, reads the recording back, uploads it and settles the
 * text. request_ holds the upload under way; an edit, a cancel or another finish calls it off.
 * prepareUserEdit has to come before the userEditedDraft it belongs to.
 */
#include "transport/PrimarySpeechBatchRecovery.h"

#include "foundation/Diagnostics.h"
#include "platform/cancellation_error.h"
#include "platform/caught_error.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "recovery/CommittedTranscriptRecoveryPlan.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transport/BackupBatchTranscription.h"

namespace rz {

PrimarySpeechBatchRecovery::PrimarySpeechBatchRecovery(std::shared_ptr<SnapshotRecoveryRecording> recording,
                                                       SupplementalRecoveryContext context, Transcribe transcribe,
                                                       ReloadTranscribe reloadTranscribe,
                                                       const platform::Clock& clock,
                                                       platform::TaskRunner& mainThread)
    : recording_(std::move(recording)),
      context_(std::move(context)),
      sessionID_(context_.sessionID),
      transcribe_(std::move(transcribe)),
      clock_(clock),
      mainThread_(mainThread),
      reloadTranscribe_(std::move(reloadTranscribe)) {
  capture_ = std::make_shared<SupplementalRecoveryCapture>();
  // The hooks hold the recording weakly, so a capture kept by the audio path doesn't prolong its
  // life. Once the recording is gone, isAvailable answers false and append and discard do nothing.
  std::weak_ptr<SnapshotRecoveryRecording> weak = recording_;
  capture_->isAvailable = [weak] {
    auto recording = weak.lock();
    return recording && !recording->recoveryUnavailable();
  };
  capture_->append = [weak](std::span<const uint8_t> chunk) {
    if (auto recording = weak.lock()) recording->append(chunk);
  };
  capture_->discard = [weak] {
    if (auto recording = weak.lock()) recording->discard();
  };
}

void PrimarySpeechBatchRecovery::log(const std::string& phase, const std::string& extra) const {
  Diagnostics::shared().recordWithRemoteReceipt(
      "[DictationBackupRecovery] session=" + std::to_string(sessionID_) + " phase=" + phase + " " + extra,
      DiagnosticLevel::notice, {}, true);
}

void PrimarySpeechBatchRecovery::hideWarning() {
  if (!warning_) return;
  warning_ = false;
  if (context_.onWarning) context_.onWarning(false);
  log("warning_hidden");
}

// Sets the flag before any callback, so a repeated or nested call has no effect while ownership is
// held. After primaryTurnCompleted hands ownership back, a later takeover shows the warning and
// calls onTakeover again.
void PrimarySpeechBatchRecovery::takeOwnership() {
  if (ownsPresentation_) return;
  ownsPresentation_ = true;
  if (!warning_) {
    warning_ = true;
    if (context_.onWarning) context_.onWarning(true);
    log("warning_shown");
  }
  if (context_.onTakeover) context_.onTakeover();
}

// Returns true only when this call hands the presentation back to the live stream. A blank
// transcript doesn't show that the stream works again, and once finishing or cancelled the stream
// can no longer take over.
bool PrimarySpeechBatchRecovery::primaryTurnCompleted(const std::string& transcript, double) {
  if (cancelled_ || finishing_) return false;
  if (platform::trimmingWhitespaceAndNewlines(transcript).empty()) return false;
  if (!ownsPresentation_) return false;
  ownsPresentation_ = false;
  hideWarning();
  log("primary_resumed", "reason=turn_completed");
  return true;
}

void PrimarySpeechBatchRecovery::prepareUserEdit(const std::string& sourceTranscript) {
  pendingEditSource_ = platform::trimmingWhitespaceAndNewlines(sourceTranscript);
}

// Returns 0 when the edit came before any audio was scheduled, and nothing otherwise. An upload
// under way is called off first, because it was started with the earlier prefix.
std::optional<int64_t> PrimarySpeechBatchRecovery::userEditedDraft(const std::string& draft) {
  const int64_t scheduled = recording_->scheduledPlaintextBytes();
  if (request_) {
    request_->cancel();
    request_.reset();
  }
  // Taken out whichever branch follows, so one prepared source serves one edit and can't be
  // matched to a later one.
  const auto source = std::exchange(pendingEditSource_, std::nullopt);
  if (scheduled != 0) {
    if (source && !source->empty()) {
      missingEditCoverage_ = false;
      editedPrefix_ = draft;
      editedSourcePrefix_ = source;
      log("user_edit_text_checkpoint");
    } else {
      // Audio already went by and nothing ties the edit to it: a merge
      // could not be verified, so the final transcription is refused.
      missingEditCoverage_ = true;
      log("user_edit_missing_boundary");
    }
    return std::nullopt;
  }
  missingEditCoverage_ = false;
  editedPrefix_ = draft;
  // With no audio before the edit, everything transcribed comes after the draft, so
  // snapshotTranscription joins the two instead of merging against a source.
  editedSourcePrefix_.reset();
  log("user_edit_fenced", "bytes=0");
  return 0;
}

void PrimarySpeechBatchRecovery::cancel() {
  cancelled_ = true;
  if (request_) {
    request_->cancel();
    request_.reset();
  }
  recording_->discard();
  hideWarning();
}

void PrimarySpeechBatchRecovery::finish(TranscriptCompletion completion, platform::TaskRunner&) {
  // The transcription runs as a main-loop task and completes there.
  auto self = shared_from_this();
  // The coroutine takes its state as parameters, which are kept in its frame. The lambda object is
  // gone when finish returns, so captures would dangle after the first suspension.
  auto run = [](std::shared_ptr<PrimarySpeechBatchRecovery> self,
                TranscriptCompletion completion) -> platform::Task<void> {
    std::optional<std::string> text;
    std::exception_ptr error;
    try {
      text = co_await self->finishTranscript();
    } catch (...) {
      error = std::current_exception();
    }
    if (completion) completion(std::move(text), error);
  };
  platform::spawnOnMain(run(std::move(self), std::move(completion)));
}

platform::Task<std::string> PrimarySpeechBatchRecovery::finishTranscript() {
  if (cancelled_) throw platform::CancellationError();
  if (missingEditCoverage_) throw BackupBatchTranscriptionError::invalidResponse();
  Transcribe chosen = reloadTranscribe_ ? reloadTranscribe_() : Transcribe{};
  if (!chosen) chosen = transcribe_;
  if (!chosen) throw BackupBatchTranscriptionError::notConfigured();
  // Set only after the refusals above, so a finish refused there still lets primaryTurnCompleted
  // hand the presentation back.
  finishing_ = true;
  const bool pendingCancelled = request_ != nullptr;
  if (request_) request_->cancel();
  log("final_candidate_ready", std::string("pendingRequestCancelled=") + (pendingCancelled ? "true" : "false"));
  auto request = std::make_shared<platform::CancellationSource>();
  // The local copy tells this upload from a later one: an edit or a second finish may replace
  // request_ during the wait, and the comparisons below keep this call from clearing the newer
  // request.
  request_ = request;
  // Keeps this object alive across the upload.
  auto self = shared_from_this();
  std::string text;
  try {
    text = co_await snapshotTranscription(chosen, editedPrefix_, editedSourcePrefix_, request->token());
  } catch (...) {
    // A transcription that failed is no longer running: the next finish has
    // nothing to cancel.
    if (request_ == request) request_.reset();
    throw;
  }
  if (request_ == request) request_.reset();
  // An edit made during the upload cancels its request, so text built on the old prefix is dropped
  // even if it arrived.
  if (request->isCancelled()) throw platform::CancellationError();
  if (cancelled_) throw BackupBatchTranscriptionError::invalidResponse();
  // A draft the user edited was merged already; otherwise the controller
  // keeps what it committed from being repeated.
  if (!editedPrefix_ && context_.preservePrefix) {
    auto preserved = context_.preservePrefix(text);
    if (!preserved) throw BackupBatchTranscriptionError::invalidResponse();
    text = std::move(*preserved);
  }
  log("final_response_accepted", "characters=" + std::to_string(platform::characterCount(text)));
  co_return text;
}

platform::Task<std::string> PrimarySpeechBatchRecovery::snapshotTranscription(Transcribe transcribe,
                                                                             std::optional<std::string> committed,
                                                                             std::optional<std::string> source,
                                                                             platform::CancellationToken cancel) {
  const double start = clock_.systemUptimeSeconds();
  const std::string session = std::to_string(sessionID_);
  auto line = [&](const std::string& phase) {
    // Seconds become whole milliseconds, cut off toward zero: from 10.0 to 12.5 gives 2500.
    const auto elapsed =
        static_cast<int64_t>((clock_.systemUptimeSeconds() - start) * 1000.0);
    Diagnostics::shared().recordWithRemoteReceipt("[DictationBackupRecovery] session=" + session +
                                                      " kind=final phase=" + phase +
                                                      " elapsedMs=" + std::to_string(elapsed),
                                                  DiagnosticLevel::notice, {}, true);
  };
  line("snapshot_started");
  std::exception_ptr failure;
  try {
    // The recording is read back off the main thread: a long one is megabytes.
    auto recording = recording_;
    std::string pcm;
    std::exception_ptr readFailure;
    // The callback fills pcm and readFailure by reference, which holds because this coroutine
    // stays suspended until done runs. Posting done to the main thread brings the rest of the work
    // back there.
    std::function<void(std::function<void()>)> read = [recording, &pcm, &readFailure,
                                                       &mainThread = mainThread_](std::function<void()> done) {
      recording->snapshotData([&pcm, &readFailure, &mainThread, done = std::move(done)](std::optional<std::vector<uint8_t>> audio,
                                                                           std::exception_ptr error) {
        if (audio) {
          pcm.assign(audio->begin(), audio->end());
        } else {
          readFailure = error ? error : std::make_exception_ptr(RecoveryUnavailable());
        }
        mainThread.post(done);
      });
    };
    co_await platform::awaitCallback(read);
    if (readFailure) std::rethrow_exception(readFailure);
    if (cancel.isCancelled()) throw platform::CancellationError();
    if (pcm.empty()) throw BackupBatchTranscriptionError::invalidAudio();
    line("snapshot_ready");
    std::string text = co_await transcribe(std::move(pcm), "session=" + session + " kind=final", cancel);
    line("provider_returned");
    // With both parts, the whole transcript is merged against the source the user edited from, and
    // a merge that can't be confirmed fails. With the draft alone the text is joined onto it, and
    // with neither it passes unchanged.
    if (committed && source) {
      const auto merged = CommittedTranscriptRecoveryPlan{*committed, *source}.mergingWholeRecordingBatch(text);
      if (!merged) {
        line("edit_checkpoint_unconfirmed");
        throw BackupBatchTranscriptionError::invalidResponse();
      }
      line("edit_checkpoint_confirmed");
      text = *merged;
    } else if (committed) {
      text = HybridTranscriptComposer::joined(*committed, text);
    }
    co_return text;
  } catch (...) {
    failure = std::current_exception();
  }
  line("provider_work_ended failure=" + BackupBatchTranscription::failureCategory(failure));
  std::rethrow_exception(failure);
}

// Only a transcription that isn't configured or a 401 or 403 from the service leads to a sign-in
// message; other failures, other statuses included, get the general text.
std::string PrimarySpeechBatchRecovery::failureMessage(std::exception_ptr error) const {
  const platform::CaughtError caught(error);
  if (const auto* failure = caught.as<BackupBatchTranscriptionError>()) {
    if (failure->kind() == BackupBatchTranscriptionError::Kind::notConfigured)
      return "Sign in to Rirerezudu, then Retry. Your recording is retained.";
    if (failure->kind() == BackupBatchTranscriptionError::Kind::service &&
        (failure->status() == 401 || failure->status() == 403))
      return "Sign in to Rirerezudu again, then Retry. Your recording is retained.";
  }
  return "Recovery could not verify the full recording. Retry or Discard.";
}

}  // namespace rz
