// Main-thread time of the speech bubble's render pass.
//
// BM_RenderPassPerRevision/N: the provider's transcript grows by one word
// to N words and the bubble renders it (a final revision, shown at once):
// line breaking of every word, placement, the rows of the visible lines and
// the receipts. The cost per revision must stay linear in the words: the
// 4,000-word pass may cost about 200 times the 20-word one, not 40,000.

#include <benchmark/benchmark.h>

#include "bench_home.h"

#include <string>

#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"

namespace {

std::string transcript(std::size_t count, std::size_t variant) {
  static const char* vocabulary[] = {"we", "should", "meet", "at", "the", "station", "and", "bring", "some", "snacks"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (text.empty() ? "" : " ") + std::string(vocabulary[(i + variant) % 10]);
  return text;
}

void BM_RenderPassPerRevision(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  rz::platform::SimulatedDesktop desktop;
  auto environment = rz::DevelopmentStreamingBubbleEnvironment::of(desktop, rz::platform::systemScheduler(),
                                                                    rz::platform::MainLoop::shared());
  auto outline = rz::SpeechBubbleOutlineView::make({}, {desktop.display(), environment.scheduler, environment.runner});
  auto bubble = std::make_shared<rz::DevelopmentStreamingBubbleController>(
      environment, rz::DevelopmentStreamingBubbleLabConfiguration::startConfiguration(), 1000,
      rz::DevelopmentSpeechIndicatorTiming{188, 88, 68, 34, 68, 100}, true, outline);
  bubble->begin({500, 300}, "bench", std::nullopt);
  const auto words = static_cast<std::size_t>(state.range(0));
  const std::string revisions[2] = {transcript(words - 1, 0), transcript(words, 0)};
  std::size_t i = 0;
  for (auto _ : state) {
    bubble->updateTranscript(revisions[i++ % 2], true, false);
  }
  state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_RenderPassPerRevision)->Arg(20)->Arg(500)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("bubble_render", argc, argv); }
