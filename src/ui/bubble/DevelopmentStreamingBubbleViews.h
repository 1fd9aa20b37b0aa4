#pragma once
// The speech bubble's view tree: the panels, glass surfaces and views the
// bubble makes once at construction and keeps for the life of the process.
// The bubble and its parts share them; the parts keep no view of their own.
//
// Thread safety: main thread only (views are the desktop's).

#include <memory>
#include <vector>

#include "platform/controls.h"
#include "platform/views.h"
#include "ui/bubble/DevelopmentBubbleViews.h"
#include "ui/bubble/SpeechBubbleDragRim.h"

namespace rz {

struct DevelopmentStreamingBubbleViews {
  std::shared_ptr<platform::Window> panel, actionHoverPanel, connectorPanelLarge, connectorPanelSmall;
  std::shared_ptr<platform::View> surface, feedbackPromptSurface, actionHoverSurface, connectorLarge, connectorSmall;
  std::shared_ptr<platform::View> outlineHost;
  std::shared_ptr<platform::ImageView> outlineReadyImage;
  std::shared_ptr<platform::View> contentView;
  std::shared_ptr<SpeechBubbleDragRimView> dragRimView;
  std::shared_ptr<platform::View> rowsContainer;
  std::shared_ptr<platform::View> feedbackPromptContentView, feedbackPromptBackdropView, feedbackCategories;
  std::shared_ptr<SpeechBubbleRecoveryActionButton> punctuationFeedbackButton, correctionFeedbackButton;
  std::shared_ptr<platform::TextField> feedbackPromptLabel;
  std::shared_ptr<platform::View> actionHoverContentView;
  std::shared_ptr<platform::TextField> actionHoverLabel;
  std::shared_ptr<platform::View> recoveryActionsContainer;
  std::shared_ptr<SpeechBubbleRecoveryActionButton> recoveryRetryButton, recoveryDiscardButton;
  std::shared_ptr<platform::ProgressIndicator> recoveryProgressIndicator;
  std::shared_ptr<DevelopmentShowAllArrowView> showAllArrowView;
  std::shared_ptr<DevelopmentHistoryCollapseAccessibilityButton> historyCollapseAccessibilityButton;
  std::shared_ptr<platform::View> voiceActivityGlyphContainer;
  std::shared_ptr<DevelopmentLiveStatusView> liveStatusView;
  // The balanced pulse's three dots and the rolling letters' labels, when a
  // style draws them inside the glyph container.
  std::vector<std::shared_ptr<platform::View>> voiceActivityDots;
  std::vector<std::shared_ptr<platform::TextField>> voiceActivityGlyphLabels;
};

}  // namespace rz
