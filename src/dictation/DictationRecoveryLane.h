#pragma once
// A dictation's saved recording after its live transcription failed: the
// automatic batch attempts (DictationBatchRecovery), the user's Retry — a
// replay of the audio the speech session retains under a deadline, the
// supplemental recovery's finish, or a new series of batch attempts — and
// recordings that outlive the process: the durable journal, its 24-hour
// expiry and the restore of a journal an interrupted run left behind.
// It owns what these keep between steps — the session's saved recording, a
// preservation in flight, the audio a feedback finish kept — and reaches the
// session it serves only through `Host`.
//
// Threading: main thread only. The journal folder is read and written on the
// background pool, and every answer comes back to the main loop; steps that
// resume later run only while the owner lives and only while their session
// (and, for a replay, its Retry) is still the current one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/AudioSpeechMetrics.h"
#include "dictation/DictationBatchRecovery.h"
#include "dictation/SavedRecordingRecovering.h"
#include "platform/cancellation.h"
#include "recovery/RecoveryStorage.h"

namespace rz {

namespace platform {
class Scheduler;
class TaskRunner;
}
class DictationFeedbackTrace;
class DictationRecordingReview;
class SpeechStreamRecoveryJournal;
class SpeechStreamSessionControlling;

class DictationRecoveryLane final : public SavedRecordingRecovering {
 public:
  struct Settings {
    // Recordings are mirrored into durable journals and restored.
    bool durableRecoveryEnabled = false;
    // Set: a restored recording is transcribed once at once and never offered.
    InterruptedBatchTranscribe interruptedBatchTranscribe;
    std::shared_ptr<DurableDictationJournalStore> journalStore;
    // How long a replay of retained audio may take beyond twice its length.
    double manualReplayTimeoutSeconds = 30.0;
  };

  // What the lane needs from the session it recovers.
  class Host {
   public:
    virtual ~Host() = default;
    // ---- For the automatic attempts (DictationBatchRecovery::Host, less
    // the saved recording, which the lane holds).
    virtual bool recovering() const = 0;
    virtual void enterRecovering() = 0;
    virtual void enterRecoveryAvailable() = 0;
    virtual void stopTransportKeepingRecording() = 0;
    virtual void failSession(const std::string& message) = 0;
    virtual void publishRecoveryAvailable(const std::string& message) = 0;
    virtual void attemptStarted(const AutomaticRecoveryAttempt& attempt) = 0;
    virtual void stageChanged(AlternateSpeechBatchTranscriptionStage stage) = 0;
    using TokenCompletion = DictationBatchRecovery::Host::TokenCompletion;
    virtual void accessToken(double minimumValiditySeconds, TokenCompletion completion) = 0;
    // ---- For Retry, restore and preservation.
    virtual uint64_t sessionID() const = 0;
    virtual bool idle() const = 0;
    virtual bool recoveryAvailable() const = 0;
    // The state's name, for the log.
    virtual std::string stateName() const = 0;
    // The speech session of a session on the main provider, if it runs one.
    virtual std::shared_ptr<SpeechStreamSessionControlling> primarySpeechSession() const = 0;
    // Finishes the session through its supplemental recovery when that owns
    // the session's text; false when it does not.
    virtual bool finishThroughSupplementalRecovery() = 0;
    virtual std::shared_ptr<DictationRecordingReview> recordingReview() const = 0;
    // A replay occupies the session's speech-stream finish: the returned task
    // replaces the one held there (without cancelling it); `cancelFinish`
    // calls off whatever holds it.
    virtual DictationTask holdFinish() = 0;
    virtual void cancelFinish() = 0;
    // Delivers the session's final text.
    virtual void complete(const std::string& text, const std::string& reason) = 0;
    virtual std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const = 0;
    // A session of its own for a restored recording, with an attempt of its
    // own: the next session id.
    virtual uint64_t beginSession() = 0;
    // The restored recording becomes the session's speech session, on the
    // main provider with `trace` as its feedback trace, replaying to the
    // dictation service's review when the session is server-owned.
    virtual void adoptRestoredRecording(uint64_t sessionID, const RestoredDurableDictation& restored,
                                        std::shared_ptr<DictationFeedbackTrace> trace) = 0;
    // Ends the session, then hands the owner `text` as a restored transcript.
    virtual void deliverRestoredTranscript(const std::string& text) = 0;
    // `sessionID` records or finishes and its streamer's recovery writer
    // still holds the audio.
    virtual bool holdsPreservableRecording(uint64_t sessionID) const = 0;
    // Capture and every provider but the streamer stop, the session is
    // finishing and the streamer closes its recording; the answer reads that
    // recording once it is final (none when it could not be made).
    virtual std::function<std::shared_ptr<RecoverableAudioRecording>()> stopCaptureForPreservation() = 0;
  };

