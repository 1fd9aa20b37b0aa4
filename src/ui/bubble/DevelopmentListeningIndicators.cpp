/*
 * Supplies the numbers behind the listening indicators: glyph positions for the loading fragments,
 * the heartbeat's keyframes and the frames of three pulsing circles. The heartbeat starts from
 * five scales, rest, beat, rest, beat, rest, and both its animations are built from them with
 * shared timing, so the dot and its glow stay in step. Nothing here touches a view; callers apply
 * the results.
 */
#include "ui/bubble/DevelopmentListeningIndicators.h"

#include <algorithm>
#include <cmath>

#include "platform/text.h"
#include "ui/bubble/DevelopmentTranscriptLayout.h"

namespace rz {

const char* rawText(DevelopmentListeningHeartbeatStrength strength) {
  switch (strength) {
    case DevelopmentListeningHeartbeatStrength::gentle: return "gentle";
    case DevelopmentListeningHeartbeatStrength::balanced: return "balanced";
    case DevelopmentListeningHeartbeatStrength::pronounced: return "pronounced";
    case DevelopmentListeningHeartbeatStrength::dramatic: return "dramatic";
  }
  return "pronounced";
}

const std::vector<std::string>& DevelopmentSpeechIndicatorPolicy::loadingFragments() {
  static const std::vector<std::string> fragments = {"Bem", "Dak", "Fim", "Gup", "Lom", "Nev", "Piv", "Sul", "Tav"};
  return fragments;
}

// Measures every character of every fragment and rounds the widest up to a whole point, so a cell
// of this width holds whichever letter is shown and need not change between fragments.
double DevelopmentSpeechIndicatorPolicy::glyphCellWidth(double fontSize) {
  double widest = 0;
  for (const auto& fragment : loadingFragments()) {
    const auto bounds = platform::characterBoundaries(fragment);
    // The boundaries include both ends of the text, so n characters give n + 1 entries. Stopping
    // one short pairs each start with its end.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      widest = std::max(widest, DevelopmentTranscriptAppearance::measuredWidth(
                                    fragment.substr(bounds[i], bounds[i + 1] - bounds[i]), fontSize));
    }
  }
  return std::ceil(widest);
}

std::vector<double> DevelopmentSpeechIndicatorPolicy::glyphOrigins(const std::string& text, double fontSize) {
  std::vector<double> origins;
  const auto bounds = platform::characterBoundaries(text);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    // Measures the whole prefix rather than adding up single widths, so spacing between
    // neighbouring letters is included. "Bem" gives 0, the width of "B" and the width of "Be".
    origins.push_back(i == 0 ? 0 : DevelopmentTranscriptAppearance::measuredWidth(text.substr(0, bounds[i]), fontSize));
  }
  return origins;
}

std::array<double, 5> DevelopmentListeningHeartbeatPolicy::scales(DevelopmentListeningHeartbeatStrength strength,
                                                                  double baseDiameter) {
  double first = 2.75, second = 2.05;
  switch (strength) {
    case DevelopmentListeningHeartbeatStrength::gentle: first = 1.85, second = 1.4; break;
    case DevelopmentListeningHeartbeatStrength::balanced: first = 2.35, second = 1.75; break;
    case DevelopmentListeningHeartbeatStrength::pronounced: first = 2.75, second = 2.05; break;
    case DevelopmentListeningHeartbeatStrength::dramatic: first = 3.0, second = 2.35; break;
  }
  // Caps a beat at 24 points across, the largest size the voice response gives the dot. At a base
  // of 8 the cap is 3, which leaves even dramatic untouched; at 16 it is 1.5, so both pronounced
  // beats shrink to 1.5. A base that is not finite or is below 1 counts as 1.
  const double cap = 24 / std::max(std::isfinite(baseDiameter) ? baseDiameter : 1.0, 1.0);
  return {1, std::min(cap, first), 1, std::min(cap, second), 1};
}

namespace {

platform::Animation keyframes(const char* keyPath, std::vector<double> values) {
  platform::Animation animation;
  animation.kind = platform::Animation::Kind::keyframe;
  animation.keyPath = keyPath;
  animation.values = std::move(values);
  animation.keyTimes.assign(DevelopmentListeningHeartbeatPolicy::kKeyTimes.begin(),
                            DevelopmentListeningHeartbeatPolicy::kKeyTimes.end());
  animation.duration = DevelopmentListeningHeartbeatPolicy::kDuration;
  animation.repeatCount = 0;
  // The values end where they began, so removing the finished animation causes no jump.
  animation.removedOnCompletion = true;
  // One curve for each of the four stretches between the five values: out to a beat, then back to
  // rest, twice.
  animation.timingFunctions = {"easeOut", "easeInEaseOut", "easeOut", "easeInEaseOut"};
  return animation;
}

}  // namespace

std::optional<platform::Animation> DevelopmentListeningHeartbeatPolicy::animation(
    DevelopmentListeningHeartbeatStrength strength, double baseDiameter, bool reduceMotionEnabled) {
  if (reduceMotionEnabled) return std::nullopt;
  const auto s = scales(strength, baseDiameter);
  return keyframes("transform.scale", {s.begin(), s.end()});
}

platform::Animation DevelopmentListeningHeartbeatPolicy::shadowRadiusAnimation(const std::array<double, 5>& scales) {
  std::vector<double> values;
  // Divides the resting radius of 3 by the scale so that their product stays 3 and the glow does
  // not swell with the dot. A beat of 2.75 gives a radius of about 1.09.
  for (double scale : scales) values.push_back(3 / std::max(scale, 1.0));
  return keyframes("shadowRadius", std::move(values));
}

std::array<platform::Rect, 3> DevelopmentBalancedPulsePolicy::frames(int phase, double containerHeight) {
  std::array<platform::Rect, 3> out;
  double x = 0;
  const int p = std::max(phase, 0);
  for (int i = 0; i < 3; ++i) {
    // The phase rotates the three diameters through the positions: phase 1 shows entries 1, 2 and
    // 0, and phase 3 looks like phase 0 again. A negative phase counts as 0, which keeps the index
    // in range.
    const double d = kDiameters[static_cast<std::size_t>((p + i) % 3)];
    out[static_cast<std::size_t>(i)] = {{x, (containerHeight - d) / 2}, {d, d}};
    // Each circle starts 7 points after the previous one ends. Every phase uses the same three
    // diameters, so the overall width stays constant while the circles shift.
    x += d + 7;
  }
  return out;
}

}  // namespace rz
