#pragma once
// Where the speech bubble sits beside its anchor and how far a drag may take
// it; where the control bubble's microphone goes relative to the activation
// point. Pure geometry in screen coordinates (y up).
//
// Thread safety: any thread.

#include <optional>

#include "platform/views.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"

namespace rz {

struct DevelopmentBubblePlacementResult {
  DevelopmentBubblePlacement placement = DevelopmentBubblePlacement::northeast;  // never automatic
  platform::Rect frame;
  bool operator==(const DevelopmentBubblePlacementResult&) const = default;
};

struct DevelopmentBubblePlacementEngine {
  // Without an alignment the requested quadrant (chosen by the anchor's
  // side of the screen's middle for automatic) places the bubble 21 points
  // beside and 31 above or below the anchor; with one (listening and
  // history) the reading rail picks the side and the reading edge stays 133
  // points from the anchor as far as the reserved width allows. Either way
  // the frame is kept 24 points inside the visible frame.
  static DevelopmentBubblePlacementResult place(
      platform::Point anchor, platform::Size bubbleSize, platform::Rect visibleFrame,
      DevelopmentBubblePlacement requested,
      std::optional<DevelopmentTranscriptCompletedLineAlignment> transcriptAlignment,
      std::optional<double> reservedMaximumBubbleWidth, double reservedReadingRailAdornmentWidth,
      bool preservesTranscriptReadingEdge);

  // The quadrant a transcript read on `alignment`'s rail opens into: east
  // of the anchor for a left rail, west otherwise; north for a requested
  // northern quadrant, and for automatic when the anchor lies in the lower
  // half of the visible frame (never automatic).
  static DevelopmentBubblePlacement railPlacement(platform::Point anchor, platform::Rect visibleFrame,
                                                  DevelopmentBubblePlacement requested,
                                                  DevelopmentTranscriptCompletedLineAlignment alignment);

  // The frame moved to lie inside the visible frame inset by 24 (a frame
  // larger than that is pinned to its left or bottom edge); size unchanged.
  static platform::Rect clampedDragFrame(platform::Rect frame, platform::Rect visibleFrame);
};

struct DevelopmentCenterFacingGeometry {
  // `distance` from the point, 22.5° off the vertical, towards the screen's
  // middle.
  static platform::Point microphoneCenter(platform::Point point, double distance, platform::Rect visibleFrame);
};

}  // namespace rz
