#pragma once
// The cursor message's dwell and presentation: the hint waits until the
// pointer has rested 400 ms on a prepared target, is shown only while the
// key-down observer is armed (a key press takes it away), only when the
// presentation memory grants it for the application and not within the
// global cooldown; each outcome is one "[CursorMessageCapsule]" line.
// Whether onboarding holds the presentation back is the target
// preparation's (TargetPreparation.h).
//
// Threads: main thread only. The dwell is a main-thread timer that carries
// the sequence it was started under and ends without effect when the
// sequence has moved.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "coordination/TaskHandle.h"
#include "platform/clock.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

class CursorMessageApplicationPresentationStore;
class CursorMessageCapsuleController;
class CursorMessagePreDispatchKeyDownObserver;

// A capsule message waiting or showing.
struct PendingCursorMessagePresentation {
  CursorMessage message;
  std::optional<std::string> applicationBundleIdentifier;
  std::optional<int32_t> processIdentifier;
  platform::Point pointer;
  std::string reason;
  uint64_t interactionGeneration = 0;
  bool operator==(const PendingCursorMessagePresentation&) const = default;
};

// What the hint reads of the coordinator. It outlives the presentation.
class CursorMessagePresentationHost {
 public:
  virtual ~CursorMessagePresentationHost() = default;
  virtual bool secureEventInputEnabled() = 0;
  // None when the key-down observer could not be installed.
  virtual CursorMessagePreDispatchKeyDownObserver* keyDownObserver() = 0;
  virtual uint64_t interactionGeneration() = 0;
  // The target is still prepared under a resting pointer: the phase is
  // "target_prepared", the dictation idle and a target is held.
  virtual bool targetStillPrepared() = 0;
  virtual CursorMessageCapsuleController& capsule() = 0;
  virtual CursorMessageApplicationPresentationStore& presentationStore() = 0;
};

class CursorMessagePresentation {
 public:
  static const CursorMessage& gestureHint();
  static constexpr std::chrono::milliseconds kDwell{400};

  // The dwell waits on `scheduler`; it and `host` outlive the presentation.
  CursorMessagePresentation(CursorMessagePresentationHost& host, platform::Scheduler& scheduler,
                            platform::TaskRunner& mainThread);
  ~CursorMessagePresentation();
  CursorMessagePresentation(const CursorMessagePresentation&) = delete;
  CursorMessagePresentation& operator=(const CursorMessagePresentation&) = delete;

  // Arms the key-down observer and starts the dwell.
  void scheduleAfterStationaryDwell(const CursorMessage& message,
                                    const std::optional<std::string>& applicationBundleIdentifier,
                                    std::optional<int32_t> processIdentifier, platform::Point pointer,
                                    const std::string& reason, bool reportsWaiting);
  // The pointer moved on the prepared target: the waiting hint waits anew.
  void restartPendingDwell(platform::Point pointer);
  void presentIfEligible(const CursorMessage& message, const std::optional<std::string>& applicationBundleIdentifier,
                         std::optional<int32_t> processIdentifier, platform::Point pointer, const std::string& reason);
  // A key went down while the observer was armed: typing takes the hint
  // away. Answers whether there was a hint.
  bool handleObservedKeyDown();
  // The system disabled the observer's tap: the hint can no longer see
  // typing, so it is withdrawn.
  void handleObservationLoss(const std::string& reason);

  // The interaction ended: the sequence moves on (so a stationary task of
  // the old one sees itself stale) before the task is called off; a
  // presentation that was waiting is logged as cancelled, for `reason`.
  void cancelStationaryPresentation(const std::string& reason = "no_verified_editable_target");
  // Retires a waiting hint silently; answers whether one was waiting.
  bool retireWaiting();
  const std::optional<PendingCursorMessagePresentation>& pending() const { return pending_; }
  const std::optional<PendingCursorMessagePresentation>& active() const { return active_; }
  void clearActive() { active_.reset(); }
  uint64_t stationarySequence() const { return stationarySequence_; }

 private:
  // False, with the suppressed line, when the observer cannot be armed.
  bool armObserver(const CursorMessage& message);
  void endObservation();
  void startDwell();
  void dwellElapsed(uint64_t sequence);
  void refuse(const std::string& line);

  CursorMessagePresentationHost& host_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::optional<TaskHandle> stationaryPresentationTask_;
  platform::TimerHandle dwellTimer_;
  std::optional<PendingCursorMessagePresentation> pending_;
  std::optional<PendingCursorMessagePresentation> active_;
  uint64_t stationarySequence_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
