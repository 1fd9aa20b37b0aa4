#pragma once
// The speech bubble's own views: the live dot whose size follows the
// microphone level, the show-all arrow, the accessibility control that
// collapses the expanded history, the bubble's buttons (Retry, Discard, the
// feedback categories) and the drag rim.
//
// Thread safety: main thread only.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/controls.h"
#include "platform/drawing.h"
#include "platform/views.h"

namespace rz {

// The live dot's colour mode: the streaming providers draw it red, the
// on-device offline analyzer blue.
enum class DictationLiveTranscriptionMode { streaming, appleSpeechAnalyzerOffline };

struct DevelopmentAudioLevelResponse {
  enum class Bucket { quiet, low, medium, high };
  static const char* rawText(Bucket bucket);
  // Below 0.12 quiet, below 0.35 low, below 0.7 medium, else high.
  static Bucket bucket(double level);
  // min(level × percent / 100, 1), the level clamped to 0…1 (negative or
  // not finite: 0); a percent outside the sensitivity options counts as 400.
  static double amplifiedLevel(double level, int sensitivityPercent);
  static bool isSensitivityOption(int percent);
};

// The live dot: a circle in `dotLayer` centred in a 32-point view, of
// diameter 8 + 16 × amplified level^0.62.
class DevelopmentLiveStatusView final : public platform::View {
 public:
  static std::shared_ptr<DevelopmentLiveStatusView> make(platform::Rect frame);

  const std::shared_ptr<platform::View>& dotLayer() const { return dot_; }
  bool isLive = false;
  double audioLevel = 0;
  DictationLiveTranscriptionMode transcriptionMode = DictationLiveTranscriptionMode::streaming;
  int sensitivityPercent = 400;
  int heartbeatStartCount = 0;
  bool didAttemptHeartbeatForCurrentLivePeriod = false;
  bool didHearAudioForCurrentLivePeriod = false;

  // Stores the level (clamped to 0…1, not finite gives 0), drops the
  // heartbeat animations once the level exceeds 0.01, then resizes the dot.
  void setAudioLevel(double level, bool animated);
  // Sets the dot's frame and colour for the current level and mode.
  void applyAudioResponse(bool animated);
  double dotDiameter() const { return dot_->frame.size.width; }
  platform::Color dotColor() const;

 private:
  explicit DevelopmentLiveStatusView(platform::Rect frame);
  std::shared_ptr<platform::View> dot_;
};

struct DevelopmentShowAllArrowAppearance {
  // A chevron over a stem in a 9 × 8 box centred in `rect`; line width 1.45,
  // round caps and joins.
  static platform::Path path(platform::Rect rect);
  static constexpr double kLineWidth = 1.45;
};

class DevelopmentShowAllArrowView final : public platform::View {
 public:
  static std::shared_ptr<DevelopmentShowAllArrowView> make();
  std::function<void()> onAccessibilityPress;
  // True (after calling the closure) only while the arrow is shown.
  bool accessibilityPerformPress();
  void paint(platform::GraphicsContext& context) const override;

 private:
  DevelopmentShowAllArrowView() : View({}, "showAllArrow") {}
};

class DevelopmentHistoryCollapseAccessibilityButton final : public platform::View {
 public:
  static std::shared_ptr<DevelopmentHistoryCollapseAccessibilityButton> make();
  std::function<void()> onAccessibilityPress;
  // Safe from any thread.
  void setAvailable(bool available);
  bool isAvailable() const;
  bool accessibilityPerformPress();

 private:
  DevelopmentHistoryCollapseAccessibilityButton() : View({}, "historyCollapse") {}
  mutable std::mutex lock_;
  bool available_ = false;
};

// Retry, Discard and the feedback categories: the press calls `onPress`
// when the button is enabled and shown.
class SpeechBubbleRecoveryActionButton final : public platform::Button {
 public:
  static std::shared_ptr<SpeechBubbleRecoveryActionButton> make(std::string identifier);
  std::function<void()> onPress;

 private:
  explicit SpeechBubbleRecoveryActionButton(std::string identifier);
};

// The rim that turns the bubble's border into a drag handle.
class SpeechBubbleDragRimView final : public platform::View {
 public:
  static std::shared_ptr<SpeechBubbleDragRimView> make();
  bool isDragging = false;
  bool isHovering = false;

 private:
  SpeechBubbleDragRimView() : View({}, "dragRim") {}
};

}  // namespace rz
