// The saved recording of a dictation whose live path could not deliver:
// preservation after a transport failure, the reset of every transport while
// the recording is kept, the automatic batch attempts and the offer (handed
// to DictationBatchRecovery), the completion of a session whose transcript
// belongs to the supplemental recovery, and the terminal failure every
// ending without a transcript goes through.
//
// Main thread only. Every step that resumes later holds the controller
// weakly and acts only while its session (or attempt generation) is still
// the current one.

#include <cxxabi.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/AlternateSpeechLiveRepair.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationController.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/DictationRecoveryFlow.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/cancellation.h"
#include "platform/cancellation_error.h"
#include "platform/caught_error.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "platform/random.h"
#include "platform/text.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

void recovery_log::record(const std::string& line, DiagnosticLevel level) { Diagnostics::shared().record(line, level); }

namespace {

using recovery_log::record;

constexpr const char* kEncryptedRecordingUnavailableSuffix = " The encrypted recovery recording was unavailable.";

std::string boolText(bool value) { return value ? "true" : "false"; }
std::string number(uint64_t value) { return std::to_string(value); }


// A thrown type's readable name.
std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The server draft's checkpoint the interrupted run journalled; one that
// cannot be read is rebuilt from the wording.
ServerDictationCheckpoint restoredCheckpoint(const RestoredDurableDictation& restored) {
  std::optional<ServerDictationCheckpoint> checkpoint;
  if (restored.accepted && restored.accepted->serverCheckpoint) {
    try {
      checkpoint = nlohmann::json::parse(*restored.accepted->serverCheckpoint).get<ServerDictationCheckpoint>();
    } catch (...) {
    }
  }
  if (!checkpoint) {
    checkpoint.emplace();
    checkpoint->accepted.raw = restored.accepted ? restored.accepted->raw : "";
    checkpoint->accepted.text = restored.accepted ? restored.accepted->text : "";
    checkpoint->visible_raw = restored.prefix;
  }
  return *checkpoint;
}

}  // namespace

// ---- The flow's pure parts

bool DictationRecoveryFlow::usable(const std::shared_ptr<RecoverableAudioRecording>& recording) {
  return recording && recording->chunkCount() >= 1 && recording->plaintextByteCount() >= 1 &&
         recording->fileExists();
}

std::string DictationRecoveryFlow::failureDetail(std::exception_ptr error) {
  // The type's name and its bridged domain and code: a case's code is its
  // position among the type's cases.
  auto bridged = [](const std::string& type, int64_t code) {
    return "type=" + type + " domain=Rirerezudu." + type + " code=" + std::to_string(code);
  };
  const platform::CaughtError caught(error);
  if (const auto* failure = caught.as<BetaServiceError>())
    return bridged("BetaServiceError", static_cast<int64_t>(failure->kind()));
  if (const auto* failure = caught.as<SpeechStreamSessionError>())
    return bridged("SpeechStreamSessionError", static_cast<int64_t>(failure->kind()));
  if (caught.is<RecoveryUnavailable>()) return bridged("RecoveryUnavailable", 0);
  const auto native = caught.native();
  // The whole qualified name ("std::runtime_error"), as the log has it.
  const auto* thrown = caught.as<std::exception>();
  return "type=" + (thrown ? typeName(typeid(*thrown)) : std::string("unknown")) + " domain=" + native.domain +
         " code=" + std::to_string(native.code);
}

// ---- The session's saved recording

void DictationRecoveryLane::holdRecording(std::shared_ptr<RecoverableAudioRecording> recording,
                                          std::optional<AudioSpeechMetrics> metrics) {
  recording_ = std::move(recording);
  recordingMetrics_ = metrics;
}

std::shared_ptr<RecoverableAudioRecording> DictationRecoveryLane::takeRecording() {
  recordingMetrics_.reset();
  return std::exchange(recording_, nullptr);
}

void DictationRecoveryLane::discardRecording(const std::string& provider, const std::string& reason) {
  if (recording_) {
    record("[EncryptedRecovery] provider=" + provider + " phase=deleted reason=" + reason +
           " chunks=" + std::to_string(recording_->chunkCount()) +
           " bytes=" + std::to_string(recording_->plaintextByteCount()));
    recording_->deleteRecording();
  }
  holdRecording(nullptr);
}

