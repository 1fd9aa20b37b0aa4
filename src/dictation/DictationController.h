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
// (HybridOnDeviceLane),
// the live transcript and the completion (DictationLiveTranscript,
// DictationCompletion), the recording review with its finish and the user's
// draft edits (DictationReviewLane), start-up latency, the speech bubble's processing session, the feedback
// trace and the network-quality ping probe.
// A recording on the alternate provider,
// from its start to its finish with the socket ping of a stalled
// connection, is DictationAlternateLane's; what the session does when its
// speech stream gives up is DictationStreamFailures'.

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

#include "dictation/DictationRecoveryLane.h"
#include "dictation/DictationAppleSpeechStarting.h"
#include "dictation/DictationAttempt.h"
#include "dictation/DictationCompletion.h"
#include "dictation/DictationDraftEdits.h"
// The configuration's header brings what its fields name (providers, the
// microphone, the network path); it is not repeated here.
#include "dictation/DictationControllerConfiguration.h"
#include "dictation/DictationFeedbackPublisher.h"
#include "dictation/DictationFinishLanes.h"
#include "dictation/DictationLiveTranscript.h"
#include "dictation/DictationReviewLane.h"
#include "dictation/DictationRecoveryFlow.h"
#include "dictation/DictationMicrophoneRoute.h"
#include "dictation/DictationStartupLatency.h"
#include "dictation/DictationTask.h"
#include "dictation/HybridAppleFallback.h"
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
class DictationAlternateLane;
class DictationAudioCapture;
class DictationAudioPreparationGate;
class DictationStreamFailures;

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
class SpeechStreamLiveLane;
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

