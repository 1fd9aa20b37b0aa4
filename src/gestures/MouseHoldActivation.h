#pragma once
// Press-and-hold activation: a left-button press held still for 500 ms over
// an editable destination starts dictation. After 100 ms in place the owner
// hears that a hold is likely and a ring fills over the remaining 400 ms.
// A press reaches the hold by one of two roads. Over a field the owner has
// published a hover lease for, the cached selection click holds the press
// back from the application and hands it over with the lease's target.
// Otherwise the press reaches the application and is seen through a
// listen-only tap at the tail of the stream; it waits 100 ms, is checked to
// be a mouse press still held in place, and only then asks the owner for a
// target, so clicks shorter than that cost nothing.
//
// Thread safety: main thread only. The tap's callback, the 60 Hz sampling
// timer and the release follow-up all run on the main loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "gestures/CachedSelectionClick.h"
#include "gestures/GestureTypes.h"
#include "gestures/MouseHoldSource.h"
#include "platform/clock.h"

namespace rz {

// How a hold in progress is shown (the ring presenter, MouseHoldRing.h).
class MouseHoldPresentation {
 public:
  virtual ~MouseHoldPresentation() = default;
  // Progress 0 to 1 at a point in Quartz coordinates.
  virtual void show(double progress, platform::Point quartzPoint) = 0;
  virtual void hide() = 0;
};

// The listen-only session tap the hold watches input through.
class MouseHoldEventTap {
 public:
  // `event` is none when the event could not be copied.
  using Callback = std::function<void(uint32_t type, const std::optional<MouseHoldEvent>& event)>;
  virtual ~MouseHoldEventTap() = default;
  // Installs the tap for the types in `mask` (bit 1 << type), enabled; false
  // when the system refuses one.
  virtual bool open(uint64_t mask, Callback callback) = 0;
  virtual void reenable() = 0;
  virtual void close() = 0;
};

class MouseHoldActivation {
 public:
  struct HoverLease {
    platform::Point point;
    double uptime = 0;
    int32_t processIdentifier = 0;
    MouseHoldTarget target;
  };

  static constexpr uint32_t kLeftMouseDown = 1;
  static constexpr uint32_t kLeftMouseUp = 2;
  static constexpr uint32_t kRightMouseDown = 3;
  static constexpr uint32_t kMouseMoved = 5;
  static constexpr uint32_t kLeftMouseDragged = 6;
  static constexpr uint32_t kKeyDown = 10;
  static constexpr uint32_t kFlagsChanged = 12;
  static constexpr uint32_t kScrollWheel = 22;
  static constexpr uint32_t kOtherMouseDown = 25;
  static constexpr uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
  static constexpr uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;
  // Shift, Control, Option, Command.
  static constexpr uint64_t kModifierFlagsMask = 0x1E0000;
  // Replays of the cached selection click and synthetic clicks of the focus
  // code: ASCII packed with the first letter most significant.
  static constexpr int64_t kCachedSelectionTag = 0x4B5643414348;  // "KVCACH"
  static constexpr int64_t kCursorClickTag = 0x435552534F52;      // "CURSOR"
  // The types the tap listens to, in mask order.
  static const uint32_t observedTypes[8];
  static uint64_t observedMask();

  // A missing presentation shows nothing; a missing tap means no hold can
  // be seen (`start` then logs the taps as unavailable). A missing
  // `identifySource` finds no device (`unknown`); a missing `sampleInput`
  // reads no pointer and the button up. `pressIsCurrent` replaces the test
  // that the watched press is still the physical press held in place.
  // `selectionTap` is the cached selection click's tap at the head of the
  // stream. Timers and lease stamps go through `scheduler` and fire on
  // `mainThread`, which both outlive the hold.
  MouseHoldActivation(platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
                               std::shared_ptr<MouseHoldPresentation> presentation = nullptr,
                               std::function<MouseHoldSource(const MouseHoldEvent&)> identifySource = {},
                               std::function<MouseHoldInputSample()> sampleInput = {},
                               std::function<bool(uint64_t eventTimestamp)> pressIsCurrent = {},
                               std::shared_ptr<MouseHoldEventTap> eventTap = nullptr,
                               std::shared_ptr<CachedSelectionTap> selectionTap = nullptr);
  ~MouseHoldActivation();
  MouseHoldActivation(const MouseHoldActivation&) = delete;
  MouseHoldActivation& operator=(const MouseHoldActivation&) = delete;

