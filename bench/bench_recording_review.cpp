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

// Shows every offer and keeps the last of each; hears everything else.
class OfferKeeper final : public rz::DictationRecordingReviewHost {
 public:
  bool offerUndo(const std::optional<rz::CorrectionUndoOffer>& offer) override {
    undo = offer;
    return true;
  }
  bool offerRedo(const std::optional<rz::DraftRedoOffer>& offer) override {
    redo = offer;
    return true;
  }
  void publishDraft(const std::string&) override {}
  void publishUserEdit(const std::string&) override {}
  void reviewStarted(const rz::SpeculativeTranscriptRewriteRequest&) override {}
  void reviewFinished(const rz::SpeculativeTranscriptRewriteRequest&, const rz::SpeculativeTranscriptRecoveryState&,
                      bool) override {}
  void reviewFailed(const rz::SpeculativeTranscriptRewriteRequest&) override {}
  void reviewRetired(uint64_t) override {}
  void resyncNeeded() override {}
  void serverPhase(const std::string&) override {}
  void serverCheckpoint(const rz::ServerDictationCheckpoint&) override {}

  std::optional<rz::CorrectionUndoOffer> undo;
  std::optional<rz::DraftRedoOffer> redo;
};

struct QuietReview {
  std::shared_ptr<OfferKeeper> host = std::make_shared<OfferKeeper>();
  std::shared_ptr<DictationRecordingReview> review;
};

QuietReview quietReview() {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  QuietReview made;
  made.review = DictationRecordingReview::make(nullptr, false, 1, nullptr, made.host,
                                               rz::platform::Runtime::scheduler(), rz::platform::MainLoop::shared());
  return made;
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
QuietReview reviewWithFullHistory() {
  auto quiet = quietReview();
  for (int turn = 0; turn < 64; ++turn) quiet.review->consume(turnEnd(kBase + " turn" + std::to_string(turn) + "."));
  return quiet;
}

void BM_TurnEndWithFullHistory(benchmark::State& state) {
  auto quiet = reviewWithFullHistory();
  auto& review = quiet.review;
  const std::string variants[2] = {kBase + " one more.", kBase + " another one."};
  std::size_t turn = 0;
  for (auto _ : state) {
    review->consume(turnEnd(variants[turn++ % 2]));
  }
  // As the review packages its history for a continuing recording.
  const auto continuation = review->feedbackContinuation(std::nullopt);
  if (continuation && continuation->history) {
    state.counters["depth"] = static_cast<double>(continuation->history->entries.size());
    state.counters["draftBytes"] = static_cast<double>(continuation->history->current.size());
  }
}
BENCHMARK(BM_TurnEndWithFullHistory);

void BM_UndoOne(benchmark::State& state) {
  auto quiet = reviewWithFullHistory();
  auto& review = quiet.review;
  for (auto _ : state) {
    const auto id = quiet.host->undo->correction.id;
    benchmark::DoNotOptimize(review->undoCorrection(id, 0));
    state.PauseTiming();
    review->redoLastChange(quiet.host->redo->id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UndoOne);

void BM_FeedbackContinuationAtLimits(benchmark::State& state) {
  auto quiet = quietReview();
  auto& review = quiet.review;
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
