#pragma once
// The dictation controller's session parts as tests stand them in and read
// them: what a recording start or the session's flow would otherwise make or
// hold. Only tests use this; the product reaches the controller through its
// public operations.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/SpeechStreamLiveLane.h"
#include "dictation/SpeechStreamProviderSession.h"

namespace rz {

struct DictationControllerTestAccess {
  // ---- Standing parts in.
  static void setAppleSpeechStarter(DictationController& c, std::shared_ptr<DictationAppleSpeechStarting> starter) {
    c.appleSpeech_->setStarter(std::move(starter));
  }
  static void setDictationRecordingReview(DictationController& c, std::shared_ptr<DictationRecordingReview> review) {
    c.review_->adopt(std::move(review));
  }
  static void setActiveStreamingConfiguration(DictationController& c,
                                              AlternateSpeechStreamingConfiguration configuration) {
    c.alternate_->beginRecording(configuration);
  }
  static void setRecoveryRecording(DictationController& c, std::shared_ptr<RecoverableAudioRecording> recording,
                                   std::optional<AudioSpeechMetrics> metrics = std::nullopt) {
    c.recovery_->holdRecording(std::move(recording), metrics);
  }
  static void setHybridRecoveryCapture(DictationController& c, std::shared_ptr<RecoveryAudioCapturing> capture) {
    c.hybridRecoveryCapture_ = std::move(capture);
  }
  static void setRecoveryRecordingFactory(DictationController& c,
                                          AlternateSpeechProviderSession::RecoveryRecordingFactory factory) {
    c.alternate_->session().setRecoveryRecordingFactory(std::move(factory));
  }
  static void setConnection(DictationController& c, std::shared_ptr<AlternateSpeechStreamingConnection> connection) {
    c.alternate_->session().setConnection(std::move(connection));
  }
  static void setSupplementalRecovery(DictationController& c,
                                      std::shared_ptr<SupplementalDictationRecovering> recovery) {
    c.supplementalRecovery_ = std::move(recovery);
  }
  static void setSpeechStreamSession(DictationController& c,
                                     std::shared_ptr<SpeechStreamSessionControlling> session) {
    c.speechStream_->adopt(std::move(session));
  }
  // The on-device analyzer finishes only from system 26 on.
  static void setOperatingSystemMajorVersion(DictationController& c, int major) {
    c.configuration_.operatingSystemMajorVersion = major;
  }
  // A prewarmed alternate-speech connection for the next start.
  static void setPreparedConnection(DictationController& c, DictationPreparedConnection prepared) {
    c.alternate_->session().setPreparedConnection(std::move(prepared));
  }

  // ---- Entry points of the session's own callbacks and components, driven
  // directly.
  static const AlternateSpeechEvents& alternateSpeechEvents(const DictationController& c) { return c.alternate_->events(); }
  static const AlternateSpeechFinish& alternateSpeechFinish(const DictationController& c) { return c.alternate_->finish(); }
  static bool alternateSpeechLiveRepairInProgress(const DictationController& c) { return c.alternate_->repairLadder().inProgress(); }
  static int alternateSpeechLiveRepairStarts(const DictationController& c) { return c.alternate_->repairLadder().starts(); }
  static const std::shared_ptr<AlternateSpeechAudioStreamer>& audioStreamer(const DictationController& c) { return c.alternate_->streamer(); }
  static void awaitVisibleRepairProgress(DictationController& c, const std::string& baseline) { return c.completer_->awaitVisibleRepairProgress(baseline); }
  static void beginFeedbackRecordingTrace(DictationController& c) { return c.feedback_.beginRecordingTrace(); }
  static const std::shared_ptr<AlternateSpeechStreamingConnection>& connection(const DictationController& c) { return c.alternate_->connection(); }
  static void consumeAlternateSpeechEvent(DictationController& c, uint64_t sessionID, uint64_t transportGeneration, const AlternateSpeechSTTEvent& event) { return c.alternate_->consumeEvent(sessionID, transportGeneration, event); }
  static void consumeHybridApplePartial(DictationController& c, const std::string& text, uint64_t sessionID) { return c.onDevice_->consumePartial(text, sessionID); }
  static void consumeSpeechStreamCheckpoint(DictationController& c, const SpeechStreamTurnCheckpoint& checkpoint, uint64_t sessionID, bool publishesPresentation) { return c.speechLive_->consumeCheckpoint(checkpoint, sessionID, publishesPresentation); }
  static void consumeSpeechStreamPartial(DictationController& c, const std::string& text, uint64_t sessionID) { return c.speechLive_->consumePartial(text, sessionID); }
  static void establishSpeechStreamAuthority(DictationController& c, uint64_t sessionID, const std::string& eventType, const std::string& authorityReason) { return c.speechLive_->establishAuthority(sessionID, eventType, authorityReason); }
  static void fail(DictationController& c, const std::string& message, bool requiresAppUpdate) { return c.fail(message, requiresAppUpdate); }
  static void finishWithHybridAppleFallbackIfAvailable(DictationController& c, uint64_t sessionID, const std::string& reason, bool waitForStartup, std::function<void(HybridAppleFallbackOutcome)> completion) { return c.onDevice_->finishWithFallback(sessionID, reason, waitForStartup, std::move(completion)); }
  static void handleHybridAppleFailure(DictationController& c, const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID) { return c.onDevice_->handleFailure(error, sessionID); }
  static bool hasAlternateSpeechLiveRepairTask(const DictationController& c) { return c.alternate_->repairLadder().hasTask(); }
  static constexpr auto kRetainedFeedbackAudioLifetime = DictationRecoveryLane::kRetainedFeedbackAudioLifetime;
  static const std::shared_ptr<DictationLatencyTrace>& latencyTrace(const DictationController& c) { return c.startup_.trace(); }
  static void makeRecoveryJournal(DictationController& c, std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion) { return c.recovery_->makeJournal(std::move(completion)); }
  static std::optional<std::string> pendingTransportFailureMessage(const DictationController& c) { return c.alternate_->repairLadder().pendingTransportFailureMessage(); }
  static void startNextAutomaticRecoveryAttempt(DictationController& c, const std::string& source) { return c.recovery_->attempts().startNext(source); }

