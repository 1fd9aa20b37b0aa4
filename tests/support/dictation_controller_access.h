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
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/SpeechStreamProviderSession.h"

namespace rz {

struct DictationControllerTestAccess {
  // ---- Standing parts in.
  static void setAppleSpeechStarter(DictationController& c, std::shared_ptr<DictationAppleSpeechStarting> starter) {
    c.appleSpeech_->setStarter(std::move(starter));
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
    c.recovery_->holdRecording(std::move(recording), metrics);
  }
  static void setHybridRecoveryCapture(DictationController& c, std::shared_ptr<RecoveryAudioCapturing> capture) {
    c.hybridRecoveryCapture_ = std::move(capture);
  }
  static void setRecoveryRecordingFactory(DictationController& c,
                                          AlternateSpeechProviderSession::RecoveryRecordingFactory factory) {
    c.alternate_->setRecoveryRecordingFactory(std::move(factory));
  }
  // The recording review's lane and the on-device provisional lane.
  static void setLiveReviewing(DictationController& c, std::shared_ptr<DictationLiveReviewing> reviewing) {
    c.liveReviewing_ = std::move(reviewing);
  }
  static void setOnDeviceProvisional(DictationController& c, std::shared_ptr<DictationOnDeviceProvisional> lane) {
    c.onDeviceProvisional_ = std::move(lane);
  }
  static void setConnection(DictationController& c, std::shared_ptr<AlternateSpeechStreamingConnection> connection) {
    c.alternate_->setConnection(std::move(connection));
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
    c.operatingSystemMajorVersion_ = major;
  }
  // A prewarmed alternate-speech connection for the next start.
  static void setPreparedConnection(DictationController& c, DictationPreparedConnection prepared) {
    c.alternate_->setPreparedConnection(std::move(prepared));
  }