  // Audio of one settled feedback finish, kept until it expires.
  struct RetainedFeedbackAudio {
    std::shared_ptr<SpeechStreamRecoveryJournal> journal;
    std::shared_ptr<RecoverableAudioRecording> recording;
  };
  static constexpr std::chrono::seconds kRetainedFeedbackAudioLifetime{900};

  // `host` outlives this component; `owner` keeps the host alive (the host
  // itself, in the product). `scheduler` runs the deadlines; every answer
  // comes back on `mainThread`.
  DictationRecoveryLane(Host& host, std::weak_ptr<void> owner, Settings settings, platform::Scheduler& scheduler,
                        platform::TaskRunner& mainThread);
  ~DictationRecoveryLane();
  DictationRecoveryLane(const DictationRecoveryLane&) = delete;
  DictationRecoveryLane& operator=(const DictationRecoveryLane&) = delete;

  DictationBatchRecovery& attempts() { return attempts_; }
  const DictationBatchRecovery& attempts() const { return attempts_; }

  // ---- The session's saved recording
  const std::shared_ptr<RecoverableAudioRecording>& recording() const { return recording_; }
  const std::optional<AudioSpeechMetrics>& recordingMetrics() const { return recordingMetrics_; }
  // Holds `recording` with what the capture measured of it; one held before
  // is let go, not deleted.
  void holdRecording(std::shared_ptr<RecoverableAudioRecording> recording,
                     std::optional<AudioSpeechMetrics> metrics = std::nullopt);
  // The recording leaves the lane: its file is the caller's now.
  std::shared_ptr<RecoverableAudioRecording> takeRecording();
  // Deletes the recording held (a line names `provider` and `reason`) and
  // forgets its measure.
  void discardRecording(const std::string& provider, const std::string& reason);
  // `recording` holds the whole session's audio: one held from earlier in
  // the session is deleted (a line names `provider`) and `recording` is held.
  void supersedeRecording(std::shared_ptr<RecoverableAudioRecording> recording,
                          std::optional<AudioSpeechMetrics> metrics, const std::string& provider);
  // After an unrecoverable transport failure: keeps the session's whole
  // recording and starts a series of batch attempts on it; the session ends
  // with `message` when there is none to keep.
  void preserveAfterTransportFailure(uint64_t sessionID, const std::string& message);

  // ---- Audio a feedback finish keeps
  // Kept for the feedback report's lifetime, then discarded (a journal a
  // durable journal backs is left to that journal's own expiry).
  void retainFeedbackAudio(std::shared_ptr<SpeechStreamRecoveryJournal> journal,
                           std::shared_ptr<RecoverableAudioRecording> recording);
  const std::map<std::string, RetainedFeedbackAudio>& retainedFeedbackAudio() const { return retainedFeedbackAudio_; }

  // ---- Retry
  // The user's Retry, only while a recording is offered.
  void retry() override;
  // A replayed transcript of the session: checked against the wording a
  // restored run had accepted and against the recording review, then
  // delivered, else offered again.
  void completeReplayedTranscript(const std::string& transcript, uint64_t sessionID);

  // ---- Durable recordings
  // The recording's journal: in memory, mirrored into a new durable journal
  // when the option is on (and that journal can be made). `completion` runs
  // on the main thread.
  void makeJournal(std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion);
  // What the journal made next will keep of its recording, for the backup
  // copy of that recording to carry on from should its own storage fail.
  std::shared_ptr<RetainedRecordingAudio> nextJournalAudio();
  // Ends a session that still holds the durable recording 24 hours after the
  // journal's creation.
  void armExpiry(const std::shared_ptr<DurableDictationJournal>& journal);
  // Restores a recording left by an interrupted run and offers it (or, with
  // an interrupted-recording transcriber, transcribes it once); answers
  // whether one was taken up, on the main thread.
  void restorePending(std::optional<std::filesystem::path> directory, std::optional<std::vector<std::string>> keys,
                      std::function<void(bool restored)> completion) override;
  // The data root's "Recovery-<channel>" folder (none for a channel that
  // cannot name one).
  static std::optional<std::filesystem::path> journalDirectory();

  // ---- The session's life
  // A new recording: a restored run's wording is no longer its own.
  void beginRecording();
  // The session ends: its deadlines become stale.
  void endSessionDeadlines();
  // Forgets the session's series and Retries.
  void resetSession();

