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
// provider preparation (DictationProviderPreparation), the on-device lane
// (HybridOnDeviceLane), the alternate provider's transport with its repair
// ladder, events and finish (AlternateSpeechProviderSession with
// AlternateSpeechRepairLadder, AlternateSpeechEvents, AlternateSpeechFinish),
// the live transcript and the completion (DictationLiveTranscript,
// DictationCompletion), start-up latency, the speech bubble's processing
// session, the feedback trace and the network-quality ping probe.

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
// The configuration's header brings what its fields name (providers, the
// microphone, the network path); it is not repeated here.
#include "dictation/DictationControllerConfiguration.h"
#include "dictation/DictationFeedbackPublisher.h"
#include "dictation/DictationFinishLanes.h"
#include "dictation/DictationLiveTranscript.h"
#include "dictation/DictationReviewState.h"
#include "dictation/DictationRecoveryFlow.h"
#include "dictation/DictationMicrophoneRoute.h"
#include "dictation/DictationStartupLatency.h"
#include "dictation/DictationTask.h"
#include "dictation/HybridAppleFallback.h"
#include "dictation/NetworkQualityPingProbe.h"
#include "dictation/SpeechBubbleProcessing.h"
#include "recordinglog/LocalRecordingLog.h"
#include "providers/AlternateSpeechBatchTranscriptionStage.h"
#include "recovery/AutomaticRecoveryAttempt.h"
#include "platform/audio_buffer.h"
#include "platform/cancellation.h"
#include "speechstream/DraftWireTypes.h"
#include "speechstream/SpeechStreamSession.h"
#include "transcript/TranscriptDestination.h"

namespace rz {
namespace platform {
class AudioEngine;
class Clock;
class OnDeviceSpeech;
class Scheduler;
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
class HybridOnDeviceLane;
class HybridProvisionalText;
class OnDeviceSpeechStarter;
class AppleSpeechProviderSession;
struct SpeechStreamFailureFacts;
class AlternateSpeechRepairLadder;
struct AlternateSpeechReplacement;
class AppleSpeechAnalyzerSessionError;
class DictationRecordingReview;
class MicrophoneEngineObservation;
class HybridProviderAudioFanout;
class SpeechStreamAudioInput;
class SpeechStreamProviderSession;
class SpeechStreamRecoveryJournal;
class AlternateSpeechAudioLevelReporter;
class AlternateSpeechAudioStreamer;
class AlternateSpeechProviderSession;
class AudioSpeechMetricsRecorder;
class RecoveryRecordingWriting;
class RecoveryAudioCapturing;
class RecoverableAudioRecording;
class TranscriptReviewing;
class SupplementalDictationRecovering;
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

  // The case names, as written in logs.
  static std::string stateName(State state);

  // What the controller is built with (DictationControllerConfiguration.h).
  using Configuration = DictationControllerConfiguration;

  // An idle controller. Main thread. Every time the controller and its
  // components record is read from `scheduler`'s clock, and every timer they
  // arm runs on it; work handed back to the main thread is posted to
  // `mainThread` (neither owned; both outlive the controller).
  static std::shared_ptr<DictationController> make(platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
                                                   Configuration configuration);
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

  // ---- Session state.
  State state() const { return state_; }
  PreparationState preparationState() const;
  TranscriptDestination transcriptDestination() const { return transcriptDestination_; }
  uint64_t currentSessionID() const { return currentSessionID_; }
  // Whether the start of `sessionID` still waits for the owner's answer to
  // `onPrepareAudioCapture`: false once that start was discarded or a newer
  // session replaced it, so the owner leaves the cue's after-effects undone.
  bool awaitsAudioCapture(uint64_t sessionID) const;

  // The session machinery (completion, failure, recovery) moves the state
  // through here; every assignment runs the observer, also when the value is
  // unchanged. Owners' tests use it to stand a controller in a state.
  void setState(State state);

  // The start and stop gesture.
  void toggle(std::optional<double> requestedAt = std::nullopt,
              std::optional<std::string> startupID = std::nullopt,
              std::shared_ptr<DictationLatencyTrace> latencyTrace = nullptr,
              TranscriptDestination transcriptDestination = TranscriptDestination::prose);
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
  // What the streamer's audio holds so far; zero without a streamer.
  AudioSpeechMetrics audioStreamerSpeechMetrics() const;

