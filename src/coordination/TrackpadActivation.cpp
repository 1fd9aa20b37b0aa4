/*
 * Keeps a raw trackpad monitor registered and passes its tap events to the host on the main
 * thread. `configureTrackpadGesture` makes and starts the monitor; a failed start or a quarantine
 * schedules a delayed retry that leads back to it, while a system wake tears the monitor down and
 * registers again at once. `monitor_` is set only after a successful start, so its presence means
 * a transport is registered. Events carry a generation number and delayed tasks a cancellable
 * handle, which is how leftovers of a retired monitor are recognised and dropped.
 */
#include "coordination/TrackpadActivation.h"

#include <chrono>
#include <utility>

#include "foundation/Diagnostics.h"
#include "gestures/RawTrackpadMonitor.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/workspace.h"

namespace rz {

namespace {

void logLine(const std::string& message, DiagnosticLevel level) {
  Diagnostics::shared().recordWithRemoteReceipt(message, level);
}

class RawTransportMonitor final : public TrackpadTransportMonitor {
 public:
  explicit RawTransportMonitor(std::shared_ptr<RawTrackpadMonitor> monitor) : monitor_(std::move(monitor)) {}
  void setDecisionHandler(std::function<void(const TrackpadTapEvent&)> handler) override {
    monitor_->onDecision = std::move(handler);
  }
  bool start() override { return monitor_->start(); }
  void stop() override { monitor_->stop(); }
  bool hasHealthyDevice() const override { return monitor_->hasHealthyDevice(); }
  void resetRecognition() override { monitor_->resetRecognition(); }
  void notePrimaryMouseDown(float pressure) override { monitor_->notePrimaryMouseDown(pressure); }

