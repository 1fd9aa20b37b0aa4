#pragma once
// The processing outline: a thin animated border around the speech bubble
// while the dictation service works on the transcript. In `loading` two
// comets chase each other round the bubble's rounded outline (one lap every
// 3.6 s); `completing` flashes a gradient wash and a glowing border for
// 2.2 s that settles into the calm half-transparent `ready` outline. Clicks
// pass through it; it honours Reduce Motion and redraws from a 60 Hz timer
// on the scheduler only while it animates.
//
// The geometry and timing are pure values; the view keeps the state
// machine. The speech bubble holds it through `SpeechBubbleOutlinePresentation`.
//
// Thread safety: main thread only (the timer runs on the given runner, the
// main loop in the helper).

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/views.h"

namespace rz {

enum class SpeechBubbleOutlineState { off, loading, completing, ready };
const char* rawText(SpeechBubbleOutlineState state);

struct SpeechBubbleOutlineGeometry {
  // A straight edge, or a quarter-circle corner about `center`.
  struct Piece {
    platform::Point start, end;
    std::optional<platform::Point> center;
    double startAngle = 0;  // radians, arcs only
    double length = 0;
    bool operator==(const Piece&) const = default;
  };

  platform::Rect rect;
  double cornerRadius = 0;
  std::vector<Piece> pieces;

  // The eight pieces, counter-clockwise from the left end of the bottom
  // edge; pieces not longer than 0.00001 are left out.
  static std::vector<Piece> makePieces(platform::Rect rect, double radius);
  double perimeter() const;
  // The stretch of outline that starts `startFraction` of the perimeter
  // along (wrapping) and runs `lengthFraction` of it (at most once round).
  platform::Path path(double startFraction, double lengthFraction) const;
};

namespace SpeechBubbleOutlineTiming {
// The ease-out curve (control points (0,0) and (0.58,1)), x clamped to 0…1.
double easeOut(double x);
// Eased interpolation between (time, value) pairs in rising time.
double keyframes(const std::vector<std::pair<double, double>>& frames, double x);
struct CompletionSample {
  double washOpacity = 0, strokeOpacity = 0, glowOpacity = 0;
  bool operator==(const CompletionSample&) const = default;
};
inline constexpr double kCompletionSeconds = 2.2;
CompletionSample completion(double elapsed);
}  // namespace SpeechBubbleOutlineTiming

// What the speech bubble needs of its outline.
class SpeechBubbleOutlinePresentation {
 public:
  virtual ~SpeechBubbleOutlinePresentation() = default;
  // The view the bubble places between its glass and its content.
  virtual std::shared_ptr<platform::View> outlineView() = 0;
  virtual void setState(SpeechBubbleOutlineState state, bool reduceMotion) = 0;
  virtual void updateGeometry(platform::Rect bubbleRect, double cornerRadius) = 0;
  // Whether the outline sits in a view tree (the bubble reserves its margin).
  bool isAttached() { return outlineView()->superview() != nullptr; }
};

class SpeechBubbleOutlineView final : public platform::View, public SpeechBubbleOutlinePresentation {
 public:
  // The Reduce Motion setting and its notification come from `display`;
  // the timer runs on `scheduler` and posts its ticks to `runner`. All
  // three outlive the view.
  struct Environment {
    platform::DisplaySettings& display;
    platform::Scheduler& scheduler;
    platform::TaskRunner& runner;
  };
  static std::shared_ptr<SpeechBubbleOutlineView> make(platform::Rect frame, Environment environment);
  ~SpeechBubbleOutlineView() override;

  std::shared_ptr<platform::View> outlineView() override { return shared_from_this(); }
  void setState(SpeechBubbleOutlineState state, bool reduceMotion) override;
  void updateGeometry(platform::Rect bubbleRect, double cornerRadius) override;

  bool acceptsHits() const override { return false; }
  void viewDidMoveToWindow() override;
  void accessibilityDisplayOptionsChanged();
  void paint(platform::GraphicsContext& context) const override;

  SpeechBubbleOutlineState presentationState() const { return presentationState_; }
  SpeechBubbleOutlineState requestedState() const { return requestedState_; }
  double transitionUptime() const { return transitionUptime_; }
  bool reduceMotion() const { return reduceMotion_; }
  const SpeechBubbleOutlineGeometry& geometry() const { return geometry_; }
  bool displayTimerRunning() const { return timer_.valid() && !timer_.cancelled(); }
  // Replaces the measured elapsed time in drawing and keeps the timer off;
  // the next `setState` clears it.
  void setTestElapsed(std::optional<double> elapsed);

 private:
  SpeechBubbleOutlineView(platform::Rect frame, Environment environment);
  double uptime() const;
  double elapsed() const;
  void updateDisplayTimer();
  void scheduleTick();
  void tick();
  void drawLoading(platform::GraphicsContext& context, double phase) const;
  void drawCompletion(platform::GraphicsContext& context, const SpeechBubbleOutlineTiming::CompletionSample& s) const;

  Environment environment_;
  SpeechBubbleOutlineState presentationState_ = SpeechBubbleOutlineState::off;
  SpeechBubbleOutlineState requestedState_ = SpeechBubbleOutlineState::off;
  double transitionUptime_ = 0;
  bool reduceMotion_ = false;
  SpeechBubbleOutlineGeometry geometry_;
  platform::TimerHandle timer_;
  std::optional<double> testElapsed_;
  uint64_t displayObserver_ = 0;
};

}  // namespace rz