  // The owner reports the text it now shows (the speech bubble's text).
  void acknowledgeVisibleTranscript(const std::string& text);
  // The owner has shown the UI of a state (start-up latency tracing); only
  // the two states a start shows are traced.
  void recordStartupUIApplied(State state);
  // True only while `onFailure` runs for a failure that needs an update.
  bool failureRequiresAppUpdate() const { return failureRequiresAppUpdate_; }
  // The saved recording's recovery: the user's Retry, the restore of an
  // interrupted run's recording, and the options it was built with.
  SavedRecordingRecovering& recovery() const { return *recovery_; }
  // The provider preparation ahead of a likely start (the owner's gestures
  // and targets drive it).
  DictationProviderPreparation& providerPreparation() const { return *preparation_; }


  // ---- Microphone.
  // Once per controller, while idle: starts the launch warm-up when
  // microphone access is authorized.
  void prepareMicrophoneAtLaunch(PreparedLaunchMicrophoneFactory factory);
  bool prepareMicrophoneInputForFirstTap();
  bool releaseFirstTapMicrophonePreparation(const std::string& reason);

  // The microphone route: engine, launch warm-up, bound device, tap.
  DictationMicrophoneRoute& microphoneRoute() const { return *microphone_; }

  // ---- Configuration and session fields the owner reads.
  DevelopmentTranscriptionProvider activeTranscriptionProvider() const { return activeTranscriptionProvider_; }
  DevelopmentTranscriptionProvider configuredTranscriptionProvider() const {
    return configuredTranscriptionProvider_;
  }

  // The recording's feedback trace, the last replaced one that captured
  // dictation input, and the one a resumed original dictation writes on in.
  const std::shared_ptr<DictationFeedbackTrace>& feedbackTrace() const { return feedback_.trace(); }
  void setFeedbackTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace> trace) {
    feedback_.setTraceForResumedOriginal(std::move(trace));
  }

  // The session's speech-stream session, while one runs.
  const std::shared_ptr<SpeechStreamSessionControlling>& speechStreamSession() const;

  // Task handles the owner checks for busy work.
  bool hasStartupTask() const { return startupTask_ != nullptr; }
  bool hasFinishTask() const { return finishTask_ != nullptr; }

 private:
  // Tests stand a session's parts in (tests/support).
  friend struct DictationControllerTestAccess;
  // The adapters of the completion and the live transcript over this
  // controller (DictationControllerCompletion.cpp).
  struct CompletionHost;
  class ControllerLiveReviewing;
  // The reviewed finish's steps, with this controller's private state in
  // reach (DictationControllerReviewFinish.cpp).
  struct ReviewFinish;
  static std::string preparationStateName(PreparationState state);

  // ---- Entry points that only the components' hosts (nested adapters), the
  // session's own callbacks and the test access call.
  // Sees each transport failure that reaches the (not yet built) recovery
  // flow: session, message, stage.
  std::function<void(uint64_t, const std::string&, const std::string&)> onRecoverableTransportFailureForTesting;
  const std::shared_ptr<DictationLatencyTrace>& latencyTrace() const { return startup_.trace(); }
  // Only while requesting permission: cancels the start and returns to idle.
  void cancelPendingStartup(const std::string& reason);
  // The draft continuation for the next server review when its accepted
  // text, as presented, is the text the user keeps.
  bool prepareFeedbackDraftContinuation(const std::string& preserving);

  // ---- Recording start.
  const std::shared_ptr<AlternateSpeechAudioStreamer>& audioStreamer() const { return audioStreamer_; }
  // The effective streaming configuration of a provider: the configured one
  // for the alternate provider, plain manual completion otherwise.
  static AlternateSpeechStreamingConfiguration effectiveStreamingConfiguration(
      DevelopmentTranscriptionProvider provider, const AlternateSpeechStreamingConfiguration& configured);
  // A live repair of the alternate stream waits for the shown text to move
  // off `baseline`; the first acknowledgement that does ends the wait.
  void awaitVisibleRepairProgress(const std::string& baseline) { completer_->awaitVisibleRepairProgress(baseline); }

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
  // The recording review's lane and the on-device provisional lane; none:
  // the live transcript acts as if neither ran (a review's presentation is
  // then shown to the owner as it stands).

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

