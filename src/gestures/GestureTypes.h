#pragma once
// Value types of the activation gestures.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "accessibility/TrackpadWindowIdentity.h"
#include "platform/views.h"

namespace rz {

enum class GestureInteractionPhase { hidden, targetPrepared, activationCommitted, recording };
const char* rawText(GestureInteractionPhase phase);
// The phase a raw text names; none for any other text.
std::optional<GestureInteractionPhase> gestureInteractionPhase(std::string_view rawText);

// What a press-and-hold over a hovered destination does.
struct MouseHoldTarget {
  std::function<bool(platform::Point)> remainsValid;  // Quartz point
  std::function<bool(platform::Point)> activate;      // Quartz point
  std::function<void()> afterRelease;                 // optional
};

}  // namespace rz