  // ---- Entry points of the session's own callbacks and components, driven
  // directly.
  static const AlternateSpeechEvents& alternateSpeechEvents(const DictationController& c) { return c.alternateSpeechEvents(); }
  static const AlternateSpeechFinish& alternateSpeechFinish(const DictationController& c) { return c.alternateSpeechFinish(); }
  static bool alternateSpeechLiveRepairInProgress(const DictationController& c) { return c.repairLadder().inProgress(); }
  static int alternateSpeechLiveRepairStarts(const DictationController& c) { return c.repairLadder().starts(); }
  static const std::shared_ptr<AlternateSpeechAudioStreamer>& audioStreamer(const DictationController& c) { return c.audioStreamer(); }
  static int64_t automaticRecoveryAttemptCount(const DictationController& c) { return c.recovery_->attempts().attemptCount(); }
  static void awaitVisibleRepairProgress(DictationController& c, const std::string& baseline) { return c.awaitVisibleRepairProgress(baseline); }
  static void beginFeedbackRecordingTrace(DictationController& c) { return c.beginFeedbackRecordingTrace(); }
  static void beginSpeechBubbleProcessingIfNeeded(DictationController& c) { return c.beginSpeechBubbleProcessingIfNeeded(); }
  static void beginSpeechBubbleReview(DictationController& c, const SpeculativeTranscriptRewriteRequest& request, uint64_t sessionID) { return c.beginSpeechBubbleReview(request, sessionID); }
  static void cancelNetworkQualityPingProbe(DictationController& c, const std::string& reason) { return c.cancelNetworkQualityPingProbe(reason); }
  static void complete(DictationController& c, const std::string& rawTranscript, const std::string& source, std::optional<AudioSpeechMetrics> audioMetrics = std::nullopt) { return c.completer_->complete(rawTranscript, source, std::move(audioMetrics)); }
  static void completeFinishedSession(DictationController& c, uint64_t sessionID, const std::string& marker) { return c.completer_->completeFinishedSession(sessionID, marker); }
  static void completeReviewAcceptedDuringSupplementalRecovery(DictationController& c, uint64_t sessionID) { return c.completeReviewAcceptedDuringSupplementalRecovery(sessionID); }
  static const std::optional<uint64_t>& completionSessionID(const DictationController& c) { return c.completer_->completionSessionID(); }
  static const std::shared_ptr<AlternateSpeechStreamingConnection>& connection(const DictationController& c) { return c.connection(); }
  static void consumeAlternateSpeechEvent(DictationController& c, uint64_t sessionID, uint64_t transportGeneration, const AlternateSpeechSTTEvent& event) { return c.consumeAlternateSpeechEvent(sessionID, transportGeneration, event); }
  static void consumeAlternateSpeechFailure(DictationController& c, uint64_t sessionID, uint64_t transportGeneration, const std::string& message, const std::string& diagnostic, const std::string& stage, bool recoverCurrentRecording, bool documentedAutomaticServerClose, const NetworkFailureSignal* signal = nullptr) { return c.consumeAlternateSpeechFailure(sessionID, transportGeneration, message, diagnostic, stage, recoverCurrentRecording, documentedAutomaticServerClose, signal); }
  static void consumeHybridApplePartial(DictationController& c, const std::string& text, uint64_t sessionID) { return c.onDevice_->consumePartial(text, sessionID); }
  static void consumeSpeechStreamCheckpoint(DictationController& c, const SpeechStreamTurnCheckpoint& checkpoint, uint64_t sessionID, bool publishesPresentation) { return c.consumeSpeechStreamCheckpoint(checkpoint, sessionID, publishesPresentation); }
  static void consumeSpeechStreamObservation(DictationController& c, const SpeechStreamTranscriptObservation& observation, uint64_t sessionID) { return c.consumeSpeechStreamObservation(observation, sessionID); }
  static void consumeSpeechStreamPartial(DictationController& c, const std::string& text, uint64_t sessionID) { return c.consumeSpeechStreamPartial(text, sessionID); }
  static void endSpeechBubbleProcessing(DictationController& c) { return c.endSpeechBubbleProcessing(); }
  static void establishAlternateSpeechAuthority(DictationController& c, uint64_t sessionID, const std::string& eventType, const std::string& authorityReason) { return c.establishAlternateSpeechAuthority(sessionID, eventType, authorityReason); }
  static void establishSpeechStreamAuthority(DictationController& c, uint64_t sessionID, const std::string& eventType, const std::string& authorityReason) { return c.establishSpeechStreamAuthority(sessionID, eventType, authorityReason); }
  static void fail(DictationController& c, const std::string& message, bool requiresAppUpdate) { return c.fail(message, requiresAppUpdate); }
  static void failExplicitSpeechFinish(DictationController& c, uint64_t sessionID, const std::string& reason) { return c.failExplicitSpeechFinish(sessionID, reason); }
  static void finishWithHybridAppleFallbackIfAvailable(DictationController& c, uint64_t sessionID, const std::string& reason, bool waitForStartup, std::function<void(HybridAppleFallbackOutcome)> completion) { return c.onDevice_->finishWithFallback(sessionID, reason, waitForStartup, std::move(completion)); }
  static void handleHybridAppleFailure(DictationController& c, const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID) { return c.onDevice_->handleFailure(error, sessionID); }
  static void handleNetworkQualityPingProbeFailure(DictationController& c, uint64_t sessionID, const std::string& domain, int64_t code) { return c.handleNetworkQualityPingProbeFailure(sessionID, domain, code); }
  static bool hasAlternateSpeechLiveRepairTask(const DictationController& c) { return c.repairLadder().hasTask(); }
  static bool hasFinishWatchdogTask(const DictationController& c) { return c.hasFinishWatchdogTask(); }
  static constexpr auto kRetainedFeedbackAudioLifetime = DictationRecoveryLane::kRetainedFeedbackAudioLifetime;
  static const std::shared_ptr<DictationLatencyTrace>& latencyTrace(const DictationController& c) { return c.latencyTrace(); }
  static void makeRecoveryJournal(DictationController& c, std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion) { return c.recovery_->makeJournal(std::move(completion)); }
  static const std::shared_ptr<DictationNetworkQualityTracker>& networkQualityTracker(const DictationController& c) { return c.networkQualityTracker(); }
  static void observeSpeechBubbleActivity(DictationController& c, const std::string& eventType, uint64_t sessionID, bool transcriptChanged, std::optional<int64_t> turnID) { return c.observeSpeechBubbleActivity(eventType, sessionID, transcriptChanged, std::move(turnID)); }
  static auto& onRecoverableTransportFailure(DictationController& c) { return c.onRecoverableTransportFailureForTesting; }
  static std::optional<std::string> pendingTransportFailureMessage(const DictationController& c) { return c.repairLadder().pendingTransportFailureMessage(); }
  static bool prepareFeedbackDraftContinuation(DictationController& c, const std::string& preserving) { return c.prepareFeedbackDraftContinuation(preserving); }
  static void preserveCurrentRecordingAfterTransportFailure(DictationController& c, uint64_t sessionID, const std::string& message) { return c.recovery_->preserveAfterTransportFailure(sessionID, message); }
  static void publishFeedbackAudioLevel(DictationController& c, double level, uint64_t sessionID) { return c.publishFeedbackAudioLevel(level, sessionID); }
  static void publishFeedbackObservedFinal(DictationController& c, const std::string& text) { return c.publishFeedbackObservedFinal(text); }
  static void publishFeedbackObservedPartial(DictationController& c, const std::string& text, std::optional<LocalRecordingSource> source, const std::string& reason) { return c.publishFeedbackObservedPartial(text, std::move(source), reason); }
  static void publishSpeechStreamTranscriptIfReady(DictationController& c, uint64_t sessionID, const std::string& eventType) { return c.publishSpeechStreamTranscriptIfReady(sessionID, eventType); }
  static void recordStartupPhase(DictationController& c, const std::string& phase, const std::optional<std::string>& detail = std::nullopt) { return c.recordStartupPhase(phase, detail); }
  static void recordTranscriptObservation(DictationController& c, uint64_t sessionID, const AlternateSpeechTranscriptObservation& observation) { return c.recordTranscriptObservation(sessionID, observation); }
  static void retireSpeechBubbleReview(DictationController& c, uint64_t requestID, uint64_t sessionID) { return c.retireSpeechBubbleReview(requestID, sessionID); }
  static std::string reviewPresentation(const DictationController& c) { return c.reviewPresentation(); }
  static platform::AudioEngine& selectedMicrophoneInput(DictationController& c) { return c.selectedMicrophoneInput(); }
  static void setFeedbackTrace(DictationController& c, std::shared_ptr<DictationFeedbackTrace> trace) { return c.setFeedbackTrace(std::move(trace)); }
  static bool speechBubbleReviewIsCurrent(const DictationController& c, const SpeculativeTranscriptRewriteRequest& request, uint64_t sessionID) { return c.speechBubbleReviewIsCurrent(request, sessionID); }
  static void startNextAutomaticRecoveryAttempt(DictationController& c, const std::string& source) { return c.recovery_->attempts().startNext(source); }
  static bool usesAppleProvisionalBridge(DevelopmentTranscriptionProvider provider, bool appleSpeechAvailable, bool) { return DictationProviderPreparation::usesAppleProvisionalBridge(provider, appleSpeechAvailable); }

