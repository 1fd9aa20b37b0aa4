// The feedback trace's cost per event on the thread that appends it (the
// main thread, for every connection observation and draft event of a
// dictation).
//
// BM_TraceAppend: one audio-receipt observation (20 fields, as the mirror
// records it) appended to a trace nobody reads, as in most dictations; the
// trace starts afresh every 200 events, about one demo dictation.
// BM_TraceAppendThenSnapshot: 200 such events, then the snapshot a feedback
// report takes; per event.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "reporting/DictationFeedback.h"

namespace {

using Fields = std::map<std::string, std::string>;

constexpr int kEventsPerDictation = 200;

Fields receipt(int i) {
  return {{"audioReceiptMatched", "true"},
          {"audioReceiptRoundTripMilliseconds", "0"},
          {"audioReceiptStatus", "received"},
          {"audioReceiptWaitMilliseconds", "0"},
          {"generation", "1"},
          {"lastAudioReceiptAgeMilliseconds", "0"},
          {"localSendDurationMilliseconds", "0"},
          {"phase", "audio_receipt"},
          {"processed_ms", std::to_string(80 * i)},
          {"received_frames", std::to_string(2 * i + 3)},
          {"sent_bytes", std::to_string(3840 * (i + 1))},
          {"sent_chunks", std::to_string(i + 1)},
          {"serverForwardedBytes", std::to_string(3840 * (i + 1))},
          {"serverMaximumAudioGapMilliseconds", "0"},
          {"serverReceiptElapsedMilliseconds", std::to_string(80 * (i + 1))},
          {"serverReceivedBytes", std::to_string(3840 * (i + 1))},
          {"serverReceivedChunks", std::to_string(i + 1)},
          {"server_request_id", "fe8af5b4-aa94-46b4-916e-84270dd700ed"},
          {"source", "s02"},
          {"elapsed_ms", std::to_string(80 * i)}};
}

void BM_TraceAppend(benchmark::State& state) {
  Fields fields[kEventsPerDictation];
  for (int i = 0; i < kEventsPerDictation; ++i) fields[i] = receipt(i);
  auto trace = std::make_unique<rz::DictationFeedbackTrace>(33'554'432, nullptr);
  int next = 0;
  for (auto _ : state) {
    trace->append("connection_observation", fields[next]);
    if (++next == kEventsPerDictation) {
      next = 0;
      trace = std::make_unique<rz::DictationFeedbackTrace>(33'554'432, nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceAppend);

void BM_TraceAppendThenSnapshot(benchmark::State& state) {
  Fields fields[kEventsPerDictation];
  for (int i = 0; i < kEventsPerDictation; ++i) fields[i] = receipt(i);
  for (auto _ : state) {
    rz::DictationFeedbackTrace trace(33'554'432, nullptr);
    for (const auto& event : fields) trace.append("connection_observation", event);
    benchmark::DoNotOptimize(trace.snapshot());
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerDictation);
}
BENCHMARK(BM_TraceAppendThenSnapshot);

}  // namespace

BENCHMARK_MAIN();
