// The cost of shaping transcripts while a dictation streams and when it ends.
//
// BM_ConsumeProviderEvent/N: one live provider event of an N-word cumulative
// transcript, with an accepted rewrite covering all but the latest words:
// cleaning, history, danger point, live turn text and the presentation
// refresh (composition of the rewrite with its tail).
// BM_CleanProviderTextPartial/N: the normaliser on one N-word partial.
// BM_FillerCleaning4000: filler removal on a 4,000-word final transcript
// with a filler about every 20 words.
// BM_ChangeKind500 and BM_RestoringPrefix500: classifying a rewrite of a
// 500-word draft and restoring its corrected prefix.
// BM_QuotedSpanEvidence/N: the quoted-span evidence of a transcript holding N
// quoted phrases (a quote every few words), as rewrite acceptance takes it
// of both the source and the candidate.

#include <benchmark/benchmark.h>

#include <string>

#include "transcript/CorrectionUndo.h"
#include "transcript/SpeculativeTranscriptRecoveryState.h"
#include "transcript/TranscriptArtifactFilter.h"
#include "transcript/TranscriptCleaner.h"

namespace {

// Sentences of ten words, with the odd dash, quote and ellipsis.
std::string transcript(std::size_t count, bool fillers = false) {
  static const char* vocabulary[] = {"we", "should", "meet", "at", "the", "station", "and", "bring", "some", "snacks"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    if (fillers && i % 20 == 7) text += (i % 40 == 7) ? "um, " : "uh ";
    std::string word = vocabulary[i % 10];
    if (i % 10 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    text += word;
    if (i % 10 == 9) text += (i % 30 == 29) ? "..." : ".";
    if (i % 50 == 25) text += " \u2014";
  }
  return text;
}

void BM_ConsumeProviderEvent(benchmark::State& state) {
  const auto words = static_cast<std::size_t>(state.range(0));
  const std::string base = transcript(words);
  rz::SpeculativeTranscriptRecoveryState recovery(rz::SpeculativeTranscriptRecoveryConfiguration{},
                                                  rz::SpeculativeTranscriptRecoveryMode::primarySpeechOnly, 0);
  rz::AlternateSpeechEvent turn;
  turn.transcript = base;
  turn.eventType = "speechComplete";
  turn.allowsRewriteRequest = true;
  const auto actions = recovery.consumeAlternateSpeech(turn);
  if (!actions.empty() && actions[0].request) {
    const auto& request = *actions[0].request;
    (void)recovery.acceptRewrite({request, request.window.authenticScribeText, std::nullopt});
  }
  rz::AlternateSpeechEvent partials[2];
  for (int i = 0; i < 2; ++i) {
    partials[i].transcript = base + (i == 0 ? " and more" : " and then");
    partials[i].eventType = "transcript";
    partials[i].continuationConfidence = 0.8;
    partials[i].allowsRewriteRequest = true;
    partials[i].alternateSpeechTurnTranscript = i == 0 ? "and more" : "and then";
  }
  std::size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(recovery.consumeAlternateSpeech(partials[next++ % 2]));
  state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_ConsumeProviderEvent)->Arg(20)->Arg(500)->Arg(4000)->Unit(benchmark::kMicrosecond);

void BM_CleanProviderTextPartial(benchmark::State& state) {
  const std::string partial = transcript(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(rz::TranscriptArtifactFilter::cleanProviderText(partial));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * partial.size()));
}
BENCHMARK(BM_CleanProviderTextPartial)->Arg(20)->Arg(500)->Arg(4000)->Unit(benchmark::kMicrosecond);

void BM_FillerCleaning4000(benchmark::State& state) {
  const std::string final = transcript(4000, true);
  int64_t removed = 0;
  for (auto _ : state) removed = rz::TranscriptCleaner::cleaning(final, true).removedFillers;
  state.counters["fillers"] = static_cast<double>(removed);
}
BENCHMARK(BM_FillerCleaning4000)->Unit(benchmark::kMillisecond);

void BM_ChangeKind500(benchmark::State& state) {
  const std::string before = transcript(500);
  std::string after = before;
  after.replace(after.find("station"), 7, "Station,");
  for (auto _ : state) benchmark::DoNotOptimize(rz::CorrectionUndo::changeKind(before, after));
}
BENCHMARK(BM_ChangeKind500)->Unit(benchmark::kMicrosecond);

void BM_RestoringPrefix500(benchmark::State& state) {
  const std::string draft = transcript(500);
  const rz::CorrectionUndo undo{1, "We should meet at the train station", draft.substr(0, draft.find(" and"))};
  for (auto _ : state) benchmark::DoNotOptimize(undo.restoringPrefix(draft));
}
BENCHMARK(BM_RestoringPrefix500)->Unit(benchmark::kMicrosecond);

void BM_QuotedSpanEvidence(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += "she said \"meet at " + std::to_string(i % 97) + "\" and then ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(rz::TranscriptArtifactFilter::quotedSpanEvidence(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuotedSpanEvidence)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
