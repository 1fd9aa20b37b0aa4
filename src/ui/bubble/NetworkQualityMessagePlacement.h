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
