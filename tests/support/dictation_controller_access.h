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

#include "dictation/DictationController.h"

namespace rz {

struct DictationControllerTestAccess {
  // ---- Standing parts in.
  static void setAppleSpeechStarter(DictationController& c, std::shared_ptr<DictationAppleSpeechStarting> starter) {
    c.appleSpeechStarter_ = std::move(starter);
  }
  static void setDictationRecordingReview(DictationController& c, std::shared_ptr<DictationRecordingReview> review) {
    c.dictationRecordingReview_ = std::move(review);
  }
  static void setActiveStreamingConfiguration(DictationController& c,
                                              AlternateSpeechStreamingConfiguration configuration) {
    c.activeStreamingConfiguration_ = std::move(configuration);
  }
  static void setRecoveryRecording(DictationController& c, std::shared_ptr<RecoverableAudioRecording> recording,
                                   std::optional<AudioSpeechMetrics> metrics = std::nullopt) {
    c.setRecoveryRecording(std::move(recording), metrics);
  }
  static void setHybridRecoveryCapture(DictationController& c, std::shared_ptr<RecoveryAudioCapturing> capture) {
    c.hybridRecoveryCapture_ = std::move(capture);
  }
  static void setRecoveryRecordingFactory(DictationController& c,
                                          DictationController::RecoveryRecordingFactory factory) {
    c.recoveryRecordingFactory_ = std::move(factory);
  }
  // The recording review's lane and the on-device provisional lane.
  static void setLiveReviewing(DictationController& c, std::shared_ptr<DictationLiveReviewing> reviewing) {
    c.liveReviewing_ = std::move(reviewing);
  }
  static void setOnDeviceProvisional(DictationController& c, std::shared_ptr<DictationOnDeviceProvisional> lane) {
    c.onDeviceProvisional_ = std::move(lane);
  }
  // The finish and recovery lanes in place of the controller's own.
  static void setFinishActions(DictationController& c, std::shared_ptr<DictationFinishActions> actions) {
    c.finishActions_ = std::move(actions);
  }
  static void setConnection(DictationController& c, std::shared_ptr<AlternateSpeechStreamingConnection> connection) {
    c.connection_ = std::move(connection);
  }
  static void setSupplementalRecovery(DictationController& c,
                                      std::shared_ptr<SupplementalDictationRecovering> recovery) {
    c.supplementalRecovery_ = std::move(recovery);
  }
  static void setSpeechStreamSession(DictationController& c,
                                     std::shared_ptr<SpeechStreamSessionControlling> session) {
    c.speechStreamSession_ = std::move(session);
  }
  // The on-device analyzer finishes only from system 26 on.
  static void setOperatingSystemMajorVersion(DictationController& c, int major) {
    c.operatingSystemMajorVersion_ = major;
  }
  // A prewarmed alternate-speech connection for the next start.
  static void setPreparedConnection(DictationController& c, DictationController::PreparedConnection prepared) {
    c.preparedConnection_ = std::move(prepared);
  }

