#include "coordination/ContextObservation.h"

#include "foundation/Diagnostics.h"
#include "ui/controls/ActionHotkeys.h"

namespace rz {

ContextObservation::ContextObservation() = default;
ContextObservation::~ContextObservation() = default;

// The observers and monitors arrive with the context observation of the
// dictation flow; until then nothing is installed.
void ContextObservation::configureSpaceTransitionObservability() {}
void ContextObservation::configureApplicationTransitionObservability() {}

void ContextObservation::configureFieldInputObservability(CursorMessagePreDispatchKeyDownObserver::TapOperations taps,
                                                          CursorMessagePreDispatchKeyDownObserver::SignalHandler onSignal) {
  if (preDispatchKeyDownObserver_) return;
  auto observer = std::make_shared<CursorMessagePreDispatchKeyDownObserver>(std::move(taps), std::move(onSignal));
  if (!observer->install()) {
    Diagnostics::shared().record(
        "[FieldInput] keyDownObserver=unavailable transport=quartz_event_tap cursorEducation=disabled",
        DiagnosticLevel::error);
    return;
  }
  preDispatchKeyDownObserver_ = std::move(observer);
}
void ContextObservation::handleObservedKeyboardEvent(const CursorMessagePreDispatchKeyboardEvent&) {}
void ContextObservation::handlePreDispatchKeyDownObservationLoss(const std::string&) {}

void ContextObservation::stopActionHotkeys() {
  if (actionHotkeyMonitor_) actionHotkeyMonitor_->stop();
  actionHotkeyMonitor_.reset();
}

void ContextObservation::stopFieldInputMonitors() {
  cancelTask(fieldInputGlobalMonitor_);
  cancelTask(fieldInputLocalMonitor_);
  if (preDispatchKeyDownObserver_) preDispatchKeyDownObserver_->stop();
  fieldInputGlobalMonitor_.reset();
  fieldInputLocalMonitor_.reset();
  preDispatchKeyDownObserver_.reset();
}

void ContextObservation::stopSpaceTransitionObservability() { cancelAndClearTask(activeSpaceChangeToken_); }

void ContextObservation::stopApplicationTransitionObservability() {
  cancelAndClearTask(activeApplicationChangeToken_);
}

}  // namespace rz
