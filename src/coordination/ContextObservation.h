#pragma once
// Context observation: the coordinator's view of what happens around a
// prepared field and a dictation. A Space change, another application
// coming to the front, pointer movement and mouse presses either leave the
// prepared target alone, clear it, cancel a committed activation that has
// not started recording, or, while recording, hand over to the outside
// interaction rules (RecordingDestinationReturn.h); a key press only takes
// the cursor message's hint away. The Space and application sequences make
// pending work of the detection and the gestures stale. The same
// installation creates the bubble action hotkeys and the pre-dispatch
// key-down observer of the cursor message. The cursor runtime installs
// everything; termination removes it.
//
// Threads: main thread only. Workspace news and the pointer monitor's
// events arrive on the main run loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/DictationCoordination.h"
#include "coordination/PreDispatchKeyDownObserver.h"
#include "coordination/TargetTracking.h"
#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"
#include "gestures/GestureTypes.h"
#include "platform/views.h"

namespace rz::platform {
class Pointer;
class SessionEventStream;
class WindowInfoList;
}  // namespace rz::platform

namespace rz {

class ActionHotkeyMonitor;
class CursorMessagePresentation;
class RecordingDestinationReturn;

// What the context observation reads and drives in its owner. It outlives
// the observation.
class ContextObservationHost {
 public:
  virtual ~ContextObservationHost() = default;
  virtual DictationController::State dictationState() = 0;
  virtual GestureInteractionPhase interactionPhase() = 0;
  virtual bool controlBubbleVisible() = 0;
  virtual bool cursorMessageVisible() = 0;
  // The one reset of every per-interaction state.
  virtual void clearInteractionState() = 0;
  virtual void cancelProviderPreparation(const std::string& reason) = 0;
  // The on-device speech preparation started for a text-cursor intent.
  virtual bool holdsCursorIntentPreparation() = 0;
  // Nothing without a detector.
  virtual void invalidateDetectorContext(const std::string& reason) = 0;
  // The visible cursor messages and the speech bubble follow the pointer.
  virtual void pointerMoved(platform::Point appKitPoint) = 0;
  // Whether the floating UI takes a press (inside a bubble, or held back
  // while a dictation runs or a bubble shows).
  virtual bool floatingInterfaceTakesPress(const std::string& source, platform::Point appKitPoint,
                                           std::optional<int32_t> clickedWindowPID) = 0;
  virtual void cancelCommittedActivation(const std::string& reason) = 0;
  // A primary button went down with `pressure`: a physical click rejects the
  // trackpad tap in progress. Nothing without a trackpad monitor.
  virtual void notePrimaryMouseDown(float pressure) = 0;
};

class ContextObservation {
 public:
  // The tag of the program's own synthetic activation-focus click.
  static constexpr int64_t kActivationFocusClickTag = 0x435552534F52;
  // The session's events carry no pressure: every press on its stream is a
  // whole button press, as a mouse's is.
  static constexpr float kButtonPressPressure = 1.0f;

  struct Desktop {
    AXFacilities facilities;
    platform::WindowInfoList& windowList;
    platform::SessionEventStream& sessionEvents;
    platform::Pointer& pointer;
  };
  // Everything given outlives the observation; its taps report on
  // `mainThread`.
  ContextObservation(Desktop desktop, TargetTracking& targets, CursorMessagePresentation& cursorMessage,
                     RecordingDestinationReturn& destinationReturn, ContextObservationHost& host,
                     platform::TaskRunner& mainThread);
  ~ContextObservation();
  ContextObservation(const ContextObservation&) = delete;
  ContextObservation& operator=(const ContextObservation&) = delete;

  // Installation, each once, storing what it installs here.
  void configureSpaceTransitionObservability();
  void configureApplicationTransitionObservability();
  // Installs the key-down observer of the cursor message on `taps` (its tap
  // starts disabled; the hint arms it; without a tap no hint is ever shown)
  // and the pointer monitor.
  void configureFieldInputObservability(CursorMessagePreDispatchKeyDownObserver::TapOperations taps,
                                        CursorMessagePreDispatchKeyDownObserver::SignalHandler onSignal);

  // The reactions, as the observers call them.
  void activeSpaceDidChange();
  void activeApplicationDidChange(std::optional<int32_t> activatedPID,
                                  const std::optional<std::string>& activatedBundleIdentifier);
  // Keeps the bubble hotkeys' monitor once its tap is installed, listening
  // while a dictation is under way; without a tap it logs that hotkeys are
  // unavailable and keeps nothing.
  void installActionHotkeys(std::shared_ptr<ActionHotkeyMonitor> monitor, bool dictationUnderWay);

  // A Quartz event type the key-down observer saw; answers whether a hint
  // was taken away (only a key down can).
  bool handleObservedKeyboardEvent(uint32_t quartzEventType);
  void handlePreDispatchKeyDownObservationLoss(const std::string& reason);
  void handlePointerMovement(std::optional<platform::Point> quartzPoint);
  // `eventType` is the press's Quartz type (left, right or other mouse down).
  void handlePointerMouseDown(uint32_t eventType, std::optional<platform::Point> quartzPoint);

  // The prepared target's process: the destination's captured id, else the
  // Accessibility read of its element, else the opaque target's; none when
  // unknown. `readAccessibility` false gives the short form that never
  // reads Accessibility.
  std::optional<int32_t> preparedTargetProcess(bool readAccessibility = true) const;

  // Removal, in the pieces termination interleaves with the gestures'.
  void stopActionHotkeys();
  void stopFieldInputMonitors();
  void stopSpaceTransitionObservability();
  void stopApplicationTransitionObservability();

  uint64_t activeSpaceSequence() const { return activeSpaceSequence_; }
  uint64_t activeApplicationSequence() const { return activeApplicationSequence_; }
  const std::shared_ptr<ActionHotkeyMonitor>& actionHotkeyMonitor() const { return actionHotkeyMonitor_; }
  const std::shared_ptr<CursorMessagePreDispatchKeyDownObserver>& preDispatchKeyDownObserver() const {
    return preDispatchKeyDownObserver_;
  }

 private:
  void installPointerMonitor();
  std::optional<int32_t> frontmostProcess() const;
  bool textCursorShown() const;

  Desktop desktop_;
  TargetTracking& targets_;
  CursorMessagePresentation& cursorMessage_;
  RecordingDestinationReturn& destinationReturn_;
  ContextObservationHost& host_;
  platform::TaskRunner& mainThread_;
  std::optional<TaskHandle> activeSpaceChangeToken_;
  std::optional<uint64_t> activeSpaceObserver_;
  uint64_t activeSpaceSequence_ = 0;
  std::optional<TaskHandle> activeApplicationChangeToken_;
  std::optional<uint64_t> activeApplicationObserver_;
  uint64_t activeApplicationSequence_ = 0;
  std::optional<TaskHandle> fieldInputGlobalMonitor_;
  std::optional<TaskHandle> fieldInputLocalMonitor_;
  std::optional<uint64_t> pointerTap_;
  std::shared_ptr<ActionHotkeyMonitor> actionHotkeyMonitor_;
  std::shared_ptr<CursorMessagePreDispatchKeyDownObserver> preDispatchKeyDownObserver_;
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
