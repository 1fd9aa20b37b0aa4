// The draft mirror's cost per service frame on the main thread.
//
// BM_DraftSnapshotWithFullHistory: one "draft.snapshot" carrying a history of
// 64 entries of about 900 bytes each (close to the 65,536-byte bound), every
// entry sent in full, as after a reconnect: parse, decode, rebuild the texts
// against the baseline, check the bounds, apply and compose.
// BM_DraftSourceFrame: one "draft.source" copy of a provider partial while a
// long draft is shown: decode the event, update the accumulator, compose and
// publish.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/main_loop.h"
#include "transport/ServerDictationMirror.h"

namespace {

using nlohmann::json;
using rz::ServerDictationMirror;

constexpr const char* kEpoch = "0b6c8a52-3f4e-4d7a-9c1e-2a5b6c7d8e9f";

std::string words(std::size_t count, const std::string& stem) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    text += stem + std::to_string(i);
  }
  return text;
}

std::shared_ptr<ServerDictationMirror> quietMirror() {
  return ServerDictationMirror::make(1, std::weak_ptr<rz::ServerDictationMirrorHost>(),
                                    rz::platform::Runtime::scheduler());
}

std::string snapshot(uint64_t revision, const std::string& accepted, const json& history) {
  return json{{"type", "draft.snapshot"},
              {"epoch", kEpoch},
              {"edit_version", 1},
              {"word_edit_version", 1},
              {"redo_version", 1},
              {"revision", revision},
              {"command", 0},
              {"checkpoint",
               {{"accepted", {{"raw", accepted}, {"text", accepted}, {"protections", json::array()}}},
                {"visible_tail", "and a few live words"}}},
              {"recovery_pending", false},
              {"pending", false},
              {"history", history}}
      .dump();
}

void BM_DraftSnapshotWithFullHistory(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  const std::string accepted = words(150, "accepted");
  json history = {{"serial", 64},
                  {"ids", json::array()},
                  {"current", {{"prefix", 0}, {"suffix", 0}, {"text", accepted}}},
                  {"entries", json::array()},
                  {"available", true}};
  for (uint64_t id = 1; id <= 64; ++id) {
    history["ids"].push_back(id);
    history["entries"].push_back({{"id", id},
                                  {"prefix", 0},
                                  {"suffix", 0},
                                  {"text", words(90, "w" + std::to_string(id) + "x")},
                                  {"protections", json::array()}});
  }
  // Revisions must rise within one binding: a batch of frames per mirror.
  constexpr uint64_t kBatch = 256;
  std::vector<std::string> frames;
  for (uint64_t revision = 1; revision <= kBatch; ++revision) frames.push_back(snapshot(revision, accepted, history));

  auto mirror = quietMirror();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == frames.size()) {
      state.PauseTiming();
      mirror = quietMirror();
      next = 0;
      state.ResumeTiming();
    }
    mirror->receive(frames[next++]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames.front().size()));
  state.counters["frame_bytes"] = static_cast<double>(frames.front().size());
}
BENCHMARK(BM_DraftSnapshotWithFullHistory);

void BM_DraftSourceFrame(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  const std::string accepted = words(static_cast<std::size_t>(state.range(0)), "accepted");
  auto mirror = quietMirror();
  mirror->receive(snapshot(1, accepted, json{{"serial", 0},
                                             {"ids", json::array()},
                                             {"current", {{"prefix", 0}, {"suffix", 0}, {"text", accepted}}},
                                             {"entries", json::array()},
                                             {"available", false}}));
  const auto source = [](const json& event) {
    return json{{"type", "draft.source"}, {"event", event.dump()}, {"accept_final", false}}.dump();
  };
  mirror->receive(source({{"type", "speechStart"}, {"turnId", 1}}));
  // Partials of one open turn that alternate, so every frame changes the text.
  const std::string partials[2] = {
      source({{"type", "transcript"}, {"transcript", accepted + " and more"}, {"final", false}, {"turnId", 1}}),
      source({{"type", "transcript"}, {"transcript", accepted + " and then"}, {"final", false}, {"turnId", 1}}),
  };
  std::size_t next = 0;
  for (auto _ : state) mirror->receive(partials[next++ % 2]);
  state.counters["draft_words"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DraftSourceFrame)->Arg(20)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
