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

// One input event as the tap copies it out of the stream.
struct MouseHoldEvent {
  uint32_t type = 0;                        // Quartz event type number
  std::optional<platform::Point> location;  // Quartz points; none when unreadable
  uint64_t timestamp = 0;                   // nanoseconds of system uptime
  uint64_t flags = 0;                       // Quartz modifier flag bits
  int64_t clickState = 0;                   // field 1
  int64_t userData = 0;                     // field 42, the poster's tag
  int64_t senderRegistryEntryID = 0;        // field 87
};

// The pointer and left button as sampled now.
struct MouseHoldInputSample {
  std::optional<platform::Point> point;  // Quartz
  bool buttonIsDown = false;
};

}  // namespace rz
