#pragma once
// Trackpad activation: the raw trackpad monitor and the generation that makes
// its late reports stale, its transport health time-out, wake observation and
// recovery attempts. The first tap's microphone prewarm and speculative
// provider preparation are gesture objects of their own (GestureObjects.h).
//
// Threads: main thread only. Raw frames arrive on the multitouch callback
// thread inside the monitor, which hands its decisions to the main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "coordination/DictationCoordination.h"
#include "coordination/TaskHandle.h"

namespace rz {

class RawTrackpadMonitor;

class TrackpadActivation {
 public:
  TrackpadActivation();
  ~TrackpadActivation();
  TrackpadActivation(const TrackpadActivation&) = delete;
  TrackpadActivation& operator=(const TrackpadActivation&) = delete;

  // Installs the monitor for the cursor runtime.
  void configureTrackpadGesture();
  // Stops the monitor and calls off the health, recovery and
  // wake work; a report of the stopped monitor finds its generation moved.
  void stop();

  const std::shared_ptr<RawTrackpadMonitor>& monitor() const { return monitor_; }
  uint64_t monitorGeneration() const { return monitorGeneration_; }
  const std::optional<TaskHandle>& healthTimeoutTask() const { return healthTimeoutTask_; }
  const std::optional<TaskHandle>& wakeToken() const { return wakeToken_; }
  const std::optional<TaskHandle>& recoveryTask() const { return recoveryTask_; }
  int64_t recoveryAttempt() const { return recoveryAttempt_; }

 private:
  std::shared_ptr<RawTrackpadMonitor> monitor_;
  uint64_t monitorGeneration_ = 0;
  std::optional<TaskHandle> healthTimeoutTask_;
  std::optional<TaskHandle> wakeToken_;
  std::optional<TaskHandle> recoveryTask_;
  int64_t recoveryAttempt_ = 0;
};

}  // namespace rz
