/*
 * Turns raw multitouch frames into tap verdicts, one recogniser bank per trackpad. Starting claims
 * a process-wide callback slot, builds a backend and registers the discovered trackpads; a
 * repeating refresh then adds, drops and restarts devices. Each frame is matched to its device,
 * checked, decoded and given to the recogniser under the state lock, and the results are reported
 * after that lock is released. A double tap is held back briefly so that a physical click can veto
 * it. Slot numbers and pending generations let work that was begun earlier notice that its device
 * or tap has since been replaced.
 */
#include "gestures/RawTrackpadMonitor.h"

#include <cmath>
#include <cstring>

#include "accessibility/SystemSearchOwnership.h"
#include "foundation/Diagnostics.h"
#include "gestures/MouseHoldSource.h"
#include "platform/accessibility.h"
#include "platform/serial_queue.h"
#include "platform/workspace.h"

namespace rz {

namespace {

constexpr auto kDiscoveryPeriod = std::chrono::seconds(3);
// How long a double tap waits before delivery, which is the time notePrimaryMouseDown() has to
// veto it.
constexpr auto kDoubleTapDeferral = std::chrono::milliseconds(60);
constexpr float kPhysicalClickPressure = 0.01f;
// Positions may overshoot the 0 to 1 range by a quarter on either side: -0.25 and 1.25 still pass,
// 1.3 invalidates the device.
constexpr float kMinimumPosition = -0.25f;
constexpr float kMaximumPosition = 1.25f;
const std::string kPrefix = "[TrackpadDevice] ";

// The callback carries no user data: the one monitor receiving frames is
// named here.
std::mutex& callbackLock() {
  static std::mutex lock;
  return lock;
}
std::weak_ptr<RawTrackpadMonitor>& activeMonitor() {
  // Weak, so being the active monitor does not keep it alive. Read and write it only under
  // callbackLock().
  static std::weak_ptr<RawTrackpadMonitor> monitor;
  return monitor;
}

platform::TaskRunner& userInteractiveQueue() {
  // Allocated once and not destroyed, so work still queued at process exit does not meet a dead
  // queue.
  static auto* queue = new platform::SerialQueue("trackpad-double-tap-delivery", platform::QualityOfService::userInitiated);
  return *queue;
}

}  // namespace

// ---- Policies.

std::optional<std::string> TrackpadContactFrameSanityPolicy::callbackFailure(int64_t touchCount, double timestamp,
                                                                              bool hasTouchBytes) {
  // Checked before any record is read, since the count bounds the decoding loop. Ten touches pass,
  // eleven or a negative count fail.
  if (touchCount > kMaximumTouchCount || touchCount < 0) {
    return "unsupported_touch_count observedTouchCount=" + std::to_string(touchCount) +
           " supportedTouchCountMax=" + std::to_string(kMaximumTouchCount);
  }
  if (!std::isfinite(timestamp) || timestamp < 0) return "invalid_callback_timestamp";
  // A null pointer is fine with zero touches: that is an empty frame, which counts as a lift.
  if (touchCount > 0 && !hasTouchBytes) return "missing_touch_bytes";
  return std::nullopt;
}

int64_t TrackpadTransportRecoveryPolicy::delayMilliseconds(int64_t attempt) {
  // Clamping first keeps the shift between 0 and 7. Attempt 1, or anything below it, gives 250 ms,
  // attempt 2 gives 500 and attempt 7 gives 16000; from attempt 8 on, 32000 is cut to 30000.
  const int64_t clamped = std::min<int64_t>(std::max<int64_t>(attempt, 1), 8);
  return std::min<int64_t>(int64_t{250} << (clamped - 1), 30000);
}

// ---- The framework backend.

std::unique_ptr<TrackpadMultitouchAPI> TrackpadMultitouchAPI::make(platform::MultitouchFramework& framework,
                                                                   const platform::DeviceRegistry& registry) {
  auto library = framework.open();
  if (!library) return nullptr;
  if (!library->createList || !library->getService || !library->startDevice || !library->stopDevice ||
      !library->registerCallback || !library->unregisterCallback) {
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<TrackpadMultitouchAPI>(new TrackpadMultitouchAPI(std::move(library), registry));
}

std::optional<int64_t> TrackpadMultitouchAPI::discoveredSurfaceCount() const {
  std::lock_guard guard(lock_);
  return discoveredSurfaceCount_;
}

// No value means the device list could not be obtained; an empty vector means it was read and held
// no usable trackpad. The refresh treats the two differently: the first leaves the registered
// devices alone, the second removes them.
std::optional<std::vector<TrackpadDiscoveredDevice>> TrackpadMultitouchAPI::discover() {
  auto list = library_->createList();
  if (!list) return std::nullopt;
  {
    std::lock_guard guard(lock_);
    // Counted before filtering, so null entries and surfaces that are not trackpads are included.
    discoveredSurfaceCount_ = static_cast<int64_t>(list->devices.size());
  }
  std::vector<TrackpadDiscoveredDevice> found;
  for (auto* device : list->devices) {
    if (!device) continue;
    const uint32_t service = library_->getService(device);
    if (service == 0) continue;
    const auto id = registry_.entryID(service);
    const auto properties = registry_.properties(service);
    // A device without an entry ID or a property dictionary can be neither tracked nor classified,
    // so it is left out of this pass.
    if (!id || !properties || properties->kind != platform::PropertyValue::Kind::dictionary) continue;
    if (MouseHoldSourceClassifier::classify(properties->dictionary) != MouseHoldSource::trackpad) continue;
    bool builtIn = false;
    // The second key is consulted only when the first gives no number, so an "MT Built-In" of 0
    // wins over a "Built-In" of 1. With neither, the device counts as external.
    if (auto v = properties->numberAt("MT Built-In")) {
      builtIn = *v != 0;
    } else if (auto w = properties->numberAt("Built-In")) {
      builtIn = *w != 0;
    }
    found.push_back(TrackpadDiscoveredDevice{device, *id, builtIn, list});
  }
  return found;
}

bool TrackpadMultitouchAPI::startDevice(const TrackpadDiscoveredDevice& device) {
  library_->registerCallback(device.handle, &trackpadContactCallback);
  // Zero means the device started. Any other result undoes the registration, so a refused device
  // keeps no callback.
  if (library_->startDevice(device.handle, 0) == 0) return true;
  library_->unregisterCallback(device.handle, &trackpadContactCallback);
  library_->stopDevice(device.handle);
  return false;
}

void TrackpadMultitouchAPI::stopDevice(const TrackpadDiscoveredDevice& device) {
  library_->unregisterCallback(device.handle, &trackpadContactCallback);
  library_->stopDevice(device.handle);
}

int32_t trackpadContactCallback(platform::MultitouchDevice device, const void* touches, int32_t count,
                                double timestamp, int32_t) {
  // Declared outside the locked block so that the reference outlives the lock. It keeps the
  // monitor alive for the whole frame, and if it turns out to be the last one, the destructor's
  // stop() can take the callback lock without deadlocking.
  std::shared_ptr<RawTrackpadMonitor> monitor;
  {
    std::lock_guard guard(callbackLock());
    monitor = activeMonitor().lock();
  }
  if (monitor) monitor->processRawFrame(device, touches, count, timestamp);
  return 0;
}

// ---- The monitor: lifecycle.

std::shared_ptr<RawTrackpadMonitor> RawTrackpadMonitor::create(std::set<int64_t> requiredFingerCounts,
                                                               Options options, platform::Scheduler& scheduler) {
  // Built only for its check and then discarded, so a bad set throws here and not later, when a
  // device is registered.
  TrackpadDoubleTapRecognizerBank check(requiredFingerCounts);  // refuses unsupported counts up front
  return std::shared_ptr<RawTrackpadMonitor>(
      new RawTrackpadMonitor(std::move(requiredFingerCounts), std::move(options), scheduler));
}

// The discovery queue is chosen from options_, which works because options_ is declared before
// discoveryQueue_ and is therefore initialised first.
RawTrackpadMonitor::RawTrackpadMonitor(std::set<int64_t> requiredFingerCounts, Options options,
                                       platform::Scheduler& scheduler)
    : requiredFingerCounts_(std::move(requiredFingerCounts)),
      options_(std::move(options)),
      scheduler_(scheduler),
      discoveryQueue_(options_.discoveryQueue ? options_.discoveryQueue
                                              : std::make_shared<platform::SerialQueue>(
                                                    "com.rirerezudu.trackpad-discovery",
                                                    platform::QualityOfService::utility)) {}

RawTrackpadMonitor::~RawTrackpadMonitor() { stop(); }

// Returns true if already running, and false if another live monitor holds the callback slot or no
// backend can be made. No device found is still a success, since later refreshes may find one.
bool RawTrackpadMonitor::start() {
  std::lock_guard lifecycle(lifecycleLock_);
  {
    std::lock_guard state(stateLock_);
    if (running_) return true;
  }
  {
    std::lock_guard guard(callbackLock());
    auto current = activeMonitor().lock();
    if (current && current.get() != this) return false;
    activeMonitor() = weak_from_this();
  }
  auto backend = options_.backendFactory ? options_.backendFactory() : nullptr;
  if (!backend) {
    std::lock_guard guard(callbackLock());
    // Gives the slot back so that a failed start does not block another monitor.
    if (activeMonitor().lock().get() == this) activeMonitor().reset();
    return false;
  }
  backend_ = std::move(backend);
  {
    std::lock_guard state(stateLock_);
    // Must be set before the refresh below: devices start delivering frames during it, and a frame
    // that finds running_ false is dropped as coming from a retired device.
    running_ = true;
    didReportRetiredDeviceFrame_ = false;
    ignoredRetiredDeviceFrameCount_ = 0;
    retiredDeviceDiagnosticEmissionCount_ = 0;
  }
  refreshDevicesLocked();
  if (options_.schedulesDiscovery) scheduleDiscovery();
  return true;
}

// Arms a single shot that re-arms itself after its refresh, so the period runs from the end of one
// refresh to the start of the next.
void RawTrackpadMonitor::scheduleDiscovery() {
  std::weak_ptr<RawTrackpadMonitor> weak = weak_from_this();
  discoveryTimer_ = scheduler_.schedule(kDiscoveryPeriod, *discoveryQueue_, [weak] {
    // Taken before the lifecycle lock, so it is released after it. If this is the last reference,
    // the destructor calls stop(), which needs that same lock.
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lifecycle(self->lifecycleLock_);
    {
      std::lock_guard state(self->stateLock_);
      // Cancelling cannot recall a task that has already begun, so one that waited for the lock
      // while stop() ran ends here without re-arming.
      if (!self->running_) return;
    }
    self->refreshDevicesLocked();
    self->scheduleDiscovery();
  });
}

// The order matters: first no new refresh, then frames are refused, then the callback slot is
// freed, and only then are the devices stopped. Calling it again, or without a start, does no
// harm.
void RawTrackpadMonitor::stop() {
  std::lock_guard lifecycle(lifecycleLock_);
  discoveryTimer_.cancel();
  discoveryTimer_ = {};
  std::map<Key, std::shared_ptr<DeviceState>> taken;
  {
    std::lock_guard state(stateLock_);
    running_ = false;
    // Emptying the map under the lock lets the devices be stopped after it is released, so a frame
    // arriving meanwhile can still take the lock and be ignored.
    taken.swap(devices_);
  }
  {
    std::lock_guard guard(callbackLock());
    // When the destructor calls this, the weak reference has already expired and no longer
    // compares equal to this, hence the second test.
    if (activeMonitor().lock().get() == this || activeMonitor().expired()) activeMonitor().reset();
  }
  if (backend_) {
    for (auto& [key, device] : taken) backend_->stopDevice(device->descriptor);
  }
  backend_.reset();
}

bool RawTrackpadMonitor::hasHealthyDevice() const {
  std::lock_guard state(stateLock_);
  if (!running_) return false;
  for (const auto& [key, device] : devices_) {
    // A device becomes healthy with its first accepted frame, so one that is registered but silent
    // does not count.
    if (device->healthy && !device->invalid) return true;
  }
  return false;
}

void RawTrackpadMonitor::refreshDevicesLocked() {
  if (!backend_) return;
  auto discovered = backend_->discover();
  if (!discovered) {
    // Reported once per run of failures; the next success clears the flag. The devices already
    // registered keep working.
    if (!reportedDiscoveryFailure_) {
      reportedDiscoveryFailure_ = true;
      emitDiagnostic(kPrefix + "event=discovery_failed");
    }
    return;
  }
  reportedDiscoveryFailure_ = false;
  const auto surfaces = backend_->discoveredSurfaceCount();
  const std::string inventory = "event=inventory surfaces=" + (surfaces ? std::to_string(*surfaces) : "unknown") +
                                " trackpads=" + std::to_string(discovered->size());
  // Logged only when the counts change, as this runs every few seconds.
  if (inventory != lastInventoryReceipt_) {
    lastInventoryReceipt_ = inventory;
    emitDiagnostic(kPrefix + inventory);
  }
  std::set<uint64_t> discoveredIDs;
  for (const auto& d : *discovered) discoveredIDs.insert(d.serviceID);

  std::vector<std::shared_ptr<DeviceState>> stale;
  std::set<uint64_t> present;
  {
    std::lock_guard state(stateLock_);
    for (auto it = devices_.begin(); it != devices_.end();) {
      // An invalidated device is removed even though it is still connected. It is then missing
      // from the present set, so the loop below registers it again in the same pass with a new
      // slot and a fresh recogniser. This is how a device recovers from a bad frame.
      if (!discoveredIDs.count(it->second->descriptor.serviceID) || it->second->invalid) {
        stale.push_back(it->second);
        it = devices_.erase(it);
      } else {
        present.insert(it->second->descriptor.serviceID);
        ++it;
      }
    }
  }
  for (const auto& device : stale) {
    backend_->stopDevice(device->descriptor);
    emitDiagnostic(kPrefix + "event=device_removed slot=" + std::to_string(device->slot));
  }
  for (const auto& d : *discovered) {
    if (present.count(d.serviceID)) continue;
    const Key key = reinterpret_cast<Key>(d.handle);
    uint64_t slot = 0;
    {
      std::lock_guard state(stateLock_);
      // Slots only count up, so a device registered again under the same handle can be told from
      // its earlier registration.
      slot = ++nextSlot_;
      auto device = std::make_shared<DeviceState>(DeviceState{d, slot, TrackpadDoubleTapRecognizerBank(requiredFingerCounts_)});
      // Entered before the device is started, because its first frame may arrive before
      // startDevice() returns.
      devices_[key] = std::move(device);
    }
    if (!backend_->startDevice(d)) {
      {
        std::lock_guard state(stateLock_);
        auto it = devices_.find(key);
        // Removes only the entry made above, not one that may have replaced it. The service ID
        // stays out of the present set, so the next refresh tries again.
        if (it != devices_.end() && it->second->slot == slot) devices_.erase(it);
      }
      emitDiagnostic(kPrefix + "event=device_start_failed slot=" + std::to_string(slot));
      continue;
    }
    present.insert(d.serviceID);
    emitDiagnostic(kPrefix + "event=device_registered slot=" + std::to_string(slot) +
                   " kind=" + (d.builtIn ? "built_in" : "external"));
  }
}

// Callers release the state lock first, but a refresh still holds the lifecycle lock here, so an
// onDiagnostic handler must not call start() or stop().
void RawTrackpadMonitor::emitDiagnostic(const std::string& line) {
  if (onDiagnostic) onDiagnostic(line);
  Diagnostics::shared().record(line, DiagnosticLevel::notice, {}, false);
}

// Takes the copy of onDecision that the caller made under the state lock, so the handler itself
// runs without it.
void RawTrackpadMonitor::deliver(const std::function<void(const TrackpadTapEvent&)>& callback,
                                 const TrackpadTapEvent& event) {
  if (callback) callback(event);
}

// ---- The monitor: frames.

void RawTrackpadMonitor::processRawFrame(platform::MultitouchDevice device, const void* touches, int64_t touchCount,
                                         double timestamp) {
  const Key key = reinterpret_cast<Key>(device);
  uint64_t slot = 0;
  {
    std::unique_lock state(stateLock_);
    auto it = device ? devices_.find(key) : devices_.end();
    if (!device || !running_ || it == devices_.end() || it->second->descriptor.handle != device ||
        it->second->invalid) {
      // Every such frame is counted, but only the first since start() is logged, so a device that
      // keeps sending cannot flood the log.
      ++ignoredRetiredDeviceFrameCount_;
      if (didReportRetiredDeviceFrame_) return;
      didReportRetiredDeviceFrame_ = true;
      ++retiredDeviceDiagnosticEmissionCount_;
      state.unlock();
      emitDiagnostic(kPrefix + "event=ignored reason=retired_device");
      return;
    }
    // The lock is dropped while the frame is decoded; the slot lets the later steps confirm that
    // the key still means the same registration.
    slot = it->second->slot;
  }
  if (auto reason = TrackpadContactFrameSanityPolicy::callbackFailure(touchCount, timestamp, touches != nullptr)) {
    invalidateInput(key, slot, *reason);
    return;
  }
  std::vector<TrackpadContact> contacts;
  bool lift = false;
  if (touches && touchCount > 0) {
    const auto* bytes = static_cast<const uint8_t*>(touches);
    for (int64_t i = 0; i < touchCount; ++i) {
      const uint8_t* record = bytes + i * platform::kTouchRecordSize;
      int32_t path = 0, state = 0;
      float x = 0, y = 0;
      // Fields are copied out by byte offset, which needs no alignment of the framework's buffer.
      std::memcpy(&path, record + 16, 4);
      std::memcpy(&state, record + 20, 4);
      std::memcpy(&x, record + 32, 4);
      std::memcpy(&y, record + 36, 4);
      // One bad touch condemns the whole frame and the device with it; contacts decoded so far are
      // discarded.
      if (!std::isfinite(x) || !std::isfinite(y)) {
        invalidateInput(key, slot, "nonfinite_normalized_position");
        return;
      }
      if (x < kMinimumPosition || x > kMaximumPosition || y < kMinimumPosition || y > kMaximumPosition) {
        invalidateInput(key, slot, "normalized_position_out_of_range");
        return;
      }
      // As unsigned, a negative state becomes a huge number (-1 turns into 4294967295), so the one
      // comparison refuses it together with 8 and above.
      const auto unsignedState = static_cast<uint32_t>(state);
      if (unsignedState >= 8) {
        invalidateInput(key, slot, "unsupported_contact_state");
        return;
      }
      // States 0, 5 and 6 mark a lift and 3 and 4 supply a contact. States 1, 2 and 7 are accepted
      // but add nothing.
      if (unsignedState == 0 || unsignedState == 5 || unsignedState == 6) lift = true;
      if (unsignedState == 3 || unsignedState == 4) contacts.push_back(TrackpadContact{x, y, path});
    }
    processContacts(key, slot, timestamp, contacts, lift);
    return;
  }
  // Only frames with no touches get here, as a positive count without data was refused above.
  processContacts(key, slot, timestamp, {}, touchCount == 0);
}

// Updates the device and runs its recogniser under the state lock, then reports without it. A
// frame whose device was stopped, replaced or invalidated since the first lookup is dropped.
void RawTrackpadMonitor::processContacts(Key key, uint64_t slot, double timestamp,
                                         const std::vector<TrackpadContact>& contacts, bool lift) {
  bool wasHealthy = false, firstContact = false;
  TrackpadTapDecision verdict;
  std::function<void(const TrackpadTapEvent&)> callback;
  {
    std::lock_guard state(stateLock_);
    auto it = devices_.find(key);
    if (!running_ || it == devices_.end() || it->second->slot != slot || it->second->invalid) return;
    auto& device = *it->second;
    wasHealthy = device.healthy;
    device.healthy = true;
    firstContact = !device.sawContact && !contacts.empty();
    if (!contacts.empty()) device.sawContact = true;
    verdict = device.recognizer.process(timestamp, contacts, lift);
    callback = onDecision;
  }
  if (!wasHealthy) {
    emitDiagnostic(kPrefix + "event=first_callback slot=" + std::to_string(slot));
    // Sent before any tap verdict from the same frame, so the handler learns that the device works
    // first.
    deliver(callback, TrackpadTapEvent{TrackpadTapDecision::TransportHealthy{}, std::nullopt, slot});
  }
  if (firstContact) emitDiagnostic(kPrefix + "event=first_contact slot=" + std::to_string(slot));
  if (verdict.is<TrackpadTapDecision::None>()) return;
  // The context is captured now, so a double tap delivered later still carries the place where it
  // happened.
  TrackpadTapEvent event{verdict, captureContext(), slot};
  if (verdict.is<TrackpadTapDecision::DoubleTap>()) {
    deferDoubleTap(std::move(event), key, slot);
    return;
  }
  deliver(callback, event);
}

// Takes the device out of use until a refresh replaces it. Only the first bad frame is reported,
// because later ones find it already invalid.
void RawTrackpadMonitor::invalidateInput(Key key, uint64_t slot, const std::string& reason) {
  bool anotherHealthy = false;
  std::function<void(const TrackpadTapEvent&)> callback;
  {
    std::lock_guard state(stateLock_);
    auto it = devices_.find(key);
    if (!running_ || it == devices_.end() || it->second->slot != slot || it->second->invalid) return;
    auto& device = *it->second;
    device.healthy = false;
    device.invalid = true;
    device.recognizer.reset();
    device.pending.reset();
    for (const auto& [otherKey, other] : devices_) {
      if (other.get() != &device && other->healthy && !other->invalid) anotherHealthy = true;
    }
    callback = onDecision;
  }
  emitDiagnostic(kPrefix + "event=device_invalid slot=" + std::to_string(slot) + " reason=" + reason);
  // The handler hears of the loss only when no other device is healthy. With two working
  // trackpads, the first to fail produces just a diagnostic.
  if (!anotherHealthy) {
    deliver(callback, TrackpadTapEvent{TrackpadTapDecision::TransportInvalid{reason}, std::nullopt, slot});
  }
}

void RawTrackpadMonitor::deferDoubleTap(TrackpadTapEvent event, Key key, uint64_t slot) {
  uint64_t generation = 0;
  {
    std::lock_guard state(stateLock_);
    auto it = devices_.find(key);
    if (!running_ || it == devices_.end() || it->second->slot != slot || it->second->invalid) return;
    // A newer double tap on the same device overwrites the pending one, and the raised number
    // voids the earlier timer.
    generation = ++it->second->pendingGeneration;
    it->second->pending = std::move(event);
  }
  std::weak_ptr<RawTrackpadMonitor> weak = weak_from_this();
  auto& runner = options_.deferralRunner ? *options_.deferralRunner : userInteractiveQueue();
  scheduler_.schedule(kDoubleTapDeferral, runner, [weak, key, slot, generation] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<TrackpadTapEvent> pending;
    std::function<void(const TrackpadTapEvent&)> callback;
    {
      std::lock_guard state(self->stateLock_);
      auto it = self->devices_.find(key);
      // The tap is delivered only if nothing has changed during the wait. If a click raised the
      // generation from 1 to 2, the timer holding 1 returns here.
      if (!self->running_ || it == self->devices_.end() || it->second->slot != slot || !it->second->healthy ||
          it->second->invalid || it->second->pendingGeneration != generation || !it->second->pending) {
        return;
      }
      pending = std::move(it->second->pending);
      // Moving from an optional leaves it engaged, so it has to be cleared explicitly.
      it->second->pending.reset();
      callback = self->onDecision;
    }
    self->deliver(callback, *pending);
    self->emitDiagnostic(kPrefix + "event=double_tap slot=" + std::to_string(slot));
  });
}

void RawTrackpadMonitor::notePrimaryMouseDown(float pressure) {
  // Written as a negation so that a NaN pressure is refused too, along with exactly 0.01.
  if (!(pressure > kPhysicalClickPressure)) return;
  std::vector<TrackpadTapEvent> vetoes;
  std::function<void(const TrackpadTapEvent&)> callback;
  {
    std::lock_guard state(stateLock_);
    // The press does not say which trackpad it came from, so it is applied to each device: a tap
    // in progress is marked as clicked, and a double tap still waiting is withdrawn.
    for (auto& [key, device] : devices_) {
      auto& bank = device->recognizer;
      if (bank.maximumObservedContactCount >= 1) bank.physicalClickSeenInCurrentContactSequence = true;
      for (auto& [count, recognizer] : bank.recognizers) {
        if (recognizer.activeTap) recognizer.activeTap->sawPhysicalClick = true;
      }
      if (device->pending) {
        ++device->pendingGeneration;
        std::optional<int64_t> fingers;
        if (auto* tap = device->pending->decision.as<TrackpadTapDecision::DoubleTap>()) fingers = tap->fingerCount;
        device->pending.reset();
        // Collected under the lock and delivered after it, since the handler may call back into
        // the monitor.
        vetoes.push_back(TrackpadTapEvent{TrackpadTapDecision::RejectedPhysicalClick{fingers}, std::nullopt, device->slot});
      }
    }
    callback = onDecision;
  }
  for (const auto& event : vetoes) deliver(callback, event);
}

// Forgets taps in progress and drops waiting double taps without reporting them. Health and
// first-contact flags stay, so those events are not announced again.
void RawTrackpadMonitor::resetRecognition() {
  std::lock_guard state(stateLock_);
  for (auto& [key, device] : devices_) {
    device->recognizer.reset();
    ++device->pendingGeneration;
    device->pending.reset();
  }
}

TrackpadGestureContext RawTrackpadMonitor::captureContext() const {
  if (options_.captureContext) return options_.captureContext();
  return TrackpadGestureContext{std::nullopt, scheduler_.clock().systemUptimeSeconds(), std::nullopt, std::nullopt};
}

// Without a pointer location no window is looked up, and the window fields stay empty; the time is
// stamped either way.
TrackpadGestureContext RawTrackpadMonitor::captureGestureContext(platform::Accessibility& accessibility,
                                                                 const platform::WindowInfoList& windows,
                                                                 platform::Workspace& workspace,
                                                                 const platform::Clock& clock) {
  TrackpadGestureContext context;
  context.quartzPoint = accessibility.currentPointerQuartzLocation();
  if (context.quartzPoint) {
    if (auto window = TrackpadWindowIdentityPolicy::identity(*context.quartzPoint, windows, workspace)) {
      context.windowOwnerPID = window->pid;
      context.windowNumber = window->number;
    }
  }
  context.capturedAtUptime = clock.systemUptimeSeconds();
  return context;
}

}  // namespace rz
