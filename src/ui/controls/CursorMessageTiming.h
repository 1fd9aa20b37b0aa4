#pragma once
// The cursor message capsule's pace: one character every 42 ms, a one-second
// hold of the whole text, then eight collapse frames 30 ms apart.

#include <chrono>
#include <string_view>

#include "platform/clock.h"

namespace rz {

struct CursorMessageTiming {
  static constexpr std::chrono::milliseconds kCharacterInterval{42};
  static constexpr std::chrono::milliseconds kHold{1000};
  static constexpr std::chrono::milliseconds kCollapseFrameInterval{30};
  static constexpr int kCollapseFrames = 8;

  // Reveal, hold and collapse of a text, start to finish, when no step is late.
  static platform::Duration presentation(std::string_view text);
};

}  // namespace rz
