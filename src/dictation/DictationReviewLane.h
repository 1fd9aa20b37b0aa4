#pragma once
// The recording review beside a speech-stream session and the finish of a
// reviewed dictation. While the user speaks, the review is made for the
// session with a host that acts only for it, every provider event is fed
// to it, its text becomes the live partial, its progress becomes the speech
// bubble's processing events, and a review accepted while the batch recovery
// owned the text is shown once the recovery hands the text back. The user's
// draft edits go through it and reach the batch recovery and, when they
// start a new audio branch, the mirror and the speech-stream session. At a
// stop it ends capture and delivers only once the review covered the audio
// that was sent (DictationReviewLane.cpp names the finish forms). A
// feedback finish keeps the draft's history for a restarted dictation that
// keeps the same text.
//
// Threading: main thread only. The review's host and the finish's tasks
// hold the owner weakly (the lane lives as long as it), carry the session
// they were made for and act only while it is current.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationDraftEdits.h"
#include "dictation/DictationLiveTranscript.h"
#include "dictation/DictationReviewState.h"
#include "dictation/DictationTask.h"
#include "speechstream/DraftWireTypes.h"
#include "transcript/TranscriptDestination.h"
#include "transport/DictationRecordingReviewHost.h"

namespace rz {

namespace platform {
class Scheduler;
class TaskRunner;
}
class DictationFeedbackTrace;
class DictationProviderSession;
class DictationRecordingReview;
class SpeechBubbleProcessing;
class SpeechStreamSessionControlling;
class SpeechStreamSessionError;
class SupplementalDictationRecovering;
class TranscriptReviewing;
struct CorrectionUndoOffer;
struct DraftRedoOffer;
struct SpeculativeTranscriptRewriteRequest;
struct SpeechBubbleProcessingEvent;
enum class LocalRecordingSource;

class DictationReviewLane final : public DictationLiveReviewing, public DictationDraftEdits {
 public:
  // What the lane reads of the session and asks of it. Every method runs on
  // the main thread, synchronously.
  class Host {
   public:
    virtual ~Host() = default;

    // ---- The session.
    virtual uint64_t currentSessionID() const = 0;
    virtual bool recording() const = 0;
    virtual bool finishing() const = 0;
    // The feedback panel took the session over.
    virtual bool feedbackFinishActive() const = 0;
    virtual TranscriptDestination destination() const = 0;
    virtual std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const = 0;
    // Reference-date seconds; none before capture began.
    virtual std::optional<double> recordingStartedAt() const = 0;
    // System uptime seconds of the stop gesture.
    virtual std::optional<double> explicitFinishRequestedAt() const = 0;
    // A new review begins: the live backup's hold on the session ends.
    virtual void reviewBeginning() = 0;
    // nullptr withdraws the offer; the answer tells whether it was shown.
    virtual bool offerUndo(const CorrectionUndoOffer* offer) = 0;
    virtual bool offerRedo(const DraftRedoOffer* offer) = 0;

    // ---- The live text.
    virtual std::string liveTranscript() const = 0;
    virtual std::string completedTranscript() const = 0;
    // A user edit started a new audio branch: the live text starts over.
    virtual void clearLiveForAudioBranch() = 0;
    // The display form of a transcript's opening.
    virtual std::string openingPresentation(const std::string& text, uint64_t sessionID) = 0;
    virtual void publishPartial(const std::string& text, std::optional<LocalRecordingSource> source,
                                const std::string& reason) = 0;
    // The partial the owner was last shown.
    virtual std::string shownPartial() const = 0;
    // The on-device analyzer's words: its evidence, the provisional text it
    // shows before the service took authority (empty otherwise), and
    // whether it really listened to this session.
    virtual std::string onDeviceEvidenceTranscript() const = 0;
    virtual std::string onDeviceOpening() const = 0;
    virtual bool onDeviceListened() const = 0;
    virtual std::shared_ptr<SupplementalDictationRecovering> supplementalRecovery() const = 0;

    // ---- The speech bubble's processing session.
    virtual SpeechBubbleProcessing& speechBubble() = 0;
    virtual void beginSpeechBubbleProcessingIfNeeded() = 0;
    virtual void sendSpeechBubbleEvent(const SpeechBubbleProcessingEvent& event) = 0;

