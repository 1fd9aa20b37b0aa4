#pragma once
// Context observation: the Space and active-application observers with the
// sequences that make their pending work stale, the field-input event
// monitors, the bubble action hotkeys and the pre-dispatch key-down observer
// of the cursor message. The cursor runtime installs them; termination
// removes them.
//
// Threads: main thread only. Observer and monitor callbacks arrive on the
// main run loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "coordination/DictationCoordination.h"
#include "coordination/PreDispatchKeyDownObserver.h"
#include "coordination/TaskHandle.h"

namespace rz {

class ActionHotkeyMonitor;
struct CursorMessagePreDispatchKeyboardEvent;

class ContextObservation {
 public:
  ContextObservation();
  ~ContextObservation();
  ContextObservation(const ContextObservation&) = delete;
  ContextObservation& operator=(const ContextObservation&) = delete;

  // Installation, each storing what it installs here.
  void configureSpaceTransitionObservability();
  void configureApplicationTransitionObservability();
  // Installs the key-down observer of the cursor message on `taps` (its tap
  // starts disabled; the hint arms it); without a tap no hint is ever shown.
  void configureFieldInputObservability(CursorMessagePreDispatchKeyDownObserver::TapOperations taps,
                                        CursorMessagePreDispatchKeyDownObserver::SignalHandler onSignal);

  void handleObservedKeyboardEvent(const CursorMessagePreDispatchKeyboardEvent& event);
  void handlePreDispatchKeyDownObservationLoss(const std::string& reason);

  // Removal, in the pieces termination interleaves with the gestures'.
  void stopActionHotkeys();
  void stopFieldInputMonitors();
  void stopSpaceTransitionObservability();
  void stopApplicationTransitionObservability();

  const std::optional<TaskHandle>& activeSpaceChangeToken() const { return activeSpaceChangeToken_; }
  uint64_t activeSpaceSequence() const { return activeSpaceSequence_; }
  const std::optional<TaskHandle>& activeApplicationChangeToken() const { return activeApplicationChangeToken_; }
  uint64_t activeApplicationSequence() const { return activeApplicationSequence_; }
  const std::optional<TaskHandle>& fieldInputGlobalMonitor() const { return fieldInputGlobalMonitor_; }
  const std::optional<TaskHandle>& fieldInputLocalMonitor() const { return fieldInputLocalMonitor_; }
  const std::shared_ptr<ActionHotkeyMonitor>& actionHotkeyMonitor() const { return actionHotkeyMonitor_; }
  const std::shared_ptr<CursorMessagePreDispatchKeyDownObserver>& preDispatchKeyDownObserver() const {
    return preDispatchKeyDownObserver_;
  }

 private:
  std::optional<TaskHandle> activeSpaceChangeToken_;
  uint64_t activeSpaceSequence_ = 0;
  std::optional<TaskHandle> activeApplicationChangeToken_;
  uint64_t activeApplicationSequence_ = 0;
  std::optional<TaskHandle> fieldInputGlobalMonitor_;
  std::optional<TaskHandle> fieldInputLocalMonitor_;
  std::shared_ptr<ActionHotkeyMonitor> actionHotkeyMonitor_;
  std::shared_ptr<CursorMessagePreDispatchKeyDownObserver> preDispatchKeyDownObserver_;
};

}  // namespace rz
