// Main-thread cost of what the dictation controller publishes: one partial
// (search presentation with its formatting line, the feedback trace's
// entries, the event history's enqueue and the owner's callback) for 20- and
// 500-word partials, and one audio level (session check, speech evidence,
// callback). The event history keeps the queued closures without running
// them, as a real history's queue would run them elsewhere. The trace is
// renewed every 1,000 publishes, outside the timing, so it never fills.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_home.h"
#include "dictation/DictationController.h"
#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/main_loop.h"

namespace {

class QueueingHistory final : public rz::DiagnosticHistorySink {
 public:
  bool unavailableLocked() const override { return false; }
  std::string appSessionID() const override { return "bench"; }
  void append(const rz::DiagnosticEvent&, rz::PersistentDiagnosticLog&) override {}
  void appendExternal(const rz::DiagnosticEvent&) override {}
  void enqueueText(const rz::DiagnosticEvent&, rz::PersistentDiagnosticLog&,
                   std::function<rz::HistoryTextValues()> values) override {
    pending = std::move(values);
  }
  void checkpoint(std::function<void()> completion) override {
    if (completion) completion();
  }
  std::function<rz::HistoryTextValues()> pending;
};

struct Fixture {
  Fixture() {
    rz::platform::MainLoop::shared().bindToCurrentThread();
    const auto folder = std::filesystem::temp_directory_path() / "logs";
    diagnostics = std::make_unique<rz::Diagnostics>(
        std::make_shared<rz::PersistentDiagnosticLog>(folder),
        [history = history] { return std::shared_ptr<rz::DiagnosticHistorySink>(history); }, [] { return false; });
    rz::Diagnostics::setSharedForTesting(diagnostics.get());
    controller = rz::DictationController::make({});
    controller->toggle(std::nullopt, std::nullopt, nullptr, rz::TranscriptDestination::search);
    controller->onPartialTranscript = [this](const std::string& text) { delivered += text.size(); };
    controller->onAudioLevel = [this](double level) { delivered += level > 0.5 ? 1 : 0; };
  }
  ~Fixture() {
    controller.reset();
    rz::Diagnostics::setSharedForTesting(nullptr);
  }
  std::shared_ptr<QueueingHistory> history = std::make_shared<QueueingHistory>();
  std::unique_ptr<rz::Diagnostics> diagnostics;
  std::shared_ptr<rz::DictationController> controller;
  std::size_t delivered = 0;
};

std::string partialOf(int64_t words) {
  std::string text;
  for (int64_t i = 0; i < words; ++i) text += (i ? " " : "") + std::string(i % 3 ? "dictated" : "words");
  return text + ".";
}

void BM_PublishPartial(benchmark::State& state) {
  Fixture fixture;
  const std::string partial = partialOf(state.range(0));
  int64_t count = 0;
  for (auto _ : state) {
    fixture.controller->publishFeedbackObservedPartial(partial, rz::LocalRecordingSource::unknown, "bench");
    if (++count % 1000 == 0) {
      state.PauseTiming();
      fixture.controller->beginFeedbackRecordingTrace();
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(fixture.delivered);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(partial.size()));
}
BENCHMARK(BM_PublishPartial)->Arg(20)->Arg(500);

void BM_PublishLevel(benchmark::State& state) {
  Fixture fixture;
  const uint64_t session = fixture.controller->currentSessionID();
  double level = 0;
  for (auto _ : state) {
    fixture.controller->publishFeedbackAudioLevel(level, session);
    level = level > 0.9 ? 0 : level + 0.07;
  }
  benchmark::DoNotOptimize(fixture.delivered);
}
BENCHMARK(BM_PublishLevel);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("dictation-publishing", argc, argv); }