  std::function<std::optional<MouseHoldTarget>(platform::Point)> resolve;
  std::function<void()> onAnticipatedHold;
  std::function<void(bool accepted, const std::string& reason)> onAnticipationEnded;

  // Installs both taps; a second call while they run does nothing. When
  // either is refused neither is kept, and a later call tries again.
  void start();
  // Stops observation, drops the hover lease, any watched press, armed hold
  // and pending follow-up; an anticipation in progress ends with
  // "observer_stopped".
  void stop();
  // A Space change (false) or an application change (true).
  void invalidateContext(bool allowPendingActivation);
  void publishHover(platform::Point point, int32_t processIdentifier, MouseHoldTarget target);

  // What the tap delivers; public so a tap of any kind can feed it.
  void receiveObservedEvent(uint32_t type, const std::optional<MouseHoldEvent>& event);

  bool isRunning() const { return tapOpen_; }
  // The lease the cached selection click holds now, if any.
  std::optional<HoverLease> hoverLease() const;
  CachedSelectionClick& selectionClick() { return *selectionClick_; }
  MouseHoldPresentation& presentation() const { return *presentation_; }
  uint64_t lifecycleGeneration() const { return lifecycleGeneration_; }

 private:
  enum class FallbackPhase { waiting, resolving, armed };

  void observe(const MouseHoldEvent& event, std::optional<MouseHoldTarget> prepared);
  void startTimer();
  void stopTimer();
  void tick();
  void advance(double now, std::optional<platform::Point> point, bool buttonIsDown);
  void advanceFallback(double now, std::optional<platform::Point> point);
  void cancel(const std::string& reason, bool finishAnticipation);
  void cancelRelease();
  bool pressIsCurrent(uint64_t eventTimestamp) const;
  void receiveCachedPress(uint64_t id, const CachedSelectionClick::EventSnapshot& snapshot,
                          std::optional<uint64_t> lifecycle);
  MouseHoldInputSample sample() const;

  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::shared_ptr<MouseHoldPresentation> presentation_;
  std::function<MouseHoldSource(const MouseHoldEvent&)> identifySource_;
  std::function<MouseHoldInputSample()> sampleInput_;
  std::function<bool(uint64_t)> pressContinuityOverride_;
  std::shared_ptr<MouseHoldEventTap> eventTap_;
  bool tapOpen_ = false;

  uint64_t observationGeneration_ = 0;
  uint64_t lifecycleGeneration_ = 0;
  std::optional<platform::Point> pendingOrigin_;
  std::optional<MouseHoldEvent> pendingPress_;
  std::optional<FallbackPhase> fallbackPhase_;
  platform::TimerHandle timer_;
  std::optional<double> beganAt_;
  std::optional<MouseHoldTarget> target_;
  bool feedbackStarted_ = false;
  std::optional<platform::Point> pressPoint_;
  std::function<void()> releaseAction_;
  std::optional<platform::Point> releaseOrigin_;
  platform::TimerHandle releaseTask_;
  std::optional<uint64_t> fallbackEventTimestamp_;
  std::shared_ptr<CachedSelectionClick> selectionClick_;
  uint64_t nextLeaseID_ = 0;
  // Timers and tap callbacks hold this weakly: one that fires after the
  // object is gone does nothing.
  std::shared_ptr<MouseHoldActivation*> self_;
};

}  // namespace rz