  // ---- Completion (DictationCompletion, built over this controller by
  // `makeCompletion`).
  void makeCompletion();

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
  bool applyAutomaticTerminalReceipt(uint64_t sessionID, AlternateSpeechFinish::ReceiptSource source);
  void recoverAfterIncompleteAutomaticTerminalReceipt(uint64_t sessionID, AlternateSpeechFinish::ReceiptSource source);
  // Completes with the live alternate transcript and the streamer's metrics.
  void completeWithBestTranscript();
  const AlternateSpeechEvents& alternateSpeechEvents() const { return *alternateEvents_; }
  const AlternateSpeechFinish& alternateSpeechFinish() const { return *alternateFinish_; }
  void recordTranscriptObservation(uint64_t sessionID, const AlternateSpeechTranscriptObservation& observation);
  // How long after the gesture a step of the current start happened; only
  // between a start and its clean-up.
  void recordStartupPhase(const std::string& phase, const std::optional<std::string>& detail = std::nullopt);
  // Text as presented for the session's destination.
  std::string destinationPresentation(const std::string& text, const std::string& phase);
  // The speech bubble's processing session of a speech-stream recording.
  void beginSpeechBubbleProcessingIfNeeded();
  void endSpeechBubbleProcessing();

  // ---- Network quality ping probe (alternate-speech recordings only).
  // The tracker saw the live transcript stall while the user spoke.
  void startNetworkQualityPingProbe(uint64_t sessionID);
  // Ends a running probe; without one nothing happens (no log).
  void cancelNetworkQualityPingProbe(const std::string& reason);
  // A failed probe: evidence for the tracker and a transport failure of the
  // alternate-speech session.
  void handleNetworkQualityPingProbeFailure(uint64_t sessionID, const std::string& domain, int64_t code);
  // The open alternate-speech connection; the alternate recording start sets
  // it.
  const std::shared_ptr<AlternateSpeechStreamingConnection>& connection() const;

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
  // Tells the owner of the offer (a controller with an interrupted-recording
  // transcriber ends the session instead).
  void publishRecoveryAvailable(const std::string& message);
  // Ends the session with a user-facing text (the approved text or the
  // generic one): the state is idle before `onFailure` runs. During a
  // spoken-feedback finish the audio is kept instead.
  void fail(const std::string& message, bool requiresAppUpdate);

  // ---- Microphone.
  // Swaps a pending launch engine in while nothing captures.
  void adoptLaunchMicrophoneIfIdle();
  // Binds (when the choice changed) and verifies the engine's input; throws
  // MicrophoneInput::Unavailable.
  platform::AudioEngine& selectedMicrophoneInput();
  void scheduleFirstTapMicrophonePreparationRelease(const std::string& reason,
                                                    int64_t graceMilliseconds);
  void consumeFirstTapMicrophonePreparation();
  const std::shared_ptr<DictationNetworkQualityTracker>& networkQualityTracker() const {
    return networkQualityTracker_;
  }
  void setFeedbackTrace(std::shared_ptr<DictationFeedbackTrace> trace) { feedback_.setTrace(std::move(trace)); }
  bool hasFinishWatchdogTask() const;

