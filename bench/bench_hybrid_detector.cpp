// The editable-target detector on a large simulated web page (a browser
// window holding a web area of 4,000 nested elements, the editor field deep
// inside, the pointer over a text run of the field):
//
// BM_DetectorSamplePerSample: main-thread time of one sampling step (cursor,
// pointer, trust, probe scheduling); the probe's worker runs outside the
// timing.
// BM_DetectorResultPerResult: main-thread time of receiving one probe
// result (judging, confirmation gate, publication).
// BM_ProbeWorkerPerProbe: worker time of one probe: hit test, target
// resolution, fingerprint and timed stages.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

#include "accessibility/HybridDetector.h"
#include "bench_home.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace {

using namespace rz;
namespace ax = platform::ax;

constexpr int32_t kBrowser = 700;
constexpr int kPageElements = 4000;

struct WebPage {
  platform::SimulatedDesktop desktop;
  ax::Element field;
  platform::Point point{300, 610};  // Quartz, over the field's text run

  WebPage() {
    desktop.setTrusted(true);
    desktop.addApplication({.pid = kBrowser, .bundleIdentifier = "com.example.browser", .localizedName = "Browser"});
    desktop.setFrontmost(kBrowser);
    desktop.addWindow({.number = 1, .ownerPid = kBrowser, .frame = {{0, 0}, {1400, 880}}});
    auto web = desktop.addElement({.pid = kBrowser, .role = "AXWebArea", .frame = platform::Rect{{0, 80}, {1400, 800}},
                                   .windowNumber = 1});
    // Rows of paragraphs and links, nested a few levels, above the editor.
    ax::Element parent = web;
    for (int i = 0; i < kPageElements; ++i) {
      const double y = 80 + (i % 20) * 25;
      auto element = desktop.addElement({.pid = kBrowser,
                                         .role = i % 3 == 0 ? "AXGroup" : "AXStaticText",
                                         .frame = platform::Rect{{10, y}, {600, 20}},
                                         .windowNumber = 1,
                                         .parent = parent.identity});
      if (i % 50 == 0) parent = element;  // a deeper block every 50 elements
      if (i % 400 == 399) parent = web;
    }
    auto form = desktop.addElement({.pid = kBrowser, .role = "AXGroup", .frame = platform::Rect{{200, 580}, {800, 200}},
                                    .windowNumber = 1, .parent = web.identity});
    field = desktop.addElement({.pid = kBrowser, .role = "AXTextArea", .frame = platform::Rect{{220, 600}, {700, 120}},
                                .windowNumber = 1, .parent = form.identity,
                                .settable = {"AXValue", "AXSelectedText", "AXSelectedTextRange"}});
    desktop.addElement({.pid = kBrowser, .role = "AXStaticText", .frame = platform::Rect{{230, 605}, {400, 20}},
                        .windowNumber = 1, .parent = field.identity});
    desktop.pointer().setCurrentCursor(platform::Cursor::iBeam());
    desktop.pointer().setLocation({point.x, 900 - point.y});
  }
  AXFacilities facilities() {
    return {desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), rz::platform::Runtime::clock(), rz::platform::MainLoop::shared()};
  }
};

struct DetectorHarness {
  WebPage page;
  std::vector<std::function<void()>> pending;
  std::shared_ptr<HybridDetector> detector;

  DetectorHarness() {
    platform::MainLoop::shared().bindToCurrentThread();
    detector = std::make_shared<HybridDetector>(
        AccessibilityProbeConfiguration{},
        HybridDetector::Dependencies{page.facilities(), page.desktop.pointer(), platform::systemScheduler(),
                                     [] { return platform::PlistDictionary{}; },
                                     platform::MainLoop::shared(),
                                     [this](std::function<void()> work) { pending.push_back(std::move(work)); }});
    detector->onDetection = [](const std::optional<Detection>& detection) { benchmark::DoNotOptimize(detection); };
  }
  void runWorkers() {
    auto work = std::move(pending);
    pending.clear();
    for (auto& task : work) task();
  }
};

void BM_DetectorSamplePerSample(benchmark::State& state) {
  DetectorHarness harness;
  for (auto _ : state) {
    harness.detector->sample();
    state.PauseTiming();
    harness.runWorkers();
    platform::MainLoop::shared().runUntilIdle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DetectorSamplePerSample)->Unit(benchmark::kMicrosecond);

void BM_DetectorResultPerResult(benchmark::State& state) {
  DetectorHarness harness;
  for (auto _ : state) {
    state.PauseTiming();
    harness.detector->sample();
    harness.runWorkers();
    state.ResumeTiming();
    platform::MainLoop::shared().runUntilIdle();
  }
}
BENCHMARK(BM_DetectorResultPerResult)->Unit(benchmark::kMicrosecond);

void BM_ProbeWorkerPerProbe(benchmark::State& state) {
  WebPage page;
  AccessibilityProbeEnvironment environment{page.facilities(), [] { return platform::PlistDictionary{}; }};
  uint64_t id = 0;
  for (auto _ : state) {
    AccessibilityProbeRequest request;
    request.ticket = {++id, 0, 0, kBrowser, "com.example.browser"};
    request.point = page.point;
    request.previousDecision = "show: I-beam confirmed by Accessibility: text role can replace selected text";
    auto result = AccessibilityProbeWorker::runWithTimingContext(environment, std::move(request));
    if (!result.detection) state.SkipWithError("no detection on the page");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ProbeWorkerPerProbe)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("hybrid-detector", argc, argv); }