void DictationRecoveryLane::supersedeRecording(std::shared_ptr<RecoverableAudioRecording> recording,
                                               std::optional<AudioSpeechMetrics> metrics,
                                               const std::string& provider) {
  if (recording_ != recording) discardRecording(provider, "superseded_by_finished_recording");
  holdRecording(std::move(recording), metrics);
}

void DictationRecoveryLane::preserveAfterTransportFailure(uint64_t sessionID, const std::string& message) {
  if (!host_.holdsPreservableRecording(sessionID)) {
    host_.failSession(message);
    return;
  }
  const std::string session = number(sessionID);
  if (preservationSessionID_ == sessionID) {
    record("[EncryptedRecovery] session=" + session + " duplicate_preservation_ignored=true");
    return;
  }
  preservationSessionID_ = sessionID;
  auto finalized = host_.stopCaptureForPreservation();
  std::weak_ptr<void> owner = owner_;
  mainThread_.post([this, owner, finalized, sessionID, message] {
    auto recording = finalized();
    auto alive = owner.lock();
    if (!alive) return;
    preservationFinalized(sessionID, message, std::move(recording));
  });
}

void DictationRecoveryLane::preservationFinalized(uint64_t sessionID, const std::string& message,
                                                  std::shared_ptr<RecoverableAudioRecording> recording) {
  if (host_.sessionID() != sessionID || preservationSessionID_ != sessionID) {
    if (recording) recording->deleteRecording();
    return;
  }
  preservationSessionID_.reset();
  if (!DictationRecoveryFlow::usable(recording)) {
    host_.failSession(message + kEncryptedRecordingUnavailableSuffix);
    return;
  }
  // This recording holds the whole session; one held from earlier in the
  // session is superseded by it.
  if (recording_ && recording_ != recording) recording_->deleteRecording();
  holdRecording(recording);
  record("[EncryptedRecovery] session=" + number(sessionID) + " phase=preserved reason=transport_failure chunks=" +
         std::to_string(recording->chunkCount()) + " bytes=" + std::to_string(recording->plaintextByteCount()));
  if (!recording->fileExists()) {
    host_.failSession(message + kEncryptedRecordingUnavailableSuffix);
    return;
  }
  record("[AlternateSpeechBatchRecovery] source=automatic_transport_failure phase=scheduled "
         "manualControlsShown=false");
  attempts_.resetAttempts();
  attempts_.startNext("transport_failure");
}

// ---- Audio a feedback finish keeps

void DictationRecoveryLane::retainFeedbackAudio(std::shared_ptr<SpeechStreamRecoveryJournal> journal,
                                                std::shared_ptr<RecoverableAudioRecording> recording) {
  const std::string key = platform::lowercased(platform::makeUUID());
  const int64_t bytes = (journal ? journal->byteCount() : 0) + (recording ? recording->plaintextByteCount() : 0);
  retainedFeedbackAudio_[key] = RetainedFeedbackAudio{journal, recording};
  std::weak_ptr<void> owner = owner_;
  scheduler_.schedule(
      kRetainedFeedbackAudioLifetime, mainThread_,
      [this, owner, key] {
        auto alive = owner.lock();
        if (!alive) return;
        auto found = retainedFeedbackAudio_.find(key);
        if (found == retainedFeedbackAudio_.end()) return;
        auto entry = std::move(found->second);
        retainedFeedbackAudio_.erase(found);
        // A journal that a durable dictation journal backs outlives the
        // feedback window: the durable journal's own expiry ends it.
        if (entry.journal && !entry.journal->durable()) entry.journal->discard();
        if (entry.recording) entry.recording->deleteRecording();
      },
      platform::TimerClock::continuous);
  record("[FeedbackCapture] action=unfinished_audio_retained bytes=" + std::to_string(bytes) +
         " retryPresented=false");
}

// ---- Transport reset while the recording is kept