class DictationControllerObserver;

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

  // ---- The owner's observer (not owned): it outlives the controller or is
  // taken away (nullptr) before it goes; without one, the neutral answers of
  // `DictationControllerObserver` hold. Main thread.
  void setObserver(DictationControllerObserver* observer);

  // ---- Session state.
  State state() const { return state_; }
  PreparationState preparationState() const;
  TranscriptDestination transcriptDestination() const { return transcriptDestination_; }
  uint64_t currentSessionID() const { return currentSessionID_; }
  // Whether the start of `sessionID` still waits for the owner's answer to
  // `prepareAudioCapture`: false once that start was discarded or a newer
  // session replaced it, so the owner leaves the cue's after-effects undone.
  bool awaitsAudioCapture(uint64_t sessionID) const;

  // The user's start. From idle, a session begins with `attempt`, which
  // every outcome of that session carries back. A start while a session
  // runs is the user's second press and acts as `finish()`; its attempt is
  // dropped, since the session keeps the one it began with.
  void start(DictationAttempt attempt);
  // The user's stop: cancels a start still asking for the microphone,
  // finishes a recording with its audio tail, retries an offered recovery;
  // nothing while idle, finishing or recovering. Returns the attempt of the
  // session it acted on (none while idle).
  std::optional<DictationAttempt> finish();
  // Only while recording: stops and finishes with the audio tail.
  void finishRecording(bool historyOnly);
  // Ends a session that is not idle; the reason is a log word. Returns the
  // attempt of the session it ended (none while idle).
  std::optional<DictationAttempt> discard(const std::string& reason);
  // Ends every session, whatever its state; the state observer always runs.
  void cleanUp();
  // Not idle, or a start-up, finish, recovery, speech-stream start-up or
  // finish, or alternate live-repair task exists.
  bool hasAccountMaintenanceWork() const;

  // Draft edits while recording: false without a recording review.
  DictationDraftEdits& draftEdits() const;

  // ---- The feedback panel's hold on the session.
  // The panel takes over: the draft's history is kept for a restarted
  // dictation, the microphone stops, a start is cancelled and a recording
  // finishes without insertion. Once only while the hold lasts; until the
  // settle ends the session takes no start or stop, and a failure keeps its
  // audio instead of ending it.
  void beginFinishForFeedback();
  // Waits (25 ms polls on the continuous clock, at most `timeout`) for the
  // session to settle. A session that does not, or that ends with a kept
  // recording, hands what it recorded but did not finish (the speech
  // stream's journal, the saved recording or the streamer's) to the saved
  // recording's keeping for 900 s and is cleaned up. Then `completion` runs
  // (main thread); not at all once the controller is gone.
  void settleFinishForFeedback(std::chrono::milliseconds timeout, std::function<void()> completion = {});
  // What the streamer's audio holds so far; zero without a streamer.
  AudioSpeechMetrics audioStreamerSpeechMetrics() const;

  // The owner reports the text it now shows (the speech bubble's text).
  void acknowledgeVisibleTranscript(const std::string& text);
  // The owner has shown the UI of a state (start-up latency tracing); only
  // the two states a start shows are traced.
  void recordStartupUIApplied(State state);
  // True only while `dictationFailed` runs for a failure that needs an update.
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
    return configuration_.transcriptionProvider;
  }

  // The recording's feedback trace, the last replaced one that captured
  // dictation input, and the one a resumed original dictation writes on in.
  const std::shared_ptr<DictationFeedbackTrace>& feedbackTrace() const { return feedback_.trace(); }
  void setFeedbackTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace> trace) {
    feedback_.setTraceForResumedOriginal(std::move(trace));
  }

  // The session's speech-stream session, while one runs.
  const std::shared_ptr<SpeechStreamSessionControlling>& speechStreamSession() const;

 private:
  // The adapter of the finish lanes over this controller
  // (DictationControllerCompletion.cpp).
  struct CompletionHost;

  // The session machinery (completion, failure, recovery) moves the state
  // through here; every assignment runs the observer, also when the value is
  // unchanged.
  void setState(State state);

  // ---- Entry points that only the components' hosts (nested adapters) and
  // the session's own callbacks call.
  // Only while requesting permission: cancels the start and returns to idle.
  void cancelPendingStartup(const std::string& reason);

  // ---- Completion (DictationCompletion, built over this controller by
  // `makeCompletion`): the state becomes idle first, then the owner hears
  // exactly one of `finalTranscript` and `dictationFailed` (or, when the
  // capture shows speech the service did not return, the recording is
  // offered for recovery).
  void makeCompletion();

  // The speech bubble's processing session of a speech-stream recording.
  void beginSpeechBubbleProcessingIfNeeded();
  void endSpeechBubbleProcessing();

  // ---- The saved recording's recovery.
  // Tells the owner of the offer (a controller with an interrupted-recording
  // transcriber ends the session instead).
  void publishRecoveryAvailable(const std::string& message);
  // Ends the session with a user-facing text (the approved text or the
  // generic one): the state is idle before `dictationFailed` runs. During a
  // spoken-feedback finish the audio is kept instead.
  void fail(const std::string& message, bool requiresAppUpdate);
  // The attempt an outcome carries (`attempt`: the running session's or the
  // ended one's). An outcome that finds none came without a session: it is
  // logged and the owner is not told (nullptr).
  static const DictationAttempt* outcomeAttempt(const std::optional<DictationAttempt>& attempt,
                                                const std::string& outcome);

  // ---- Microphone.
  // Swaps a pending launch engine in while nothing captures.
  void adoptLaunchMicrophoneIfIdle();

  DictationController(platform::Scheduler& scheduler, platform::TaskRunner& mainThread, Configuration configuration);
  void initialize();
  // The steps of `initialize`, in its order (DictationController.cpp).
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
  void startSpeechStreamRecording(uint64_t sessionID);
  std::shared_ptr<SpeechStreamAudioInput> makeSpeechStreamAudioInput(uint64_t sessionID,
                                                                     const platform::AudioFormat& format);
  void finishSupplementalRecovery(std::shared_ptr<SupplementalDictationRecovering> recovery, uint64_t sessionID);
  // The saved recording's recovery steps.
  void stopTransportPreservingRecovery();
  // The restored recording's speech session (DictationControllerRecovery.cpp).
  void adoptRestoredRecording(uint64_t sessionID, const RestoredDurableDictation& restored,
                              std::shared_ptr<DictationFeedbackTrace> trace);
  void cancelSpeechStreamTransportAndPreparation(const std::string& reason);

  // Configuration.
  platform::Scheduler& scheduler_;
  const platform::Clock& clock_;
  platform::TaskRunner& mainThread_;
  DictationControllerObserver* observer_;
  // What the controller was built with, its defaults filled in by
  // `initialize`; the recovery and on-device lanes take their parts of it
  // there.
  Configuration configuration_;
  DevelopmentTranscriptionProvider activeTranscriptionProvider_{};
  // The desktop's gate and hardware, or a machine of this controller's own
  // (the configuration then points at these).
  std::shared_ptr<platform::MicrophoneAuthorization> ownMicrophoneAuthorization_;
  std::shared_ptr<platform::audio::AudioHardware> ownAudioHardware_;
  std::unique_ptr<DictationMicrophoneRoute> microphone_;
  std::shared_ptr<AppUpdateAdmission> updateAdmission_;

  // Session.
  State state_ = State::idle;
  TranscriptDestination transcriptDestination_ = TranscriptDestination::prose;
  // The attempt of the session under way: set where a session begins (a
  // start from idle, a restored recording) and gone with the change to
  // idle that ends it (a clean-up, a cancelled start).
  std::optional<DictationAttempt> attempt_;
  // The attempt of the session the last change to idle ended: that idle
  // state report and the final text or failure that follows carry it. A
  // change to idle with no session under way leaves none.
  std::optional<DictationAttempt> endedAttempt_;
  uint64_t currentSessionID_ = 0;
  uint64_t startupGeneration_ = 0;
  DictationStartupLatency startup_{clock_};
  SpeechBubbleProcessing speechBubbleProcessing_;
  // The feedback trace and what the session publishes, and the host it
  // reports to.
  struct FeedbackHost;
  std::unique_ptr<FeedbackHost> feedbackHost_;
  DictationFeedbackPublisher feedback_;
  // Each task is held while it runs (DictationTask).
  DictationTask startupTask_;
  DictationTask finishTask_;
  // The speech stream's input, start-up and stream, its way in to the live
  // transcript, and the host both report to.
  struct SpeechStreamHost;
  std::unique_ptr<SpeechStreamHost> speechStreamHost_;
  std::shared_ptr<SpeechStreamProviderSession> speechStream_;
  std::unique_ptr<SpeechStreamLiveLane> speechLive_;
  // The session's primary-speech batch recovery; the recording start makes
  // it. While it owns the presentation the speech bubble shows no
  // processing session.
  std::shared_ptr<SupplementalDictationRecovering> supplementalRecovery_;

  std::shared_ptr<DictationProviderPreparation> preparation_;

  // Recording start.
  struct CaptureHost;
  std::unique_ptr<CaptureHost> captureHost_;
  std::unique_ptr<DictationAudioCapture> capture_;
  std::unique_ptr<DictationAudioPreparationGate> audioGate_;
  // The on-device analyzer of a recording on it and the host it reports to.
  struct AppleSpeechHost;
  std::unique_ptr<AppleSpeechHost> appleSpeechHost_;
  std::shared_ptr<AppleSpeechProviderSession> appleSpeech_;
  // The on-device analyzer beside a server provider and the host it
  // reports to (DictationController.cpp).
  struct OnDeviceHost;
  std::unique_ptr<OnDeviceHost> onDeviceHost_;
  std::unique_ptr<HybridOnDeviceLane> onDevice_;
  std::optional<std::string> activeDestinationApplicationID_;
  int64_t activeTrailingCaptureMilliseconds_ = 300;
  std::optional<double> recordingStartedAt_;
  std::optional<double> explicitFinishRequestedAt_;
  std::shared_ptr<HybridProviderAudioFanout> hybridFanout_;
  std::shared_ptr<RecoveryAudioCapturing> hybridRecoveryCapture_;
  // The speech stream's live transcript and the completion's own state.
  DictationLiveTranscript live_;
  std::shared_ptr<CompletionHost> completionHost_;
  std::unique_ptr<DictationCompletion> completer_;
  // The end of a stopped session and its finish tasks.
  struct FinishHost;
  std::unique_ptr<FinishHost> finishHost_;
  std::unique_ptr<DictationFinishLanes> finish_;
  std::unique_ptr<MicrophoneEngineObservation> microphoneEngineObservation_;
  // A recording on the alternate provider and the host it reports to.
  struct AlternateHost;
  std::unique_ptr<AlternateHost> alternateHost_;
  std::unique_ptr<DictationAlternateLane> alternate_;
  // What the session does when its speech stream gives up, and the host
  // the failures reach it through.
  struct FailureHost;
  std::unique_ptr<FailureHost> failureHost_;
  std::unique_ptr<DictationStreamFailures> failures_;

  // The recording review, the user's draft edits, the reviewed finish and
  // the feedback finish's draft, and the host they report to.
  struct ReviewHost;
  std::unique_ptr<ReviewHost> reviewHost_;
  std::unique_ptr<DictationReviewLane> review_;
  // The saved recording's recovery: automatic attempts, Retry and restore.
  struct RecoveryHost;
  std::unique_ptr<RecoveryHost> recoveryHost_;
  std::unique_ptr<DictationRecoveryLane> recovery_;
  bool failureRequiresAppUpdate_ = false;

  // From `beginFinishForFeedback` until its settle is over.
  bool feedbackFinishActive_ = false;
};

