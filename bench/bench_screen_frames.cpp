// The cost of a whole-process run's screen frames, as the frame writer pays
// it for each visible change of the demo's screen (1440x900, the editor's
// window with its text, the speech bubble with twenty words).
//
// BM_ScreenBackdrop: the screen under the panels drawn again, as after the
// field's text changed.
// BM_FrameOverKeptBackdrop: the frame drawn while the screen under the
// panels is unchanged: the kept backdrop copied and the panels drawn over it.
// BM_EncodeScreenFrame: that frame as PNG bytes (the writer's queue).
// BM_EncodeTranslucentPanel: the bubble's panel alone on a transparent
// background as PNG bytes: an image with transparency.
// The "bytes" counter is the encoded size.

#include <benchmark/benchmark.h>

#include "bench_home.h"

#include <string>

#include "bench_words.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/render.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"

namespace {

struct DemoScreen {
  DemoScreen() {
    rz::platform::MainLoop::shared().bindToCurrentThread();
    desktop.addApplication({.pid = 501, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop.addWindow({.number = 7, .ownerPid = 501, .frame = {{100, 100}, {800, 600}}, .title = "Draft"});
    desktop.addElement({.pid = 501, .role = "AXTextArea", .frame = rz::platform::Rect{{120, 160}, {760, 500}},
                        .windowNumber = 7, .value = std::string("Dear team,\n")});
    auto environment = rz::DevelopmentStreamingBubbleEnvironment::of(desktop, rz::platform::systemScheduler(),
                                                                    rz::platform::MainLoop::shared());
    outline = rz::SpeechBubbleOutlineView::make({}, {desktop.display(), environment.scheduler, environment.runner});
    bubble = std::make_shared<rz::DevelopmentStreamingBubbleController>(
        environment, rz::DevelopmentStreamingBubbleLabConfiguration::startConfiguration(), 1000,
        rz::DevelopmentSpeechIndicatorTiming{188, 88, 68, 34, 68, 100}, true, outline);
    bubble->begin({400, 500}, "bench", std::nullopt);
    bubble->updateTranscript(benchTranscript(20), true, false);
    scene = rz::platform::screenScene(desktop);
    backdrop = rz::platform::renderScreenBackdrop(scene);
  }
  rz::platform::Bitmap frame() {
    rz::platform::Bitmap image = backdrop;
    rz::platform::drawPanelsOver(image, desktop, scene);
    return image;
  }
  rz::platform::SimulatedDesktop desktop;
  std::shared_ptr<rz::SpeechBubbleOutlineView> outline;
  std::shared_ptr<rz::DevelopmentStreamingBubbleController> bubble;
  rz::platform::ScreenScene scene;
  rz::platform::Bitmap backdrop;
};

void BM_ScreenBackdrop(benchmark::State& state) {
  DemoScreen screen;
  for (auto _ : state) {
    auto image = rz::platform::renderScreenBackdrop(screen.scene);
    benchmark::DoNotOptimize(image.data().data());
  }
}
BENCHMARK(BM_ScreenBackdrop)->Unit(benchmark::kMillisecond);

void BM_FrameOverKeptBackdrop(benchmark::State& state) {
  DemoScreen screen;
  for (auto _ : state) {
    auto image = screen.frame();
    benchmark::DoNotOptimize(image.data().data());
  }
}
BENCHMARK(BM_FrameOverKeptBackdrop)->Unit(benchmark::kMillisecond);

void encode(benchmark::State& state, const rz::platform::Bitmap& image) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string png = image.encodePNG();
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_EncodeScreenFrame(benchmark::State& state) {
  DemoScreen screen;
  encode(state, screen.frame());
}
BENCHMARK(BM_EncodeScreenFrame)->Unit(benchmark::kMillisecond);

void BM_EncodeTranslucentPanel(benchmark::State& state) {
  DemoScreen screen;
  encode(state, rz::platform::renderPanel(*screen.bubble->panel()));
}
BENCHMARK(BM_EncodeTranslucentPanel)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("screen_frames", argc, argv); }
