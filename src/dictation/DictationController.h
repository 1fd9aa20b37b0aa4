#pragma once
// The one object that owns a dictation session: the start and stop gesture,
// the permission step, discarding, microphone preparation at launch and on
// the first tap, and the session state that the owner observes.
//
// Threading: main thread only. Every operation runs on the main loop's
// thread and calls the owner's callbacks synchronously, inside the operation
// that triggers them. Asynchronous steps (the start-up task) hold the
// controller weakly, hop back to the main loop and check their generation
// before they touch it; a controller is therefore always owned by a
// shared_ptr (`make`).
//
// The controller keeps the public operations, the state machine and the
// owner's callbacks, and composes components that keep their own state (the
// newer ones reach the session through a host interface it implements): the
// saved recording's recovery — automatic attempts, Retry, restore —
// (DictationRecoveryLane), the end of a stopped session on each provider
// (DictationFinishLanes), the tap and engine (DictationAudioCapture), the
// provider preparation (DictationProviderPreparation), the on-device bridge
// (HybridAppleBridge), the alternate provider's events and finish
// (AlternateSpeechEvents, AlternateSpeechFinish), the live transcript and
// the completion (DictationLiveTranscript, DictationCompletion), start-up
// latency, the speech bubble's processing session, the feedback trace and
// the network-quality ping probe.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechFinish.h"
#include "dictation/DictationRecoveryLane.h"
#include "dictation/DictationAppleSpeechStarting.h"
#include "dictation/DictationCompletion.h"
#include "dictation/DictationFeedbackPublisher.h"
#include "dictation/DictationFinishLanes.h"
#include "dictation/DictationLiveTranscript.h"
#include "dictation/DictationPendingOutcome.h"
#include "dictation/DictationReviewState.h"
#include "dictation/DictationRecoveryFlow.h"
#include "dictation/DictationMicrophoneRoute.h"
#include "dictation/DictationStartupLatency.h"
#include "dictation/HybridAppleFallback.h"
#include "dictation/LaunchMicrophone.h"
#include "dictation/NetworkPathSnapshotProviding.h"
#include "dictation/NetworkQualityPingProbe.h"
#include "dictation/SpeechBubbleProcessing.h"
#include "platform/microphone_authorization.h"
#include "recordinglog/LocalRecordingLog.h"
#include "providers/AlternateSpeechBatchTranscriber.h"
#include "providers/AlternateSpeechBatchTranscriptionStage.h"
#include "providers/DevelopmentTranscriptionProvider.h"
#include "recovery/AutomaticRecoveryAttempt.h"
#include "platform/audio_buffer.h"
#include "platform/cancellation.h"
#include "speechstream/DraftWireTypes.h"
#include "speechstream/SpeechStreamSession.h"
#include "transcript/TranscriptDestination.h"

namespace rz {
namespace platform {
class AudioEngine;
class OnDeviceSpeech;
namespace audio {
class AudioHardware;
}
}  // namespace platform

class AppUpdateAdmission;
class DictationLatencyTrace;
class DictationFeedbackTrace;
class DictationAudioCapture;
class DictationNetworkQualityTracker;
class DictationProviderPreparation;
class HybridAppleBridge;
class HybridProvisionalText;
class OnDeviceSpeechStarter;
struct SpeechStreamFailureFacts;
struct AlternateSpeechLiveRepair;
struct AlternateSpeechReplacement;
class AppleSpeechAnalyzerSessionError;
class DictationRecordingReview;
class MicrophoneEngineObservation;
class HybridProviderAudioFanout;
class SpeechStreamAudioInput;
class SpeechStreamRecoveryJournal;
class AlternateSpeechAudioLevelReporter;
class AlternateSpeechAudioStreamer;
class AudioSpeechMetricsRecorder;
class RecoveryRecordingWriting;
class RecoveryAudioCapturing;
class RecoverableAudioRecording;
class TranscriptReviewing;
class TranscriptRewriteTransport;
class SupplementalDictationRecovering;
struct SupplementalRecoveryContext;
struct CorrectionUndoOffer;
struct DraftRedoOffer;
struct DictationNetworkQualityState;
struct NetworkFailureSignal;
struct SpeechStreamTurnCheckpoint;
struct SpeechStreamTranscriptObservation;
struct AlternateSpeechTranscriptObservation;
struct SpeculativeTranscriptRewriteRequest;
struct AlternateSpeechSTTEvent;

class DictationController : public std::enable_shared_from_this<DictationController> {
 public:
  enum class State { idle, requestingPermission, recording, finishing, recovering, recoveryAvailable };
  enum class PreparationState { idle, connecting, ready };

  struct AutomaticTurnCompletion {
    std::string cumulativeTranscript;
    uint64_t sessionID = 0;
    int64_t turnIndex = 0;
    bool operator==(const AutomaticTurnCompletion&) const = default;
  };

  // How the final automatic turn of a session was confirmed, and a receipt
  // held until the finish command was sent (AlternateSpeechFinish).
  using AutomaticTurnTerminalReceiptSource = AlternateSpeechFinish::ReceiptSource;
  using PendingAutomaticTurnTerminalReceipt = AlternateSpeechFinish::PendingReceipt;

  // A prewarmed alternate-speech connection and its handshake, which ends
  // once: on success without an error.
  struct PreparedConnection {
    std::string id;
    std::shared_ptr<AlternateSpeechStreamingConnection> connection;
    std::shared_ptr<DictationPendingOutcome> handshake;
    double startedAt = 0;
    std::string source;
    AlternateSpeechStreamingConfiguration streamingConfiguration;
  };
  // A prewarmed speech-stream preparation, opaque to the controller.
  struct PreparedSpeechStreamConnection {
    uint64_t generation = 0;
    SpeechStreamMode mode = SpeechStreamMode::endpointing;
    std::shared_ptr<void> preparation;
    double startedAt = 0;
    double preparedAt = 0;
  };
  // A prewarmed on-device analyzer, opaque to the controller.
  struct PreparedAppleSpeechAnalyzer {
    uint64_t generation = 0;
    std::shared_ptr<void> preparation;
    double startedAt = 0;
    double preparedAt = 0;
  };
  // The generations of what one anticipated gesture prepared.
  struct GesturePreparationResources {
    std::optional<uint64_t> speech;
    std::optional<uint64_t> apple;
    std::optional<uint64_t> alternate;
    bool operator==(const GesturePreparationResources&) const = default;
  };

  // The case names, as written in logs.
  static std::string stateName(State state);
  static std::string preparationStateName(PreparationState state);

  // Completion of an asynchronous preparation: an opaque preparation object
  // or an error.
  using PreparationCompletion =
      std::function<void(std::shared_ptr<void> preparation, std::exception_ptr error)>;
  using TextCompletion =
      std::function<void(std::optional<std::string> text, std::exception_ptr error)>;