// What a dictation controller tells its owner, and the questions it asks it.
// Every method is optional: by default a notice is dropped, capture may
// begin, no offer is shown and no destination is named. Main thread.
class DictationControllerObserver {
 public:
  using State = DictationController::State;
  virtual ~DictationControllerObserver() = default;

  // Every state assignment, also when the value is unchanged, with the
  // attempt of the session it belongs to: the session under way, or for
  // idle the session that change ended (null when it ended none).
  virtual void dictationStateChanged(State, const DictationAttempt*) {}
  // The text and the attempt it ends.
  virtual void finalTranscript(const std::string&, const DictationAttempt&) {}
  virtual void partialTranscript(const std::string&) {}
  virtual void automaticTurnCompleted(const DictationController::AutomaticTurnCompletion&) {}
  // nullptr withdraws the offer; the answer tells whether it was shown.
  virtual bool correctionUndoOffered(const CorrectionUndoOffer*) { return false; }
  virtual bool redoOffered(const DraftRedoOffer*) { return false; }
  virtual void speechBubbleProcessing(const SpeechBubbleProcessingEvent&) {}
  virtual void audioLevel(double) {}
  // The failure's user-facing text and the attempt it ends.
  virtual void dictationFailed(const std::string&, const DictationAttempt&) {}
  // The offer's user-facing text and the attempt whose recording it keeps.
  virtual void recoveryAvailable(const std::string&, const DictationAttempt&) {}
  virtual void automaticRecoveryAttempted(const AutomaticRecoveryAttempt&) {}
  virtual void recoveryStageChanged(AlternateSpeechBatchTranscriptionStage) {}
  virtual void networkQualityChanged(const DictationNetworkQualityState&) {}
  // Prepares capture (listening cue, output ducking); `mayBegin` tells
  // whether capture may begin.
  virtual void prepareAudioCapture(std::function<void(bool mayBegin)> mayBegin) { mayBegin(true); }
  // The application a session's text is meant for, read as it starts.
  virtual std::optional<std::string> destinationApplication() { return std::nullopt; }
};

}  // namespace rz
