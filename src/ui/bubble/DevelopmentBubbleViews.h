#pragma once
// The speech bubble's own views: the live dot whose size follows the
// microphone level, the show-all arrow, the accessibility control that
// collapses the expanded history, the bubble's buttons (Retry, Discard, the
// feedback categories) and the drag rim.
//
// Thread safety: main thread only.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/controls.h"
#include "platform/drawing.h"
#include "platform/views.h"
#include "ui/bubble/DevelopmentListeningIndicators.h"

namespace rz {

// The live dot's colour mode: the streaming providers draw it red, the
// on-device offline analyzer blue.
enum class DictationLiveTranscriptionMode { streaming, appleSpeechAnalyzerOffline };
// "streaming", "apple_speech_analyzer_offline".
const char* rawText(DictationLiveTranscriptionMode mode);

struct DevelopmentAudioLevelResponse {
  enum class Bucket { quiet, low, medium, high };
  static const char* rawText(Bucket bucket);
  // "quiet", "low", "medium", "high"; anything else gives none.
  static std::optional<Bucket> bucketFromRawValue(std::string_view raw);
  // Below 0.12 quiet, below 0.35 low, below 0.7 medium, else high; a level
  // that is not a finite number is quiet.
  static Bucket bucket(double level);
  // min(level × percent / 100, 1), the level clamped to 0…1 (negative or
  // not finite: 0); a percent outside the sensitivity options counts as 400.
  static double amplifiedLevel(double level, int sensitivityPercent);
  static bool isSensitivityOption(int percent);
};

// What asking the live dot for its first heartbeat gave.
struct DevelopmentListeningHeartbeatStartResult {
  enum class Outcome { notApplicable, skipped, started };
  Outcome outcome = Outcome::notApplicable;
  DevelopmentListeningHeartbeatStrength strength = DevelopmentListeningHeartbeatStrength::pronounced;
  std::array<double, 5> scales{};  // when started
};

// The live dot: a circle in `dotLayer` centred in a 32-point view, of
// diameter 8 + 16 × amplified level^0.62, red or blue by mode, with a glow.
class DevelopmentLiveStatusView final : public platform::View {
 public:
  static std::shared_ptr<DevelopmentLiveStatusView> make(platform::Rect frame);

  const std::shared_ptr<platform::View>& dotLayer() const { return dot_; }
  bool isLive() const { return isLive_; }
  double audioLevel() const { return audioLevel_; }
  DictationLiveTranscriptionMode transcriptionMode = DictationLiveTranscriptionMode::streaming;
  int sensitivityPercent = 400;
  int heartbeatStartCount() const { return heartbeatStartCount_; }
  bool didAttemptHeartbeatForCurrentLivePeriod() const { return didAttemptHeartbeat_; }
  bool didHearAudioForCurrentLivePeriod() const { return didHearAudio_; }

  // Shown exactly while live. Going not-live ends the live period: the
  // heartbeat goes, both period flags clear and the level drops to 0.
  void setLive(bool live);
  // The dot's fill and glow in the mode's colour.
  void applyTranscriptionModeColor();
  // Stores the level (clamped to 0…1, not finite gives 0); above 0.01 the
  // period counts as heard and the heartbeat gives way; then resizes the dot.
  void setAudioLevel(double level, bool animated);
  // Sets the dot's frame for the current level (eased over 0.09 s when
  // animated).
  void applyAudioResponse(bool animated);
  // The two-beat heartbeat, at most once per live period and only while the
  // microphone has been silent (nothing under Reduce Motion).
  DevelopmentListeningHeartbeatStartResult playInitialHeartbeatIfNeeded(DevelopmentListeningHeartbeatStrength strength,
                                                                        bool reduceMotionEnabled);
  double dotDiameter() const { return dot_->frame.size.width; }
  platform::Color dotColor() const;

 private:
  explicit DevelopmentLiveStatusView(platform::Rect frame);
  void removeHeartbeat();
  std::shared_ptr<platform::View> dot_;
  bool isLive_ = false;
  double audioLevel_ = 0;
  int heartbeatStartCount_ = 0;
  bool didAttemptHeartbeat_ = false;
  bool didHearAudio_ = false;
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
  bool isOn = false;  // the button's state (a selected feedback category)

 private:
  explicit SpeechBubbleRecoveryActionButton(std::string identifier);
};

}  // namespace rz
