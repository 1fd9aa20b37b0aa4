#pragma once
// The product dictation's transcript presentation: the speech bubble's anchor
// and trace, the provider transcript and continuation prefix shown, the
// session transcript history with its persistence in the recording log, the
// completion action and its observation, and the observers of what was shown.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"
#include "platform/views.h"
#include "recordinglog/LocalRecordingLog.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {

struct CompletionPresentationObservation {
  std::string id;
  DevelopmentBubbleCompletionAction action = DevelopmentBubbleCompletionAction::done;
  uint64_t providerSessionID = 0;
  double requestedAt = 0;
};

class TranscriptPresentation {
 public:
  using PresentationObserver = std::function<void(LocalRecordingSource, int64_t, DictationController::State)>;
  using VoiceObserver = std::function<void(double)>;

  TranscriptPresentation(std::shared_ptr<DictationController> product,
                         DevelopmentStreamingBubbleLabConfiguration bubbleConfiguration);
  TranscriptPresentation(const TranscriptPresentation&) = delete;
  TranscriptPresentation& operator=(const TranscriptPresentation&) = delete;

  // The speech bubble rendered `text`: the product controller hears of it
  // when the words shown are a prefix of the provider's transcript and no
  // history entry is selected (the bubble then shows the entry instead).
  void acknowledgeVisibleProviderTranscript(const std::string& text);
  // Reactions to the product dictation controller.
  void productAudioLevel(double level);
  void productPartialTranscript(const std::string& text);
  void forwardSpeechBubbleProcessingEvent(const SpeechBubbleProcessingEvent& event);
  // The session history is kept in `store` under the build channel's name.
  void startHistoryPersistence(LocalRecordingLog& store, const std::string& channel);

  const DevelopmentStreamingBubbleLabConfiguration& bubbleConfiguration() const { return bubbleConfiguration_; }
  platform::Point transcriptAnchor() const { return transcriptAnchor_; }
  const std::string& transcriptTraceID() const { return transcriptTraceID_; }
  bool transcriptSurfacePrepared() const { return transcriptSurfacePrepared_; }
  platform::Point activationCursor() const { return activationCursor_; }
  const DevelopmentTranscriptHistory& history() const { return history_; }
  LocalRecordingLog* historyStore() const { return historyStore_; }
  const std::string& historyChannel() const { return historyChannel_; }
  const std::optional<TaskHandle>& historyRestoreTask() const { return historyRestoreTask_; }
  bool historyVisible() const { return historyVisible_; }
  const std::string& continuationPrefix() const { return continuationPrefix_; }
  const std::string& currentProviderTranscript() const { return currentProviderTranscript_; }
  DevelopmentBubbleCompletionAction completionAction() const { return completionAction_; }
  const std::optional<CompletionPresentationObservation>& completionPresentationObservation() const {
    return completionPresentationObservation_;
  }
  const std::optional<SpeechBubbleProcessingEvent>& lastProcessingEvent() const { return lastProcessingEvent_; }

 private:
  const std::shared_ptr<DictationController> product_;
  DevelopmentStreamingBubbleLabConfiguration bubbleConfiguration_;
  platform::Point transcriptAnchor_;
  std::string transcriptTraceID_ = "none";
  bool transcriptSurfacePrepared_ = false;
  platform::Point activationCursor_;
  DevelopmentTranscriptHistory history_;
  LocalRecordingLog* historyStore_ = nullptr;
  std::string historyChannel_;
  std::optional<TaskHandle> historyRestoreTask_;
  bool historyVisible_ = false;
  std::string continuationPrefix_;
  std::string currentProviderTranscript_;
  DevelopmentBubbleCompletionAction completionAction_ = DevelopmentBubbleCompletionAction::done;
  std::optional<CompletionPresentationObservation> completionPresentationObservation_;
  std::optional<SpeechBubbleProcessingEvent> lastProcessingEvent_;
  PresentationObserver onDictationPresentationObservation_;
  VoiceObserver onDictationVoiceObservation_;
};

}  // namespace rz
