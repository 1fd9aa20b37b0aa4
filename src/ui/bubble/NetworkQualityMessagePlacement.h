#pragma once
// What the network-quality message must keep clear of on screen.
//
// Thread safety: pure values and functions.

#include <optional>
#include <vector>

#include "platform/views.h"

namespace rz {

struct NetworkQualityMessagePlacement {
  enum class ObstacleKind { speechBubble, askAnswer, actionControls };
  struct Obstacle {
    ObstacleKind kind = ObstacleKind::speechBubble;
    platform::Rect frame;
    bool operator==(const Obstacle&) const = default;
  };
  enum class Direction { aboveStack, belowStack, aboveFallback, belowFallback };
  struct Result {
    platform::Point origin;
    Direction direction = Direction::aboveFallback;
    std::optional<ObstacleKind> relativeTo;  // none: the fallback anchor
    double gap = 0;
    int intersections = 0;
  };

  // Above or below the stack (the obstacles whose frames are neither empty
  // nor NaN), centred on it and kept 8 pt inside `visibleFrame`; without
  // such obstacles, against `fallbackAnchor` or the frame's centre. A panel
  // too large for the frame keeps its left and bottom margins.
  static Result result(platform::Size panelSize, const std::vector<Obstacle>& obstacles,
                       std::optional<platform::Point> fallbackAnchor, const platform::Rect& visibleFrame);
  static const char* rawText(ObstacleKind kind);
  static const char* rawText(Direction direction);
  // Neither empty (no area) nor null (a NaN coordinate).
  static bool usable(const platform::Rect& frame);
};

struct NetworkQualityConversationObstaclePolicy {
  // Keeps the conversation's speechBubble and askAnswer obstacles, drops its
  // actionControls ones and adds the action-controls frame, when given, as
  // the one actionControls obstacle (last).
  static std::vector<NetworkQualityMessagePlacement::Obstacle> merged(
      const std::vector<NetworkQualityMessagePlacement::Obstacle>& conversationObstacles,
      std::optional<platform::Rect> actionControlsFrame);
};

}  // namespace rz
