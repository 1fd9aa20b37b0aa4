#pragma once
// The fixed policies of the speech bubble's listening indicators: the
// rolling letters' glyph metrics, the live dot's first heartbeat (scales,
// key times, its shadow), and the three balanced pulse dots' frames (also
// the control bubble's completion dots). Pure values.
//
// Thread safety: any thread.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/views.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"

namespace rz {

struct DevelopmentSpeechIndicatorPolicy {
  static const std::vector<std::string>& loadingFragments();
  // The widest single letter of the loading fragments in the semibold
  // system font, rounded up (0 with none).
  static double glyphCellWidth(double fontSize);
  // For each character i, the width of the text's first i characters.
  static std::vector<double> glyphOrigins(const std::string& text, double fontSize);
};

struct DevelopmentListeningHeartbeatPolicy {
  static constexpr std::array<double, 5> kKeyTimes{0, 0.18, 0.38, 0.62, 1.0};
  static constexpr double kDuration = 0.72;
  static constexpr const char* kAnimationKey = "rirerezudu.first-word-double-heartbeat";
  static constexpr const char* kShadowAnimationKey = "rirerezudu.first-word-double-heartbeat-shadow";
  // [1, min(cap, first), 1, min(cap, second), 1] with cap 24 / max(base, 1).
  static std::array<double, 5> scales(DevelopmentListeningHeartbeatStrength strength, double baseDiameter);
  // None under Reduce Motion.
  static std::optional<platform::Animation> animation(DevelopmentListeningHeartbeatStrength strength,
                                                      double baseDiameter, bool reduceMotionEnabled);
  static platform::Animation shadowRadiusAnimation(const std::array<double, 5>& scales);
};

struct DevelopmentBalancedPulsePolicy {
  static constexpr std::array<double, 3> kDiameters{8.7, 10.5, 9.5};
  static std::array<platform::Rect, 3> frames(int phase, double containerHeight);
};

const char* rawText(DevelopmentListeningHeartbeatStrength strength);

}  // namespace rz
