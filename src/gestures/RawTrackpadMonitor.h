#pragma once
// Raw trackpad contacts (for the double-tap gesture). The multitouch devices
// come with the gestures subsystem; until then the monitor has no devices
// and never runs, so the gesture reads as not ready.
//
// Thread safety: `running` and `devices` are read under `stateLock`; the
// other members belong to the main thread.

#include <cstdint>
#include <map>
#include <mutex>

namespace rz {

class RawTrackpadMonitor {
 public:
  struct DeviceState {
    bool healthy = false;
    bool invalid = false;
  };

  RawTrackpadMonitor() = default;
  RawTrackpadMonitor(const RawTrackpadMonitor&) = delete;
  RawTrackpadMonitor& operator=(const RawTrackpadMonitor&) = delete;

  mutable std::mutex stateLock;
  bool running = false;                       // guarded by stateLock
  std::map<int64_t, DeviceState> devices;     // guarded by stateLock

  // True when running with at least one healthy, valid device.
  bool isReady() const;
  // Cancels the timer source and stops delivering contacts.
  void stop();
};

}  // namespace rz
