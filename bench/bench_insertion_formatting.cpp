// One call of the transcript insertion formatter, as the paste preparation
// makes it on the main thread:
//
// BM_PrepareProse/N: an N-word dictation whose last sentence is short,
// inserted after a sentence in the middle of a small note (capital and
// spaces on both sides).
// BM_PrepareInLargeDocument: the same 20 words with the caret in the middle
// of a document of about 1 MB on each side; only the ends of the context
// are read, so it should cost what the small note costs.
// BM_PrepareSpokenAddress: a spoken web address rewritten as one (the six
// expressions run).
// BM_PrepareVerbatim: a two-line command for a terminal.
// BM_PrepareSearchPunctuationRun/N: a search query followed by N spaced
// question marks, all of which go; the cost should grow with N, not N².

#include <benchmark/benchmark.h>

#include <string>

#include "insertion/TranscriptInsertionFormatter.h"

namespace {

using rz::TranscriptDestination;
using rz::TranscriptInsertionBoundaryContext;
using rz::TranscriptInsertionFormatter;

std::string words(std::size_t count) {
  static const char* vocabulary[] = {"we", "should", "meet", "at", "the", "caf\xC3\xA9", "and", "bring", "some", "snacks"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    text += vocabulary[i % 10];
    if (i % 10 == 9 && i + 1 < count) text += '.';
  }
  return text + ".";
}

TranscriptInsertionBoundaryContext context(std::string before, std::string after) {
  return {std::move(before), "", std::move(after), false, TranscriptInsertionBoundaryContext::Source::fullValue};
}

void prepare(benchmark::State& state, const std::string& transcript, const TranscriptInsertionBoundaryContext& around,
             bool verbatim, TranscriptDestination destination = TranscriptDestination::prose) {
  for (auto _ : state) {
    auto plan = TranscriptInsertionFormatter::prepare(transcript, around, verbatim, destination);
    if (!plan) state.SkipWithError("refused");
    benchmark::DoNotOptimize(plan);
  }
}

void BM_PrepareProse(benchmark::State& state) {
  prepare(state, words(static_cast<std::size_t>(state.range(0))), context("Dear team, thanks.", "Best, Ana"), false);
}
BENCHMARK(BM_PrepareProse)->Arg(20)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_PrepareInLargeDocument(benchmark::State& state) {
  std::string side;
  while (side.size() < 1000000) side += "Line of text with an \xF0\x9F\x98\x80 emoji. ";
  prepare(state, words(20), context(side, side), false);
}
BENCHMARK(BM_PrepareInLargeDocument)->Unit(benchmark::kMicrosecond);

void BM_PrepareSpokenAddress(benchmark::State& state) {
  prepare(state, "https colon slash slash docs dot example dot com slash Guide.", context("see ", ""), false);
}
BENCHMARK(BM_PrepareSpokenAddress)->Unit(benchmark::kMicrosecond);

void BM_PrepareVerbatim(benchmark::State& state) {
  prepare(state, "git status\ngit diff --stat", context("$ ", ""), true);
}
BENCHMARK(BM_PrepareVerbatim)->Unit(benchmark::kMicrosecond);

void BM_PrepareSearchPunctuationRun(benchmark::State& state) {
  std::string query = "weather in paris";
  for (int64_t i = 0; i < state.range(0); ++i) query += " ?";
  prepare(state, query, context("", ""), false, TranscriptDestination::search);
}
BENCHMARK(BM_PrepareSearchPunctuationRun)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
