// The raw trackpad monitor's cost per contact frame, through the process-wide
// contact-frame callback as the framework calls it, on a simulated desktop:
//
// BM_FramePerFrame/1 and /10: one frame of 1 or 10 touching contacts that
// yields no verdict (validation, decoding, recognition under the state
// lock).
// BM_VerdictFramePerVerdict/2000: the three frames of a tap whose last frame
// yields a first-tap verdict, with its gesture context: the pointer and the
// window under it looked up in a list of 2,000 on-screen windows, the
// editor's at the back.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_home.h"
#include "gestures/RawTrackpadMonitor.h"
#include "platform/desktop.h"

namespace {

using namespace rz;
using Sim = platform::SimulatedMultitouch;
using PV = platform::PropertyValue;

struct Trackpads {
  platform::SimulatedDesktop desktop;
  std::shared_ptr<RawTrackpadMonitor> monitor;
  platform::MultitouchDevice device = nullptr;
  int64_t verdicts = 0;

  explicit Trackpads(int windows) {
    desktop.addApplication({.pid = 501, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop.addWindow({.number = 1, .ownerPid = 501, .frame = {{0, 0}, {1440, 900}}});
    for (int i = 0; i < windows; ++i) {
      desktop.addWindow({.number = static_cast<uint32_t>(100 + i), .ownerPid = 501,
                         .frame = {{2000.0 + i, 0}, {10, 10}}});  // off to the side of the pointer
    }
    desktop.pointer().setLocation({100, 800});
    auto service = desktop.deviceRegistry().add(
        {.id = 1001,
         .properties = PV::dict({{"DeviceUsagePairs",
                                  PV::list({PV::dict({{"DeviceUsagePage", PV::of(0x0D)}, {"DeviceUsage", PV::of(5)}})})}})});
    const auto id = desktop.multitouch().plug({.service = service});
    device = desktop.multitouch().reference(id);
    RawTrackpadMonitor::Options options;
    options.backendFactory = [this]() -> std::unique_ptr<TrackpadDeviceBackend> {
      return TrackpadMultitouchAPI::make(desktop.multitouch(), desktop.deviceRegistry());
    };
    options.captureContext = [this] {
      return RawTrackpadMonitor::captureGestureContext(desktop.accessibility(), desktop.windowInfoList(),
                                                       desktop.workspace(), platform::systemClock());
    };
    options.schedulesDiscovery = false;
    monitor = RawTrackpadMonitor::create({1}, std::move(options), platform::systemScheduler());
    monitor->onDecision = [this](const TrackpadTapEvent&) { ++verdicts; };
    monitor->start();
  }
  ~Trackpads() { monitor->stop(); }
};

void BM_FramePerFrame(benchmark::State& state) {
  Trackpads trackpads(0);
  const int contacts = static_cast<int>(state.range(0));
  std::vector<platform::TouchRecord> records;
  for (int i = 0; i < contacts; ++i) records.push_back({i + 1, 4, 0.1f + 0.05f * i, 0.5f});
  const auto bytes = platform::encodeTouchRecords(records);
  double t = 1;
  for (auto _ : state) {
    trackpadContactCallback(trackpads.device, bytes.data(), contacts, t, 0);
    t += 0.008;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramePerFrame)->Arg(1)->Arg(10);

void BM_VerdictFramePerVerdict(benchmark::State& state) {
  Trackpads trackpads(static_cast<int>(state.range(0)));
  // Taps far apart from each other: every one is a fresh first tap.
  const auto left = platform::encodeTouchRecords({{1, 4, 0.1f, 0.5f}});
  const auto right = platform::encodeTouchRecords({{2, 4, 0.9f, 0.5f}});
  double t = 1;
  bool atLeft = true;
  for (auto _ : state) {
    const auto& bytes = atLeft ? left : right;
    trackpadContactCallback(trackpads.device, bytes.data(), 1, t, 0);
    trackpadContactCallback(trackpads.device, bytes.data(), 1, t + 0.05, 0);
    trackpadContactCallback(trackpads.device, nullptr, 0, t + 0.1, 0);
    t += 0.3;
    atLeft = !atLeft;
  }
  state.counters["verdicts"] = static_cast<double>(trackpads.verdicts);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerdictFramePerVerdict)->Arg(2000);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("trackpad-frames", argc, argv); }