  // ---- Reading them.
  static const std::optional<std::string>& activeDestinationApplicationID(const DictationController& c) { return c.activeDestinationApplicationID_; }
  static int64_t activeTrailingCaptureMilliseconds(const DictationController& c) { return c.activeTrailingCaptureMilliseconds_; }
  static uint64_t alternateSpeechTransportGeneration(const DictationController& c) { return c.alternateSpeechTransportGeneration_; }
  static const std::shared_ptr<DictationAppleSpeechSession>& appleSpeechSession(const DictationController& c) { return c.appleSpeechSession_; }
  static bool awaitingVisibleRepairProgress(const DictationController& c) { return c.completion_.repairVisibleBaseline().has_value(); }
  static const std::shared_ptr<AlternateSpeechBatchTranscribing>& batchTranscriber(const DictationController& c) { return c.batchTranscriber_; }
  static const std::optional<std::string>& configuredMicrophoneUID(const DictationController& c) { return c.microphone_->configuredUID(); }
  static SpeechStreamMode configuredSpeechStreamMode(const DictationController& c) { return c.configuredSpeechStreamMode_; }
  static const AlternateSpeechStreamingConfiguration& configuredStreamingConfiguration(const DictationController& c) { return c.configuredStreamingConfiguration_; }
  static int64_t configuredTrailingCaptureMilliseconds(const DictationController& c) { return c.configuredTrailingCaptureMilliseconds_; }
  static const std::shared_ptr<AlternateSpeechConnectionCredentialProviding>& credentialProvider(const DictationController& c) { return c.credentialProvider_; }
  static bool dictationFinishRequiresDrain(const DictationController& c) { return c.dictationFinishRequiresDrain_; }
  static const std::shared_ptr<DictationRecordingReview>& dictationRecordingReview(const DictationController& c) { return c.dictationRecordingReview_; }
  static const std::shared_ptr<TranscriptReviewing>& dictationReviewer(const DictationController& c) { return c.dictationReviewer_; }
  static const std::optional<ServerDictationCheckpoint>& feedbackDraftContinuation(const DictationController& c) { return c.feedbackDraftContinuation_; }
  static bool feedbackFinishIsActive(const DictationController& c) { return c.feedbackFinishIsActive_; }
  static const std::shared_ptr<DictationFeedbackTrace>& feedbackTraceForResumedOriginal(const DictationController& c) { return c.feedback_.traceForResumedOriginal(); }
  static bool hasAlternateSpeechTransportTasks(const DictationController& c) { return c.activeConnectionTask_ != nullptr || c.senderTask_ != nullptr || c.receiverTask_ != nullptr; }
  static bool hasDurableRecoveryExpiryTask(const DictationController& c) { return c.recovery_->hasDurableExpiry(); }
  static bool hasInjectedDictationTransport(const DictationController& c) { return c.hasInjectedDictationTransport_; }
  static bool hasManualRecoveryDeadlineTask(const DictationController& c) { return c.recovery_->hasManualDeadline(); }
  static bool hasRecoveryTask(const DictationController& c) { return c.recovery_->attempts().hasTask(); }
  static bool hasSpeechStreamFinishTask(const DictationController& c) { return c.finish_->hasSpeechStreamFinish(); }
  static bool hasSpeechStreamStartupTask(const DictationController& c) { return c.speechStreamStartupTask_ != nullptr; }
  static bool hybridAlternateSpeechAuthorityEstablished(const DictationController& c) { return c.live_.authorityEstablished(); }
  static const std::shared_ptr<HybridAppleBridge>& hybridAppleBridge(const DictationController& c) { return c.hybridAppleBridge_; }
  static const std::shared_ptr<HybridProviderAudioFanout>& hybridAudioFanout(const DictationController& c) { return c.hybridFanout_; }
  static const std::shared_ptr<RecoveryAudioCapturing>& hybridRecoveryCapture(const DictationController& c) { return c.hybridRecoveryCapture_; }
  static const std::string& latestAcknowledgedVisibleTranscript(const DictationController& c) { return c.completion_.latestAcknowledgedVisibleTranscript(); }
  static const std::shared_ptr<LaunchMicrophoneWarmup>& launchMicrophoneWarmup(const DictationController& c) { return c.microphone_->launchWarmup(); }
  static int64_t manualRecoveryAttemptCount(const DictationController& c) { return c.recovery_->manualAttemptCount(); }
  static uint64_t manualRecoveryGeneration(const DictationController& c) { return c.recovery_->manualGeneration(); }
  static const std::shared_ptr<NetworkPathSnapshotProviding>& networkPathObserver(const DictationController& c) { return c.networkPathObserver_; }
  static const NetworkQualityPingProbe& networkQualityPingProbe(const DictationController& c) { return c.pingProbe_; }
  static const std::optional<ServerDictationCheckpoint>& pendingFeedbackDraftContinuation(const DictationController& c) { return c.pendingFeedbackDraftContinuation_; }
  static const std::shared_ptr<const PreparedLaunchMicrophone>& pendingLaunchMicrophone(const DictationController& c) { return c.microphone_->pendingLaunchMicrophone(); }
  static int64_t preparationReleaseGraceDurationMilliseconds(const DictationController& c) { return c.preparationReleaseGraceDurationMilliseconds_; }
  static const std::optional<DictationController::PreparedConnection>& preparedConnection(const DictationController& c) { return c.preparedConnection_; }
  static const std::shared_ptr<DictationFeedbackTrace>& previousFeedbackTrace(const DictationController& c) { return c.feedback_.previousTrace(); }
  static const std::optional<double>& recordingStartedAt(const DictationController& c) { return c.recordingStartedAt_; }
  static uint64_t recoveryAttemptGeneration(const DictationController& c) { return c.recovery_->attempts().generation(); }
  static const std::optional<uint64_t>& recoveryPreservationSessionID(const DictationController& c) { return c.recovery_->preservationSessionID(); }
  static const std::shared_ptr<RecoverableAudioRecording>& recoveryRecording(const DictationController& c) { return c.recoveryRecording_; }
  static const std::optional<AudioSpeechMetrics>& recoveryRecordingMetrics(const DictationController& c) { return c.recoveryRecordingMetrics_; }
  static const std::map<std::string, DictationController::RetainedFeedbackAudio>& retainedFeedbackAudio(const DictationController& c) { return c.retainedFeedbackAudio_; }
  static const DictationReviewState& reviewState(const DictationController& c) { return c.reviewState_; }
  static bool serverOwnedDictation(const DictationController& c) { return c.serverOwnedDictation_; }
  static const std::set<int64_t>& settledSpeechStreamCheckpointIDs(const DictationController& c) { return c.live_.settledCheckpointIDs(); }
  static const SpeechBubbleProcessing& speechBubbleProcessing(const DictationController& c) { return c.speechBubbleProcessing_; }
  static const std::shared_ptr<SpeechStreamAudioInput>& speechStreamAudioInput(const DictationController& c) { return c.speechStreamAudioInput_; }
  static const std::string& speechStreamCompletedTranscript(const DictationController& c) { return c.live_.completedTranscript(); }
  static const DictationController::SpeechStreamPreparationFactory& speechStreamPreparationFactory(const DictationController& c) { return c.speechStreamPreparationFactory_; }
  static const std::string& speechStreamTranscript(const DictationController& c) { return c.live_.transcript(); }
  static uint64_t startupGeneration(const DictationController& c) { return c.startupGeneration_; }
  static const std::optional<std::string>& startupID(const DictationController& c) { return c.startup_.startupID(); }
  static const std::shared_ptr<SupplementalDictationRecovering>& supplementalRecovery(const DictationController& c) { return c.supplementalRecovery_; }
  static const DictationController::SupplementalRecoveryFactory& supplementalRecoveryFactory(const DictationController& c) { return c.supplementalRecoveryFactory_; }
};

}  // namespace rz
