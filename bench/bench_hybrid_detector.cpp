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
// BM_DetectorRoundTripSmallEditor: one whole probe over the demo's editor
// (one text area in one window, the demo helper's Info.plist), as a
// dictation pays for it every tick: the sample, the worker and the result,
// all on this thread, with the allocations of each part.
//
// Each reports "allocations": heap allocations per iteration on this thread.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "accessibility/HybridDetector.h"
#include "bench_home.h"
#include "counting_allocator.h"
#include "platform/bundle.h"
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
    desktop.accessibility().setTrusted(true);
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
  static std::function<platform::PlistDictionary()> infoDictionary() {
    return [] { return platform::PlistDictionary{}; };
  }
};

// The demo helper's Info.plist: the main bundle's dictionary every probe
// reads its resolver switch from.
constexpr const char* kDemoInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>RirerezuduDictationHelper</string>
  <key>CFBundleIdentifier</key><string>com.rirerezudu-app.Rirerezudu.DictationDemo</string>
  <key>CFBundleName</key><string>Rirerezudu Dictation Helper</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleShortVersionString</key><string>0.1.0</string>
  <key>CFBundleVersion</key><string>1</string>
  <key>LSUIElement</key><true/>
  <key>RirerezuduBuildChannel</key><string>development</string>
  <key>RirerezuduServiceURL</key><string>https://127.0.0.1:46449</string>
  <key>RirerezuduEventHistoryCollectorURL</key><string>https://127.0.0.1:36645</string>
  <key>RirerezuduEventHistoryEnabled</key><true/>
</dict>
</plist>
)";

// The demo's editor: one window and its text area, the pointer inside, under
// a main bundle with the demo helper's Info.plist.
struct SmallEditor {
  platform::SimulatedDesktop desktop;
  platform::Point point{400, 500};

  SmallEditor() {
    const auto contents = std::filesystem::path(std::getenv("HOME")) / "Bench.app" / "Contents";
    std::filesystem::create_directories(contents);
    std::ofstream(contents / "Info.plist") << kDemoInfo;
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(contents.parent_path()));
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({.pid = kBrowser, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop.setFrontmost(kBrowser);
    desktop.addWindow({.number = 7, .ownerPid = kBrowser, .frame = {{100, 100}, {800, 600}}});
    desktop.addElement({.pid = kBrowser, .role = "AXTextArea", .frame = platform::Rect{{120, 160}, {760, 500}},
                        .windowNumber = 7, .value = std::string("Dear team,\n"),
                        .settable = {"AXValue", "AXSelectedTextRange", "AXFocused"}});
    desktop.pointer().setCurrentCursor(platform::Cursor::iBeam());
    desktop.pointer().setLocation({point.x, 900 - point.y});
  }
  ~SmallEditor() { platform::Bundle::overrideMainForTesting(std::nullopt); }
  AXFacilities facilities() {
    return {desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), rz::platform::Runtime::clock(), rz::platform::MainLoop::shared()};
  }
  // The main bundle's, as the helper's detector reads it.
  static std::function<platform::PlistDictionary()> infoDictionary() { return {}; }
};

void countAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(rz::bench::allocationsOnThisThread - before), benchmark::Counter::kAvgIterations);
}

template <typename Page>
struct DetectorHarness {
  Page page;
  std::vector<std::function<void()>> pending;
  std::shared_ptr<HybridDetector> detector;

  DetectorHarness() {
    platform::MainLoop::shared().bindToCurrentThread();
    detector = std::make_shared<HybridDetector>(
        AccessibilityProbeConfiguration{},
        HybridDetector::Dependencies{page.facilities(), page.desktop.pointer(), platform::systemScheduler(),
                                     Page::infoDictionary(), platform::MainLoop::shared(),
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
  DetectorHarness<WebPage> harness;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = rz::bench::allocationsOnThisThread;
    harness.detector->sample();
    allocations += rz::bench::allocationsOnThisThread - before;
    state.PauseTiming();
    harness.runWorkers();
    platform::MainLoop::shared().runUntilIdle();
    state.ResumeTiming();
  }
  countAllocations(state, rz::bench::allocationsOnThisThread - allocations);
}
BENCHMARK(BM_DetectorSamplePerSample)->Unit(benchmark::kMicrosecond);

void BM_DetectorResultPerResult(benchmark::State& state) {
  DetectorHarness<WebPage> harness;
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    harness.detector->sample();
    harness.runWorkers();
    state.ResumeTiming();
    const uint64_t before = rz::bench::allocationsOnThisThread;
    platform::MainLoop::shared().runUntilIdle();
    allocations += rz::bench::allocationsOnThisThread - before;
  }
  countAllocations(state, rz::bench::allocationsOnThisThread - allocations);
}
BENCHMARK(BM_DetectorResultPerResult)->Unit(benchmark::kMicrosecond);

void BM_ProbeWorkerPerProbe(benchmark::State& state) {
  WebPage page;
  AccessibilityProbeEnvironment environment{page.facilities(), [] { return platform::PlistDictionary{}; }};
  uint64_t id = 0;
  const uint64_t before = rz::bench::allocationsOnThisThread;
  for (auto _ : state) {
    AccessibilityProbeRequest request;
    request.ticket = {++id, 0, 0, kBrowser, "com.example.browser"};
    request.point = page.point;
    request.previousDecision = "show: I-beam confirmed by Accessibility: text role can replace selected text";
    request.progress = std::make_shared<AccessibilityProbeProgress>(rz::platform::Runtime::clock());
    auto result = AccessibilityProbeWorker::runWithTimingContext(environment, std::move(request));
    if (!result.detection) state.SkipWithError("no detection on the page");
    benchmark::DoNotOptimize(result);
  }
  countAllocations(state, before);
}
BENCHMARK(BM_ProbeWorkerPerProbe)->Unit(benchmark::kMicrosecond);

void BM_DetectorRoundTripSmallEditor(benchmark::State& state) {
  DetectorHarness<SmallEditor> harness;
  uint64_t sample = 0, worker = 0, result = 0;
  for (auto _ : state) {
    const uint64_t started = rz::bench::allocationsOnThisThread;
    harness.detector->sample();
    const uint64_t sampled = rz::bench::allocationsOnThisThread;
    harness.runWorkers();
    const uint64_t worked = rz::bench::allocationsOnThisThread;
    platform::MainLoop::shared().runUntilIdle();
    sample += sampled - started;
    worker += worked - sampled;
    result += rz::bench::allocationsOnThisThread - worked;
  }
  const auto perIteration = [&](uint64_t count) {
    return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
  };
  state.counters["allocations"] = perIteration(sample + worker + result);
  state.counters["sampleAllocations"] = perIteration(sample);
  state.counters["workerAllocations"] = perIteration(worker);
  state.counters["resultAllocations"] = perIteration(result);
}
BENCHMARK(BM_DetectorRoundTripSmallEditor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("hybrid-detector", argc, argv); }
