#pragma once
// The connection-quality message: a small click-through panel beside the
// conversation stack that says the connection is poor (finish and press a
// cue, keep speaking, offline transcription), how long it stays (a minimum
// after recovery, a maximum with a fade for warnings), held back while the
// transcript history is expanded and announced once per presentation.
//
// Thread safety: main thread only; its timers run on the main loop and
// sleep on its scheduler's continuous clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/NetworkQualitySignals.h"
#include "platform/clock.h"
#include "platform/controls.h"
#include "platform/views.h"
#include "ui/bubble/NetworkQualityMessagePlacement.h"

namespace rz::platform {
class Announcements;
class DisplaySettings;
class PanelRecorder;
class Screens;
}  // namespace rz::platform

namespace rz {

struct NetworkQualityMessageContent {
  enum class Kind { connectionWarning, liveRepair, offlineTranscription };
  enum class Tone { warning, information };

  std::string title;
  std::string detail;
  std::string leadingText;
  std::string actionText;
  bool showsSupportingText = true;
  bool showsCompletionCues = true;
  Kind kind = Kind::connectionWarning;
  Tone tone = Tone::warning;

  // What an assessment with `reason` says; any reason without a message of
  // its own gives the connection warning.
  static NetworkQualityMessageContent forReason(NetworkQualityReason reason);
  static NetworkQualityMessageContent connectionWarning() { return forReason(NetworkQualityReason::unknownFailure); }
  std::string accessibilityAnnouncement() const;
  bool hasAction() const { return showsSupportingText && !actionText.empty(); }
  bool operator==(const NetworkQualityMessageContent&) const = default;
};

const char* rawText(NetworkQualityMessageContent::Kind kind);
std::optional<NetworkQualityMessageContent::Kind> networkQualityMessageKindNamed(std::string_view text);

// A label that can draw its text in the middle of a frame taller than one
// line (the recognizer-lag message's tall layout).
class NetworkQualityTextField : public platform::TextField {
 public:
  static std::shared_ptr<NetworkQualityTextField> labelWithString(std::string text, std::string identifier = {});
  // A label of zero size, its text not yet measured.
  static std::shared_ptr<NetworkQualityTextField> unsizedLabel(std::string text, std::string identifier = {});
  bool centersTextRectangle = false;
  void paint(platform::GraphicsContext& context) const override;

 protected:
  NetworkQualityTextField(platform::Rect frame, std::string identifier)
      : platform::TextField(frame, std::move(identifier)) {}
};

// Where the panel lives. Without panels the controller keeps a recorder of
// its own; with no screen at all, placement falls back to a 1000 by 700 area
// centred on the point, as it does on a machine without displays.
struct NetworkQualityMessageEnvironment {
  platform::PanelRecorder* panels = nullptr;
  const platform::DisplaySettings* display = nullptr;
  const platform::Screens* screens = nullptr;
  // Where the message is announced; none: a facility of its own.
  platform::Announcements* announcements = nullptr;
};

class NetworkQualityMessageController {
 public:
  static constexpr double kPanelHeight = 36;

