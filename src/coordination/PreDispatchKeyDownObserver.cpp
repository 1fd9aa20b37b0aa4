/*
 * Drives one keyboard tap through install, arm, disarm and stop, and turns the raw event types
 * that reach it into signals for the owner. Two flags carry the state: `isReady_` says the tap is
 * armed and was last seen enabled, and `disarmRequired_` says an enable request has not yet been
 * matched by a disable or a reported loss. Together they separate a tap the system took away from
 * one this observer turned off itself. Operations may call back into the observer, so the flags
 * change before the request that could cause it.
 */
#include "coordination/PreDispatchKeyDownObserver.h"

#include "foundation/Diagnostics.h"
#include "platform/events.h"
#include "platform/main_loop.h"

namespace rz {

CursorMessagePreDispatchKeyDownObserver::TapOperations CursorMessagePreDispatchKeyDownObserver::TapOperations::live(
    platform::EventSystem& events) {
  TapOperations operations;
  operations.create = [&events](void* userInfo) {
    return events.createObservingTap(platform::EventSystem::maskBit(platform::EventSystem::kEventTypeKeyDown),
                                     &CursorMessagePreDispatchKeyDownObserver::receiveFromTap, userInfo);
  };
  operations.setEnabled = [&events](Tap tap, bool enabled) { events.setObservingTapEnabled(tap, enabled); };
  operations.isEnabled = [&events](Tap tap) { return events.isObservingTapEnabled(tap); };
  operations.invalidate = [&events](Tap tap) { events.invalidateObservingTap(tap); };
  return operations;
}

// The context holds a plain pointer back to this observer, which stays correct because the
// observer cannot be copied or moved.
CursorMessagePreDispatchKeyDownObserver::CursorMessagePreDispatchKeyDownObserver(TapOperations tapOperations,
                                                                                 SignalHandler onSignal)
    : onSignal_(std::move(onSignal)), tapOperations_(std::move(tapOperations)), context_(std::make_unique<Context>()) {
  context_->observer = this;
}

CursorMessagePreDispatchKeyDownObserver::~CursorMessagePreDispatchKeyDownObserver() { stop(); }

void CursorMessagePreDispatchKeyDownObserver::requestEnabled(bool enabled) {
  if (enabled) {
    ++counters_.enableRequests;
  } else {
    ++counters_.disableRequests;
  }
  tapOperations_.setEnabled(*tap_, enabled);
}

bool CursorMessagePreDispatchKeyDownObserver::install() {
  RZ_ASSERT_MAIN_THREAD();
  // A repeated call leaves the tap and its armed state untouched. After `stop` the tap is empty,
  // so a new one is created and the context is opened again.
  if (tap_) return true;
  auto tap = tapOperations_.create ? tapOperations_.create(context_.get()) : std::nullopt;
  if (!tap) return false;
  tap_ = *tap;
  context_->stopped = false;
  isReady_ = false;
  // Asks for the disabled state explicitly, so `disableRequests` is already 1 after the first
  // install.
  requestEnabled(false);
  return true;
}

bool CursorMessagePreDispatchKeyDownObserver::beginObservation() {
  RZ_ASSERT_MAIN_THREAD();
  if (!tap_) return false;
  if (!isReady_) {
    // Both flags are set before the request, so a `stop` that runs inside it still sees a tap that
    // needs disabling.
    isReady_ = true;
    disarmRequired_ = true;
    requestEnabled(true);
    // Enabling may have reached an owner that stopped this observer.
    if (!tap_) {
      isReady_ = false;
      return false;
    }
  }
  // If the system did not enable the tap, only `isReady_` is cleared. `disarmRequired_` stays set,
  // so a later `disarm` still sends the disable request.
  isReady_ = isReady_ && tapOperations_.isEnabled(*tap_);
  return isReady_;
}

void CursorMessagePreDispatchKeyDownObserver::disarm() {
  RZ_ASSERT_MAIN_THREAD();
  // Readiness and the pending disarm are cleared before the request, so a disabled notification it
  // causes is counted as suppressed and not signalled. A second call sends nothing.
  isReady_ = false;
  if (!disarmRequired_) return;
  disarmRequired_ = false;
  if (tap_) requestEnabled(false);
}

bool CursorMessagePreDispatchKeyDownObserver::confirmReady() {
  isReady_ = isReady_ && tap_ && tapOperations_.isEnabled && tapOperations_.isEnabled(*tap_);
  return isReady_;
}

void CursorMessagePreDispatchKeyDownObserver::stop() {
  RZ_ASSERT_MAIN_THREAD();
  // Disarming comes first because it needs the tap identifier. The context is then marked stopped
  // and `tap_` emptied before invalidation, so a callback during removal is ignored and a nested
  // `stop` finds nothing left to remove.
  disarm();
  context_->stopped = true;
  if (!tap_) return;
  const Tap tap = *tap_;
  tap_.reset();
  if (tapOperations_.invalidate) tapOperations_.invalidate(tap);
}

void CursorMessagePreDispatchKeyDownObserver::receiveFromTap(uint32_t eventType, void* userInfo) {
  RZ_ASSERT_MAIN_THREAD();
  auto* context = static_cast<Context*>(userInfo);
  if (!context || context->stopped || !context->observer) return;
  context->observer->receive(eventType);
}

void CursorMessagePreDispatchKeyDownObserver::receive(uint32_t eventType) {
  RZ_ASSERT_MAIN_THREAD();
  if (context_->stopped) return;
  using platform::EventSystem;
  if (eventType == EventSystem::kEventTypeKeyDown) {
    if (onSignal_) onSignal_(CursorMessagePreDispatchKeyDownSignal::keyDown());
    return;
  }
  if (eventType != EventSystem::kEventTypeTapDisabledByTimeout &&
      eventType != EventSystem::kEventTypeTapDisabledByUserInput) {
    return;
  }
  ++counters_.disabledNotifications;
  // The live state outranks the notification: a tap that has been enabled again is not lost, so
  // readiness is kept and the owner is not told.
  if (tap_ && tapOperations_.isEnabled(*tap_)) {
    ++counters_.staleDisabledNotifications;
    if (!staleLogged_) {
      staleLogged_ = true;
      Diagnostics::shared().record(
          "[FieldInput] keyDownObserver=stale_disabled_notification_ignored liveTapEnabled=true");
    }
    return;
  }
  // Tests the pending disarm and not readiness, because a failed confirmation may already have
  // cleared `isReady_` while the loss is still unreported. Clearing it here means a repeated
  // notification takes the suppressed branch, and `disarm` will not disable the tap again.
  if (disarmRequired_) {
    disarmRequired_ = false;
  } else if (!isReady_) {
    // The system reports a tap this observer had already disabled itself.
    ++counters_.suppressedDisabledNotifications;
    if (!suppressedLogged_) {
      suppressedLogged_ = true;
      Diagnostics::shared().record(
          "[FieldInput] keyDownObserver=disabled_notification_ignored alreadyDisarmed=true disableRequests=" +
          std::to_string(counters_.disableRequests));
    }
    return;
  }
  isReady_ = false;
  const std::string reason = eventType == EventSystem::kEventTypeTapDisabledByTimeout ? "timeout" : "user_input";
  Diagnostics::shared().record("[FieldInput] keyDownObserver=disabled_by_quartz reason=" + reason +
                                   " disableRequests=" + std::to_string(counters_.disableRequests) +
                                   " disabledNotifications=" + std::to_string(counters_.disabledNotifications),
                               DiagnosticLevel::warning);
  // Called last, with the state already settled, so the owner may call `beginObservation` or
  // `stop` from its handler.
  if (onSignal_) onSignal_(CursorMessagePreDispatchKeyDownSignal::tapDisabled(reason));
}

}  // namespace rz