    // ---- The speech stream.
    virtual std::shared_ptr<SpeechStreamSessionControlling> speechSession() const = 0;
    virtual bool speechStreamRecoveryPending() const = 0;
    // The provider whose sent input a finish waits for.
    virtual DictationProviderSession& speechStreamProvider() = 0;
    virtual void speechStreamFailed(const SpeechStreamSessionError& error, uint64_t sessionID) = 0;

    // ---- The finish.
    // Engine and tap stop; what was captured still reaches the session,
    // whose input then ends.
    virtual void endCapture(const std::string& reason) = 0;
    virtual DictationTask holdSpeechStreamFinish() = 0;
    virtual void cancelSpeechStreamFinish() = 0;
    // The session's delivery task: calls off the one held and holds a new
    // one, or only calls it off.
    virtual DictationTask restartFinishTask() = 0;
    virtual void cancelFinishTask() = 0;
    virtual void complete(const std::string& text, const std::string& source) = 0;
    // Nothing was heard: the session ends with an empty final text.
    virtual void closeEmpty() = 0;
    // The recording is kept and offered with `message`; answers whether a
    // manual Retry is what is offered.
    virtual bool offerKeptRecording(const std::string& message) = 0;
    // A failed finish keeps what can still be retried; false when nothing is.
    virtual bool keepRecordingAfterFailedFinish(uint64_t sessionID) = 0;
    virtual void fail(const std::string& message) = 0;
  };

  struct Settings {
    // A server-owned draft is reviewed by the service; a local one only
    // with a reviewer.
    std::shared_ptr<TranscriptReviewing> reviewer;
    bool serverOwned = false;
  };

  // `host` outlives the lane; `owner` keeps it alive (the host's owner, in
  // the product). `scheduler` times the finish's waits and reads the time;
  // the reviews answer on `mainThread`. Both outlive the lane.
  DictationReviewLane(Host& host, std::weak_ptr<void> owner, platform::Scheduler& scheduler,
                      platform::TaskRunner& mainThread, Settings settings);
  ~DictationReviewLane() override;
  DictationReviewLane(const DictationReviewLane&) = delete;
  DictationReviewLane& operator=(const DictationReviewLane&) = delete;

  // ---- The review.
  // Ends the previous review and begins one for `sessionID` when a review
  // is configured; a continuation a feedback finish kept is restored into
  // it.
  void begin(uint64_t sessionID);
  const std::shared_ptr<DictationRecordingReview>& review() const { return review_; }
  const DictationReviewState& state() const { return state_; }
  // The mirror's revision, else the local draft's; 0 without a review.
  uint64_t revision() const;
  // The mirror's text, else the local draft's; empty without a review.
  std::string presentation() const;
  // The session ends: the finish marks, the drain requirement and the
  // review go; the feedback continuation survives only a feedback finish.
  void endSession();

  // ---- Fed by the live transcript. They act only for the current
  // session, and while it records where stated.
  // Feeds one provider event to the review and the bubble's activity.
  void consumeApprovedDictationReview(const std::string& event, const std::optional<std::string>& turn,
                                      std::optional<int64_t> turnID) override;
  // Shows the review's text as the live partial.
  void publishDictationReviewPresentation(const std::string& text, uint64_t sessionID) override;
  // A review the service accepted while the batch recovery owned the text is
  // shown as ready once the recovery gave the text back and both session
  // transcripts match what the service accepted.
  void completeReviewAcceptedDuringSupplementalRecovery(uint64_t sessionID) override;

  // What one session's review tells the lane. Each call acts only while the
  // lane's owner lives, and only for its own session: the offers, the
  // checkpoints and (while it records) the publications, phases and resyncs
  // while the session is the current one; the speech bubble's review events
  // while the bubble shows that session. The lane keeps the host of its
  // review beside it; the review holds it weakly, so a review that outlives
  // its place in the lane goes quiet.
  class SessionReviewHost final : public DictationRecordingReviewHost {
   public:
    SessionReviewHost(DictationReviewLane& lane, uint64_t sessionID);