  // Durations are clamped: minimum ≥ 0, maximum ≥ 1, 0 ≤ fade ≤ maximum.
  // Presentation times are read on `scheduler`'s clock and its timers fire
  // on `mainThread`; both outlive the controller.
  NetworkQualityMessageController(NetworkQualityMessageEnvironment environment, int minimumVisibleMilliseconds,
                                  int maximumVisibleMilliseconds, int fadeOutMilliseconds,
                                  platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  NetworkQualityMessageController(int minimumVisibleMilliseconds, int maximumVisibleMilliseconds,
                                  int fadeOutMilliseconds, platform::Scheduler& scheduler,
                                  platform::TaskRunner& mainThread)
      : NetworkQualityMessageController(NetworkQualityMessageEnvironment{}, minimumVisibleMilliseconds,
                                        maximumVisibleMilliseconds, fadeOutMilliseconds, scheduler, mainThread) {}
  ~NetworkQualityMessageController();
  NetworkQualityMessageController(const NetworkQualityMessageController&) = delete;
  NetworkQualityMessageController& operator=(const NetworkQualityMessageController&) = delete;

  // Laid out by the first show: it cannot be on screen before.
  const std::shared_ptr<platform::Window>& panel() const { return panel_; }
  // When the open presentation began (seconds of `now`); none when closed.
  std::optional<double> presentationStartedAt;
  bool maximumDurationReached = false;
  bool suppressedForTranscriptHistoryExpansion() const { return suppressed_; }
  bool isFadingOut() const { return fadingOut_; }
  const NetworkQualityMessageContent& currentContent() const { return content_; }

  int minimumVisibleMilliseconds() const { return minimumVisibleMilliseconds_; }
  int maximumVisibleMilliseconds() const { return maximumVisibleMilliseconds_; }
  int fadeOutMilliseconds() const { return fadeOutMilliseconds_; }

  // Presents the verdict; true when the panel is on screen afterwards.
  bool show(const NetworkQualityAssessment& assessment,
            const std::vector<NetworkQualityMessagePlacement::Obstacle>& avoiding,
            std::optional<platform::Point> fallbackAnchor);
  void hideAfterMinimumVisibleDuration();
  void hideImmediately();
  void setSuppressedForTranscriptHistoryExpansion(bool suppressed);
  void reposition(const std::vector<NetworkQualityMessagePlacement::Obstacle>& avoiding,
                  std::optional<platform::Point> fallbackAnchor);

  // Sizes the panel for the obstacles, places it on the screen of the
  // stack's top (else of the anchor) and logs the ten placement fields.
  void applyPlacement(const std::vector<NetworkQualityMessagePlacement::Obstacle>& avoiding,
                      std::optional<platform::Point> fallbackAnchor, const std::string& action,
                      const std::string& reason);
  void resizePanel(double width);
  double preferredStandaloneWidth() const;
  void layoutInlineContent(double width);
  // Every shown part is inside the panel, unclipped and in order.
  bool layoutFits() const;
  std::string layoutDiagnosticDescription() const;
  // A rectangle as "x,y,w,h", each truncated toward zero.
  static std::string describe(const platform::Rect& rect);


  // The content views, for layout checks.
  struct Views {
    std::shared_ptr<platform::View> rootView;
    std::shared_ptr<platform::View> accessibilityContent;
    std::shared_ptr<platform::View> statusDot;
    std::shared_ptr<NetworkQualityTextField> titleLabel;
    std::shared_ptr<platform::View> firstDividerDot;
    std::shared_ptr<NetworkQualityTextField> finishSpeakingLabel;
    std::shared_ptr<platform::View> secondDividerDot;
    std::shared_ptr<platform::TextField> hitLabel;
    std::shared_ptr<platform::View> plusCue;
    std::shared_ptr<platform::TextField> plusCueLabel;
    std::shared_ptr<platform::TextField> orLabel;
    std::shared_ptr<platform::View> sendCue;
    std::shared_ptr<platform::TextField> sendCueLabel;
  };
  const Views& views() const {
    layOutOnFirstUse();
    return views_;
  }

 private:
  void build(bool glass);
  // Construction measures no text; the first show, or the first read of the
  // layout, lays it out at the panel's width.
  void layOutOnFirstUse() const;
  void arrange(double width) const;
  void applyContent(const NetworkQualityMessageContent& content);
  void applyVisualTone(NetworkQualityMessageContent::Tone tone);
  void beginPresentationLifetime(const std::string& reason, NetworkQualityMessageContent::Kind kind);
  void scheduleMaximumVisibilityDeadline(uint64_t generation);
  void beginMaximumVisibilityFade(uint64_t generation);
  void completeMaximumVisibility(uint64_t generation);
  void orderPanelFront();
  void announceCurrentContentIfNeeded();
  int64_t elapsedMilliseconds() const;
  int64_t remainingLifetimeMilliseconds() const;
  platform::Rect visibleFrameFor(std::optional<platform::Point> point) const;
  platform::TimerHandle after(int64_t milliseconds, std::function<void()> task);

  NetworkQualityMessageEnvironment environment_;
  std::unique_ptr<platform::PanelRecorder> ownRecorder_;
  std::unique_ptr<platform::Announcements> ownAnnouncements_;
  const int minimumVisibleMilliseconds_;
  const int maximumVisibleMilliseconds_;
  const int fadeOutMilliseconds_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  const platform::Clock& clock_;
  std::shared_ptr<platform::Window> panel_;
  Views views_;
  NetworkQualityMessageContent content_ = NetworkQualityMessageContent::connectionWarning();
  platform::TimerHandle recoveryHideTask_;
  platform::TimerHandle maximumVisibilityTask_;
  uint64_t presentationGeneration_ = 0;
  uint64_t recoveryHideGeneration_ = 0;
  bool announced_ = false;
  bool suppressed_ = false;
  bool fadingOut_ = false;
  mutable bool laidOut_ = false;
  // Timers hold this weakly: one that wakes after the controller is gone ends.
  const std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace rz