  using AppleSpeechAvailabilityProvider = std::function<bool()>;
  using AppleSpeechPreparationFactory =
      std::function<void(uint64_t generation, PreparationCompletion completion)>;
  using SpeechStreamPreparationFactory = std::function<void(
      uint64_t generation, SpeechStreamMode mode, PreparationCompletion completion)>;
  using PrimarySpeechCredentialProvider = std::function<std::optional<std::string>()>;
  using SupplementalRecoveryFactory = std::function<std::shared_ptr<SupplementalDictationRecovering>(
      const SupplementalRecoveryContext& context)>;
  using InterruptedBatchTranscribe = DictationRecoveryLane::InterruptedBatchTranscribe;
  using HybridAppleFallbackFinisher =
      std::function<void(uint64_t sessionID, TextCompletion completion)>;
  using AlternateSpeechConnectionFactory =
      std::function<std::shared_ptr<AlternateSpeechStreamingConnection>(const std::string& url)>;
  using MicrophoneAuthorizationProvider = std::function<platform::MicrophoneAuthorizationStatus()>;
  using MicrophonePermissionRequest = std::function<void(std::function<void(bool allowed)>)>;
  using MicrophoneUIDProvider = std::function<std::string()>;
  // The account token the alternate provider's preparation checks for.
  using AccessTokenCompletion = std::function<void(std::optional<std::string> token, std::exception_ptr error)>;
  using AlternateSpeechAccessToken =
      std::function<void(double minimumValiditySeconds, AccessTokenCompletion completion)>;

  // The initializer's arguments, in their order. Unset functions take their
  // defaults: Apple speech unavailable (no on-device analyzer here); an Apple
  // preparation that fails as unavailable; a speech-stream preparation that
  // asks the credential provider and fails with `notConfigured`; no primary
  // credential; no alternate connection; the platform microphone
  // authorization and request; a prewarm driver over `audioEngine`; the UID
  // stored under "RirerezuduMicrophoneInputUID" in the task-test-aware
  // settings; a new engine when none is given; the account service's token.
  struct Configuration {
    std::shared_ptr<AlternateSpeechConnectionCredentialProviding> credentialProvider;
    std::shared_ptr<AlternateSpeechBatchTranscribing> batchTranscriber;
    std::shared_ptr<NetworkPathSnapshotProviding> networkPathObserver;
    std::shared_ptr<DictationNetworkQualityTracker> networkQualityTracker;
    DevelopmentTranscriptionProvider transcriptionProvider =
        DevelopmentTranscriptionProvider::speechStreamTranscribe;
    SpeechStreamMode speechStreamMode = SpeechStreamMode::endpointing;
    int64_t trailingCaptureMilliseconds = 300;
    AlternateSpeechStreamingConfiguration streamingConfiguration;
    SupplementalRecoveryFactory supplementalRecoveryFactory;
    AppleSpeechAvailabilityProvider appleSpeechAvailabilityProvider;
    AppleSpeechPreparationFactory appleSpeechPreparationFactory;
    SpeechStreamPreparationFactory speechStreamPreparationFactory;
    PrimarySpeechCredentialProvider primarySpeechCredentialProvider;
    std::shared_ptr<TranscriptReviewing> dictationReviewer;
    bool serverOwnedDictation = false;
    // Accepted and not kept.
    std::shared_ptr<TranscriptRewriteTransport> protectedDictationReviewTransport;
    bool durableRecoveryEnabled = false;
    InterruptedBatchTranscribe interruptedBatchTranscribe;
    // Where durable journals are created and read back. None: the standard
    // store.
    std::shared_ptr<DurableDictationJournalStore> durableJournalStore;
    HybridAppleFallbackFinisher hybridAppleFallbackFinisher;
    AlternateSpeechConnectionFactory alternateSpeechConnectionFactory;
    MicrophoneAuthorizationProvider microphoneAuthorizationProvider;
    MicrophonePermissionRequest microphonePermissionRequest;
    std::shared_ptr<MicrophoneInputPrewarmDriving> microphoneInputPrewarmDriver;
    MicrophoneUIDProvider microphoneUIDProvider;
    std::shared_ptr<platform::AudioEngine> audioEngine;
    int64_t preparationReleaseGraceMilliseconds = 2500;
    AlternateSpeechAccessToken alternateSpeechAccessToken;
    // The desktop's microphone gate and audio hardware (not owned; they
    // outlive the controller). None: a machine of the controller's own, with
    // access granted and one built-in microphone.
    platform::MicrophoneAuthorization* microphoneAuthorization = nullptr;
    platform::audio::AudioHardware* audioHardware = nullptr;
    // The desktop's on-device analyzer (not owned; it outlives the
    // controller), on which analyzer sessions start; their analyzers are
    // prepared through `appleSpeechPreparationFactory`. None: no session
    // starts (each start fails as unavailable).
    platform::OnDeviceSpeech* onDeviceSpeech = nullptr;
    // Whether a destination application keeps command text as dictated (a
    // terminal); its opening is then never capitalised. None: no
    // destination does.
    std::function<bool(const std::optional<std::string>& bundleIdentifier)> terminalCommandTextPolicy;
  };

  // An idle controller. Main thread.
  static std::shared_ptr<DictationController> make(Configuration configuration);
  ~DictationController();
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  // ---- Callbacks to the owner (optional; main thread; skipped when unset).
  std::function<void(State)> onStateChange;
  std::function<void(const std::string&)> onTranscript;
  std::function<void(const std::string&)> onPartialTranscript;
  std::function<void(const AutomaticTurnCompletion&)> onAutomaticTurnCompleted;
  // nullptr withdraws the offer; the answer tells whether it was shown.
  std::function<bool(const CorrectionUndoOffer*)> onCorrectionUndoOffer;
  std::function<bool(const DraftRedoOffer*)> onRedoOffer;
  std::function<void(const SpeechBubbleProcessingEvent&)> onSpeechBubbleProcessingEvent;
  std::function<void(double level)> onAudioLevel;
  std::function<void(const std::string& message)> onFailure;
  std::function<void(const std::string& message)> onRecoveryAvailable;
  std::function<void(const AutomaticRecoveryAttempt&)> onAutomaticRecoveryAttempt;
  std::function<void(AlternateSpeechBatchTranscriptionStage)> onRecoveryStageChange;
  std::function<void(const DictationNetworkQualityState&)> onNetworkQualityChange;
  // Asks the owner to prepare capture (listening cue, output ducking); the
  // answer tells whether capture may begin.
  std::function<void(std::function<void(bool mayBegin)>)> onPrepareAudioCapture;
  std::function<std::optional<std::string>()> destinationApplicationID;
  // Sees each transport failure that reaches the (not yet built) recovery
  // flow: session, message, stage.
  std::function<void(uint64_t, const std::string&, const std::string&)> onRecoverableTransportFailureForTesting;

  // ---- Session state.
  State state() const { return state_; }
  PreparationState preparationState() const;
  TranscriptDestination transcriptDestination() const { return transcriptDestination_; }
  uint64_t currentSessionID() const { return currentSessionID_; }
  uint64_t startupGeneration() const { return startupGeneration_; }
  const std::optional<std::string>& startupID() const { return startup_.startupID(); }
  const std::optional<double>& startupRequestedAt() const { return startup_.requestedAt(); }
  const std::shared_ptr<DictationLatencyTrace>& latencyTrace() const { return startup_.trace(); }

  // The session machinery (completion, failure, recovery) moves the state
  // through here; every assignment runs the observer, also when the value is
  // unchanged. Owners' tests use it to stand a controller in a state.
  void setState(State state);

  // The start and stop gesture.
  void toggle(std::optional<double> requestedAt = std::nullopt,
              std::optional<std::string> startupID = std::nullopt,
              std::shared_ptr<DictationLatencyTrace> latencyTrace = nullptr,
              TranscriptDestination transcriptDestination = TranscriptDestination::prose);
  // Only while requesting permission: cancels the start and returns to idle.
  void cancelPendingStartup(const std::string& reason);
  // Only while recording: stops and finishes with the audio tail.
  void finish(bool historyOnly);
  // Ends a session that is not idle; the reason is a log word.
  void discard(const std::string& reason);
  // Ends every session, whatever its state; the state observer always runs.
  void cleanUp();
  // Not idle, or a start-up, finish, recovery, speech-stream start-up or
  // finish, or alternate live-repair task exists.
  bool hasAccountMaintenanceWork() const;

