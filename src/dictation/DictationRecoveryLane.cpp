// The saved recording of a dictation whose live path could not deliver, as
// DictationRecoveryLane keeps it: held, taken, superseded or deleted; its
// preservation after a transport failure, which hands it to the automatic
// batch attempts; and the audio a feedback finish keeps for 900 s. Also the
// recovery flow's pure parts.
//
// Main thread only. A step that resumes later holds the lane's owner token
// weakly and acts only while its session is still the current one.

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "dictation/DictationRecoveryFlow.h"
#include "dictation/DictationRecoveryLane.h"
#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "platform/random.h"
#include "platform/text.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"

namespace rz {

void recovery_log::record(const std::string& line, DiagnosticLevel level) { Diagnostics::shared().record(line, level); }

namespace {

using recovery_log::record;

constexpr const char* kEncryptedRecordingUnavailableSuffix = " The encrypted recovery recording was unavailable.";

std::string number(uint64_t value) { return std::to_string(value); }

// A thrown type's readable name.
std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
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

}  // namespace rz
