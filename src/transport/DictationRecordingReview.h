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
// What the review tells its owner goes to a DictationRecordingReviewHost,
// the mirror's offers and publications included; the review holds the host
// weakly and tells a host that is gone nothing.
//
// Threading: main thread only. Review tasks hold the review weakly, so the
// review is shared (`make`); a reviewer may answer from any thread, and the
// answer is carried back to the main thread before anything reads it.

#include <atomic>
#include <cstdint>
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
#include "transport/DictationRecordingReviewHost.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

class DictationFeedbackTrace;
enum class LocalRecordingSource;

class DictationRecordingReview final : public std::enable_shared_from_this<DictationRecordingReview>,
                                       private ServerDictationMirrorHost {
 public:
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
  // creates the mirror and wires it to this review. `host` hears what the
  // review tells its owner while it lives (DictationRecordingReviewHost.h).
  // Undo offers are stamped on `scheduler`'s clock and the mirror's waits run
  // on it; reviews run and answer on `mainThread`. Both outlive the review
  // and its mirror.
  static std::shared_ptr<DictationRecordingReview> make(std::shared_ptr<TranscriptReviewing> reviewer,
                                                        bool serverOwned, uint64_t sessionID,
                                                        std::shared_ptr<DictationFeedbackTrace> feedbackTrace,
                                                        std::weak_ptr<DictationRecordingReviewHost> host,
                                                        platform::Scheduler& scheduler,
                                                        platform::TaskRunner& mainThread);
  ~DictationRecordingReview();
  DictationRecordingReview(const DictationRecordingReview&) = delete;
  DictationRecordingReview& operator=(const DictationRecordingReview&) = delete;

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

  // --- What the owner reads ------------------------------------------------------

  // The draft's text and its revision: the mirror's when server-owned.
  std::string presentation() const;
  uint64_t revision() const;
  bool cancelled() const { return cancelled_; }
  const std::shared_ptr<DictationFeedbackTrace>& feedbackTrace() const { return feedbackTrace_; }
  // The service's draft; none for a local one.
  const std::shared_ptr<ServerDictationMirror>& remote() const { return remote_; }

 private:
  struct Task;
  DictationRecordingReview(std::shared_ptr<TranscriptReviewing> reviewer, uint64_t sessionID,
                           std::shared_ptr<DictationFeedbackTrace> feedbackTrace,
                           std::weak_ptr<DictationRecordingReviewHost> host, platform::Scheduler& scheduler,
                           platform::TaskRunner& mainThread);
  // The host, while it lives.
  std::shared_ptr<DictationRecordingReviewHost> host() const { return host_.lock(); }
  // Shows or withdraws an offer; false when it is not shown.
  bool offerUndo(const std::optional<CorrectionUndoOffer>& offer) const;
  bool offerRedo(const std::optional<DraftRedoOffer>& offer) const;
  void wireMirror();
  // What the mirror tells this review.
  void mirrorTraceEvent(const std::string& name, const Fields& fields) override;
  void mirrorReviewPhase(const std::string& phase) override;
  void mirrorReviewEvidence(const std::string& envelope) override;
  void mirrorCheckpoint(const ServerDictationCheckpoint& checkpoint) override;
  void mirrorUserEdit(const std::string& text) override;
  void mirrorNeedsConnection() override;
  bool mirrorOfferUndo(const std::optional<CorrectionUndoOffer>& offer) override;
  bool mirrorOfferRedo(const std::optional<DraftRedoOffer>& offer) override;
  void mirrorPublish(const std::string& text) override;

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
  void publishUnder(const std::string& text, LocalRecordingSource source, const std::string& reason,
                    const std::optional<std::string>& revision);

  SpeculativeTranscriptRecoveryState state_;
  const std::shared_ptr<TranscriptReviewing> reviewer_;
  std::shared_ptr<ServerDictationMirror> remote_;
  const std::weak_ptr<DictationRecordingReviewHost> host_;
  const std::shared_ptr<DictationFeedbackTrace> feedbackTrace_;
  const uint64_t sessionID_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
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
