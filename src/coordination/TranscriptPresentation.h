#pragma once
// The product dictation's transcript presentation: the speech bubble's anchor
// and trace, the provider transcript and continuation prefix shown, the
// session transcript history with its persistence in the recording log, the
// completion action and its observation, and what a delivery keeps: the
// recoverable text and the traces that wait for each attempt's outcome (at
// most 64).
//
// The history is loaded from its store once per process. Entries remembered
// while the load is under way are kept: the loaded rows join them (newest
// first, each id once, at most the history's size) instead of replacing
// them. A failed load is logged and never retried; the history then holds
// only what this session remembers. Without a store, entries live only in
// memory.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "coordination/TaskHandle.h"
#include "coordination/TranscriptHistoryStore.h"
#include "dictation/DictationController.h"
#include "platform/clock.h"
#include "platform/views.h"
#include "recordinglog/LocalRecordingLog.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {

class BubbleController;
class DevelopmentStreamingBubbleController;
class DictationFeedbackTrace;

struct CompletionPresentationObservation {
  std::string id;
  DevelopmentBubbleCompletionAction action = DevelopmentBubbleCompletionAction::done;
  uint64_t providerSessionID = 0;
  double requestedAt = 0;
};

class TranscriptPresentation {
 public:
  // `bubble` shows the history controls (none: they are shown nowhere);
  // `speechBubble` the live words beside the caret (none: nowhere).
  // History entries are dated on `clock`, which outlives the presentation.
  TranscriptPresentation(std::shared_ptr<DictationController> product,
                         DevelopmentStreamingBubbleLabConfiguration bubbleConfiguration, const platform::Clock& clock,
                         std::shared_ptr<BubbleController> bubble = nullptr,
                         std::shared_ptr<DevelopmentStreamingBubbleController> speechBubble = nullptr);
  ~TranscriptPresentation();
  TranscriptPresentation(const TranscriptPresentation&) = delete;
  TranscriptPresentation& operator=(const TranscriptPresentation&) = delete;

  // The speech bubble rendered `text`: the product controller hears of it
  // when the words shown are a prefix of the provider's transcript and no
  // history entry is selected (the bubble then shows the entry instead).
  void acknowledgeVisibleProviderTranscript(const std::string& text);
  // Reactions to the product dictation controller.
  void productAudioLevel(double level);
  // Back to idle, a listening bubble is hidden.
  void productDictationStateChanged(DictationController::State state);
  // Places the transcript surface for a gesture at `activationPoint`
  // (AppKit) on a screen of `visibleFrame`: the recording shows its words at
  // the control's microphone, the configured distance from the point
  // towards the screen's middle. The surface is then to be prepared afresh.
  void prepareTranscriptSurface(platform::Point activationPoint, platform::Rect visibleFrame);
  // The recording's words stay at `anchor` from its start on.
  void fixTranscriptAnchor(platform::Point anchor) { transcriptAnchor_ = anchor; }
  // Claims the surface for the current recording under a fresh trace id;
  // false, and nothing changed, when it was already claimed.
  bool claimTranscriptSurface();
  // The speech bubble (when there is one) starts listening at the anchor
  // under the surface's trace, beside the primary control at
  // `primaryFrame` (none: not attached to it).
  void beginSpeechBubble(std::optional<platform::Rect> primaryFrame);
  // The control bubble, when its lab is on, reads the transcript on the
  // configured alignment's rail and is laid out again for it.
  void applyReadingRail();
  // The last processing event accepted for the current session.
  void noteProcessingEvent(const SpeechBubbleProcessingEvent& event) { lastProcessingEvent_ = event; }
  // The session history is kept in `store` under the build channel's name.
  // Starts the one load of the process; a later call returns the first
  // task and keeps the first store and channel. The store must outlive this
  // object.
  TaskHandle startHistoryPersistence(TranscriptHistoryStore& store, const std::string& channel);
  // The same with the recording log (process-wide) as the store.
  TaskHandle startHistoryPersistence(LocalRecordingLog& log, const std::string& channel);
  // Hands a remembered entry to the store (nothing without one).
  void persistHistoryEntry(const std::optional<DevelopmentTranscriptHistoryEntry>& entry);
  // Records a finished transcript at the front of the history, saves it and
  // refreshes the controls; false (and nothing saved) for a blank text.
  bool rememberHistoryEntry(const std::string& transcript, DevelopmentTranscriptHistoryCaptureReason reason,
                            DevelopmentTranscriptHistoryDisposition disposition);
  // Gives the control bubble the history's count, position and arrows.
  void refreshHistoryPresentation();
  void setHistoryVisible(bool visible) { historyVisible_ = visible; }
  void setCompletionAction(DevelopmentBubbleCompletionAction action) { completionAction_ = action; }
  // The continuation prefix and the provider text have been taken.
  void clearContinuation();
  void clearContinuationPrefix() { continuationPrefix_.clear(); }
  // The observation of the latest completion click.
  void setCompletionPresentationObservation(CompletionPresentationObservation observation) {
    completionPresentationObservation_ = std::move(observation);
  }
  // What the next dictated text continues (a history page made it so).
  void setContinuationPrefix(std::string prefix) { continuationPrefix_ = std::move(prefix); }
  // The interaction reset: back to the live page without a continuation,
  // the completion action "done", and no transcript surface prepared.
  void leaveHistory();
  void resetCompletion() { completionAction_ = DevelopmentBubbleCompletionAction::done; }
  void resetTranscriptSurface();
  // The last text handed to delivery, kept until it is copied back.
  void setRecoverableTranscript(std::optional<std::string> text) { recoverableTranscript_ = std::move(text); }
  const std::optional<std::string>& recoverableTranscript() const { return recoverableTranscript_; }
  // The trace that receives the delivery outcome of `attemptID` (none: the
  // attempt has no trace). At the cap every kept trace is told that its
  // observation was cut off and the map starts again.
  void keepDeliveryTrace(const std::string& attemptID, std::shared_ptr<DictationFeedbackTrace> trace);
  // Lets go of the trace of `attemptID` and returns it (none: no trace).
  std::shared_ptr<DictationFeedbackTrace> takeDeliveryTrace(const std::string& attemptID);
  const std::map<std::string, std::shared_ptr<DictationFeedbackTrace>>& deliveryTraces() const {
    return deliveryTraces_;
  }
  static constexpr size_t kMaximumDeliveryTraces = 64;
  void setCurrentProviderTranscript(std::string text) { currentProviderTranscript_ = std::move(text); }
  // The stored form of an entry (its capture time is not kept).
  static LocalRecordingLog::HistorySnapshot historySnapshot(const DevelopmentTranscriptHistoryEntry& entry);

