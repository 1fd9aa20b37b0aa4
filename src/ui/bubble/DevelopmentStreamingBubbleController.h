#pragma once
// The speech bubble: the live transcript beside the pointer, with its hover
// prompt and connector panels. Its panels exist on the simulated window
// system from construction but stay hidden: the rendering comes with the
// bubble itself, and until then nothing is ever shown, so every operation
// that only acts on a visible bubble has nothing to act on.
//
// Thread safety: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/NetworkQualityMessagePlacement.h"
#include "ui/bubble/SpeechBubbleOutlineView.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {

class DevelopmentStreamingBubbleController {
 public:
  DevelopmentStreamingBubbleController(DevelopmentStreamingBubbleLabConfiguration configuration,
                                       int latestWordStabilizationDelayMilliseconds,
                                       DevelopmentSpeechIndicatorTiming speechIndicatorTiming,
                                       bool enablesMinimumWordDisplayDelay,
                                       std::shared_ptr<SpeechBubbleOutlinePresentation> outlinePresentation);
  ~DevelopmentStreamingBubbleController();
  DevelopmentStreamingBubbleController(const DevelopmentStreamingBubbleController&) = delete;
  DevelopmentStreamingBubbleController& operator=(const DevelopmentStreamingBubbleController&) = delete;

  // --- Callbacks set by the coordinator --------------------------------
  std::function<void(const std::string&)> onVisibleTranscriptChange;
  std::function<void(std::optional<std::vector<NetworkQualityMessagePlacement::Obstacle>>)>
      onVisibleConversationGeometryChange;
  std::function<void(bool)> onVisibilityChanged;
  std::function<void()> onRecoveryRetry;
  std::function<void()> onRecoveryDiscard;
  std::function<std::optional<platform::Rect>()> actionFrameForDrag;
  std::function<void(platform::Point)> onDragTranslation;  // a vector
  std::function<void(bool)> onRenderedTranscriptPresenceChange;
  std::function<void(bool)> onFeedbackCategoryChange;

  // --- Fields ------------------------------------------------------------
  const std::shared_ptr<platform::Window>& panel() const { return panel_; }
  const std::shared_ptr<SpeechBubbleOutlinePresentation>& outlinePresentation() const { return outline_; }
  const DevelopmentStreamingBubbleLabConfiguration& configuration() const { return configuration_; }
  bool transcriptHistoryExpanded = false;
  bool feedbackSubmissionPending = false;
  std::shared_ptr<platform::View> punctuationFeedbackButton;
  std::shared_ptr<platform::View> correctionFeedbackButton;
  FeedbackVisibleTranscriptSnapshot renderedVisibleFeedbackSnapshot;

  // Screen frames of the visible panels.
  std::vector<platform::Rect> visibleInteractionFrames() const;
  // The visible speech panel as a speechBubble obstacle (inset by 12 points
  // when an outline is attached); none while hidden.
  std::vector<NetworkQualityMessagePlacement::Obstacle> networkQualityAvoidanceObstacles() const;

  // --- Operations ----------------------------------------------------------
  // Suppressed while hidden.
  void updateTranscript(const std::string& transcript, bool isFinal, bool isHistorySnapshot);
  // Hides the bubble and its hover and connector panels, cancels drags,
  // tasks and indicators.
  void hide();
  void setFeedbackPromptVisible(bool visible);
  // Whether the listening bubble grows upward; none when not listening or
  // not shown.
  std::optional<bool> dictationSpeechGrowsNorth(const DevelopmentStreamingBubbleLabConfiguration& configuration) const;
  void translateForActionBarResizeBoundary(platform::Point by);
  void setDevelopmentDictationPrimaryFrame(std::optional<platform::Rect> frame);
  void setActionHoverPrompt(std::optional<BubbleActionHoverPrompt> prompt);

 private:
  DevelopmentStreamingBubbleLabConfiguration configuration_;
  DevelopmentSpeechIndicatorTiming timing_;
  std::shared_ptr<SpeechBubbleOutlinePresentation> outline_;
  std::shared_ptr<platform::Window> panel_;
  std::shared_ptr<platform::Window> hoverPanel_;
  std::shared_ptr<platform::Window> connectorPanel_;
  std::optional<platform::Rect> primaryFrame_;
};

}  // namespace rz
