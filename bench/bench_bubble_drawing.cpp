// The cost of drawing the speech bubble.
//
// BM_LayoutAndDrawBubble/N: one frame of the bubble with N words: the
// transcript layout of the render pass, then the bubble's panel drawn into
// pixels by Cairo and Pango (glass, outline, rows of text).
// BM_ScreenFrame: the whole simulated screen with an editor window and the
// bubble, as the frame writer draws it (without the PNG encoding, which
// runs on its own queue).
// BM_MeasureRevealPrefixes: every prefix of a hint's text measured, each new.
// BM_CursorMessageReveal: a cursor message's reveal, step by step.

#include <benchmark/benchmark.h>

#include "bench_home.h"

#include <chrono>
#include <string>

#include "bench_words.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/render.h"
#include "platform/text_layout.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"

namespace {

struct Bubble {
  Bubble() {
    rz::platform::MainLoop::shared().bindToCurrentThread();
    auto environment = rz::DevelopmentStreamingBubbleEnvironment::of(desktop, rz::platform::systemScheduler(),
                                                                    rz::platform::MainLoop::shared());
    outline = rz::SpeechBubbleOutlineView::make({}, {desktop.display(), environment.scheduler, environment.runner});
    controller = std::make_shared<rz::DevelopmentStreamingBubbleController>(
        environment, rz::DevelopmentStreamingBubbleLabConfiguration::startConfiguration(), 1000,
        rz::DevelopmentSpeechIndicatorTiming{188, 88, 68, 34, 68, 100}, true, outline);
    controller->begin({500, 300}, "bench", std::nullopt);
  }
  rz::platform::SimulatedDesktop desktop;
  std::shared_ptr<rz::SpeechBubbleOutlineView> outline;
  std::shared_ptr<rz::DevelopmentStreamingBubbleController> controller;
};

void BM_LayoutAndDrawBubble(benchmark::State& state) {
  Bubble bubble;
  const auto text = benchTranscript(static_cast<std::size_t>(state.range(0)));
  bubble.controller->updateTranscript(text, true, false);
  for (auto _ : state) {
    bubble.controller->render(false, false);
    auto image = rz::platform::renderPanel(*bubble.controller->panel());
    benchmark::DoNotOptimize(image.data().data());
  }
}
BENCHMARK(BM_LayoutAndDrawBubble)->Arg(20)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_ScreenFrame(benchmark::State& state) {
  Bubble bubble;
  bubble.desktop.addApplication({.pid = 501, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
  bubble.desktop.addWindow({.number = 7, .ownerPid = 501, .frame = {{100, 100}, {800, 600}}, .title = "Draft"});
  bubble.desktop.addElement({.pid = 501, .role = "AXTextArea", .frame = rz::platform::Rect{{120, 160}, {760, 500}},
                             .windowNumber = 7, .value = benchTranscript(200)});
  bubble.controller->updateTranscript(benchTranscript(20), true, false);
  for (auto _ : state) {
    auto image = rz::platform::renderScreen(bubble.desktop);
    benchmark::DoNotOptimize(image.data().data());
  }
}
BENCHMARK(BM_ScreenFrame)->Unit(benchmark::kMillisecond);

// The widths of every prefix of a hint's text, as a reveal asks for them one
// character at a time, each text new to the measurer.
void BM_MeasureRevealPrefixes(benchmark::State& state) {
  const rz::platform::Font font = rz::platform::Font::system(13, rz::platform::FontWeight::medium);
  benchmark::DoNotOptimize(rz::platform::measureText("warm", font).width);
  std::size_t round = 0;
  for (auto _ : state) {
    const std::string text = std::to_string(round++) + " Double tap with one finger";
    for (std::size_t n = 1; n <= text.size(); ++n) {
      benchmark::DoNotOptimize(rz::platform::measureText(std::string_view(text).substr(0, n), font).width);
    }
  }
}
BENCHMARK(BM_MeasureRevealPrefixes)->Unit(benchmark::kMicrosecond);

// A cursor message's whole reveal, one character every 42 ms on a virtual
// clock, each message's text new to the measurer.
void BM_CursorMessageReveal(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  rz::platform::SimulatedDesktop desktop;
  rz::platform::VirtualScheduler scheduler;
  rz::CursorMessageCapsuleController capsule({&desktop.panels(), &desktop.display(), &desktop.screens()}, 20,
                                             rz::BundleImage{"icon", "/nowhere/icon.png", {18, 18}, true}, scheduler,
                                             rz::platform::MainLoop::shared());
  const auto drain = [] { rz::platform::MainLoop::shared().runUntilIdle(); };
  std::size_t round = 0;
  for (auto _ : state) {
    capsule.show({std::to_string(round++) + " Double tap with one finger", "bench"}, {400, 300}, {}, {}, {});
    scheduler.advance(std::chrono::milliseconds(42 * 30), drain);
    capsule.hide(false);
  }
}
BENCHMARK(BM_CursorMessageReveal)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("bubble_drawing", argc, argv); }
