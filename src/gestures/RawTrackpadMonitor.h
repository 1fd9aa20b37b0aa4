#pragma once
// Raw trackpad contacts for the double-tap gesture: reads contact frames from
// every trackpad through the multitouch framework, keeps one recogniser bank
// per device and reports verdicts through `onDecision`.
//
// Threads: `start`, `stop`, `hasHealthyDevice`, `notePrimaryMouseDown` and
// `resetRecognition` on the caller's thread (the main thread in
// production); device refresh every 3 s on the serial queue
// "com.rirerezudu.trackpad-discovery"; frames on the framework's callback
// thread; deferred double taps on the deferral runner. `onDecision` may be
// called on any of these and is never called with a monitor lock held.
//
// Lock order: the lifecycle lock (start, stop, refresh) before the state
// lock (devices, recognisers, counters), and the lifecycle lock before the
// process-wide callback lock that names the one monitor receiving frames;
// the state lock and the callback lock are never held together. Framework
// calls that register, start, unregister or stop devices are made with the
// lifecycle lock held and the state lock released.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gestures/GestureTypes.h"
#include "gestures/TrackpadDoubleTapRecognizer.h"
#include "platform/clock.h"
#include "platform/multitouch.h"

namespace rz::platform {
class Accessibility;
class Workspace;
class SerialQueue;
}  // namespace rz::platform

namespace rz {

struct TrackpadDiscoveredDevice {
  platform::MultitouchDevice handle = nullptr;
  uint64_t serviceID = 0;
  bool builtIn = false;
  // The list the reference came from, held so that the reference stays valid.
  std::shared_ptr<platform::MultitouchDeviceList> owner;
};

// The seam between the monitor and the framework.
class TrackpadDeviceBackend {
 public:
  virtual ~TrackpadDeviceBackend() = default;
  virtual std::optional<int64_t> discoveredSurfaceCount() const = 0;
  virtual std::optional<std::vector<TrackpadDiscoveredDevice>> discover() = 0;
  // Registers the contact-frame callback, then starts the device; a refused
  // start unregisters and stops it again.
  virtual bool startDevice(const TrackpadDiscoveredDevice& device) = 0;
  // Unregisters the callback, then stops the device.
  virtual void stopDevice(const TrackpadDiscoveredDevice& device) = 0;
};

// The framework itself, bound through the platform's multitouch facility.
class TrackpadMultitouchAPI final : public TrackpadDeviceBackend {
 public:
  // None when the framework or any of its six entry points is missing.
  static std::unique_ptr<TrackpadMultitouchAPI> make(platform::MultitouchFramework& framework,
                                                     const platform::DeviceRegistry& registry);

  std::optional<int64_t> discoveredSurfaceCount() const override;
  std::optional<std::vector<TrackpadDiscoveredDevice>> discover() override;
  bool startDevice(const TrackpadDiscoveredDevice& device) override;
  void stopDevice(const TrackpadDiscoveredDevice& device) override;

 private:
  TrackpadMultitouchAPI(std::shared_ptr<const platform::MultitouchLibrary> library,
                        const platform::DeviceRegistry& registry)
      : library_(std::move(library)), registry_(registry) {}
  std::shared_ptr<const platform::MultitouchLibrary> library_;
  const platform::DeviceRegistry& registry_;
  mutable std::mutex lock_;
  std::optional<int64_t> discoveredSurfaceCount_;
};

// The process-wide contact-frame callback registered for every device.
int32_t trackpadContactCallback(platform::MultitouchDevice device, const void* touches, int32_t count,
                                double timestamp, int32_t frame);

struct TrackpadContactFrameSanityPolicy {
  static constexpr int64_t kMaximumTouchCount = 10;
  // The invalidation reason, or none for a sane frame.
  static std::optional<std::string> callbackFailure(int64_t touchCount, double timestamp, bool hasTouchBytes);
};

struct TrackpadTransportRecoveryPolicy {
  static int64_t delayMilliseconds(int64_t attempt);
};

class RawTrackpadMonitor : public std::enable_shared_from_this<RawTrackpadMonitor> {
 public:
  using BackendFactory = std::function<std::unique_ptr<TrackpadDeviceBackend>()>;
  using ContextCapture = std::function<TrackpadGestureContext()>;

