#pragma once
// The tail of a burst's per-call latencies as a benchmark's counters: what a
// burst costs the calling thread once queues are deep, which an average hides.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

inline void reportLatencyQuantiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double quantile) {
    return micros[std::min(micros.size() - 1, static_cast<size_t>(quantile * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p99.9_us"] = at(0.999);
}
