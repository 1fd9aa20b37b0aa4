// Cost of logging: what one `Diagnostics::record` costs the main thread (the
// file work happens on the log's queue), and how fast the log queue writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "foundation/Diagnostics.h"
#include "foundation/HandedServices.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/main_loop.h"
#include "platform/system_log.h"
#include "latency_quantiles.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder under the temporary directory, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "rz-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

rz::DiagnosticEvent sampleEvent(int64_t i) {
  rz::DiagnosticEvent event;
  event.timestamp = "2026-01-02T03:04:05.678Z";
  event.sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  event.processID = 4242;
  event.category = "Bench";
  event.message = "[Bench] phase=append index=" + std::to_string(i) +
                  " targetBundle=com.example.Editor durationMilliseconds=12";
  event.metadata = {{"workflowID", "wf-bench"}, {"index", std::to_string(i)}};
  return event;
}

// The log is handed the main loop as the process entry hands it, so a
// record is measured as the helper makes it: on the main thread, its write
// queued, not recorded in turn on the calling thread.
void handTheLogItsLoop() {
  auto& loop = rz::platform::MainLoop::shared();
  loop.bindToCurrentThread();
  rz::Diagnostics::attach({rz::ProcessServices::machine().scheduler, &loop});
}

// Main-thread cost of one record: redaction, category, timestamp, sink
// selection (no event history), crash-reporting capture (not configured) and
// the queue hand-off. The system log is captured so syslog is not measured.
void BM_DiagnosticsRecord(benchmark::State& state) {
  handTheLogItsLoop();
  rz::platform::SystemLog::setCaptureForTesting([](auto&&...) {});
  ScratchFolder folder;
  auto log = std::make_shared<rz::PersistentDiagnosticLog>(folder.path() / "logs");
  rz::Diagnostics diagnostics(log, [] { return nullptr; }, [] { return false; });
  diagnostics.beginWorkflow("wf-bench", std::string("com.example.Editor"));
  int64_t i = 0;
  for (auto _ : state) {
    diagnostics.record("[Bench] phase=record index=" + std::to_string(i++) +
                           " Authorization: Bearer abc.def",
                       rz::DiagnosticLevel::notice, {{"detail", "token=kv_session_" + std::string(24, 'a')}});
  }
  log->flush();  // outside the timed loop
  rz::platform::SystemLog::setCaptureForTesting({});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagnosticsRecord);

// Each logging call of a burst of 10,000 records timed alone; `record(i)`
// gives the i-th record's message and metadata, made before its call is timed.
template <typename Record>
void measureBurstLatency(benchmark::State& state, Record record) {
  handTheLogItsLoop();
  rz::platform::SystemLog::setCaptureForTesting([](auto&&...) {});
  constexpr size_t kBurst = 10000;
  std::vector<double> micros;
  micros.reserve(kBurst);
  for (auto _ : state) {
    ScratchFolder folder;
    auto log = std::make_shared<rz::PersistentDiagnosticLog>(folder.path() / "logs");
    rz::Diagnostics diagnostics(log, [] { return nullptr; }, [] { return false; });
    micros.clear();
    for (size_t i = 0; i < kBurst; ++i) {
      auto [message, metadata] = record(i);
      const auto start = std::chrono::steady_clock::now();
      diagnostics.record(message, rz::DiagnosticLevel::notice, metadata);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.PauseTiming();
    log->flush();
    state.ResumeTiming();
  }
  reportLatencyQuantiles(state, micros);
  rz::platform::SystemLog::setCaptureForTesting({});
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_DiagnosticsRecordBurstLatency(benchmark::State& state) {
  measureBurstLatency(state, [](size_t i) {
    return std::pair{"[Bench] phase=burst index=" + std::to_string(i) + " targetBundle=com.example.Editor",
                     rz::DiagnosticMetadata{{"index", std::to_string(i)}}};
  });
}
BENCHMARK(BM_DiagnosticsRecordBurstLatency)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same latency per kind of record, since redaction costs differ: plain
// ASCII, text outside ASCII (transcript words, names), a credential word
// with no credential after it, an actual credential, and a credential in
// text outside ASCII. Each record carries one metadata value of its kind.
struct RecordKind {
  const char* name;
  std::string message;
  std::string value;
};

const RecordKind kRecordKinds[] = {
    {"plain", "[Bench] phase=burst targetBundle=com.example.Editor durationMilliseconds=12", "12"},
    {"non_ascii", "[Transcript] phase=final text=\"Caf\u00E9 na\u00EFve \u4F60\u597D \u0645\u0631\u062D\u0628\u0627 \U0001F600\"",
     "Stra\u00DFe \u00FCber M\u00FCnchen"},
    {"credential_word", "[SpeechStream] phase=token_refresh status=ok authorizationState=granted tokenCount=3",
     "password_policy strict"},
    {"credential", "[Auth] phase=record Authorization: Bearer abc.def", "token=kv_session_" + std::string(24, 'a')},
    {"non_ascii_credential", "[Auth] utilisateur=\u00E9lodie password=hunter2", "Caf\u00E9 api_key=abc"},
};

void BM_DiagnosticsRecordLatencyByKind(benchmark::State& state) {
  const RecordKind& kind = kRecordKinds[state.range(0)];
  measureBurstLatency(state, [&](size_t i) {
    return std::pair{kind.message + " index=" + std::to_string(i), rz::DiagnosticMetadata{{"detail", kind.value}}};
  });
  state.SetLabel(kind.name);
}
BENCHMARK(BM_DiagnosticsRecordLatencyByKind)->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kMillisecond);

// Append throughput: N records handed to the log, then flushed to disk.
void BM_PersistentLogAppendAndFlush(benchmark::State& state) {
  ScratchFolder folder;
  rz::PersistentDiagnosticLog log(folder.path() / "logs");
  const int64_t count = state.range(0);
  std::vector<rz::DiagnosticEvent> events;
  for (int64_t i = 0; i < count; ++i) events.push_back(sampleEvent(i));
  for (auto _ : state) {
    for (const auto& event : events) log.append(event);
    log.flush();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PersistentLogAppendAndFlush)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