  // Draft edits while recording: false without a recording review.
  bool canDeleteLastWord() const;
  bool deleteLastWord();
  bool redoLastChange(const std::string& id);
  bool undoCorrection(uint64_t id, double now);

  // ---- Feedback finish.
  // The feedback panel takes over: the microphone stops, a start is
  // cancelled and a recording finishes without insertion. Once only.
  void beginFinishForFeedback();
  // Waits (25 ms polls on the continuous clock, at most `timeout`) for the
  // session to settle; keeps unfinished audio for 900 s, cleans up and calls
  // `completion` (main thread) once settled.
  void settleFinishForFeedback(std::chrono::milliseconds timeout, std::function<void()> completion = {});
  // The draft continuation for the next server review when its accepted
  // text, as presented, is the text the user keeps.
  bool prepareFeedbackDraftContinuation(const std::string& preserving);
  bool feedbackFinishIsActive() const { return feedbackFinishIsActive_; }
  const std::optional<ServerDictationCheckpoint>& feedbackDraftContinuation() const {
    return feedbackDraftContinuation_;
  }
  const std::optional<ServerDictationCheckpoint>& pendingFeedbackDraftContinuation() const {
    return pendingFeedbackDraftContinuation_;
  }
  // Audio of one settled feedback finish, kept until it expires.
  struct RetainedFeedbackAudio {
    std::shared_ptr<SpeechStreamRecoveryJournal> journal;
    std::shared_ptr<RecoverableAudioRecording> recording;
  };
  const std::map<std::string, RetainedFeedbackAudio>& retainedFeedbackAudio() const { return retainedFeedbackAudio_; }
  static constexpr std::chrono::seconds kRetainedFeedbackAudioLifetime{900};

  // ---- Recording start.
  // Prepares and starts the on-device analyzer of an on-device recording in
  // place of the configured one (tests answer the analyzer themselves).
  void setAppleSpeechStarter(std::shared_ptr<DictationAppleSpeechStarting> starter) {
    appleSpeechStarter_ = std::move(starter);
  }
  const std::shared_ptr<DictationAppleSpeechSession>& appleSpeechSession() const { return appleSpeechSession_; }
  // The session's recording review (speech-stream recordings with a
  // reviewer or a server-owned draft).
  const std::shared_ptr<DictationRecordingReview>& dictationRecordingReview() const {
    return dictationRecordingReview_;
  }
  void setDictationRecordingReview(std::shared_ptr<DictationRecordingReview> review) {
    dictationRecordingReview_ = std::move(review);
  }
  const std::shared_ptr<SpeechStreamAudioInput>& speechStreamAudioInput() const { return speechStreamAudioInput_; }
  const std::shared_ptr<HybridProviderAudioFanout>& hybridAudioFanout() const { return hybridFanout_; }
  // The on-device analyzer beside a server provider.
  const std::shared_ptr<HybridAppleBridge>& hybridAppleBridge() const { return hybridAppleBridge_; }
  const std::shared_ptr<AlternateSpeechAudioStreamer>& audioStreamer() const { return audioStreamer_; }
  // What the streamer's audio holds so far; zero without a streamer.
  AudioSpeechMetrics audioStreamerSpeechMetrics() const;
  const std::optional<double>& recordingStartedAt() const { return recordingStartedAt_; }
  SpeechStreamMode activeSpeechStreamMode() const { return activeSpeechStreamMode_; }
  int64_t activeTrailingCaptureMilliseconds() const { return activeTrailingCaptureMilliseconds_; }
  const AlternateSpeechStreamingConfiguration& activeStreamingConfiguration() const {
    return activeStreamingConfiguration_;
  }
  // A recording start fixes it; tests stand one in.
  void setActiveStreamingConfiguration(AlternateSpeechStreamingConfiguration configuration) {
    activeStreamingConfiguration_ = configuration;
  }
  const std::optional<std::string>& activeDestinationApplicationID() const { return activeDestinationApplicationID_; }
  uint64_t recoveryAttemptGeneration() const { return recovery_->attempts().generation(); }
  uint64_t manualRecoveryGeneration() const { return recovery_->manualGeneration(); }
  uint64_t alternateSpeechTransportGeneration() const { return alternateSpeechTransportGeneration_; }
  // The recording's alternate-speech recovery recording (tests stand one in).
  const std::shared_ptr<RecoverableAudioRecording>& recoveryRecording() const { return recoveryRecording_; }
  void setRecoveryRecording(std::shared_ptr<RecoverableAudioRecording> recording,
                            std::optional<AudioSpeechMetrics> metrics = std::nullopt) {
    recoveryRecording_ = std::move(recording);
    recoveryRecordingMetrics_ = metrics;
  }
  const std::optional<AudioSpeechMetrics>& recoveryRecordingMetrics() const { return recoveryRecordingMetrics_; }
  // The hybrid recording's recovery capture (made by the session's recovery
  // flow; tests stand one in).
  const std::shared_ptr<RecoveryAudioCapturing>& hybridRecoveryCapture() const { return hybridRecoveryCapture_; }
  void setHybridRecoveryCapture(std::shared_ptr<RecoveryAudioCapturing> capture) {
    hybridRecoveryCapture_ = std::move(capture);
  }
  // Makes the alternate provider's recovery recording; throws when it cannot
  // be created. None: recordings go on without one.
  using RecoveryRecordingFactory = std::function<std::shared_ptr<RecoveryRecordingWriting>(
      int64_t maximumPlaintextBytes, std::function<void(const std::string&)> onFailure)>;
  void setRecoveryRecordingFactory(RecoveryRecordingFactory factory) { recoveryRecordingFactory_ = std::move(factory); }
  // The effective streaming configuration of a provider: the configured one
  // for the alternate provider, plain manual completion otherwise.
  static AlternateSpeechStreamingConfiguration effectiveStreamingConfiguration(
      DevelopmentTranscriptionProvider provider, const AlternateSpeechStreamingConfiguration& configured);

  // The owner reports the text it now shows (the speech bubble's text).
  void acknowledgeVisibleTranscript(const std::string& text);
  const std::string& latestAcknowledgedVisibleTranscript() const {
    return completion_.latestAcknowledgedVisibleTranscript();
  }
  // A live repair of the alternate stream waits for the shown text to move
  // off `baseline`; the first acknowledgement that does ends the wait.
  void awaitVisibleRepairProgress(const std::string& baseline) { completion_.awaitVisibleRepairProgress(baseline); }
  bool awaitingVisibleRepairProgress() const { return completion_.repairVisibleBaseline().has_value(); }