  // ---- Reading them.
  static const std::optional<std::string>& activeDestinationApplicationID(const DictationController& c) { return c.activeDestinationApplicationID_; }
  static int64_t activeTrailingCaptureMilliseconds(const DictationController& c) { return c.activeTrailingCaptureMilliseconds_; }
  static uint64_t alternateSpeechTransportGeneration(const DictationController& c) { return c.alternate_->transportGeneration(); }
  static const std::shared_ptr<DictationAppleSpeechSession>& appleSpeechSession(const DictationController& c) { return c.appleSpeech_->analyzer(); }
  static bool awaitingVisibleRepairProgress(const DictationController& c) { return c.completer_->repairVisibleBaseline().has_value(); }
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
  static bool hasAlternateSpeechTransportTasks(const DictationController& c) { return c.alternate_->hasTransportTasks(); }
  static bool hasDurableRecoveryExpiryTask(const DictationController& c) { return c.recovery_->hasDurableExpiry(); }
  static bool hasInjectedDictationTransport(const DictationController& c) { return c.hasInjectedDictationTransport_; }
  static bool hasManualRecoveryDeadlineTask(const DictationController& c) { return c.recovery_->hasManualDeadline(); }
  static bool hasRecoveryTask(const DictationController& c) { return c.recovery_->attempts().hasTask(); }
  static bool hasSpeechStreamFinishTask(const DictationController& c) { return c.finish_->hasSpeechStreamFinish(); }
  static bool hasSpeechStreamStartupTask(const DictationController& c) { return c.speechStream_->hasStartupTask(); }
  static bool hybridAlternateSpeechAuthorityEstablished(const DictationController& c) { return c.live_.authorityEstablished(); }
  static const std::shared_ptr<HybridAppleBridge>& hybridAppleBridge(const DictationController& c) { return c.onDevice_->bridge(); }
  static const std::shared_ptr<HybridProviderAudioFanout>& hybridAudioFanout(const DictationController& c) { return c.hybridFanout_; }
  static const std::shared_ptr<RecoveryAudioCapturing>& hybridRecoveryCapture(const DictationController& c) { return c.hybridRecoveryCapture_; }
  static const std::string& latestAcknowledgedVisibleTranscript(const DictationController& c) { return c.completer_->latestAcknowledgedVisibleTranscript(); }
  static const std::shared_ptr<LaunchMicrophoneWarmup>& launchMicrophoneWarmup(const DictationController& c) { return c.microphone_->launchWarmup(); }
  static int64_t manualRecoveryAttemptCount(const DictationController& c) { return c.recovery_->manualAttemptCount(); }
  static uint64_t manualRecoveryGeneration(const DictationController& c) { return c.recovery_->manualGeneration(); }
  static const std::shared_ptr<NetworkPathSnapshotProviding>& networkPathObserver(const DictationController& c) { return c.networkPathObserver_; }
  static const NetworkQualityPingProbe& networkQualityPingProbe(const DictationController& c) { return c.pingProbe_; }
  static const std::optional<ServerDictationCheckpoint>& pendingFeedbackDraftContinuation(const DictationController& c) { return c.pendingFeedbackDraftContinuation_; }
  static const std::shared_ptr<const PreparedLaunchMicrophone>& pendingLaunchMicrophone(const DictationController& c) { return c.microphone_->pendingLaunchMicrophone(); }
  static int64_t preparationReleaseGraceDurationMilliseconds(const DictationController& c) { return c.preparationReleaseGraceDurationMilliseconds_; }
  static const std::optional<DictationPreparedConnection>& preparedConnection(const DictationController& c) { return c.alternate_->preparedConnection(); }
  static const std::shared_ptr<DictationFeedbackTrace>& previousFeedbackTrace(const DictationController& c) { return c.feedback_.previousTrace(); }
  static const std::optional<double>& recordingStartedAt(const DictationController& c) { return c.recordingStartedAt_; }
  static uint64_t recoveryAttemptGeneration(const DictationController& c) { return c.recovery_->attempts().generation(); }
  static const std::optional<uint64_t>& recoveryPreservationSessionID(const DictationController& c) { return c.recovery_->preservationSessionID(); }
  static const std::shared_ptr<RecoverableAudioRecording>& recoveryRecording(const DictationController& c) { return c.recovery_->recording(); }
  static const std::optional<AudioSpeechMetrics>& recoveryRecordingMetrics(const DictationController& c) { return c.recovery_->recordingMetrics(); }
  static const std::map<std::string, DictationRecoveryLane::RetainedFeedbackAudio>& retainedFeedbackAudio(const DictationController& c) { return c.recovery_->retainedFeedbackAudio(); }
  static const DictationReviewState& reviewState(const DictationController& c) { return c.reviewState_; }
  static bool serverOwnedDictation(const DictationController& c) { return c.serverOwnedDictation_; }
  static const std::set<int64_t>& settledSpeechStreamCheckpointIDs(const DictationController& c) { return c.live_.settledCheckpointIDs(); }
  static const SpeechBubbleProcessing& speechBubbleProcessing(const DictationController& c) { return c.speechBubbleProcessing_; }
  static const std::shared_ptr<SpeechStreamAudioInput>& speechStreamAudioInput(const DictationController& c) { return c.speechStream_->input(); }
  static const std::string& speechStreamCompletedTranscript(const DictationController& c) { return c.live_.completedTranscript(); }
  static const DictationControllerConfiguration::SpeechStreamPreparationFactory& speechStreamPreparationFactory(const DictationController& c) { return c.speechStreamPreparationFactory_; }
  static const std::string& speechStreamTranscript(const DictationController& c) { return c.live_.transcript(); }
  static uint64_t startupGeneration(const DictationController& c) { return c.startupGeneration_; }
  static const std::optional<std::string>& startupID(const DictationController& c) { return c.startup_.startupID(); }
  static const std::shared_ptr<SupplementalDictationRecovering>& supplementalRecovery(const DictationController& c) { return c.supplementalRecovery_; }
  static const DictationControllerConfiguration::SupplementalRecoveryFactory& supplementalRecoveryFactory(const DictationController& c) { return c.supplementalRecoveryFactory_; }
};

}  // namespace rz
