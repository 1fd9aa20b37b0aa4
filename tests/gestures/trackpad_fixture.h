/*
 * Builds a simulated desktop with one editor window under the pointer and creates monitors whose
 * factories, clock and queues all come from that desktop. Touch frames go in through `deliver`,
 * pass through the framework to the monitor, and its callbacks store events and log lines under
 * one mutex. The take methods hand over what has gathered and empty the store, so each check sees
 * just what happened since the last one. Time moves only through `advance`, which makes deferrals
 * and discovery periods repeatable.
 */
#pragma once
// A simulated desktop with trackpads in its registry and multitouch
// framework, a monitor wired to it, and everything it reports.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "gestures/RawTrackpadMonitor.h"
#include "platform/desktop.h"
#include "platform/serial_queue.h"
#include "support/test_world.h"

namespace rz::testing {

using Sim = platform::SimulatedMultitouch;
using PV = platform::PropertyValue;

inline PV usagePairs(std::vector<std::pair<int, int>> pairs) {
  std::vector<PV> list;
  for (auto [page, usage] : pairs) {
    list.push_back(PV::dict({{"DeviceUsagePage", PV::of(page)}, {"DeviceUsage", PV::of(usage)}}));
  }
  return PV::list(std::move(list));
}

inline platform::PropertyDictionary trackpadProperties(bool builtIn = true) {
  return {{"DeviceUsagePairs", usagePairs({{0x0D, 0x05}})}, {"MT Built-In", PV::of(builtIn ? 1 : 0)}};
}

inline platform::PropertyDictionary mouseProperties() {
  return {{"DeviceUsagePairs", usagePairs({{0x01, 0x02}})}, {"Transport", PV::of("USB")}};
}

class TrackpadWorld {
 public:
  static constexpr int32_t kEditor = 501;

  TrackpadWorld() {
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop.addWindow({.number = 7, .ownerPid = kEditor, .frame = {{0, 0}, {800, 600}}});
    desktop.setFrontmost(kEditor);
    // Falls inside the 800 by 600 frame of window 7, which is why a tap's context names that
    // window unless a test moves the pointer.
    desktop.pointer().setLocation({100, 800});  // Quartz (100, 100)
  }

  // A device in the registry and the framework; returns its framework id.
  Sim::DeviceId plug(platform::PropertyDictionary properties, uint64_t registryID) {
    auto service = desktop.deviceRegistry().add(
        {.id = registryID, .classes = {"AppleMultitouchDevice"}, .properties = PV::dict(std::move(properties))});
    // Kept in plug order, so tests can take `services[0]` or `services.back()`. Entries stay after
    // an unplug.
    services.push_back(service);
    return desktop.multitouch().plug({.service = service});
  }
  Sim::DeviceId plugTrackpad(uint64_t registryID = 1001, bool builtIn = true) {
    return plug(trackpadProperties(builtIn), registryID);
  }

  // The options and callbacks capture `this`, so the fixture must outlive the monitor. A test that
  // wants its own `onDecision` replaces it before `start`, and then `events` stays empty.
  std::shared_ptr<RawTrackpadMonitor> makeMonitor(bool schedulesDiscovery = true) {
    RawTrackpadMonitor::Options options;
    options.backendFactory = [this]() -> std::unique_ptr<TrackpadDeviceBackend> {
      return TrackpadMultitouchAPI::make(desktop.multitouch(), desktop.deviceRegistry());
    };
    options.captureContext = [this] {
      return RawTrackpadMonitor::captureGestureContext(desktop.accessibility(), desktop.windowInfoList(),
                                                       desktop.workspace(), world.clock());
    };
    options.schedulesDiscovery = schedulesDiscovery;
    options.deferralRunner = &deferral;
    options.discoveryQueue = discovery;
    auto monitor = RawTrackpadMonitor::create({1}, std::move(options), world.scheduler());
    monitor->onDecision = [this](const TrackpadTapEvent& event) {
      // Callbacks can run on the framework thread or a queue while the test thread is reading, so
      // both stores share this lock.
      std::lock_guard guard(lock);
      events.push_back(event);
    };
    monitor->onDiagnostic = [this](const std::string& line) {
      std::lock_guard guard(lock);
      lines.push_back(line);
    };
    return monitor;
  }

  void deliver(Sim::DeviceId device, std::vector<Sim::Frame> frames) {
    desktop.multitouch().deliver(device, std::move(frames));
    // Waiting here means that immediate events are already stored when the call returns. Deferred
    // ones still need `advance`.
    desktop.multitouch().waitIdle();
  }

  // Moves the virtual clock and lets the queues run what fell due.
  void advance(std::chrono::milliseconds by) {
    // The clock must move first, since the timers that fall due put their work on the two queues.
    // Draining before that would find nothing.
    world.scheduler().advance(by);
    discovery->drain();
    deferral.drain();
  }

  std::vector<std::string> takeLines() {
    std::lock_guard guard(lock);
    auto taken = std::move(lines);
    // A moved-from vector has an unspecified content, so it is cleared explicitly before reuse.
    lines.clear();
    return taken;
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string s = e.decision.description();
      if (e.deviceSlot) s += " slot=" + std::to_string(*e.deviceSlot);
      // No context leaves the window part out altogether, while a context without a window prints
      // `window=none`.
      if (e.context) {
        s += " window=" + (e.context->windowNumber ? std::to_string(*e.context->windowNumber) : std::string("none"));
      }
      out.push_back(s);
    }
    events.clear();
    return out;
  }
  std::vector<TrackpadTapEvent> takeRawEvents() {
    std::lock_guard guard(lock);
    auto taken = std::move(events);
    events.clear();
    return taken;
  }

  test::TestWorld world;
  platform::SimulatedDesktop& desktop = world.desktop();
  platform::SerialQueue deferral{"test-deferral"};
  std::shared_ptr<platform::SerialQueue> discovery = std::make_shared<platform::SerialQueue>("test-discovery");
  std::vector<platform::RegistryEntry> services;
  std::mutex lock;
  std::vector<TrackpadTapEvent> events;
  std::vector<std::string> lines;
};

// One finger tapping at (x, 0.5) from `start` for 0.1 s, lifted by an empty
// frame.
inline std::vector<Sim::Frame> oneFingerTap(double start, int32_t path, float x = 0.5f) {
  // The duration runs from the first contact to the empty frame: a start of 1.0 lifts at 1.1 and
  // is reported as 100 ms.
  return {Sim::frame(start, {{path, x, 0.5f}}), Sim::frame(start + 0.05, {{path, x, 0.5f}}),
          Sim::liftFrame(start + 0.1)};
}

}  // namespace rz::testing
