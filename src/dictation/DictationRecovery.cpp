// The saved recording of a dictation whose live path could not deliver:
// preservation after a transport failure, the reset of every transport while
// the recording is kept, up to three automatic batch attempts with their
// generations and stages, the offer for Retry or Discard, the completion of
// a session whose transcript belongs to the supplemental recovery, and the
// terminal failure every ending without a transcript goes through.
//
// Main thread only. Every step that resumes later holds the controller
// weakly and acts only while its session (or attempt generation) is still
// the current one.

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "dictation/AlternateSpeechLiveRepair.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/DictationRecoveryFlow.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/cancellation.h"
#include "platform/cancellation_error.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

// These texts are not necessarily what the user reads: fail and publishRecoveryAvailable pass
// their message through UserFacingFailure::approved, which may return a different text.
constexpr const char* kStillHavingTrouble = "Transcription is still having trouble, but your saved recording is safe.";
constexpr const char* kRecordingNoLongerAvailable = "The recovery recording is no longer available.";
constexpr const char* kRecordingUnverifiable = "The saved recording could not be verified for retry.";
constexpr const char* kBetaAccessUnavailable = "The saved recording is ready, but beta access is unavailable.";
// Begins with a space because it is appended directly to the message of the transport failure.
constexpr const char* kEncryptedRecordingUnavailableSuffix = " The encrypted recovery recording was unavailable.";

std::string boolText(bool value) { return value ? "true" : "false"; }
std::string number(uint64_t value) { return std::to_string(value); }

void record(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().record(line, level);
}

// A thrown type's readable name.
std::string typeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so the deleter must be std::free and not delete.
  // A nonzero status means the name could not be demangled, and the raw name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Source and generation lead the line, so the lines of one attempt can be followed through the
// log. Source "transport_failure" with generation 4 gives "[AlternateSpeechBatchRecovery]
// source=transport_failure generation=4 " followed by the rest.
std::string batchLine(const std::string& source, uint64_t generation, const std::string& rest) {
  return "[AlternateSpeechBatchRecovery] source=" + source + " generation=" + number(generation) + " " + rest;
}

}  // namespace

// ---- The flow's pure parts

bool DictationRecoveryFlow::usable(const std::shared_ptr<RecoverableAudioRecording>& recording) {
  // The tests run left to right and stop at the first that fails, so a null recording is never
  // dereferenced and the file is looked for only when both counts are at least 1. A recording with
  // no chunks is unusable even if its file exists.
  return recording && recording->chunkCount() >= 1 && recording->plaintextByteCount() >= 1 &&
         recording->fileExists();
}

std::string DictationRecoveryFlow::failureDetail(std::exception_ptr error) {
  // The type's name and its bridged domain and code: a case's code is its
  // position among the type's cases.
  auto bridged = [](const std::string& type, int64_t code) {
    return "type=" + type + " domain=Rirerezudu." + type + " code=" + std::to_string(code);
  };
  // The error must not be null, since rethrowing a null exception_ptr is undefined;
  // beginBatchRecovery substitutes an error of its own when a step yields neither a value nor an
  // error. Handlers are tried in order, so the specific types have to stand before std::exception.
  try {
    std::rethrow_exception(error);
  } catch (const BetaServiceError& failure) {
    return bridged("BetaServiceError", static_cast<int64_t>(failure.kind()));
  } catch (const SpeechStreamSessionError& failure) {
    return bridged("SpeechStreamSessionError", static_cast<int64_t>(failure.kind()));
  } catch (const RecoveryUnavailable&) {
    return bridged("RecoveryUnavailable", 0);
  } catch (const std::exception& failure) {
    const auto native = platform::nativeError(std::current_exception());
    // typeid on the caught reference gives the type that was actually thrown, not std::exception,
    // because the class is polymorphic.
    return "type=" + typeName(typeid(failure)) + " domain=" + native.domain + " code=" + std::to_string(native.code);
  } catch (...) {
    const auto native = platform::nativeError(std::current_exception());
    return "type=unknown domain=" + native.domain + " code=" + std::to_string(native.code);
  }
}

// ---- Preservation after a transport failure