    bool offerUndo(const std::optional<CorrectionUndoOffer>& offer) override;
    bool offerRedo(const std::optional<DraftRedoOffer>& offer) override;
    void publishDraft(const std::string& text) override;
    void publishUserEdit(const std::string& text) override;
    void reviewStarted(const SpeculativeTranscriptRewriteRequest& request) override;
    void reviewFinished(const SpeculativeTranscriptRewriteRequest& request,
                        const SpeculativeTranscriptRecoveryState& state, bool recording) override;
    void reviewFailed(const SpeculativeTranscriptRewriteRequest& request) override;
    void reviewRetired(uint64_t requestID) override;
    void resyncNeeded() override;
    void serverPhase(const std::string& phase) override;
    void serverCheckpoint(const ServerDictationCheckpoint& checkpoint) override;

   private:
    bool ownerAlive() const { return owner_.lock() != nullptr; }
    bool current() const;
    bool recordingNow() const;

    DictationReviewLane& lane_;
    const std::weak_ptr<void> owner_;
    const uint64_t sessionID_;
    // The bubble's activity generation at the session's last "started".
    std::optional<uint64_t> started_;
  };

  // ---- The speech bubble's view of the reviews (the review's host calls
  // these).
  void observeSpeechBubbleActivity(const std::string& eventType, uint64_t sessionID, bool transcriptChanged,
                                   std::optional<int64_t> turnID);
  void beginSpeechBubbleReview(const SpeculativeTranscriptRewriteRequest& request, uint64_t sessionID);
  void retireSpeechBubbleReview(uint64_t requestID, uint64_t sessionID);
  // The newest review, begun with no speech since, of the revision shown.
  bool speechBubbleReviewIsCurrent(const SpeculativeTranscriptRewriteRequest& request, uint64_t sessionID) const;
  // The review's "started", "accepted" or "failed"; `started` is the
  // activity generation its callback saw at the last "started".
  void handleServerPhase(const std::string& phase, uint64_t sessionID, std::optional<uint64_t>& started);

  // ---- Draft edits while recording: false without a review.
  bool canDeleteLastWord() const override;
  bool deleteLastWord() override;
  bool redoLastChange(const std::string& id) override;
  bool undoCorrection(uint64_t id, double now) override;

  // ---- The finish.
  // Only with a review: a normal stop waits for the final transcript; a
  // history-only or feedback stop ends the stream and delivers what the
  // review covered.
  void finish(uint64_t sessionID, bool historyOnly);
  // A normal stop that cannot be settled: the owner hears that the draft is
  // kept. Only while that stop is pending; once otherwise.
  void failExplicitFinish(uint64_t sessionID, const std::string& reason);
  // A reconnect while finishing: the delivery waits for the replay.
  void requireDrain() { requiresDrain_ = true; }
  bool requiresDrain() const { return requiresDrain_; }

  // ---- The feedback finish's draft.
  // Taken when the feedback panel takes over.
  void captureFeedbackContinuation();
  // Kept for the next review when its accepted text, as presented, is the
  // text the user keeps; the kept one is used up either way.
  bool prepareFeedbackDraftContinuation(const std::string& preserving) override;
  const std::optional<ServerDictationCheckpoint>& feedbackDraftContinuation() const {
    return feedbackDraftContinuation_;
  }
  const std::optional<ServerDictationCheckpoint>& pendingFeedbackDraftContinuation() const {
    return pendingFeedbackDraftContinuation_;
  }

 private:
  struct Finish;
  bool supplementalOwnsPresentation() const;
  void endReview();
  void finishExplicit(const std::shared_ptr<DictationRecordingReview>& review, uint64_t sessionID);
  std::string draftTextBeforeEdit() const;
  void preserveUserDraftEdit(const std::string& sourceBeforeEdit);

  Host& host_;
  std::weak_ptr<void> owner_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  Settings settings_;
  // The host of `review_`'s session, released when the review ends.
  std::shared_ptr<SessionReviewHost> reviewHost_;
  std::shared_ptr<DictationRecordingReview> review_;
  DictationReviewState state_;
  bool requiresDrain_ = false;
  std::optional<ServerDictationCheckpoint> feedbackDraftContinuation_;
  std::optional<ServerDictationCheckpoint> pendingFeedbackDraftContinuation_;
};

}  // namespace rz
