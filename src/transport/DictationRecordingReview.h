#pragma once
// The draft of one reviewed dictation while it records and finishes.
//
// Local mode: the draft is a SpeculativeTranscriptRecoveryState fed with the
// provider's events; each turn end it asks for a sentence rewrite, which the
// injected reviewer answers asynchronously. Answers are fenced per request
// id by a generation (a fresh UUID per launch): only the task owning the id
// acts on its result. Server-owned mode: the dictation service owns the
// draft; the review holds the ServerDictationMirror that copies it and
// forwards almost everything to it.
//
// In both modes the review keeps the undo and redo history of the draft and
// makes the bubble's offers, answers the controller when the user finishes
// and packages the draft for a spoken-feedback recording that continues it.
//
// Threading: main thread only. Review tasks hold the review weakly, so the
// review is shared (`make`); a reviewer may answer from any thread, and the
// answer is carried back to the main thread before anything reads it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "speechstream/DraftWireTypes.h"
#include "transcript/CorrectionUndo.h"
#include "transcript/ProtectedCorrection.h"
#include "transcript/SpeculativeTranscriptRecoveryState.h"
#include "transcript/TranscriptReviewing.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

class DictationFeedbackTrace;
enum class LocalRecordingSource;

class DictationRecordingReview final : public std::enable_shared_from_this<DictationRecordingReview>,
                                       private ServerDictationMirrorHost {
 public:
  // Given an offer, shows it and answers whether it is shown; given none,
  // withdraws what is shown.
  using OfferUndo = std::function<bool(const std::optional<CorrectionUndoOffer>&)>;
  using OfferRedo = std::function<bool(const std::optional<DraftRedoOffer>&)>;
  using Publish = std::function<void(const std::string&)>;

  // One provider event of the session, as the controller hands it over.
  struct ProviderEvent {
    std::string eventType;
    std::string transcript;  // the provider's current transcript
    std::optional<std::string> turnText;  // the current turn's text
    std::optional<std::string> completedTranscript;  // "speechComplete" only
    std::string supportingAppleTranscript;
    int64_t elapsedMilliseconds = 0;  // 0 when the start is unknown
  };

  // The dictation values the local draft runs with.
  static SpeculativeTranscriptRecoveryConfiguration dictationConfiguration();

  // Main thread. Without a reviewer no review ever starts. Server-owned:
  // creates the mirror and wires its callbacks to this review. Undo offers
  // are stamped on `scheduler`'s clock and the mirror's waits run on it;
  // reviews run and answer on `mainThread`. Both outlive the review and its
  // mirror.
  static std::shared_ptr<DictationRecordingReview> make(std::shared_ptr<TranscriptReviewing> reviewer,
                                                        bool serverOwned, uint64_t sessionID,
                                                        std::shared_ptr<DictationFeedbackTrace> feedbackTrace,
                                                        OfferUndo onUndoOffer, OfferRedo onRedoOffer,
                                                        Publish publish, platform::Scheduler& scheduler,
                                                        platform::TaskRunner& mainThread);
  ~DictationRecordingReview();
  DictationRecordingReview(const DictationRecordingReview&) = delete;
  DictationRecordingReview& operator=(const DictationRecordingReview&) = delete;

  // Owner callbacks; each may stay null.
  std::function<void(const SpeculativeTranscriptRewriteRequest&)> onReviewStarted;
  // After an accepted review: the request, a copy of the draft state and
  // whether the review still records.
  std::function<void(const SpeculativeTranscriptRewriteRequest&, const SpeculativeTranscriptRecoveryState&, bool)>
      onReviewFinished;
  std::function<void(const SpeculativeTranscriptRewriteRequest&)> onReviewFailed;
  std::function<void(uint64_t)> onReviewRetired;
  std::function<void(const std::string&)> onUserPublish;  // when null, `publish` gets the mirror's user texts
  std::function<void()> onResyncNeeded;
  std::function<void(const std::string&)> onServerPhase;
  std::function<void(const ServerDictationCheckpoint&)> onServerCheckpoint;

  // --- Session ----------------------------------------------------------------

  void consume(const ProviderEvent& event);
  void recordingControlsDidBecomeReady();
  void beginFinish();
  // Terminal: offers withdrawn, tasks cancelled, results dropped.
  void cancel();
  void markWorkComplete();
  void markWorkDiscarded();

  bool hasAcceptedReview() const;
  int pendingReviews() const;

  std::optional<std::string> availableTextForExplicitFinish(const std::string& openingText) const;
  // Commits the recognised text and cancels the review; returns the text to
  // deliver. Local mode refreshes the presentation allowing the word count
  // to change, so words the final recognition dropped are not delivered.
  std::optional<std::string> commitRecognizedTextForExplicitFinish(const std::string& text);
  std::string availableTextForHistory(const std::string& fallback) const;
  // The final text of a locally reviewed recording, or none while it is not
  // settled.
  std::optional<SpeculativeTranscriptDelivery> terminalDelivery() { return state_.terminalDelivery(); }

  // The draft and its history packaged for a recording that continues it;
  // nothing when it cannot be packaged whole.
  std::optional<ServerDictationCheckpoint> feedbackContinuation(
      const std::optional<ServerDictationCheckpoint>& previous) const;
  // Takes over a continuation. Local: the lists are trimmed to the history
  // limit; a continuation whose accepted text cannot be encoded is refused
  // (false) and changes nothing.
  bool restoreFeedbackContinuation(const ServerDictationCheckpoint& checkpoint);

  // --- Undo and redo ------------------------------------------------------------

  bool undoCorrection(uint64_t id, double now);
  bool redoLastChange(const std::string& id);

  // --- State, for owners and tests ------------------------------------------------

  bool serverOwned() const { return remote_ != nullptr; }
  const SpeculativeTranscriptRecoveryState& state() const { return state_; }
  const std::shared_ptr<ServerDictationMirror>& remote() const { return remote_; }
  const std::vector<DictationDraftSnapshot>& history() const { return history_; }
  const std::vector<DictationRedoEntry>& redoHistory() const { return redoHistory_; }
  const DictationDraftSnapshot& committedDraft() const { return committedDraft_; }
  const std::optional<CorrectionUndoOffer>& undoOffer() const { return undoOffer_; }
  const std::optional<DraftRedoOffer>& redoOffer() const { return redoOffer_; }
  bool hasUnresolvedSpeech() const { return hasUnresolvedSpeech_; }
  bool hasRestoredTimeline() const { return hasRestoredTimeline_; }
  bool recording() const { return recording_; }
  bool cancelled() const { return cancelled_; }
  uint64_t sessionID() const { return sessionID_; }
  const std::shared_ptr<DictationFeedbackTrace>& feedbackTrace() const { return feedbackTrace_; }
  // The generation (upper-case UUID text) owning each request id in flight.
  const std::map<uint64_t, std::string>& generations() const { return generations_; }

 private:
  struct Task;
  DictationRecordingReview(std::shared_ptr<TranscriptReviewing> reviewer, uint64_t sessionID,
                           std::shared_ptr<DictationFeedbackTrace> feedbackTrace, OfferUndo onUndoOffer,
                           OfferRedo onRedoOffer, Publish publish, platform::Scheduler& scheduler,
                           platform::TaskRunner& mainThread);
  void wireMirror();
  // What the mirror tells this review.
  void mirrorTraceEvent(const std::string& name, const Fields& fields) override;
  void mirrorReviewPhase(const std::string& phase) override;
  void mirrorReviewEvidence(const std::string& envelope) override;
  void mirrorCheckpoint(const ServerDictationCheckpoint& checkpoint) override;
  void mirrorUserEdit(const std::string& text) override;
  void mirrorNeedsConnection() override;

  void launch(const SpeculativeTranscriptRewriteRequest& request, int retry);
  static void runTask(const std::weak_ptr<DictationRecordingReview>& weak, const std::shared_ptr<Task>& task);
  void finishTask(const std::shared_ptr<Task>& task, std::optional<ScopedTranscriptReview> result,
                  std::exception_ptr error);
  void release(const std::shared_ptr<Task>& task);
  void retireDraftTasks();
  void updateLive();

  void recordDraftChange(const std::string& kind);
  void refreshUndoOffer();
  void refreshRedoOffer();
  void appendTrace(const std::string& kind, const std::map<std::string, std::string>& fields) const;
  std::string presentationText() const;
  void publishUnder(const std::string& text, LocalRecordingSource source, const std::string& reason,
                    const std::optional<std::string>& revision);

  // 1-4: the public callbacks above. 5-28:
  SpeculativeTranscriptRecoveryState state_;
  const std::shared_ptr<TranscriptReviewing> reviewer_;
  std::shared_ptr<ServerDictationMirror> remote_;
  const Publish publish_;
  const std::shared_ptr<DictationFeedbackTrace> feedbackTrace_;
  const uint64_t sessionID_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  const OfferUndo onUndoOffer_;
  const OfferRedo onRedoOffer_;
  std::optional<DraftRedoOffer> redoOffer_;
  std::optional<CorrectionUndoOffer> undoOffer_;
  std::vector<DictationDraftSnapshot> history_;
  std::vector<DictationRedoEntry> redoHistory_;
  DictationDraftSnapshot committedDraft_;
  uint64_t nextUndoID_ = 0;
  bool hasUnresolvedSpeech_ = false;
  bool hasRestoredTimeline_ = false;
  bool recording_ = true;
  bool cancelled_ = false;
  std::map<uint64_t, std::shared_ptr<Task>> tasks_;
  std::map<uint64_t, std::string> generations_;
  // `recording_ && !cancelled_`, readable by a reviewer on any thread.
  std::shared_ptr<std::atomic<bool>> live_;
};

}  // namespace rz