  // ---- Live transcript of a speech-stream session: its hooks call these,
  // on the main thread. Events of another session, another provider or a
  // state outside requesting permission to recovering are dropped.
  void consumeSpeechStreamPartial(const std::string& text, uint64_t sessionID);
  void consumeSpeechStreamCheckpoint(const SpeechStreamTurnCheckpoint& checkpoint, uint64_t sessionID,
                                     bool publishesPresentation);
  void consumeSpeechStreamObservation(const SpeechStreamTranscriptObservation& observation, uint64_t sessionID);
  // eventType names the trigger ("transcript", "speechComplete",
  // "apple_failed", "apple_replay_abandoned").
  void publishSpeechStreamTranscriptIfReady(uint64_t sessionID, const std::string& eventType);
  void establishSpeechStreamAuthority(uint64_t sessionID, const std::string& eventType,
                                      const std::string& authorityReason);
  // The display form of a transcript's opening.
  std::string dictationOpeningPresentation(const std::string& text, uint64_t sessionID);
  static std::optional<std::string> newlyReviewablePrimarySpeechCompletedText(
      const std::string& existingCompletedTranscript, const std::string& orderedCompletedTranscript) {
    return DictationLiveTranscript::newlyReviewableCompletedText(existingCompletedTranscript,
                                                                 orderedCompletedTranscript);
  }
  const std::string& speechStreamTranscript() const { return live_.transcript(); }
  const std::string& speechStreamCompletedTranscript() const { return live_.completedTranscript(); }
  const std::set<int64_t>& settledSpeechStreamCheckpointIDs() const { return live_.settledCheckpointIDs(); }
  bool hybridAlternateSpeechAuthorityEstablished() const { return live_.authorityEstablished(); }
  // The recording review's lane and the on-device provisional lane; none:
  // the live transcript acts as if neither ran (a review's presentation is
  // then shown to the owner as it stands).
  void setLiveReviewing(std::shared_ptr<DictationLiveReviewing> reviewing) { liveReviewing_ = std::move(reviewing); }
  void setOnDeviceProvisional(std::shared_ptr<DictationOnDeviceProvisional> lane) {
    onDeviceProvisional_ = std::move(lane);
  }

  // ---- The recording review beside a speech-stream session
  // (DictationControllerReview.cpp). Its callbacks and these operations act
  // only for the current session, and while it records where stated.
  // Feeds one provider event to the review and the bubble's activity.
  void consumeApprovedDictationReview(const std::string& event, const std::optional<std::string>& turn,
                                      std::optional<int64_t> turnID);
  // Shows the review's text as the live partial.
  void publishDictationReviewPresentation(const std::string& text, uint64_t sessionID);
  // A review the service accepted while the batch recovery owned the text is
  // shown as ready once the recovery gave the text back and both session
  // transcripts match what the service accepted.
  void completeReviewAcceptedDuringSupplementalRecovery(uint64_t sessionID);
  void observeSpeechBubbleActivity(const std::string& eventType, uint64_t sessionID, bool transcriptChanged,
                                   std::optional<int64_t> turnID);
  void beginSpeechBubbleReview(const SpeculativeTranscriptRewriteRequest& request, uint64_t sessionID);
  void retireSpeechBubbleReview(uint64_t requestID, uint64_t sessionID);
  bool speechBubbleReviewIsCurrent(const SpeculativeTranscriptRewriteRequest& request, uint64_t sessionID) const;
  // The mirror's revision, else the local draft's; 0 without a review.
  uint64_t reviewRevision() const;
  // The mirror's text, else the local draft's; empty without a review.
  std::string reviewPresentation() const;
  // ---- Finish of a reviewed dictation (DictationControllerReviewFinish.cpp).
  // A normal stop that cannot be settled: the owner hears that the draft is
  // kept. Only while that stop is pending; once otherwise.
  void failExplicitSpeechFinish(uint64_t sessionID, const std::string& reason);
  const DictationReviewState& reviewState() const { return reviewState_; }

  // ---- On-device text beside a server provider
  // (DictationControllerHybrid.cpp). The analyzer's callbacks call these on
  // the main thread; a stale session's are dropped.
  // Whether the on-device analyzer runs beside `provider`; the last flag
  // does not change the answer.
  static bool usesAppleProvisionalBridge(DevelopmentTranscriptionProvider provider, bool appleSpeechAvailable,
                                         bool alternateSpeechGPTRecoveryActive);
  void consumeHybridApplePartial(const std::string& text, uint64_t sessionID);
  // After the on-device lane was given up: publishes `provider`'s transcript
  // if it may now be shown (nothing for other providers).
  void republishServerTranscript(DevelopmentTranscriptionProvider provider, uint64_t sessionID,
                                 const std::string& eventType);
  // Ignored unless the session is requesting permission, recording or
  // finishing.
  void handleHybridAppleFailure(const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID);
  // Finishes the dictation on the analyzer's text when its server provider
  // could not deliver; `completion` (main thread) hears whether it did
  // ("handled"), one already runs, or no such text can be had.
  void finishWithHybridAppleFallbackIfAvailable(uint64_t sessionID, const std::string& reason, bool waitForStartup,
                                                std::function<void(HybridAppleFallbackOutcome)> completion);

  // ---- Completion.
  // Ends the current session with its raw final transcript: the state
  // becomes idle first, then the owner hears exactly one of `onTranscript`
  // and `onFailure` (or, when the capture shows speech the service did not
  // return, the recording is offered for recovery). Every caller calls it
  // only for its current session.
  void complete(const std::string& rawTranscript, const std::string& source,
                std::optional<AudioSpeechMetrics> audioMetrics = std::nullopt);
  static bool isAuthoritativeEmptyServerCompletion(const std::string& rawTranscript, bool serverOwned,
                                                   const std::optional<ServerDictationCheckpoint>& checkpoint) {
    return DictationCompletion::isAuthoritativeEmptyServerCompletion(rawTranscript, serverOwned, checkpoint);
  }
  // A terminal receipt of the alternate provider; once per session while
  // its completion is in flight. marker: "flush_done", "done", "server_close".
  void completeFinishedSession(uint64_t sessionID, const std::string& marker);
  const std::optional<uint64_t>& completionSessionID() const { return completion_.completionSessionID(); }

  // ---- The alternate provider's events and finish (AlternateSpeechEvents,
  // AlternateSpeechFinish). An event or failure of another session or an
  // older connection is dropped with a line.
  void consumeAlternateSpeechEvent(uint64_t sessionID, uint64_t transportGeneration,
                                   const AlternateSpeechSTTEvent& event);
  // A failure of the lanes of that connection; a documented close asks the
  // finish whether it ended the stream normally.
  void consumeAlternateSpeechFailure(uint64_t sessionID, uint64_t transportGeneration, const std::string& message,
                                     const std::string& diagnostic, const std::string& stage,
                                     bool recoverCurrentRecording, bool documentedAutomaticServerClose,
                                     const NetworkFailureSignal* signal = nullptr);
  void publishAlternateSpeechTranscriptIfReady(uint64_t sessionID, const std::string& eventType);
  void establishAlternateSpeechAuthority(uint64_t sessionID, const std::string& eventType,
                                         const std::string& authorityReason);
  // True when the receipt answered "recover" (the caller then recovers).
  bool applyAutomaticTerminalReceipt(uint64_t sessionID, AutomaticTurnTerminalReceiptSource source);
  void recoverAfterIncompleteAutomaticTerminalReceipt(uint64_t sessionID, AutomaticTurnTerminalReceiptSource source);
  // Completes with the live alternate transcript and the streamer's metrics.
  void completeWithBestTranscript();
  const AlternateSpeechEvents& alternateSpeechEvents() const { return *alternateEvents_; }
  const AlternateSpeechFinish& alternateSpeechFinish() const { return *alternateFinish_; }
  void recordTranscriptObservation(uint64_t sessionID, const AlternateSpeechTranscriptObservation& observation);
  // The finish and recovery lanes; by default the controller's own (tests give fakes).
  void setFinishActions(std::shared_ptr<DictationFinishActions> actions) { finishActions_ = std::move(actions); }
  // The owner has shown the UI of a state (start-up latency tracing); only
  // the two states a start shows are traced.
  void recordStartupUIApplied(State state);
  // How long after the gesture a step of the current start happened; only
  // between a start and its clean-up.
  void recordStartupPhase(const std::string& phase, const std::optional<std::string>& detail = std::nullopt);
  // Text as presented for the session's destination.
  std::string destinationPresentation(const std::string& text, const std::string& phase);
  // The speech bubble's processing session of a speech-stream recording.
  void beginSpeechBubbleProcessingIfNeeded();
  void endSpeechBubbleProcessing();
  const SpeechBubbleProcessing& speechBubbleProcessing() const { return speechBubbleProcessing_; }