  const DevelopmentStreamingBubbleLabConfiguration& bubbleConfiguration() const { return bubbleConfiguration_; }
  platform::Point transcriptAnchor() const { return transcriptAnchor_; }
  const std::string& transcriptTraceID() const { return transcriptTraceID_; }
  bool transcriptSurfacePrepared() const { return transcriptSurfacePrepared_; }
  platform::Point activationCursor() const { return activationCursor_; }
  const DevelopmentTranscriptHistory& history() const { return history_; }
  DevelopmentTranscriptHistory& history() { return history_; }
  TranscriptHistoryStore* historyStore() const { return historyStore_; }
  const std::string& historyChannel() const { return historyChannel_; }
  bool historyVisible() const { return historyVisible_; }
  const std::string& continuationPrefix() const { return continuationPrefix_; }
  const std::string& currentProviderTranscript() const { return currentProviderTranscript_; }
  DevelopmentBubbleCompletionAction completionAction() const { return completionAction_; }
  const std::optional<CompletionPresentationObservation>& completionPresentationObservation() const {
    return completionPresentationObservation_;
  }
  const std::optional<SpeechBubbleProcessingEvent>& lastProcessingEvent() const { return lastProcessingEvent_; }

 private:
  void historyLoaded(std::vector<LocalRecordingLog::HistorySnapshot> entries, std::exception_ptr error);

  const std::shared_ptr<DictationController> product_;
  DevelopmentStreamingBubbleLabConfiguration bubbleConfiguration_;
  const platform::Clock& clock_;
  const std::shared_ptr<BubbleController> bubble_;
  const std::shared_ptr<DevelopmentStreamingBubbleController> speechBubble_;
  platform::Point transcriptAnchor_;
  std::string transcriptTraceID_ = "none";
  bool transcriptSurfacePrepared_ = false;
  platform::Point activationCursor_;
  DevelopmentTranscriptHistory history_;
  TranscriptHistoryStore* historyStore_ = nullptr;
  std::unique_ptr<TranscriptHistoryStore> ownedHistoryStore_;
  std::string historyChannel_;
  std::optional<TaskHandle> historyRestoreTask_;
  bool historyVisible_ = false;
  std::string continuationPrefix_;
  std::string currentProviderTranscript_;
  DevelopmentBubbleCompletionAction completionAction_ = DevelopmentBubbleCompletionAction::done;
  std::optional<CompletionPresentationObservation> completionPresentationObservation_;
  std::optional<SpeechBubbleProcessingEvent> lastProcessingEvent_;
  std::optional<std::string> recoverableTranscript_;
  std::map<std::string, std::shared_ptr<DictationFeedbackTrace>> deliveryTraces_;
  // Tasks this object starts hold it weakly through this token.
  const std::shared_ptr<TranscriptPresentation*> lifetime_ = std::make_shared<TranscriptPresentation*>(this);
};

}  // namespace rz
