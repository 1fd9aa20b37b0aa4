// What a test or a scenario scripts of the simulated Accessibility: trust,
// read errors, messaging time-outs, call records and observer faults.
#include <algorithm>

#include "platform/desktop_state.h"
#include "platform/simulated_accessibility.h"

namespace rz::platform {

// state_.lock guards the scripted state: each setter here writes under it and each getter copies
// out under it, so no reference into the state reaches the caller.
void SimulatedAccessibility::setTrusted(bool trusted) {
  std::lock_guard guard(state_.lock);
  state_.trusted = trusted;
}

void SimulatedAccessibility::setGrantOnPrompt(bool grant) {
  std::lock_guard guard(state_.lock);
  state_.grantOnPrompt = grant;
}

void SimulatedAccessibility::setElementReadError(int32_t error) {
  std::lock_guard guard(state_.lock);
  state_.elementReadError = error;
}

// Replaces whatever remains of an earlier sequence rather than adding to it; an empty vector
// leaves no scripted sequence.
void SimulatedAccessibility::setElementReadErrorSequence(std::vector<int32_t> errors) {
  std::lock_guard guard(state_.lock);
  state_.elementReadErrorSequence.assign(errors.begin(), errors.end());
}

void SimulatedAccessibility::setMessagingTimeoutResult(int32_t result) {
  std::lock_guard guard(state_.lock);
  state_.messagingTimeoutResult = result;
}

Duration SimulatedAccessibility::messagingTimeout() const {
  std::lock_guard guard(state_.lock);
  return state_.messagingTimeout;
}

std::map<uint64_t, Duration> SimulatedAccessibility::elementMessagingTimeouts() const {
  std::lock_guard guard(state_.lock);
  return state_.elementMessagingTimeouts;
}

void SimulatedAccessibility::recordCalls(bool record) {
  std::lock_guard guard(state_.lock);
  state_.recordsCalls = record;
  // Turning recording off discards the records, so read calls() before that. Turning it on again
  // while it is on keeps them.
  if (!record) state_.calls.clear();
}

std::vector<ax::CallRecord> SimulatedAccessibility::calls() const {
  std::lock_guard guard(state_.lock);
  return {state_.calls.begin(), state_.calls.end()};
}

std::size_t SimulatedAccessibility::callsWaitingOnTheClock() const {
  // The clock is read before the lock is taken, so this method never calls into the scheduler or
  // clock while holding state_.lock.
  const Duration now = state_.scheduler().clock().uptime();
  std::lock_guard guard(state_.lock);
  // Counts only deadlines strictly later than now: with now at 5 s, waits until 3 s, 5 s and 8 s
  // count as 1.
  return static_cast<std::size_t>(
      std::count_if(state_.hangWaits.begin(), state_.hangWaits.end(), [now](Duration until) { return until > now; }));
}

void SimulatedAccessibility::setCallObserver(std::function<void(const ax::CallRecord&)> observer) {
  std::lock_guard guard(state_.lock);
  // An empty function is stored as a null pointer, so a non-null callObserver holds something
  // callable. Shared ownership lets code that copied the pointer finish its call after the
  // observer is replaced.
  state_.callObserver =
      observer ? std::make_shared<std::function<void(const ax::CallRecord&)>>(std::move(observer)) : nullptr;
}

void SimulatedAccessibility::setObserverCreationError(int32_t pid, int32_t error) {
  std::lock_guard guard(state_.lock);
  // Success removes the entry instead of storing it, so this setter leaves entries only for pids
  // whose observer creation is to fail.
  if (error == ax::kSuccess) {
    state_.observerCreationErrors.erase(pid);
  } else {
    state_.observerCreationErrors[pid] = error;
  }
}

void SimulatedAccessibility::setUnsupportedNotifications(int32_t pid, std::set<std::string> notifications) {
  std::lock_guard guard(state_.lock);
  // Replaces the whole set for this pid; other pids keep theirs.
  state_.unsupportedNotifications[pid] = std::move(notifications);
}

void SimulatedAccessibility::postNotification(const ax::Element& element, const std::string& notification) {
  std::lock_guard guard(state_.lock);
  // notify runs with state_.lock held and gets only the element's identity and pid, not the
  // element itself.
  state_.notify(element.identity, element.pid, notification);
}

std::size_t SimulatedAccessibility::registeredNotificationCount() const {
  std::lock_guard guard(state_.lock);
  return state_.notificationRegistrations.size();
}

}  // namespace rz::platform
