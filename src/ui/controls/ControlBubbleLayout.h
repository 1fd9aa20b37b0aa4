#pragma once
// The control bubble's arrangement as a value: which of its seven surfaces
// show for a state, how wide each is, where each stands in the 52-point
// panel, how wide the panel is, and where the panel goes around its anchor
// on the screen. `BubbleController` applies the result to its views; keeping
// the rules here lets every arrangement be read and checked without a panel.
//
// Thread safety: pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include "accessibility/DestinationSendPresentation.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"

namespace rz {

struct BubbleActionBarMetrics {
  double scale = 1;
  // A titled Send: 40 + 23 points (scaled) plus the label set in the
  // medium system font of 19 points (scaled), rounded up.
  double simpleActionWidth(const std::string& label) const;
};

// What one layout pass reads of the bubble.
struct ControlBubbleLayoutInput {
  BubbleActivityState state = BubbleActivityState::idle;
  bool feedbackMode = false;
  bool practice = false;  // the onboarding practice's finish replaces word deletion
  bool draftHasVisibleWords = false;
  bool sendActionSuppressed = false;
  DestinationSendPresentation send = DestinationSendPresentation::message;
  bool destinationReturnNamed = false;
  bool interactionLabEnabled = true;
  int historyCount = 0;
  std::optional<int> historyPosition;
  bool historyCanGoBack = false;
  bool historyCanGoForward = false;
  DevelopmentTranscriptReadingRail rail = DevelopmentTranscriptReadingRail::right;
  bool hasUndoneCurrentDraft = false;
  bool redoOfferHeld = false;
  bool completionProgress = false;
  bool usesCategoryFeedbackMenu = false;
};

// The signature of one computed layout; a running toolbar motion that
// already leads to an equal key needs no new pass.
struct ToolbarMotionLayoutKey {
  BubbleActivityState state = BubbleActivityState::idle;
  double width = 0;
  bool words = false;
  bool redo = false;
  bool destination = false;
  DestinationSendPresentation send = DestinationSendPresentation::message;
  DevelopmentTranscriptReadingRail rail = DevelopmentTranscriptReadingRail::right;
  int historyCount = 0;
  std::optional<int> historyPosition;
  bool historyBack = false;
  bool historyForward = false;
  bool showsHistory = false;
  bool showsFeedback = false;
  bool showsSend = false;
  bool feedbackMode = false;
  bool ask = false;
  bool practice = false;
  bool operator==(const ToolbarMotionLayoutKey&) const = default;
};

enum class ControlBubbleArrangementKind { fieldDraft, sequential, destinationReturn, feedbackMode, compact };
const char* rawText(ControlBubbleArrangementKind kind);

struct ControlBubbleLayout {
  static constexpr double kHeight = 52;
  static constexpr double kSurfaceSide = 44;
  static constexpr double kSurfaceY = 4;

  ControlBubbleArrangementKind kind = ControlBubbleArrangementKind::compact;

  // The pass's quantities.
  bool destinationReturn = false;
  bool fieldDraft = false;
  bool emptyDraft = false;
  bool historyShown = false;
  bool sendAllowed = false;
  bool sendShown = false;
  bool undoShown = false;
  bool redoShown = false;
  bool feedbackShown = false;
  bool progressShown = false;
  bool discardBeforeGroup = false;
  bool primaryTrailing = false;

  // Widths (points).
  double primaryWidth = 44;
  double sendWidth = 44;
  double feedbackWidth = 44;
  double historyWidth = 44;
  double historySurfaceWidth = 156;
  double groupWidth = 0;

  // Visibility of each surface as the pass leaves it.
  bool primaryVisible = true;
  bool sendVisible = false;
  bool undoVisible = false;
  bool redoVisible = false;
  bool discardVisible = false;
  bool historyVisible = false;
  bool feedbackVisible = false;

  // x of each surface's left edge in the panel; a surface the arrangement
  // does not place keeps none.
  double primaryX = 4;
  std::optional<double> sendX, undoX, redoX, discardX, historyX, feedbackX;

  double panelWidth = 52;
  ToolbarMotionLayoutKey key;

  static ControlBubbleLayout compute(const ControlBubbleLayoutInput& input,
                                     const BubbleActionBarMetrics& metrics = {});

  // The primary control's square while dictating into a field: the
  // trailing 44-point slot.
  platform::Rect trailingSlot() const { return {{panelWidth - 48, kSurfaceY}, {kSurfaceSide, kSurfaceSide}}; }
  platform::Rect primaryFrame() const { return {{primaryX, kSurfaceY}, {primaryWidth, kSurfaceSide}}; }
};

// The screen that contains `point`, else the main (first) one; none
// without screens.
std::optional<platform::Screen> screenContaining(const std::vector<platform::Screen>& screens, platform::Point point);

// Where the panel stands for a layout around its anchor point.
struct ControlBubblePanelPlacementInput {
  platform::Point anchor;
  std::optional<double> feedbackModeContentCenterX;
  // The panel edge that faces the speech bubble: grows north, coordinate.
  std::optional<std::pair<bool, double>> speechFacingEdge;
  std::vector<platform::Screen> screens;  // the first is the main screen
};
struct ControlBubblePanelPlacement {
  platform::Rect frame;
  double unclampedY = 0;
};
ControlBubblePanelPlacement placePanel(const ControlBubbleLayout& layout, const ControlBubbleLayoutInput& input,
                                       const ControlBubblePanelPlacementInput& placement);

}  // namespace rz