  // ---- Network quality ping probe (alternate-speech recordings only).
  // The tracker saw the live transcript stall while the user spoke.
  void startNetworkQualityPingProbe(uint64_t sessionID);
  // Ends a running probe; without one nothing happens (no log).
  void cancelNetworkQualityPingProbe(const std::string& reason);
  // A failed probe: evidence for the tracker and a transport failure of the
  // alternate-speech session.
  void handleNetworkQualityPingProbeFailure(uint64_t sessionID, const std::string& domain, int64_t code);
  const NetworkQualityPingProbe& networkQualityPingProbe() const { return pingProbe_; }
  // The open alternate-speech connection; the alternate recording start sets
  // it (tests stand a fake one in).
  const std::shared_ptr<AlternateSpeechStreamingConnection>& connection() const { return connection_; }
  void setConnection(std::shared_ptr<AlternateSpeechStreamingConnection> connection) {
    connection_ = std::move(connection);
  }

  // ---- Feedback trace publishing.
  // A new trace for a new recording (or the resumed original's).
  void beginFeedbackRecordingTrace();
  // A level of the current session's microphone; a stale session's is
  // dropped without reaching `onAudioLevel`.
  void publishFeedbackAudioLevel(double level, uint64_t sessionID);
  void publishFeedbackObservedPartial(const std::string& text, std::optional<LocalRecordingSource> source,
                                      const std::string& reason);
  void publishFeedbackObservedFinal(const std::string& text);

  // ---- The saved recording's recovery.
  // After an unrecoverable transport failure of the alternate stream: keeps
  // the session's recording and transcribes it again; `message` ends the
  // session when it cannot be kept.
  void preserveCurrentRecordingAfterTransportFailure(uint64_t sessionID, const std::string& message);
  // The next automatic batch attempt of the series (3 at most), else the
  // offer.
  void startNextAutomaticRecoveryAttempt(const std::string& source);
  // Offers the saved recording for Retry or Discard; without a usable one
  // the session fails with `message`.
  void presentRecoveryAvailable(const std::string& message);
  // Tells the owner of the offer (a controller with an interrupted-recording
  // transcriber ends the session instead).
  void publishRecoveryAvailable(const std::string& message);
  // The user's Retry, only while a recording is offered.
  void retryRecovery() { recovery_->retry(); }
  // Ends the session with a user-facing text (the approved text or the
  // generic one): the state is idle before `onFailure` runs. During a
  // spoken-feedback finish the audio is kept instead.
  void fail(const std::string& message, bool requiresAppUpdate);
  // True only while `onFailure` runs for a failure that needs an update.
  bool failureRequiresAppUpdate() const { return failureRequiresAppUpdate_; }
  int64_t automaticRecoveryAttemptCount() const { return recovery_->attempts().attemptCount(); }
  void resetAutomaticRecoveryAttempts() { recovery_->attempts().resetAttempts(); }
  int64_t manualRecoveryAttemptCount() const { return recovery_->manualAttemptCount(); }
  const std::optional<uint64_t>& recoveryPreservationSessionID() const { return recovery_->preservationSessionID(); }
  bool restoredDurableRecovery() const { return recovery_->restoredDurableRecovery(); }
  bool hasManualRecoveryDeadlineTask() const { return recovery_->hasManualDeadline(); }
  bool hasDurableRecoveryExpiryTask() const { return recovery_->hasDurableExpiry(); }

  // The recording's recovery journal: in memory, mirrored into a new durable
  // journal when the option is on (and that journal can be made).
  // `completion` runs on the main thread.
  void makeRecoveryJournal(std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion) {
    recovery_->makeJournal(std::move(completion));
  }
  // The data root's "Recovery-<channel>" folder (none for a channel that
  // cannot name one).
  static std::optional<std::filesystem::path> durableJournalDirectory() {
    return DictationRecoveryLane::journalDirectory();
  }
  // Restores a recording left by an interrupted run and offers it (or, with
  // an interrupted-recording transcriber, transcribes it once); answers
  // whether one was taken up. Completion on the main thread.
  void restorePendingRecovery(std::optional<std::filesystem::path> directory,
                              std::optional<std::vector<std::string>> keys,
                              std::function<void(bool restored)> completion = {}) {
    recovery_->restorePending(std::move(directory), std::move(keys), std::move(completion));
  }

  // ---- Provider preparation ahead of a likely start.
  void prepareForLikelyStart();
  void cancelPreparation(const std::string& reason);
  void releasePreparation(const std::string& reason);
  void prepareAppleSpeechAnalyzerForCursorIntent();
  void adoptAppleSpeechCursorIntentPreparationForVerifiedTarget();
  // The finished preparation for a start (none on a miss, a mode mismatch
  // or a stale request); waits for one in flight. Completes exactly once on
  // the main thread; the caller consumes what it receives.
  void takePreparedSpeechStreamConnection(SpeechStreamMode expectedMode,
                                          std::function<void(std::shared_ptr<void>)> completion);
  void takePreparedAppleSpeechAnalyzer(std::function<void(std::shared_ptr<void>)> completion);
  // Only while idle: the anticipation number of what this gesture owns, none
  // when it owns nothing.
  std::optional<uint64_t> prepareForAnticipatedGesture();
  void cancelAnticipatedSpeechPreparation(uint64_t generation, const std::string& reason);
  void preserveAnticipatedSpeechPreparation(uint64_t generation);
  const DictationProviderPreparation& providerPreparation() const { return *preparation_; }

  // A prewarmed alternate-speech connection for the next start (the
  // alternate lane's preparation never yields one in this build; tests and
  // a configured provider stand one in).
  void setPreparedConnection(PreparedConnection prepared) { preparedConnection_ = std::move(prepared); }
  const std::optional<PreparedConnection>& preparedConnection() const { return preparedConnection_; }

  // ---- Microphone.
  // Once per controller, while idle: starts the launch warm-up when
  // microphone access is authorized.
  void prepareMicrophoneAtLaunch(PreparedLaunchMicrophoneFactory factory);
  // Swaps a pending launch engine in while nothing captures.
  void adoptLaunchMicrophoneIfIdle();
  // Binds (when the choice changed) and verifies the engine's input; throws
  // MicrophoneInput::Unavailable.
  platform::AudioEngine& selectedMicrophoneInput();
  bool prepareMicrophoneInputForFirstTap();
  bool releaseFirstTapMicrophonePreparation(const std::string& reason);
  void scheduleFirstTapMicrophonePreparationRelease(const std::string& reason,
                                                    int64_t graceMilliseconds);
  void consumeFirstTapMicrophonePreparation();
  bool hasPreparedMicrophoneInputForFirstTap() const { return microphone_->hasPreparedFirstTap(); }