  DictationController(platform::Scheduler& scheduler, platform::TaskRunner& mainThread, Configuration configuration);
  void initialize();
  // The steps of `initialize`, in its order (DictationController.cpp).
  void applyConfigurationDefaults();
  void observeNetworkQuality();
  void makeProviderPreparation();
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
  void startSpeechStreamRecording(uint64_t sessionID);
  std::shared_ptr<SpeechStreamAudioInput> makeSpeechStreamAudioInput(uint64_t sessionID,
                                                                     const platform::AudioFormat& format);
  void startAlternateSpeechRecording(uint64_t sessionID);
  // The alternate recording's on-device bridge with the fan-out that feeds
  // it and the streamer (none without the bridge).
  std::shared_ptr<HybridProviderAudioFanout> armAlternateSpeechOnDeviceBridge(
      uint64_t sessionID, const platform::AudioFormat& format,
      const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer);
  // Builds the alternate provider's session, events and finish over this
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
  void handleSpeechStreamFailure(const SpeechStreamSessionError& error, uint64_t sessionID);
  SpeechStreamFailureFacts speechStreamFailureFacts(const SpeechStreamSessionError& error) const;
  void admitRequiredUpdate();
  void stopCaptureKeepingRecording(const std::string& reason);
  // The supplemental recovery takes over a finishing session that holds
  // its whole recording: it re-transcribes it, or offers it for Retry.
  void handFinishToSupplementalRecovery(uint64_t sessionID);
  // A failed finish keeps what can still be retried (the supplemental
  // recovery's recording, or the audio the stream retains) and offers it;
  // false when nothing is left to keep.
  bool keepRecordingAfterFailedFinish(uint64_t sessionID);
  // The alternate provider's failure ladder beyond its repairs
  // (AlternateSpeechRepairLadder; DictationTransportFailure.cpp).
  AlternateSpeechRepairLadder& repairLadder() const;
  void finishAlternateSpeechWithAppleOrRecover(uint64_t sessionID, const std::string& message,
                                               const std::string& reason, int64_t allowanceMilliseconds);
  // The fan-out could not copy a captured buffer for the speech stream.
  void handleSpeechStreamAudioCopyFailure(uint64_t sessionID);
  void preserveUserDraftEdit(const std::string& sourceBeforeEdit);
  void cancelSpeechStreamTransportAndPreparation(const std::string& reason);
  std::string draftTextBeforeEdit() const;
  // Completion internals.
  bool admitsSpeechStreamEvent(uint64_t sessionID) const;
  DictationLiveTranscript::Context liveContext(uint64_t sessionID);
  std::string diagnosticTraceID() const;

  // Configuration.
  platform::Scheduler& scheduler_;
  const platform::Clock& clock_;
  platform::TaskRunner& mainThread_;
  std::shared_ptr<AlternateSpeechConnectionCredentialProviding> credentialProvider_;
  std::shared_ptr<AlternateSpeechBatchTranscribing> batchTranscriber_;
  std::shared_ptr<NetworkPathSnapshotProviding> networkPathObserver_;
  std::shared_ptr<DictationNetworkQualityTracker> networkQualityTracker_;
  DevelopmentTranscriptionProvider configuredTranscriptionProvider_;
  DevelopmentTranscriptionProvider activeTranscriptionProvider_;
  SpeechStreamMode configuredSpeechStreamMode_;
  int64_t configuredTrailingCaptureMilliseconds_;
  AlternateSpeechStreamingConfiguration configuredStreamingConfiguration_;
  Configuration::SupplementalRecoveryFactory supplementalRecoveryFactory_;
  std::shared_ptr<DiagnosticAudioArchive> diagnosticAudioArchive_;
  Configuration::AppleSpeechAvailabilityProvider appleSpeechAvailabilityProvider_;
  Configuration::AppleSpeechPreparationFactory appleSpeechPreparationFactory_;
  Configuration::SpeechStreamPreparationFactory speechStreamPreparationFactory_;
  Configuration::PrimarySpeechCredentialProvider primarySpeechCredentialProvider_;
  std::shared_ptr<TranscriptReviewing> dictationReviewer_;
  bool serverOwnedDictation_;
  bool hasInjectedDictationTransport_;
  // Taken by `initialize` for the on-device lane.
  Configuration::HybridAppleFallbackFinisher hybridAppleFallbackFinisher_;
  Configuration::AlternateSpeechConnectionFactory alternateSpeechConnectionFactory_;
  std::function<bool(const std::optional<std::string>&)> terminalCommandTextPolicy_;
  // The desktop's gate and hardware, or a machine of this controller's own.
  std::shared_ptr<platform::MicrophoneAuthorization> ownMicrophoneAuthorization_;
  std::shared_ptr<platform::audio::AudioHardware> ownAudioHardware_;
  platform::MicrophoneAuthorization* microphoneAuthorization_;
  platform::audio::AudioHardware* audioHardware_;
  Configuration::MicrophoneAuthorizationProvider microphoneAuthorizationProvider_;
  Configuration::MicrophonePermissionRequest microphonePermissionRequest_;
  // Made by `initialize` from the configuration's microphone arguments.
  std::shared_ptr<MicrophoneInputPrewarmDriving> configuredPrewarmDriver_;
  Configuration::MicrophoneUIDProvider microphoneUIDProvider_;
  std::shared_ptr<platform::AudioEngine> configuredAudioEngine_;
  std::unique_ptr<DictationMicrophoneRoute> microphone_;
  int64_t preparationReleaseGraceDurationMilliseconds_;
  std::shared_ptr<AppUpdateAdmission> updateAdmission_;