void DictationController::preserveCurrentRecordingAfterTransportFailure(uint64_t sessionID,
                                                                        const std::string& message) {
  const auto& writer = audioStreamer_ ? audioStreamer_->recoveryWriter() : nullptr;
  // Only the current session, while recording or finishing and with a writer that can still
  // deliver, is preserved. Anything else goes to the terminal failure with the original message
  // and no suffix.
  if (sessionID != currentSessionID_ || (state_ != State::recording && state_ != State::finishing) || !writer ||
      writer->recoveryUnavailable()) {
    fail(message, false);
    return;
  }
  const std::string session = number(sessionID);
  // The first call leaves the session finishing and the streamer in place, so a second failure
  // report passes the check above. This marker stops it from tearing down again and posting a
  // second finalization; the posted step clears it.
  if (recovery_.preservationSessionID == sessionID) {
    record("[EncryptedRecovery] session=" + session + " duplicate_preservation_ignored=true");
    return;
  }
  recovery_.preservationSessionID = sessionID;
  // The ordinary finish and its watchdog are called off first, so that neither ends the session
  // while its recording is being finalized.
  DictationRecoveryFlow::cancel(finishTask_);
  DictationRecoveryFlow::cancel(finishWatchdogTask_);
  if (state_ == State::recording) setState(State::finishing);

  // The order matters: capture stops and the tap goes before the flush, so no new audio arrives
  // behind it, and the fan-out is cancelled only after the flush has passed on what it held.
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("encrypted recovery preservation");
  removeInputTapIfNeeded();
  if (hybridFanout_)
    hybridFanout_->flush(activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe);
  // The analyzer's start, the finish on its text and its session go; the
  // fan-out after its flush.
  if (liveRepair_) liveRepair_->cancelAppleFallbackTask();
  hybridAppleBridge_->reset();
  hybridHandedOverAnalyzer_.reset();
  if (appleSpeechSession_) {
    // The explicit cancel is made from major version 26 on; on earlier systems the session is only
    // released.
    if (operatingSystemMajorVersion_ >= 26) appleSpeechSession_->cancel();
    appleSpeechSession_.reset();
  }
  if (hybridFanout_) {
    hybridFanout_->cancel();
    hybridFanout_.reset();
  }
  // Finishing comes before the post below, whose step asks this same streamer for the finalized
  // recording.
  audioStreamer_->finish();

  int64_t durationMilliseconds = 0;
  if (recordingStartedAt_) {
    const double elapsed = platform::Runtime::clock().referenceDateSeconds() - *recordingStartedAt_;
    // Used for the log line only. Fractions of a millisecond are cut off, so 12.3456 s becomes
    // 12345, and a clock that was set back gives 0 instead of a negative duration. Without a start
    // time it stays 0.
    durationMilliseconds = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(elapsed * 1000.0)));
  }
  recordingStartedAt_.reset();
  record("[EncryptedRecovery] session=" + session +
         " phase=preserving_after_transport_failure durationMilliseconds=" + std::to_string(durationMilliseconds));

  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  // The streamer is held strongly, unlike the controller: audioStreamer_ may be reset before the
  // posted step runs, and the recording still has to be fetched from it, if only to delete it.
  auto streamer = audioStreamer_;
  platform::MainLoop::shared().post([weakSelf, streamer, sessionID, message] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto recording = streamer->finalizedRecoveryRecording();
    // The session was replaced or its preservation is no longer the awaited one. No one would take
    // over this recording, so it is deleted here instead of being left on disk.
    if (self->currentSessionID_ != sessionID || self->recovery_.preservationSessionID != sessionID) {
      if (recording) recording->deleteRecording();
      return;
    }
    // Cleared before either outcome, so the marker does not outlive the preservation it stands
    // for.
    self->recovery_.preservationSessionID.reset();
    if (!DictationRecoveryFlow::usable(recording)) {
      self->fail(message + kEncryptedRecordingUnavailableSuffix, false);
      return;
    }
    // This recording holds the whole session; one held from earlier in the
    // session is superseded by it.
    if (self->recoveryRecording_ && self->recoveryRecording_ != recording) self->recoveryRecording_->deleteRecording();
    self->setRecoveryRecording(recording);
    record("[EncryptedRecovery] session=" + number(sessionID) +
           " phase=preserved reason=transport_failure chunks=" + std::to_string(recording->chunkCount()) +
           " bytes=" + std::to_string(recording->plaintextByteCount()));
    // The file is asked for once more after the recording has become the held one. If it went away
    // in the meantime, the session fails here and no attempt is started.
    if (!recording->fileExists()) {
      self->fail(message + kEncryptedRecordingUnavailableSuffix, false);
      return;
    }
    record("[AlternateSpeechBatchRecovery] source=automatic_transport_failure phase=scheduled "
           "manualControlsShown=false");
    // A newly preserved recording gets the full series: the count goes back to 0, and the call
    // below raises it to 1 for the first attempt.
    self->recovery_.automaticAttemptCount = 0;
    self->finishActions().startNextAutomaticRecoveryAttempt("transport_failure");
  });
}