void DictationController::stopTransportPreservingRecovery() {
  endSpeechBubbleProcessing();
  if (configuration_.networkQualityTracker && configuration_.networkQualityTracker->activeSessionID() == currentSessionID_)
    configuration_.networkQualityTracker->endSession("transport_preserved_for_recovery", true);
  alternate_->cancelPingProbe("transport_preserved_for_recovery");
  ++currentSessionID_;
  alternate_->repairLadder().endSession();
  completer_->endVisibleRepairWait();
  cancelDictationTask(finishTask_);
  finish_->cancelWatchdog();
  alternate_->finish().cancelWatchdog();
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("transport reset for recovery");
  capture_->removeInputTapIfNeeded();
  appleSpeech_->releaseAnalyzer(configuration_.operatingSystemMajorVersion >= 26);
  cancelSpeechStreamTransportAndPreparation("transport reset for recovery");
  onDevice_->releaseBridge();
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
  onDevice_->forgetStart();
  alternate_->resetTransport();
  recordingStartedAt_.reset();
  observer_->audioLevel(0);
}

// ---- The offer

void DictationController::publishRecoveryAvailable(const std::string& message) {
  // A supplemental recovery that still holds the whole recording keeps it
  // for Retry and Discard, as its failure texts tell the user.
  const auto capture = supplementalRecovery_ && supplementalRecovery_->ownsPresentation()
                           ? supplementalRecovery_->capture()
                           : nullptr;
  const bool recordingRetained = capture && capture->isAvailable && capture->isAvailable();
  if (recovery_->interruptedBatchTranscribe() && !recordingRetained) {
    record("[RecoveryPresentation] phase=terminal_error popup=false");
    fail(UserFacingFailure(UserFacingFailure::recoveryFailed).rawValue(), false);
    return;
  }
  observer_->recoveryAvailable(UserFacingFailure::approved(message, UserFacingFailure::recordingSavedRetryOrDiscard));
}

// ---- Completion through the supplemental recovery

void DictationController::finishSupplementalRecovery(std::shared_ptr<SupplementalDictationRecovering> recovery,
                                                     uint64_t sessionID) {
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("Supplemental recovery recording finalized");
  capture_->removeInputTapIfNeeded();
  if (hybridFanout_)
    hybridFanout_->flush(activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe);
  speechStream_->endInput();
  auto task = finish_->holdSpeechStreamFinish();
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  recovery->finish([weakSelf, recovery, sessionID, task](std::optional<std::string> transcript,
                                                         std::exception_ptr error) {
    if (task->isCancelled()) return;
    auto self = weakSelf.lock();
    if (!self || self->currentSessionID_ != sessionID || self->state_ != State::finishing) return;
    self->finish_->releaseSpeechStreamFinish(task);
    if (!error && transcript) {
      self->completer_->complete(*transcript, recovery->completionSource());
      return;
    }
    if (platform::isCancellationError(error)) return;
    self->setState(State::recoveryAvailable);
    self->publishRecoveryAvailable(recovery->failureMessage(error));
  }, mainThread_);
}

// ---- A recording restored from an interrupted run

void DictationController::adoptRestoredRecording(uint64_t sessionID, const RestoredDurableDictation& restored,
                                                 std::shared_ptr<DictationFeedbackTrace> trace) {
  feedback_.setTrace(std::move(trace));
  activeTranscriptionProvider_ = DevelopmentTranscriptionProvider::speechStreamTranscribe;
  if (configuration_.serverOwnedDictation) {
    review_->begin(sessionID);
    if (const auto& review = review_->review(); review && review->remote())
      review->remote()->restore(restoredCheckpoint(restored));
  }
  speechStream_->adoptRestored(sessionID, restored, configuration_.serverOwnedDictation);
}

// ---- The terminal failure

void DictationController::fail(const std::string& message, bool requiresAppUpdate) {
  if (feedbackFinishIsActive_) {
    // A spoken-feedback finish keeps its audio: no clean-up, no failure.
    setState(State::recoveryAvailable);
    record("[FeedbackCapture] action=finish_incomplete audioCleanupDeferred=true");
    return;
  }
  Diagnostics::shared().recordTerminalDictationFailure(
      developmentTranscriptionProviderName(activeTranscriptionProvider_), message);
  cleanUp();
  failureRequiresAppUpdate_ = requiresAppUpdate;
  const std::string text = UserFacingFailure::approved(message, UserFacingFailure::dictation);
  record("[CustomerError] phase=presented catalogMatched=" + boolText(text == message));
  observer_->dictationFailed(text);
  failureRequiresAppUpdate_ = false;
}

}  // namespace rz