  // The preservation of the session's recording in flight.
  const std::optional<uint64_t>& preservationSessionID() const { return preservationSessionID_; }

  const Settings& settings() const { return settings_; }
  int64_t manualAttemptCount() const { return manualAttemptCount_; }
  bool restoredDurableRecovery() const override { return restoredDurableRecovery_; }
  bool durableRecoveryEnabled() const override { return settings_.durableRecoveryEnabled; }
  const InterruptedBatchTranscribe& interruptedBatchTranscribe() const override {
    return settings_.interruptedBatchTranscribe;
  }
  bool hasManualDeadline() const { return manualDeadline_.has_value(); }
  bool hasDurableExpiry() const { return durableExpiry_.has_value(); }

 private:
  bool replayIsCurrent(uint64_t sessionID, uint64_t generation) const;
  void startReplay(const std::shared_ptr<SpeechStreamSessionControlling>& session);
  void replayDeadlinePassed(const std::shared_ptr<SpeechStreamSessionControlling>& session, uint64_t sessionID,
                            uint64_t generation);
  void replayEnded(std::optional<std::string> transcript, uint64_t sessionID, uint64_t generation);
  std::optional<std::string> restoredWording(const std::string& transcript) const;
  void takeUpRestored(std::vector<RestoredDurableDictation> pending, uint64_t startingSessionID,
                      const std::function<void(bool)>& answer);
  bool offerRestored(RestoredDurableDictation restored);
  void transcribeInterrupted(RestoredDurableDictation restored, std::function<void(bool)> completion);
  void interruptedTranscribed(const RestoredDurableDictation& restored, std::size_t bytes,
                              std::optional<std::string> transcript, std::exception_ptr error);

  void preservationFinalized(uint64_t sessionID, const std::string& message,
                             std::shared_ptr<RecoverableAudioRecording> recording);

  // The journal of one recording, once it is made.
  class JournalAudio;

  // The attempts' view of the session: the host's, with the lane's own
  // saved recording.
  class AttemptsHost final : public DictationBatchRecovery::Host {
   public:
    explicit AttemptsHost(DictationRecoveryLane& lane) : lane_(lane) {}
    std::shared_ptr<RecoverableAudioRecording> savedRecording() const override { return lane_.recording_; }
    bool recovering() const override { return lane_.host_.recovering(); }
    void enterRecovering() override { lane_.host_.enterRecovering(); }
    void enterRecoveryAvailable() override { lane_.host_.enterRecoveryAvailable(); }
    void stopTransportKeepingRecording() override { lane_.host_.stopTransportKeepingRecording(); }
    void failSession(const std::string& message) override { lane_.host_.failSession(message); }
    void publishRecoveryAvailable(const std::string& message) override { lane_.host_.publishRecoveryAvailable(message); }
    void attemptStarted(const AutomaticRecoveryAttempt& attempt) override { lane_.host_.attemptStarted(attempt); }
    void stageChanged(AlternateSpeechBatchTranscriptionStage stage) override { lane_.host_.stageChanged(stage); }
    void accessToken(double minimumValiditySeconds, TokenCompletion completion) override {
      lane_.host_.accessToken(minimumValiditySeconds, std::move(completion));
    }

   private:
    DictationRecoveryLane& lane_;
  };

  Host& host_;
  std::weak_ptr<void> owner_;
  Settings settings_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  AttemptsHost attemptsHost_{*this};
  DictationBatchRecovery attempts_;
  std::shared_ptr<RecoverableAudioRecording> recording_;
  std::optional<AudioSpeechMetrics> recordingMetrics_;
  // Handed out for the recording whose journal is made next.
  std::shared_ptr<JournalAudio> nextJournalAudio_;
  std::map<std::string, RetainedFeedbackAudio> retainedFeedbackAudio_;
  // Session whose preservation is in flight.
  std::optional<uint64_t> preservationSessionID_;
  // Batch Retries of the current session.
  int64_t manualAttemptCount_ = 0;
  // Moves at every replay and every end of a session.
  uint64_t manualGeneration_ = 0;
  std::optional<platform::CancellationSource> manualDeadline_;
  std::optional<platform::CancellationSource> durableExpiry_;
  // The running session came from a restored journal, and the wording that
  // run had accepted.
  bool restoredDurableRecovery_ = false;
  std::optional<DurableDictationJournal::Accepted> restoredAcceptedTranscript_;
};

}  // namespace rz