// ---- Transport reset while the recording is kept

void DictationController::stopTransportPreservingRecovery() {
  endSpeechBubbleProcessing();
  // The tracker is ended only if it is following this session, so the comparison has to come
  // before the session ID is raised.
  if (networkQualityTracker_ && networkQualityTracker_->activeSessionID() == currentSessionID_)
    networkQualityTracker_->endSession("transport_preserved_for_recovery", true);
  cancelNetworkQualityPingProbe("transport_preserved_for_recovery");
  // Raising the ID makes pending callbacks of the old session stale: the posted preservation step
  // and the supplemental finish both compare it before acting. It rises again with each batch
  // attempt and with the offer, so an ID taken before this call must not be used as current
  // afterwards.
  ++currentSessionID_;
  endTransportFailureLadder();
  completion_.endVisibleRepairWait();
  DictationRecoveryFlow::cancel(finishTask_);
  DictationRecoveryFlow::cancel(finishWatchdogTask_);
  alternateFinish_->cancelWatchdog();
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("transport reset for recovery");
  removeInputTapIfNeeded();
  if (appleSpeechSession_) {
    if (operatingSystemMajorVersion_ >= 26) appleSpeechSession_->cancel();
    appleSpeechSession_.reset();
  }
  cancelSpeechStreamTransportAndPreparation("transport reset for recovery");
  hybridAppleBridge_->reset();
  hybridHandedOverAnalyzer_.reset();
  if (hybridFanout_) {
    hybridFanout_->cancel();
    hybridFanout_.reset();
  }
  if (hybridRecoveryCapture_) {
    hybridRecoveryCapture_->discard();
    hybridRecoveryCapture_.reset();
  }
  // The start-up flag of the analyzer keeps its value.
  live_.setAuthorityEstablished(false);
  hybridStartedAt_.reset();
  // After a preservation this is the second finish on the same streamer, since
  // preserveCurrentRecordingAfterTransportFailure finishes it and leaves it in place. finish must
  // therefore stay harmless when repeated. From the second attempt on, the streamer is normally
  // already gone.
  if (audioStreamer_) audioStreamer_->finish();
  tearDownAlternateSpeechConnection();
  audioStreamer_.reset();
  recordingStartedAt_.reset();
  // A transcript or finish marker of the reset session must not reach the
  // re-transcription's completion.
  alternateEvents_->reset();
  alternateFinish_->reset();
  audioLevelReporter_.reset();
  // With the reporter gone no further level would follow, so a last 0 keeps the display from
  // staying at the last level heard.
  if (onAudioLevel) onAudioLevel(0);
}

// ---- Automatic attempts

void DictationController::startNextAutomaticRecoveryAttempt(const std::string& source) {
  const int64_t attempts = recovery_.automaticAttemptCount;
  // The count holds the attempts already started: 0, 1 and 2 start attempts 1, 2 and 3, and 3
  // leads to the offer. An unusable recording also takes the path below, where
  // presentRecoveryAvailable turns it into a terminal failure.
  if (DictationRecoveryFlow::usable(recoveryRecording_) && attempts < DictationRecoveryFlow::kAutomaticAttemptLimit) {
    recovery_.automaticAttemptCount = attempts + 1;
    startBatchRecovery(source, AutomaticRecoveryAttempt{attempts + 1});
    return;
  }
  presentRecoveryAvailable(kStillHavingTrouble);
}