  // The microphone route: engine, launch warm-up, bound device, tap.
  const DictationMicrophoneRoute& microphoneRoute() const { return *microphone_; }
  DictationMicrophoneRoute& microphoneRoute() { return *microphone_; }
  const std::shared_ptr<platform::AudioEngine>& audioEngine() const { return microphone_->engine(); }
  const std::optional<std::string>& configuredMicrophoneUID() const { return microphone_->configuredUID(); }
  const std::shared_ptr<const PreparedLaunchMicrophone>& pendingLaunchMicrophone() const {
    return microphone_->pendingLaunchMicrophone();
  }
  const std::shared_ptr<LaunchMicrophoneWarmup>& launchMicrophoneWarmup() const { return microphone_->launchWarmup(); }
  bool hasLaunchMicrophoneWarmupTask() const { return microphone_->launchWarmupStarted(); }
  bool inputTapInstalled() const { return microphone_->inputTapInstalled(); }

  // ---- Configuration and session fields the owner reads.
  DevelopmentTranscriptionProvider activeTranscriptionProvider() const { return activeTranscriptionProvider_; }
  DevelopmentTranscriptionProvider configuredTranscriptionProvider() const {
    return configuredTranscriptionProvider_;
  }
  SpeechStreamMode configuredSpeechStreamMode() const { return configuredSpeechStreamMode_; }
  int64_t configuredTrailingCaptureMilliseconds() const { return configuredTrailingCaptureMilliseconds_; }
  const AlternateSpeechStreamingConfiguration& configuredStreamingConfiguration() const {
    return configuredStreamingConfiguration_;
  }
  bool serverOwnedDictation() const { return serverOwnedDictation_; }
  bool durableRecoveryEnabled() const { return recovery_->settings().durableRecoveryEnabled; }
  bool hasInjectedDictationTransport() const { return hasInjectedDictationTransport_; }
  const SpeechStreamPreparationFactory& speechStreamPreparationFactory() const {
    return speechStreamPreparationFactory_;
  }
  int64_t preparationReleaseGraceDurationMilliseconds() const {
    return preparationReleaseGraceDurationMilliseconds_;
  }
  static constexpr std::size_t kFeedbackTraceMaximumBytes = DictationFeedbackPublisher::kTraceMaximumBytes;
  const std::shared_ptr<NetworkPathSnapshotProviding>& networkPathObserver() const { return networkPathObserver_; }
  const std::shared_ptr<DictationNetworkQualityTracker>& networkQualityTracker() const {
    return networkQualityTracker_;
  }
  const std::shared_ptr<TranscriptReviewing>& dictationReviewer() const { return dictationReviewer_; }
  const std::shared_ptr<AlternateSpeechConnectionCredentialProviding>& credentialProvider() const {
    return credentialProvider_;
  }
  const std::shared_ptr<AlternateSpeechBatchTranscribing>& batchTranscriber() const { return batchTranscriber_; }
  const SupplementalRecoveryFactory& supplementalRecoveryFactory() const { return supplementalRecoveryFactory_; }
  const InterruptedBatchTranscribe& interruptedBatchTranscribe() const {
    return recovery_->settings().interruptedBatchTranscribe;
  }
  const std::shared_ptr<AppUpdateAdmission>& updateAdmission() const { return updateAdmission_; }

  // The recording's feedback trace, the last replaced one that captured
  // dictation input, and the one a resumed original dictation writes on in.
  const std::shared_ptr<DictationFeedbackTrace>& feedbackTrace() const { return feedback_.trace(); }
  void setFeedbackTrace(std::shared_ptr<DictationFeedbackTrace> trace) { feedback_.setTrace(std::move(trace)); }
  const std::shared_ptr<DictationFeedbackTrace>& previousFeedbackTrace() const { return feedback_.previousTrace(); }
  const std::shared_ptr<DictationFeedbackTrace>& feedbackTraceForResumedOriginal() const {
    return feedback_.traceForResumedOriginal();
  }
  void setFeedbackTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace> trace) {
    feedback_.setTraceForResumedOriginal(std::move(trace));
  }

  // The session's speech-stream session, while one runs.
  const std::shared_ptr<SpeechStreamSessionControlling>& speechStreamSession() const {
    return speechStreamSession_;
  }
  // The session's primary-speech batch recovery; the recording start makes
  // it (tests stand a fake one in). While it owns the presentation the
  // speech bubble shows no processing session.
  const std::shared_ptr<SupplementalDictationRecovering>& supplementalRecovery() const {
    return supplementalRecovery_;
  }
  void setSupplementalRecovery(std::shared_ptr<SupplementalDictationRecovering> recovery) {
    supplementalRecovery_ = std::move(recovery);
  }
  // The speech-stream recording start sets it (tests stand a fake one in).
  void setSpeechStreamSession(std::shared_ptr<SpeechStreamSessionControlling> session) {
    speechStreamSession_ = std::move(session);
  }

  // Task handles the owner checks for busy work.
  bool hasStartupTask() const { return startupTask_ != nullptr; }
  bool hasFinishTask() const { return finishTask_ != nullptr; }
  bool hasRecoveryTask() const { return recovery_->attempts().hasTask(); }
  bool hasSpeechStreamStartupTask() const { return speechStreamStartupTask_ != nullptr; }
  bool hasSpeechStreamFinishTask() const { return finish_->hasSpeechStreamFinish(); }
  bool hasFinishWatchdogTask() const;
  bool dictationFinishRequiresDrain() const { return dictationFinishRequiresDrain_; }
  // The system's major version as the on-device finish checks it (the
  // analyzer finishes only from 26 on); tests stand an older system in.
  void setOperatingSystemMajorVersion(int major) { operatingSystemMajorVersion_ = major; }
  bool hasAlternateSpeechLiveRepairTask() const;
  // The alternate provider's failure ladder of the session.
  int alternateSpeechLiveRepairStarts() const;
  bool alternateSpeechLiveRepairInProgress() const;
  std::optional<std::string> pendingTransportFailureMessage() const;
  bool hasAlternateSpeechTransportTasks() const {
    return activeConnectionTask_ != nullptr || senderTask_ != nullptr || receiverTask_ != nullptr;
  }

  struct Impl;
  struct ReviewFinish;
  struct AlternateSpeechLanes;
  struct HybridLanes;
  struct TransportFailures;