  struct Options {
    BackendFactory backendFactory;
    // Where a verdict happened; none: no pointer, no window.
    ContextCapture captureContext;
    bool schedulesDiscovery = true;
    // Runs deferred double taps; none: a process-wide user-interactive queue.
    platform::TaskRunner* deferralRunner = nullptr;
    // Runs the periodic refresh; none: "com.rirerezudu.trackpad-discovery".
    std::shared_ptr<platform::SerialQueue> discoveryQueue;
  };

  // Finger counts as the recogniser bank takes them (throws for others).
  // Discovery and deferred taps wait on `scheduler`, which outlives the
  // monitor and its queues.
  static std::shared_ptr<RawTrackpadMonitor> create(std::set<int64_t> requiredFingerCounts, Options options,
                                                    platform::Scheduler& scheduler);
  ~RawTrackpadMonitor();
  RawTrackpadMonitor(const RawTrackpadMonitor&) = delete;
  RawTrackpadMonitor& operator=(const RawTrackpadMonitor&) = delete;

  // Set before `start`.
  std::function<void(const TrackpadTapEvent&)> onDecision;
  std::function<void(const std::string&)> onDiagnostic;

  bool start();
  void stop();
  bool hasHealthyDevice() const;
  void notePrimaryMouseDown(float pressure);
  void resetRecognition();

  // The framework's frame, as the C callback hands it over.
  void processRawFrame(platform::MultitouchDevice device, const void* touches, int64_t touchCount, double timestamp);

  // The production context: pointer location and the window under it,
  // stamped on `clock`.
  static TrackpadGestureContext captureGestureContext(platform::Accessibility& accessibility,
                                                      const platform::WindowInfoList& windows,
                                                      platform::Workspace& workspace, const platform::Clock& clock);

 private:
  struct DeviceState {
    TrackpadDiscoveredDevice descriptor;
    uint64_t slot = 0;
    TrackpadDoubleTapRecognizerBank recognizer;
    bool healthy = false;
    bool invalid = false;
    bool sawContact = false;
    uint64_t pendingGeneration = 0;
    std::optional<TrackpadTapEvent> pending;
  };
  using Key = uintptr_t;

  RawTrackpadMonitor(std::set<int64_t> requiredFingerCounts, Options options, platform::Scheduler& scheduler);
  void refreshDevicesLocked();  // lifecycle lock held
  void scheduleDiscovery();
  void emitDiagnostic(const std::string& line);
  void deliver(const std::function<void(const TrackpadTapEvent&)>& callback, const TrackpadTapEvent& event);
  void processContacts(Key key, uint64_t slot, double timestamp, const std::vector<TrackpadContact>& contacts,
                       bool hasExplicitLiftBoundary);
  void invalidateInput(Key key, uint64_t slot, const std::string& reason);
  void deferDoubleTap(TrackpadTapEvent event, Key key, uint64_t slot);
  TrackpadGestureContext captureContext() const;

  const std::set<int64_t> requiredFingerCounts_;
  Options options_;
  platform::Scheduler& scheduler_;
  std::shared_ptr<platform::SerialQueue> discoveryQueue_;

  std::mutex lifecycleLock_;
  std::unique_ptr<TrackpadDeviceBackend> backend_;  // lifecycle lock
  platform::TimerHandle discoveryTimer_;           // lifecycle lock
  bool reportedDiscoveryFailure_ = false;          // lifecycle lock
  std::optional<std::string> lastInventoryReceipt_;  // lifecycle lock

  mutable std::mutex stateLock_;
  std::map<Key, std::shared_ptr<DeviceState>> devices_;  // state lock
  uint64_t nextSlot_ = 0;                                // state lock
  bool running_ = false;                                 // state lock
  uint64_t ignoredRetiredDeviceFrameCount_ = 0;          // state lock
  bool didReportRetiredDeviceFrame_ = false;             // state lock
  uint64_t retiredDeviceDiagnosticEmissionCount_ = 0;    // state lock
};

}  // namespace rz