void DictationController::startBatchRecovery(const std::string& source, AutomaticRecoveryAttempt attempt) {
  if (!DictationRecoveryFlow::usable(recoveryRecording_)) {
    fail(kRecordingNoLongerAvailable, false);
    return;
  }
  stopTransportPreservingRecovery();
  // The generation identifies one attempt, apart from the session ID. Callbacks of an earlier
  // attempt carry a lower number and are dropped by isCurrentBatchRecovery.
  const uint64_t generation = ++recoveryAttemptGeneration_;
  // The state and the new generation must both be in place before setRecoveryStage, which drops a
  // stage unless the controller is recovering and the generation matches.
  setState(State::recovering);
  record(batchLine(source, generation,
                   "phase=attempt_started attempt=" + std::to_string(attempt.number) + " limit=" +
                       std::to_string(DictationRecoveryFlow::kAutomaticAttemptLimit) + " surface=speech_bubble"));
  if (onAutomaticRecoveryAttempt) onAutomaticRecoveryAttempt(attempt);
  setRecoveryStage(AlternateSpeechBatchTranscriptionStage::preparing, source, generation);
  // The task is a shared flag that turns true on cancellation. The attempt's later steps hold the
  // same flag, so cancelling reaches work that is already queued.
  auto task = DictationRecoveryFlow::start(recovery_.recoveryTask);
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  platform::MainLoop::shared().post([weakSelf, source, attempt, generation, task] {
    if (*task) return;
    if (auto self = weakSelf.lock()) self->beginBatchRecovery(source, attempt, generation, task);
  });
}

void DictationController::setRecoveryStage(AlternateSpeechBatchTranscriptionStage stage, const std::string& source,
                                           uint64_t generation) {
  if (generation != recoveryAttemptGeneration_ || state_ != State::recovering) return;
  record(batchLine(source, generation, "phase=" + alternateSpeechBatchTranscriptionStageName(stage)));
  if (onRecoveryStageChange) onRecoveryStageChange(stage);
}

bool DictationController::isCurrentBatchRecovery(uint64_t generation, const std::shared_ptr<bool>& task) const {
  // A null task counts as not cancelled. The recording is tested again at each call, so an attempt
  // also stops being current when its file disappears midway.
  return !(task && *task) && state_ == State::recovering && generation == recoveryAttemptGeneration_ &&
         DictationRecoveryFlow::usable(recoveryRecording_);
}

void DictationController::beginBatchRecovery(const std::string& source, AutomaticRecoveryAttempt attempt,
                                             uint64_t generation, std::shared_ptr<bool> task) {
  // The local copy keeps the recording alive even if the member is replaced meanwhile. It may be
  // null here, and the check below must pass before it is used.
  auto recording = recoveryRecording_;
  if (!isCurrentBatchRecovery(generation, task)) {
    endStaleBatchRecovery(generation, task);
    return;
  }
  record(batchLine(source, generation,
                   "phase=preparing chunks=" + std::to_string(recording->chunkCount()) +
                       " bytes=" + std::to_string(recording->plaintextByteCount())));
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  // A failure of a current attempt is recorded and the series goes on; one
  // of an attempt that is no longer current (or a cancellation) ends it.
  auto failed = [weakSelf, source, attempt, generation, task](std::exception_ptr error, const std::string& phase,
                                                              const std::string& message) {
    auto self = weakSelf.lock();
    // A cancellation ends the attempt in silence: nothing is logged as failed and no next attempt
    // is started.
    if (!self || platform::isCancellationError(error)) return;
    if (!self->isCurrentBatchRecovery(generation, task)) {
      self->endStaleBatchRecovery(generation, task);
      return;
    }
    self->recordBatchRecoveryFailure(error, source, generation, phase);
    self->continueAutomaticRecoveryAfterFailure(source, attempt, generation, message);
  };
  // The steps run in a chain: decrypt, fetch the access token, report the upload stage, then end
  // through failed. Each result may arrive after the attempt was superseded, so currency is
  // checked again before each further step.
  recording->decryptedData([weakSelf, source, generation, task, failed](std::optional<std::vector<uint8_t>> audio,
                                                                        std::exception_ptr error) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (error || !audio) {
      failed(error ? error : std::make_exception_ptr(RecoveryUnavailable()), "decrypt", kRecordingUnverifiable);
      return;
    }
    if (!self->isCurrentBatchRecovery(generation, task)) {
      self->endStaleBatchRecovery(generation, task);
      return;
    }
    // The audio is moved into shared storage, so copying the callback copies a pointer and not the
    // bytes, and the decrypted data can be let go as soon as it is no longer needed.
    auto decrypted = std::make_shared<std::vector<uint8_t>>(std::move(*audio));
    self->alternateSpeechAccessToken_(
        DictationRecoveryFlow::kAccessTokenMinimumValiditySeconds,
        [weakSelf, source, generation, task, failed, decrypted](std::optional<std::string> token,
                                                                std::exception_ptr error) mutable {
          // No currency check is needed ahead of this branch because failed makes its own.
          if (error || !token) {
            failed(error ? error : std::make_exception_ptr(BetaServiceError::unconfigured()), "credential",
                   kBetaAccessUnavailable);
            return;
          }
          auto self = weakSelf.lock();
          if (!self) return;
          if (!self->isCurrentBatchRecovery(generation, task)) {
            self->endStaleBatchRecovery(generation, task);
            return;
          }
          self->setRecoveryStage(AlternateSpeechBatchTranscriptionStage::uploading, source, generation);
          // No batch transcriber serves this road: the request fails as not
          // configured and the decrypted audio is let go.
          decrypted.reset();
          // The failure is posted instead of reported at once, so the transport reset and the next
          // attempt it triggers do not run inside the token callback.
          platform::MainLoop::shared().post([failed] {
            failed(std::make_exception_ptr(SpeechStreamSessionError::notConfigured()), "batch_request",
                   kStillHavingTrouble);
          });
        });
  });
}