 private:
  explicit DictationController(Configuration configuration);
  void initialize();
  // The steps of `initialize`, in its order (DictationController.cpp).
  void applyConfigurationDefaults();
  void observeNetworkQuality();
  void makeProviderPreparation();
  void makeHybridAppleBridge(const std::shared_ptr<OnDeviceSpeechStarter>& onDevice);
  // The steps of `cleanUp` around the session id's move
  // (DictationControllerSession.cpp).
  void releaseSessionPresentation();
  void releaseCaptureAndProviders();
  void requestPermissionsAndStart(uint64_t generation);
  void continueAfterPermission(uint64_t generation, double startedAt, bool allowed);
  void continueAfterLaunchMicrophone(uint64_t generation);
  void startRecording();
  // The microphone step: the bound input's format, or none when the start
  // failed (and ended through `fail`).
  std::optional<platform::AudioFormat> runMicrophoneStep();
  // The owner's audio-preparation gate; `completion` gets whether capture
  // may begin for `sessionID`.
  void prepareAudioCaptureForCurrentSession(uint64_t sessionID, std::function<void(bool)> completion);
  void removeInputTapIfNeeded();
  // Starts the on-device analyzer beside a server provider on the session's
  // fan-out, with the analyzer prepared ahead of the recording when there is
  // one.
  void startHybridAppleBridge(uint64_t sessionID, const platform::AudioFormat& inputFormat,
                              std::shared_ptr<HybridProviderAudioFanout> fanout,
                              DevelopmentTranscriptionProvider primaryProvider);
  // The fan-out's replay-overflow handler of a session, for the render
  // thread's fan-out queue: it hops to the main loop.
  std::function<void()> hybridReplayOverflowHandler(uint64_t sessionID);
  void startSpeechStreamRecording(uint64_t sessionID);
  std::shared_ptr<SpeechStreamAudioInput> makeSpeechStreamAudioInput(uint64_t sessionID,
                                                                     const platform::AudioFormat& format);
  void startAppleSpeechRecording(uint64_t sessionID, std::shared_ptr<void> preparedAppleSpeech);
  void startAppleSpeechSession(uint64_t sessionID, platform::AudioFormat format, std::shared_ptr<void> preparation,
                               bool prewarmHit);
  void appleSpeechSessionStarted(uint64_t sessionID, platform::AudioFormat format,
                                 std::shared_ptr<DictationAppleSpeechSession> session);
  void appleSpeechStartFailed(uint64_t sessionID, std::exception_ptr error);
  void startAlternateSpeechRecording(uint64_t sessionID);
  // The alternate recording's recovery writer (none when it cannot be made)
  // and its on-device bridge with the fan-out that feeds both (none without
  // the bridge).
  std::shared_ptr<RecoveryRecordingWriting> makeAlternateSpeechRecoveryWriter(uint64_t sessionID);
  std::shared_ptr<HybridProviderAudioFanout> armAlternateSpeechOnDeviceBridge(
      uint64_t sessionID, const platform::AudioFormat& format,
      const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer);
  std::shared_ptr<DictationPendingValue<PreparedConnection>> makeActiveConnectionTask(uint64_t sessionID);
  std::shared_ptr<DictationPendingValue<PreparedConnection>> makeFreshActiveConnectionTask(uint64_t sessionID);
  void waitForAlternateSpeechConnection(uint64_t sessionID);
  void consumeAudioSendReceipt(uint64_t sessionID, uint64_t transportGeneration, int64_t chunks, int64_t bytes);
  // Builds the alternate provider's event and finish components over this
  // controller (DictationAlternateSpeechFlow.cpp).
  void makeAlternateSpeechFlow();
  void makeAlternateSpeechEvents();
  void makeAlternateSpeechFinish();
  void beginApprovedDictationReview(uint64_t sessionID);
  void connectSpeechBubbleReview(DictationRecordingReview& review, uint64_t sessionID);
  // Placeholders of the session's back half.
  // Ends capture for every provider and starts the finalisation of the one
  // the session runs on.
  // The recovering speech stream began a reconnect (true) or caught up.
  void noticeSpeechStreamRecovery(bool reconnecting);
  void finishApprovedDictationReview(uint64_t sessionID, bool historyOnly);
  void finishExplicitSpeechReview(const std::shared_ptr<DictationRecordingReview>& review, uint64_t sessionID);
  // The review's "started", "accepted" or "failed"; `started` is the
  // activity generation its callback saw at the last "started".
  void handleServerReviewPhase(const std::string& phase, uint64_t sessionID, std::optional<uint64_t>& started);
  void sendSpeechBubbleProcessingEvent(const SpeechBubbleProcessingEvent& event);
  bool supplementalRecoveryOwnsPresentation() const;
  std::string onDeviceEvidenceTranscript() const;
  void finishSupplementalRecovery(std::shared_ptr<SupplementalDictationRecovering> recovery, uint64_t sessionID);
  // The saved recording's recovery steps.
  void stopTransportPreservingRecovery();
  // The restored recording's speech session (DictationRecovery.cpp).
  void adoptRestoredRecording(uint64_t sessionID, const RestoredDurableDictation& restored,
                              std::shared_ptr<DictationFeedbackTrace> trace);
  // `stage` is the failure signal's stage ("credential", "handshake", ...);
  // `signal`, when the error was at hand, is what the tracker classifies.
  void handleRecoverableTransportFailure(uint64_t sessionID, const std::string& message, const std::string& stage,
                                         const NetworkFailureSignal* signal = nullptr);
  void retainFeedbackAudio(std::shared_ptr<SpeechStreamRecoveryJournal> journal,
                           std::shared_ptr<RecoverableAudioRecording> recording);
  void handleSpeechStreamFailure(const SpeechStreamSessionError& error, uint64_t sessionID);
  SpeechStreamFailureFacts speechStreamFailureFacts(const SpeechStreamSessionError& error) const;
  void admitRequiredUpdate();
  void stopCaptureKeepingRecording(const std::string& reason);
  // The alternate provider's failure ladder (DictationTransportFailure.cpp).
  AlternateSpeechLiveRepair& liveRepair();
  bool encryptedRecoveryRecordingUsable() const;
  bool beginAlternateSpeechLiveRepair(uint64_t sessionID, const std::string& message);
  void runAlternateSpeechRepairAttempt(uint64_t sessionID, uint64_t generation, std::shared_ptr<bool> task,
                                       int attempt, const std::string& message);
  // A fresh connection for a repair carries `replacement` under `generation`;
  // `completion` hears the failure (none: the new stream runs).
  void openRepairedAlternateSpeechConnection(uint64_t sessionID, uint64_t generation,
                                             std::shared_ptr<AlternateSpeechReplacement> replacement,
                                             std::function<void(std::exception_ptr)> completion);
  void deferAlternateSpeechToBatchRecovery(uint64_t sessionID, const std::string& message, const std::string& reason);
  void finishAlternateSpeechWithAppleOrRecover(uint64_t sessionID, const std::string& message,
                                               const std::string& reason, int64_t allowanceMilliseconds);
  void tearDownAlternateSpeechConnection();
  // The session ends (clean-up) or a new recording starts.
  void endTransportFailureLadder();
  void beginTransportFailureLadder();
  // `repair`: a live repair began; otherwise the stream was deferred.
  void reportAlternateSpeechDegraded(bool repair);
  // The fan-out could not copy a captured buffer for the speech stream.
  void handleSpeechStreamAudioCopyFailure(uint64_t sessionID);
  void preserveUserDraftEdit(const std::string& sourceBeforeEdit);
  void cancelSpeechStreamTransportAndPreparation(const std::string& reason);
  std::string draftTextBeforeEdit() const;
  // Completion internals.
  bool admitsSpeechStreamEvent(uint64_t sessionID) const;
  DictationLiveTranscript::Context liveContext(uint64_t sessionID);
  DictationFinishActions& finishActions();
  void handleCompletedTranscription(uint64_t sessionID);
  void actOnEmptyTranscriptVerdict(uint64_t sessionID, std::optional<FinishedRecoveryRecording> recording);
  void adoptFinishedRecoveryRecording(const FinishedRecoveryRecording& finished);
  std::string diagnosticTraceID() const;