  // Session.
  State state_ = State::idle;
  TranscriptDestination transcriptDestination_ = TranscriptDestination::prose;
  uint64_t currentSessionID_ = 0;
  uint64_t startupGeneration_ = 0;
  DictationStartupLatency startup_{clock_};
  NetworkQualityPingProbe pingProbe_{scheduler_};
  SpeechBubbleProcessing speechBubbleProcessing_;
  DictationFeedbackPublisher feedback_;
  // Each task is held while it runs (DictationTask).
  DictationTask startupTask_;
  DictationTask finishTask_;
  // The speech stream's input, start-up and stream, and the host it
  // reports to.
  struct SpeechStreamHost;
  std::unique_ptr<SpeechStreamHost> speechStreamHost_;
  std::shared_ptr<SpeechStreamProviderSession> speechStream_;
  // The session's primary-speech batch recovery; the recording start makes
  // it. While it owns the presentation the speech bubble shows no
  // processing session.
  std::shared_ptr<SupplementalDictationRecovering> supplementalRecovery_;

  Configuration::AlternateSpeechAccessToken alternateSpeechAccessToken_;
  std::shared_ptr<DictationProviderPreparation> preparation_;

  // Recording start.
  struct CaptureHost;
  std::unique_ptr<CaptureHost> captureHost_;
  std::unique_ptr<DictationAudioCapture> capture_;
  platform::OnDeviceSpeech* onDeviceSpeech_;
  // The on-device analyzer of a recording on it and the host it reports to.
  struct AppleSpeechHost;
  std::unique_ptr<AppleSpeechHost> appleSpeechHost_;
  std::shared_ptr<AppleSpeechProviderSession> appleSpeech_;
  // The on-device analyzer beside a server provider and the host it
  // reports to (DictationControllerHybrid.cpp).
  struct OnDeviceHost;
  std::unique_ptr<OnDeviceHost> onDeviceHost_;
  std::unique_ptr<HybridOnDeviceLane> onDevice_;
  std::optional<std::string> activeDestinationApplicationID_;
  int64_t activeTrailingCaptureMilliseconds_ = 300;
  AlternateSpeechStreamingConfiguration activeStreamingConfiguration_;
  std::optional<double> recordingStartedAt_;
  std::optional<double> explicitFinishRequestedAt_;
  std::shared_ptr<DictationRecordingReview> dictationRecordingReview_;
  std::shared_ptr<HybridProviderAudioFanout> hybridFanout_;
  std::shared_ptr<AlternateSpeechAudioLevelReporter> audioLevelReporter_;
  std::shared_ptr<AlternateSpeechAudioStreamer> audioStreamer_;
  std::shared_ptr<AudioSpeechMetricsRecorder> audioStreamerMetrics_;
  std::shared_ptr<RecoveryAudioCapturing> hybridRecoveryCapture_;
  // The speech stream's live transcript and the completion's own state.
  DictationLiveTranscript live_;
  std::shared_ptr<DictationLiveReviewing> liveReviewing_;
  std::shared_ptr<DictationOnDeviceProvisional> onDeviceProvisional_;
  std::shared_ptr<CompletionHost> completionHost_;
  std::unique_ptr<DictationCompletion> completer_;
  // The end of a stopped session and its finish tasks.
  struct FinishHost;
  std::unique_ptr<FinishHost> finishHost_;
  std::unique_ptr<DictationFinishLanes> finish_;
  int operatingSystemMajorVersion_ = 26;
  // A reconnect while finishing: the stop must wait for the replay to drain.
  bool dictationFinishRequiresDrain_ = false;
  std::unique_ptr<MicrophoneEngineObservation> microphoneEngineObservation_;
  // The alternate provider's transport (connection, sender, receiver) and
  // the host it reports to.
  struct AlternateHost;
  std::unique_ptr<AlternateHost> alternateHost_;
  std::shared_ptr<AlternateSpeechProviderSession> alternate_;
  std::unique_ptr<AlternateSpeechEvents> alternateEvents_;
  std::shared_ptr<AlternateSpeechFinish> alternateFinish_;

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
};

}  // namespace rz