void DictationController::endStaleBatchRecovery(uint64_t generation, const std::shared_ptr<bool>& task) {
  // Cancelled, superseded or already ended: silent. Still the running
  // attempt but its recording went away: nothing further could come, so
  // the session ends rather than staying recovering.
  if (!(task && *task) && state_ == State::recovering && generation == recoveryAttemptGeneration_ &&
      !DictationRecoveryFlow::usable(recoveryRecording_))
    fail(kRecordingNoLongerAvailable, false);
}

void DictationController::recordBatchRecoveryFailure(std::exception_ptr error, const std::string& source,
                                                     uint64_t generation, const std::string& phase) {
  // A failed decryption without an error of its own ends in "phase=failed failurePhase=decrypt
  // type=RecoveryUnavailable domain=Rirerezudu.RecoveryUnavailable code=0".
  record(batchLine(source, generation,
                   "phase=failed failurePhase=" + phase + " " + DictationRecoveryFlow::failureDetail(error)),
         DiagnosticLevel::warning);
}

void DictationController::continueAutomaticRecoveryAfterFailure(const std::string& source,
                                                                AutomaticRecoveryAttempt attempt,
                                                                uint64_t generation, const std::string& message) {
  if (state_ != State::recovering || generation != recoveryAttemptGeneration_ ||
      !DictationRecoveryFlow::usable(recoveryRecording_))
    return;
  const int64_t count = recovery_.automaticAttemptCount;
  // The count already includes the attempt that just failed. After attempt 1 it is 1, so another
  // follows and the log says next=2; after attempt 3 it is 3, so none follows and the log says
  // next=0.
  const bool another = count <= DictationRecoveryFlow::kAutomaticAttemptLimit - 1;
  record(batchLine(source, generation,
                   "phase=attempt_failed attempt=" + std::to_string(attempt.number) +
                       " limit=" + std::to_string(DictationRecoveryFlow::kAutomaticAttemptLimit) +
                       " next=" + std::to_string(another ? count + 1 : 0) + " surface=speech_bubble"),
         DiagnosticLevel::warning);
  if (another) {
    startNextAutomaticRecoveryAttempt(source);
  } else {
    // Only the last attempt's message goes to the offer; those of the earlier attempts are dropped
    // when the next one starts.
    presentRecoveryAvailable(message);
  }
}

// ---- The offer

void DictationController::presentRecoveryAvailable(const std::string& message) {
  if (!DictationRecoveryFlow::usable(recoveryRecording_)) {
    fail(message, false);
    return;
  }
  stopTransportPreservingRecovery();
  // The caller may be the running attempt: it is forgotten, not cancelled.
  recovery_.recoveryTask.reset();
  // Leaving the recovering state also makes isCurrentBatchRecovery false, so a late callback of
  // the last attempt can neither fail the session nor start another attempt.
  setState(State::recoveryAvailable);
  record("[EmptyTranscriptRecovery] action=manual_recovery_available attempts=" +
         std::to_string(recovery_.automaticAttemptCount) +
         " limit=" + std::to_string(DictationRecoveryFlow::kAutomaticAttemptLimit) +
         " surface=speech_bubble bytes=" + std::to_string(recoveryRecording_->plaintextByteCount()));
  publishRecoveryAvailable(message);
}

