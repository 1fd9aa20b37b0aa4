// The recording review's costs on the main thread at its limits.
//
// BM_TurnEndWithFullHistory: one completed turn while the undo history is
// full (drafts of about 1,000 bytes up to the 65,536-byte bound):
// feed the turn end to the draft, record the change (the trim encodes the
// whole history) and refresh the offers.
// BM_UndoOne: one undo of the newest change with that history (the redo
// that puts it back is not timed).
// BM_FeedbackContinuationAtLimits: packaging a draft of 120,000 bytes with a
// full history for a continuing recording (trim and whole-checkpoint encode).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_home.h"
#include "platform/main_loop.h"
#include "transport/DictationRecordingReview.h"

namespace {

using rz::DictationRecordingReview;

std::string words(std::size_t count, const std::string& stem) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    text += stem + std::to_string(i);
  }
  return text;
}

std::shared_ptr<DictationRecordingReview> quietReview() {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  return DictationRecordingReview::make(
      nullptr, false, 1, nullptr, [](const std::optional<rz::CorrectionUndoOffer>&) { return true; },
      [](const std::optional<rz::DraftRedoOffer>&) { return true; }, [](const std::string&) {},
      rz::platform::Runtime::scheduler(), rz::platform::MainLoop::shared());
}

DictationRecordingReview::ProviderEvent turnEnd(const std::string& transcript) {
  DictationRecordingReview::ProviderEvent event;
  event.eventType = "speechComplete";
  event.transcript = transcript;
  event.turnText = transcript;
  event.completedTranscript = transcript;
  return event;
}

const std::string kBase = words(120, "draft");

// A review whose undo history is at its byte bound: 64 turns of about 1,000
// bytes each.
std::shared_ptr<DictationRecordingReview> reviewWithFullHistory() {
  auto review = quietReview();
  for (int turn = 0; turn < 64; ++turn) review->consume(turnEnd(kBase + " turn" + std::to_string(turn) + "."));
  return review;
}

void BM_TurnEndWithFullHistory(benchmark::State& state) {
  auto review = reviewWithFullHistory();
  const std::string variants[2] = {kBase + " one more.", kBase + " another one."};
  std::size_t turn = 0;
  for (auto _ : state) {
    review->consume(turnEnd(variants[turn++ % 2]));
  }
  state.counters["depth"] = static_cast<double>(review->history().size());
  state.counters["draftBytes"] = static_cast<double>(review->committedDraft().text.size());
}
BENCHMARK(BM_TurnEndWithFullHistory);

void BM_UndoOne(benchmark::State& state) {
  auto review = reviewWithFullHistory();
  for (auto _ : state) {
    const auto id = review->undoOffer()->correction.id;
    benchmark::DoNotOptimize(review->undoCorrection(id, 0));
    state.PauseTiming();
    review->redoLastChange(review->redoOffer()->id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UndoOne);

void BM_FeedbackContinuationAtLimits(benchmark::State& state) {
  auto review = quietReview();
  rz::ServerDictationCheckpoint checkpoint;
  checkpoint.accepted.text = std::string(120'000, 'a');
  rz::DictationHistoryCheckpoint history;
  for (uint64_t i = 1; i <= 64; ++i) history.entries.push_back({i, words(100, "w" + std::to_string(i) + "x"), {}, {}});
  checkpoint.history = history;
  review->restoreFeedbackContinuation(checkpoint);
  for (auto _ : state) {
    auto continuation = review->feedbackContinuation(std::nullopt);
    benchmark::DoNotOptimize(continuation);
  }
}
BENCHMARK(BM_FeedbackContinuationAtLimits);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("recording-review", argc, argv); }