  // ---- Reading them.
  static int64_t activeTrailingCaptureMilliseconds(const DictationController& c) { return c.activeTrailingCaptureMilliseconds_; }
  static uint64_t alternateSpeechTransportGeneration(const DictationController& c) { return c.alternate_->session().transportGeneration(); }
  static bool awaitingVisibleRepairProgress(const DictationController& c) { return c.completer_->repairVisibleBaseline().has_value(); }
  static const std::shared_ptr<DictationRecordingReview>& dictationRecordingReview(const DictationController& c) { return c.review_->review(); }
  static bool feedbackFinishIsActive(const DictationController& c) { return c.feedbackFinishIsActive_; }
  static bool hasSpeechStreamFinishTask(const DictationController& c) { return c.finish_->hasSpeechStreamFinish(); }
  static bool hasSpeechStreamStartupTask(const DictationController& c) { return c.speechStream_->hasStartupTask(); }
  static bool hybridAlternateSpeechAuthorityEstablished(const DictationController& c) { return c.live_.authorityEstablished(); }
  static const std::shared_ptr<HybridAppleBridge>& hybridAppleBridge(const DictationController& c) { return c.onDevice_->bridge(); }
  static const std::shared_ptr<HybridProviderAudioFanout>& hybridAudioFanout(const DictationController& c) { return c.hybridFanout_; }
  static const std::shared_ptr<RecoveryAudioCapturing>& hybridRecoveryCapture(const DictationController& c) { return c.hybridRecoveryCapture_; }
  static const std::string& latestAcknowledgedVisibleTranscript(const DictationController& c) { return c.completer_->latestAcknowledgedVisibleTranscript(); }
  static uint64_t manualRecoveryGeneration(const DictationController& c) { return c.recovery_->manualGeneration(); }
  static const std::optional<double>& recordingStartedAt(const DictationController& c) { return c.recordingStartedAt_; }
  static uint64_t recoveryAttemptGeneration(const DictationController& c) { return c.recovery_->attempts().generation(); }
  static const std::shared_ptr<RecoverableAudioRecording>& recoveryRecording(const DictationController& c) { return c.recovery_->recording(); }
  static const std::map<std::string, DictationRecoveryLane::RetainedFeedbackAudio>& retainedFeedbackAudio(const DictationController& c) { return c.recovery_->retainedFeedbackAudio(); }
  static const SpeechBubbleProcessing& speechBubbleProcessing(const DictationController& c) { return c.speechBubbleProcessing_; }
  static const std::shared_ptr<SpeechStreamAudioInput>& speechStreamAudioInput(const DictationController& c) { return c.speechStream_->input(); }
  static uint64_t startupGeneration(const DictationController& c) { return c.startupGeneration_; }
  static const std::optional<std::string>& startupID(const DictationController& c) { return c.startup_.startupID(); }
  static const std::shared_ptr<SupplementalDictationRecovering>& supplementalRecovery(const DictationController& c) { return c.supplementalRecovery_; }
};

}  // namespace rz