void DictationController::publishRecoveryAvailable(const std::string& message) {
  // A supplemental recovery that still holds the whole recording keeps it
  // for Retry and Discard, as its failure texts tell the user.
  const auto capture = supplementalRecovery_ && supplementalRecovery_->ownsPresentation()
                           ? supplementalRecovery_->capture()
                           : nullptr;
  // isAvailable is itself a callable that may be unset, so it is tested before being called. An
  // unset one counts as not retained.
  const bool recordingRetained = capture && capture->isAvailable && capture->isAvailable();
  // An interrupted batch transcription is offered for Retry only while the supplemental recovery
  // still has the whole recording; otherwise the session ends in the terminal failure, even though
  // the state was already recoveryAvailable.
  if (interruptedBatchTranscribe_ && !recordingRetained) {
    record("[RecoveryPresentation] phase=terminal_error popup=false");
    fail(UserFacingFailure(UserFacingFailure::recoveryFailed).rawValue(), false);
    return;
  }
  if (onRecoveryAvailable)
    onRecoveryAvailable(UserFacingFailure::approved(message, UserFacingFailure::recordingSavedRetryOrDiscard));
}

// ---- Completion through the supplemental recovery

void DictationController::finishSupplementalRecovery(std::shared_ptr<SupplementalDictationRecovering> recovery,
                                                     uint64_t sessionID) {
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("Supplemental recovery recording finalized");
  removeInputTapIfNeeded();
  if (hybridFanout_)
    hybridFanout_->flush(activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe);
  // The input is finished after the flush, so audio still held in the fan-out can get in before
  // the end.
  if (speechStreamAudioInput_) speechStreamAudioInput_->finish();
  auto task = DictationRecoveryFlow::start(speechStreamFinishTask_);
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  // The callback holds the recovery itself, because it needs its completion source or failure text
  // even if the controller has let go of it by then.
  recovery->finish([weakSelf, recovery, sessionID, task](std::optional<std::string> transcript,
                                                         std::exception_ptr error) {
    if (*task) return;
    auto self = weakSelf.lock();
    if (!self || self->currentSessionID_ != sessionID || self->state_ != State::finishing) return;
    // Cleared only if it is still this finish's task, so a newer one stored in the meantime stays
    // cancellable.
    if (self->speechStreamFinishTask_ == task) self->speechStreamFinishTask_.reset();
    // An empty transcript still counts as one and goes to complete; only an error or an absent
    // value leads on to the offer.
    if (!error && transcript) {
      self->complete(*transcript, recovery->completionSource());
      return;
    }
    if (platform::isCancellationError(error)) return;
    self->setState(State::recoveryAvailable);
    self->publishRecoveryAvailable(recovery->failureMessage(error));
  });
}

// ---- The terminal failure

void DictationController::fail(const std::string& message, bool requiresAppUpdate) {
  if (feedbackFinishIsActive_) {
    // A spoken-feedback finish keeps its audio: no clean-up, no failure.
    setState(State::recoveryAvailable);
    record("[FeedbackCapture] action=finish_incomplete audioCleanupDeferred=true");
    return;
  }
  // Recorded before cleanUp, while the provider that was in use can still be read from the
  // controller.
  Diagnostics::shared().recordTerminalDictationFailure(
      developmentTranscriptionProviderName(activeTranscriptionProvider_), message);
  cleanUp();
  failureRequiresAppUpdate_ = requiresAppUpdate;
  const std::string text = UserFacingFailure::approved(message, UserFacingFailure::dictation);
  // catalogMatched is true only when the approved text equals the message passed in, so false
  // shows that the user saw another text than the one the caller gave.
  record("[CustomerError] phase=presented catalogMatched=" + boolText(text == message));
  if (onFailure) onFailure(text);
  // The flag holds the caller's value only while onFailure runs, so a handler has to read it
  // during the call and not later.
  failureRequiresAppUpdate_ = false;
}

}  // namespace rz