 private:
  std::shared_ptr<RawTrackpadMonitor> monitor_;
};

}  // namespace

std::shared_ptr<TrackpadTransportMonitor> makeTrackpadTransportMonitor(std::shared_ptr<RawTrackpadMonitor> monitor) {
  return std::make_shared<RawTransportMonitor>(std::move(monitor));
}

// `self_` is a shared cell around the raw pointer. Callbacks and coroutines hold it weakly, so
// after destruction their lock fails and they end without touching the object.
TrackpadActivation::TrackpadActivation(platform::Workspace& workspace, platform::Scheduler& scheduler,
                                       platform::TaskRunner& mainRunner, TrackpadActivationHost& host)
    : workspace_(workspace),
      scheduler_(scheduler),
      mainRunner_(mainRunner),
      host_(host),
      self_(std::make_shared<TrackpadActivation*>(this)) {}

TrackpadActivation::~TrackpadActivation() { stop(); }

void TrackpadActivation::refreshCapability() {
  host_.refreshCapability();
}

void TrackpadActivation::configureTrackpadWakeRecovery() {
  // Every registration attempt passes through here, so without this check each retry would add
  // another observer and one wake would restart the transport several times.
  if (wakeToken_) return;
  std::weak_ptr<TrackpadActivation*> weak = self_;
  wakeToken_ = workspace_.addDidWakeObserver([weak] {
    if (auto self = weak.lock()) (*self)->restartAfterWake();
  });
}

void TrackpadActivation::configureTrackpadGesture() {
  configureTrackpadWakeRecovery();
  // A registered monitor makes the call a no-op; whoever wants a new one must clear `monitor_`
  // first, as the wake restart does.
  if (monitor_) return;
  auto monitor = host_.makeMonitor();
  // Advanced even if no monitor could be made. The handler keeps this value, so any later
  // increment makes its events stale.
  const uint64_t generation = ++monitorGeneration_;
  if (monitor) {
    std::weak_ptr<TrackpadActivation*> weakSelf = self_;
    // Held weakly because the monitor stores the handler: a strong reference inside it would form
    // a cycle and keep the monitor alive for good.
    std::weak_ptr<TrackpadTransportMonitor> weakMonitor = monitor;
    platform::TaskRunner& runner = mainRunner_;
    // Called on whatever thread the monitor reports from; everything it
    // decides happens on the main thread.
    monitor->setDecisionHandler([weakSelf, weakMonitor, generation, &runner](const TrackpadTapEvent& event) {
      // The checks run after the hop, since the monitor can be retired while an event is queued.
      // An event reported under generation 3 that is still waiting during a wake restart meets
      // generation 5, one step for the teardown and one for the new monitor, and is dropped. The
      // event is captured by value because the reference need not outlive the callback.
      runner.post([weakSelf, weakMonitor, generation, event] {
        auto self = weakSelf.lock();
        auto monitor = weakMonitor.lock();
        if (!self || !monitor || (*self)->monitor_ != monitor || (*self)->monitorGeneration_ != generation) {
          logLine("[TrackpadGesture] transport=raw_multitouch event=ignored reason=retired_monitor",
                  DiagnosticLevel::notice);
          return;
        }
        (*self)->host_.handleEvent(event);
      });
    });
  }
  if (monitor && monitor->start()) {
    monitor_ = monitor;
    scheduleTrackpadHealthTimeout(monitor);
    refreshCapability();
    logLine(
        "[TrackpadGesture] transport=raw_multitouch state=registered awaitingFirstCallback=true "
        "devices=all_trackpads privateAPI=true configuredGesture=oneFingerDoubleTap recordingControl=hidden",
        DiagnosticLevel::notice);
    return;
  }
  // Every failed registration tells the user again that double-tap is not
  // there yet: the notice is the only place they see why it does nothing.
  host_.recordNotice(kUnavailableNotice);
  logLine("[TrackpadGesture] transport=raw_multitouch state=unavailable presentation=hidden recovery=scheduled",
          DiagnosticLevel::error);
  // `monitor_` is still empty on this path, which the retry needs in order to go ahead. The
  // monitor that failed to start is released on return.
  scheduleTrackpadTransportRecovery(kLogScope, "registration_failed");
  refreshCapability();
}

void TrackpadActivation::scheduleTrackpadHealthTimeout(const std::shared_ptr<TrackpadTransportMonitor>& monitor) {
  // One health watch runs at a time: a watch left from an earlier monitor is called off before its
  // handle is replaced.
  cancelTask(healthTimeoutTask_);
  TaskHandle task;
  healthTimeoutTask_ = task;
  std::weak_ptr<TrackpadActivation*> weakSelf = self_;
  std::weak_ptr<TrackpadTransportMonitor> weakMonitor = monitor;
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would live in the temporary lambda and be gone once the coroutine
  // resumes after its sleep.
  platform::spawnOnMain([](platform::Scheduler& scheduler, std::weak_ptr<TrackpadActivation*> weakSelf,
                           std::weak_ptr<TrackpadTransportMonitor> weakMonitor,
                           TaskHandle task) -> platform::Task<void> {
    const auto slept = co_await platform::sleepFor(scheduler, std::chrono::milliseconds(kHealthTimeoutMilliseconds),
                                                   task.token(), platform::TimerClock::continuous);
    if (slept == platform::SleepResult::cancelled) co_return;
    auto self = weakSelf.lock();
    auto monitor = weakMonitor.lock();
    if (!self || !monitor) co_return;
    if (monitor->hasHealthyDevice()) co_return;
    TrackpadActivation& owner = **self;
    if (owner.monitor_ != monitor) co_return;
    // Silence until the timeout is reported but not treated as a failure: the monitor stays
    // registered and no recovery is scheduled.
    owner.refreshCapability();
    logLine(
        "[TrackpadGesture] transport=raw_multitouch state=registered_unproven reason=no_sane_callback_yet "
        "recordingControl=hidden",
        DiagnosticLevel::warning);
    // Handles compare by their shared source, so a newer watch's handle is left alone.
    if (owner.healthTimeoutTask_ == task) owner.healthTimeoutTask_.reset();
  }(scheduler_, std::move(weakSelf), std::move(weakMonitor), task));
}

void TrackpadActivation::scheduleTrackpadTransportRecovery(const std::string& logScope, const std::string& reason) {
  cancelTask(recoveryTask_);
  // Counts up across failures until a healthy callback, a wake or a stop sets it to zero. Two
  // failed registrations followed by a quarantine ask the policy for the delays of attempts 1, 2
  // and 3.
  const int64_t attempt = ++recoveryAttempt_;
  const int64_t delay = TrackpadTransportRecoveryPolicy::delayMilliseconds(attempt);
  logLine("[" + logScope + "] transport=raw_multitouch state=recovery_scheduled reason=" + reason + " attempt=" +
              std::to_string(attempt) + " retryDelayMs=" + std::to_string(delay) + " recordingControl=hidden",
          DiagnosticLevel::notice);
  TaskHandle task;
  recoveryTask_ = task;
  std::weak_ptr<TrackpadActivation*> weakSelf = self_;
  platform::spawnOnMain([](platform::Scheduler& scheduler, std::weak_ptr<TrackpadActivation*> weakSelf, TaskHandle task,
                           std::string logScope, int64_t attempt, int64_t delay) -> platform::Task<void> {
    const auto slept = co_await platform::sleepFor(scheduler, std::chrono::milliseconds(delay), task.token(),
                                                   platform::TimerClock::continuous);
    if (slept == platform::SleepResult::cancelled) co_return;
    auto self = weakSelf.lock();
    if (!self) co_return;
    TrackpadActivation& owner = **self;
    // Another path may have registered a monitor during the wait; then there is nothing left to
    // recover.
    if (owner.monitor_) co_return;
    // Forgotten before registering, because a failure in there schedules the next retry, which
    // first cancels whatever handle is stored; that would otherwise be this running task's own.
    if (owner.recoveryTask_ == task) owner.recoveryTask_.reset();
    logLine("[" + logScope + "] transport=raw_multitouch state=recovery_attempt attempt=" + std::to_string(attempt),
            DiagnosticLevel::notice);
    owner.configureTrackpadGesture();
  }(scheduler_, std::move(weakSelf), task, logScope, attempt, delay));
}

void TrackpadActivation::promoteTrackpadTransportToHealthy(const std::string& logScope) {
  cancelAndClearTask(healthTimeoutTask_);
  cancelAndClearTask(recoveryTask_);
  // The next failure starts over: after four attempts and a healthy callback it is attempt 1
  // again, not 5.
  recoveryAttempt_ = 0;
  refreshCapability();
  logLine("[" + logScope + "] transport=raw_multitouch state=healthy firstSaneCallback=true recordingControl=hidden",
          DiagnosticLevel::notice);
}

// Retires the current monitor and leaves registration to the delayed retry. The generation moves
// first, so events already queued from that monitor are ignored. A pending retry needs no clearing
// here, since scheduling the new one cancels it.
void TrackpadActivation::quarantineAndRecoverTrackpadTransport(const std::string& logScope, const std::string& reason) {
  ++monitorGeneration_;
  if (monitor_) monitor_->stop();
  monitor_.reset();
  cancelAndClearTask(healthTimeoutTask_);
  refreshCapability();
  logLine("[" + logScope + "] transport=raw_multitouch state=quarantined reason=" + reason +
              " presentation=hidden recovery=scheduled",
          DiagnosticLevel::error);
  // The counter is kept: a transport that keeps failing backs off further.
  scheduleTrackpadTransportRecovery(logScope, reason);
}

void TrackpadActivation::restartAfterWake() {
  ++monitorGeneration_;
  cancelAndClearTask(healthTimeoutTask_);
  if (monitor_) monitor_->stop();
  monitor_.reset();
  // Registration follows immediately below, so a waiting retry is pointless; with the count at
  // zero, a failure there begins again at attempt 1.
  cancelAndClearTask(recoveryTask_);
  recoveryAttempt_ = 0;
  refreshCapability();
  logLine("[TrackpadGesture] transport=raw_multitouch state=restarting reason=system_wake", DiagnosticLevel::notice);
  configureTrackpadGesture();
}

// May run more than once, as the destructor calls it again: each step accepts an absent monitor,
// task or token. Removing the wake observer keeps a later wake from registering a new monitor, and
// a later `configureTrackpadGesture` installs the observer again.
void TrackpadActivation::stop() {
  ++monitorGeneration_;
  if (monitor_) monitor_->stop();
  monitor_.reset();
  cancelAndClearTask(healthTimeoutTask_);
  cancelAndClearTask(recoveryTask_);
  recoveryAttempt_ = 0;
  if (wakeToken_) workspace_.removeDidWakeObserver(*wakeToken_);
  wakeToken_.reset();
}

}  // namespace rz
