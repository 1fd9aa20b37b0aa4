#pragma once
// Trackpad activation: the health of the raw trackpad transport that the
// double tap is recognised from. It registers the monitor, gives it two
// seconds to prove that sane frames arrive, promotes it on the first sane
// callback, quarantines a monitor that reported an invalid transport and
// registers again after an exponential back-off, and starts over after the
// machine wakes (the multitouch framework loses its devices in sleep).
// After every change of fitness the capability is refreshed, so update
// admission and the parent app learn whether the double tap is ready.
//
// The monitor, the generation that makes its late reports stale, the health
// check, the wake observer, the recovery task and the attempt counter are
// private state; no one else writes them. The first tap's microphone prewarm
// and speculative provider preparation are gesture objects of their own
// (GestureObjects.h).
//
// Threads: main thread only. The monitor may hand its decisions over on any
// thread; they are re-posted to the main thread and checked there against
// the monitor still registered and its generation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coordination/TaskHandle.h"
#include "gestures/TrackpadDoubleTapRecognizer.h"

namespace rz::platform {
class Scheduler;
class TaskRunner;
class Workspace;
}  // namespace rz::platform

namespace rz {

class RawTrackpadMonitor;

// What the transport health needs of a trackpad monitor.
class TrackpadTransportMonitor {
 public:
  virtual ~TrackpadTransportMonitor() = default;
  // Set before `start`; may be called on any thread.
  virtual void setDecisionHandler(std::function<void(const TrackpadTapEvent&)> handler) = 0;
  virtual bool start() = 0;
  virtual void stop() = 0;
  // Running, with at least one device that delivered sane frames and was
  // not invalidated since.
  virtual bool hasHealthyDevice() const = 0;
  virtual void resetRecognition() = 0;
  // A primary button went down: above 0.01 it is a physical click, which
  // rejects the tap in progress and a double tap not yet delivered.
  virtual void notePrimaryMouseDown(float pressure) = 0;
};

// The production monitor behind the transport seam.
std::shared_ptr<TrackpadTransportMonitor> makeTrackpadTransportMonitor(std::shared_ptr<RawTrackpadMonitor> monitor);

// What the activation asks of its owner.
class TrackpadActivationHost {
 public:
  virtual ~TrackpadActivationHost() = default;
  // A monitor for the one-finger double tap (required finger counts {1});
  // none when it cannot be made.
  virtual std::shared_ptr<TrackpadTransportMonitor> makeMonitor() = 0;
  // A decision of the registered monitor, on the main thread.
  virtual void handleEvent(const TrackpadTapEvent& event) = 0;
  virtual void recordNotice(const std::string& notice) = 0;
  // Update admission re-evaluates; the parent app is told the activation
  // capability may have changed.
  virtual void refreshCapability() = 0;
};

class TrackpadActivation {
 public:
  static constexpr const char* kLogScope = "TrackpadGesture";
  static constexpr const char* kUnavailableNotice =
      "Trackpad double-tap is temporarily unavailable; Rirerezudu is retrying.";
  static constexpr int64_t kHealthTimeoutMilliseconds = 2000;

  // `workspace` delivers the wake notification and, like `scheduler` and
  // `host`, must outlive this object; the health time-out and the recovery
  // back-off run on `scheduler`; `mainRunner` is where the monitor's
  // decisions are handed over.
  TrackpadActivation(platform::Workspace& workspace, platform::Scheduler& scheduler, platform::TaskRunner& mainRunner,
                     TrackpadActivationHost& host);
  ~TrackpadActivation();
  TrackpadActivation(const TrackpadActivation&) = delete;
  TrackpadActivation& operator=(const TrackpadActivation&) = delete;

  // Installs the wake observer once and registers a monitor when none is.
  void configureTrackpadGesture();
  // The monitor's two verdicts on its transport.
  void promoteTrackpadTransportToHealthy(const std::string& logScope);
  void quarantineAndRecoverTrackpadTransport(const std::string& logScope, const std::string& reason);
  // Stops the monitor and calls off the health, recovery and wake work; a
  // report of the stopped monitor finds its generation moved.
  void stop();

  const std::shared_ptr<TrackpadTransportMonitor>& monitor() const { return monitor_; }
  uint64_t monitorGeneration() const { return monitorGeneration_; }
  bool healthCheckPending() const { return healthTimeoutTask_.has_value(); }
  bool recoveryPending() const { return recoveryTask_.has_value(); }
  bool observesWake() const { return wakeToken_.has_value(); }
  int64_t recoveryAttempt() const { return recoveryAttempt_; }

 private:
  void configureTrackpadWakeRecovery();
  void restartAfterWake();
  void scheduleTrackpadHealthTimeout(const std::shared_ptr<TrackpadTransportMonitor>& monitor);
  void scheduleTrackpadTransportRecovery(const std::string& logScope, const std::string& reason);
  void refreshCapability();

  platform::Workspace& workspace_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainRunner_;
  TrackpadActivationHost& host_;
  // Held weakly by every callback and task, so none acts after destruction.
  std::shared_ptr<TrackpadActivation*> self_;

  std::shared_ptr<TrackpadTransportMonitor> monitor_;
  uint64_t monitorGeneration_ = 0;
  std::optional<TaskHandle> healthTimeoutTask_;
  std::optional<uint64_t> wakeToken_;
  std::optional<TaskHandle> recoveryTask_;
  int64_t recoveryAttempt_ = 0;
};

}  // namespace rz