  // Configuration.
  std::shared_ptr<AlternateSpeechConnectionCredentialProviding> credentialProvider_;
  std::shared_ptr<AlternateSpeechBatchTranscribing> batchTranscriber_;
  std::shared_ptr<NetworkPathSnapshotProviding> networkPathObserver_;
  std::shared_ptr<DictationNetworkQualityTracker> networkQualityTracker_;
  DevelopmentTranscriptionProvider configuredTranscriptionProvider_;
  DevelopmentTranscriptionProvider activeTranscriptionProvider_;
  SpeechStreamMode configuredSpeechStreamMode_;
  int64_t configuredTrailingCaptureMilliseconds_;
  AlternateSpeechStreamingConfiguration configuredStreamingConfiguration_;
  SupplementalRecoveryFactory supplementalRecoveryFactory_;
  AppleSpeechAvailabilityProvider appleSpeechAvailabilityProvider_;
  AppleSpeechPreparationFactory appleSpeechPreparationFactory_;
  SpeechStreamPreparationFactory speechStreamPreparationFactory_;
  PrimarySpeechCredentialProvider primarySpeechCredentialProvider_;
  std::shared_ptr<TranscriptReviewing> dictationReviewer_;
  bool serverOwnedDictation_;
  bool hasInjectedDictationTransport_;
  HybridAppleFallbackFinisher hybridAppleFallbackFinisher_;
  AlternateSpeechConnectionFactory alternateSpeechConnectionFactory_;
  std::function<bool(const std::optional<std::string>&)> terminalCommandTextPolicy_;
  // The desktop's gate and hardware, or a machine of this controller's own.
  std::shared_ptr<platform::MicrophoneAuthorization> ownMicrophoneAuthorization_;
  std::shared_ptr<platform::audio::AudioHardware> ownAudioHardware_;
  platform::MicrophoneAuthorization* microphoneAuthorization_;
  platform::audio::AudioHardware* audioHardware_;
  MicrophoneAuthorizationProvider microphoneAuthorizationProvider_;
  MicrophonePermissionRequest microphonePermissionRequest_;
  // Made by `initialize` from the configuration's microphone arguments.
  std::shared_ptr<MicrophoneInputPrewarmDriving> configuredPrewarmDriver_;
  MicrophoneUIDProvider microphoneUIDProvider_;
  std::shared_ptr<platform::AudioEngine> configuredAudioEngine_;
  std::unique_ptr<DictationMicrophoneRoute> microphone_;
  int64_t preparationReleaseGraceDurationMilliseconds_;
  std::shared_ptr<AppUpdateAdmission> updateAdmission_;

  // Session.
  State state_ = State::idle;
  TranscriptDestination transcriptDestination_ = TranscriptDestination::prose;
  uint64_t currentSessionID_ = 0;
  uint64_t startupGeneration_ = 0;
  DictationStartupLatency startup_;
  NetworkQualityPingProbe pingProbe_;
  std::shared_ptr<AlternateSpeechStreamingConnection> connection_;
  SpeechBubbleProcessing speechBubbleProcessing_;
  DictationFeedbackPublisher feedback_;
  // A task is represented by its cancellation flag: set while the task is
  // stored, flipped when it is cancelled.
  std::shared_ptr<bool> startupTask_;
  std::shared_ptr<bool> finishTask_;
  std::shared_ptr<SpeechStreamSessionControlling> speechStreamSession_;
  std::shared_ptr<SupplementalDictationRecovering> supplementalRecovery_;

  AlternateSpeechAccessToken alternateSpeechAccessToken_;
  std::shared_ptr<DictationProviderPreparation> preparation_;

  // Recording start.
  struct CaptureHost;
  std::unique_ptr<CaptureHost> captureHost_;
  std::unique_ptr<DictationAudioCapture> capture_;
  platform::OnDeviceSpeech* onDeviceSpeech_;
  std::shared_ptr<DictationAppleSpeechStarting> appleSpeechStarter_;
  std::shared_ptr<HybridAppleBridge> hybridAppleBridge_;
  std::shared_ptr<HybridProvisionalText> hybridProvisional_;
  std::shared_ptr<HybridAppleFallback> hybridFallback_;
  std::shared_ptr<AlternateSpeechLiveRepair> liveRepair_;
  // The analyzer the bridge's start took over, until the bridge takes it.
  std::shared_ptr<void> hybridHandedOverAnalyzer_;
  std::shared_ptr<DictationAppleSpeechSession> appleSpeechSession_;
  RecoveryRecordingFactory recoveryRecordingFactory_;
  std::optional<std::string> activeDestinationApplicationID_;
  SpeechStreamMode activeSpeechStreamMode_ = SpeechStreamMode::endpointing;
  int64_t activeTrailingCaptureMilliseconds_ = 300;
  AlternateSpeechStreamingConfiguration activeStreamingConfiguration_;
  std::optional<double> recordingStartedAt_;
  std::optional<double> explicitFinishRequestedAt_;
  uint64_t alternateSpeechTransportGeneration_ = 0;
  std::shared_ptr<DictationRecordingReview> dictationRecordingReview_;
  std::shared_ptr<SpeechStreamAudioInput> speechStreamAudioInput_;
  std::shared_ptr<HybridProviderAudioFanout> hybridFanout_;
  std::shared_ptr<AlternateSpeechAudioLevelReporter> audioLevelReporter_;
  std::shared_ptr<AlternateSpeechAudioStreamer> audioStreamer_;
  std::shared_ptr<AudioSpeechMetricsRecorder> audioStreamerMetrics_;
  std::shared_ptr<RecoverableAudioRecording> recoveryRecording_;
  std::shared_ptr<RecoveryAudioCapturing> hybridRecoveryCapture_;
  bool hybridAppleStartupFailed_ = false;
  std::optional<double> hybridStartedAt_;
  // The speech stream's live transcript and the completion's own state.
  DictationLiveTranscript live_;
  std::shared_ptr<DictationLiveReviewing> liveReviewing_;
  std::shared_ptr<DictationOnDeviceProvisional> onDeviceProvisional_;
  DictationCompletion completion_;
  std::shared_ptr<DictationFinishActions> finishActions_;
  std::optional<AudioSpeechMetrics> recoveryRecordingMetrics_;
  // Tasks, by their cancellation flag as above.
  std::shared_ptr<bool> speechStreamStartupTask_;
  // Called once when the running speech-stream start-up ends, however it
  // ends; the finalisation waits on it.
  std::shared_ptr<std::vector<std::function<void()>>> speechStreamStartupEndWaiters_;
  // The end of a stopped session and its finish tasks.
  struct FinishHost;
  std::unique_ptr<FinishHost> finishHost_;
  std::unique_ptr<DictationFinishLanes> finish_;
  int operatingSystemMajorVersion_ = 26;
  // A reconnect while finishing: the stop must wait for the replay to drain.
  bool dictationFinishRequiresDrain_ = false;
  platform::CancellationSource speechStreamStartupCancel_;
  std::unique_ptr<MicrophoneEngineObservation> microphoneEngineObservation_;
  // The alternate-speech connection of the session, as it becomes usable.
  std::shared_ptr<DictationPendingValue<PreparedConnection>> activeConnectionTask_;
  std::optional<PreparedConnection> preparedConnection_;
  std::shared_ptr<bool> senderTask_;
  // Settled once the sender loop ends, however it ends.
  std::shared_ptr<DictationPendingOutcome> senderDone_;
  std::unique_ptr<AlternateSpeechEvents> alternateEvents_;
  std::shared_ptr<AlternateSpeechFinish> alternateFinish_;
  std::shared_ptr<bool> receiverTask_;

  // The review's audio branch and the reviewed finish.
  DictationReviewState reviewState_;
  // The saved recording's recovery: automatic attempts, Retry and restore.
  struct RecoveryHost;
  std::unique_ptr<RecoveryHost> recoveryHost_;
  std::unique_ptr<DictationRecoveryLane> recovery_;
  // Made by the constructor, taken by `initialize` for the recovery lane.
  DictationRecoveryLane::Settings recoverySettings_;
  bool failureRequiresAppUpdate_ = false;

  // Feedback finish.
  bool feedbackFinishIsActive_ = false;
  std::optional<ServerDictationCheckpoint> feedbackDraftContinuation_;
  std::optional<ServerDictationCheckpoint> pendingFeedbackDraftContinuation_;
  std::map<std::string, RetainedFeedbackAudio> retainedFeedbackAudio_;
};

}  // namespace rz
