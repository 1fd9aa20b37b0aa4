// Cost of logging with the event history on, while an upload to the
// loopback collector is in flight: records taken in per second on the main
// thread, and one logging call's latency tail across a burst (the history's
// queue does the encoding and file work; the caller pays the admission).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include <sys/resource.h>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_home.h"
#include "counting_allocator.h"
#include "eventhistory/HTTPSHistoryTransport.h"
#include "eventhistory/SpooledEventHistory.h"
#include "foundation/RotatingHistoryFiles.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "platform/system_log.h"
#include "latency_quantiles.h"
#include "support/event_history_collector.h"
#include "support/test_tls.h"

namespace {

namespace fs = std::filesystem;

// A history whose first upload hangs at the collector for as long as the
// fixture lives, so every measured record is taken in while it runs.
struct UploadingHistory {
  UploadingHistory()
      : root(fs::path(getenv("HOME")) / rz::platform::makeUUID()),
        authority(root / "tls"),
        trust(authority.caCertificateFile()),
        collector(authority),
        log(std::make_shared<rz::PersistentDiagnosticLog>(root / "logs")) {
    collector.script([](const rz::test::CollectedUpload&, std::size_t) { return rz::test::HTTPSTestReply::silence(); });
    rz::SpooledEventHistory::Settings settings;
    settings.directory = root / "logs" / "EventHistory" / "production";
    settings.endpoint = collector.endpoint();
    settings.appSessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    settings.identity = {"1.0.0", "1", "production"};
    settings.transport = std::make_shared<rz::HTTPSHistoryTransport>();
    settings.externalLog = log;
    history = rz::SpooledEventHistory::start(std::move(settings), rz::platform::systemScheduler(),
                                                  rz::platform::MainLoop::shared());
    rz::DiagnosticEvent first;
    first.category = "AppLifecycle";
    first.message = "[AppLifecycle] event=launch_started";
    history->append(first, *log);
    history->checkpoint(nullptr, nullptr);
    collector.waitForUploads(1);
  }
  ~UploadingHistory() {
    history->drain();
    log->flush();
    history.reset();
    collector.script({});
  }

  fs::path root;
  rz::test::TestCertificateAuthority authority;
  rz::test::ScopedCertificateFile trust;
  rz::test::EventHistoryCollector collector;
  std::shared_ptr<rz::PersistentDiagnosticLog> log;
  std::shared_ptr<rz::SpooledEventHistory> history;
};

void BM_RecordsTakenInWhileUploading(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  rz::platform::SystemLog::setCaptureForTesting([](auto&&...) {});
  UploadingHistory fixture;
  rz::Diagnostics diagnostics(fixture.log, [&] { return fixture.history; }, [] { return false; });
  int64_t i = 0;
  for (auto _ : state) {
    diagnostics.record("[AppLifecycle] event=launch_finished index=" + std::to_string(i++),
                       rz::DiagnosticLevel::notice, {{"index", std::to_string(i)}});
    // Let the history keep up, as a main thread between bursts does.
    if (i % 1'024 == 0) {
      state.PauseTiming();
      fixture.history->drain();
      state.ResumeTiming();
    }
  }
  state.counters["in_flight"] = fixture.history->uploadInFlight() ? 1 : 0;
  rz::platform::SystemLog::setCaptureForTesting({});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordsTakenInWhileUploading);

// A closed batch compressed into its upload file, as the first claim of it
// does: read, deflated and written a chunk at a time, then flushed and
// renamed. Arg: the closed file's size in kB (a dictation's batch is a few
// tens; a busy day's up to the rotation threshold). Reports the file's bytes.
void BM_CompressClosedHistoryFile(benchmark::State& state) {
  const fs::path root = fs::path(getenv("HOME")) / rz::platform::makeUUID();
  fs::create_directories(root);
  const fs::path closed = root / "batch.closed.jsonl";
  const fs::path compressed = root / "batch.closed.jsonl.gz";
  std::string text;
  const auto size = static_cast<std::size_t>(state.range(0)) * 1000;
  for (int i = 0; text.size() < size; ++i)
    text += R"({"version":"1.0.0","build":"1","event":{"category":"Dictation","message":"phase=stream index=)" +
            std::to_string(i) + " elapsed=" + std::to_string(i * 2654435761u % 100003u) + R"("}})" + "\n";
  {
    std::ofstream out(closed, std::ios::binary);
    out << text;
  }
  for (auto _ : state) {
    rz::RotatingHistoryFiles::compressFile(closed, compressed);
    state.PauseTiming();
    fs::remove(compressed);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  fs::remove_all(root);
}
BENCHMARK(BM_CompressClosedHistoryFile)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// A closed file's text of about `bytes`, lines as a dictation writes them.
std::string closedText(std::size_t bytes, int salt = 0) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += R"({"version":"1.0.0","build":"1","event":{"category":"Dictation","message":"phase=stream index=)" +
            std::to_string(i) + " elapsed=" + std::to_string((i + salt) * 2654435761u % 100003u) + R"("}})" + "\n";
  return text;
}

// Closed batches compressed one after another, as successive uploads do:
// through the store, which keeps its deflate state from file to file, or
// (Arg 1 = 1) each with a deflate state of its own, made and freed. Arg 0:
// each closed file's size in kB. Reports the files' bytes, and the minor
// page faults of the measuring thread per file.
void BM_CompressBatchesThroughStore(benchmark::State& state) {
  const fs::path root = fs::path(getenv("HOME")) / rz::platform::makeUUID();
  rz::RotatingHistoryFiles store(root, "production", rz::RotatingHistoryFiles::kMaxThreshold,
                                 rz::platform::systemScheduler().clock());
  const bool stateEach = state.range(1) == 1;
  std::vector<std::string> batches;
  std::size_t bytes = 0;
  for (int i = 0; i < 4; ++i) {
    batches.push_back(rz::platform::makeUUID());
    const std::string text = closedText(static_cast<std::size_t>(state.range(0)) * 1000, i);
    std::ofstream(root / (batches.back() + rz::RotatingHistoryFiles::kClosedSuffix), std::ios::binary) << text;
    bytes += text.size();
  }
  const auto faults = [] {
    struct rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  long faulted = 0;
  for (auto _ : state) {
    const long before = faults();
    for (const auto& batch : batches) {
      if (stateEach) {
        rz::RotatingHistoryFiles::compressFile(root / (batch + rz::RotatingHistoryFiles::kClosedSuffix),
                                               root / (batch + rz::RotatingHistoryFiles::kCompressedSuffix));
      } else {
        benchmark::DoNotOptimize(store.upload(batch));
      }
    }
    faulted += faults() - before;
    state.PauseTiming();
    for (const auto& batch : batches) fs::remove(root / (batch + rz::RotatingHistoryFiles::kCompressedSuffix));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["faults_per_file"] =
      static_cast<double>(faulted) / static_cast<double>(state.iterations() * static_cast<int64_t>(batches.size()));
  fs::remove_all(root);
}
BENCHMARK(BM_CompressBatchesThroughStore)
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Unit(benchmark::kMicrosecond);

// The file work of one upload-timer step while the oldest batch waits for
// its upload: pruning, then choosing that batch (already compressed). Arg:
// the closed batches waiting.
void BM_UploadTickFileWork(benchmark::State& state) {
  const fs::path root = fs::path(getenv("HOME")) / rz::platform::makeUUID();
  rz::RotatingHistoryFiles store(root, "production", rz::RotatingHistoryFiles::kMaxThreshold,
                                 rz::platform::systemScheduler().clock());
  for (int64_t i = 0; i < state.range(0); ++i) {
    const std::string batch = rz::platform::makeUUID();
    std::ofstream(root / (batch + rz::RotatingHistoryFiles::kClosedSuffix), std::ios::binary) << closedText(2'000);
  }
  (void)store.nextUpload();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.prune());
    benchmark::DoNotOptimize(store.nextUpload());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_UploadTickFileWork)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

// One logging call's latency across bursts of 2,000 records (below the
// history's 2,048 pending records, so none is refused) while the upload runs.
void BM_RecordLatencyWhileUploading(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  rz::platform::SystemLog::setCaptureForTesting([](auto&&...) {});
  UploadingHistory fixture;
  rz::Diagnostics diagnostics(fixture.log, [&] { return fixture.history; }, [] { return false; });
  constexpr size_t kBurst = 2'000;
  std::vector<double> micros;
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i) {
      const auto start = std::chrono::steady_clock::now();
      diagnostics.record("[AppLifecycle] event=launch_finished index=" + std::to_string(i),
                         rz::DiagnosticLevel::notice, {{"index", std::to_string(i)}});
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.PauseTiming();
    fixture.history->drain();
    state.ResumeTiming();
  }
  reportLatencyQuantiles(state, micros);
  state.counters["in_flight"] = fixture.history->uploadInFlight() ? 1 : 0;
  rz::platform::SystemLog::setCaptureForTesting({});
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_RecordLatencyWhileUploading)->Iterations(10)->Unit(benchmark::kMillisecond);

double processCPUMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// What the whole process spends on a dictation's records once taken in: the
// history's queue judging, encoding and writing them and the local log
// writing their local copies. Records shaped like a demo dictation's: a few
// fields from the message, some from the metadata, UUIDs to normalise,
// known texts, a field the tables refuse, and partial transcripts as text
// events. CPU and allocations (every thread's) per record.
void BM_RecordingCostPerRecord(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  rz::platform::SystemLog::setCaptureForTesting([](auto&&...) {});
  UploadingHistory fixture;
  const std::string session = "26306CA9-218E-40DA-9E80-CE325C7B6EF2";
  auto record = [&](std::string category, std::string message, rz::DiagnosticMetadata metadata) {
    rz::DiagnosticEvent event;
    event.schemaVersion = 2;
    event.timestamp = "2026-12-15T07:08:16.274Z";
    event.sessionID = session;
    event.category = std::move(category);
    event.message = std::move(message);
    event.metadata = std::move(metadata);
    return event;
  };
  const std::vector<rz::DiagnosticEvent> shapes = {
      record("ServerDictation",
             "[ServerDictation] audioReceiptStatus=missing event=audio_delivery monotonicMs=64866936 "
             "received_frames=0 sent_bytes=0 sent_chunks=0",
             {{"server_request_id", "7D08BA98-DBDE-4F14-9D7F-992E9DC87FCC"}}),
      record("SpeechStream", "[SpeechStream] durationMilliseconds=52 phase=socket_open session=0", {}),
      record("BubblePresentation",
             "[BubblePresentation] action=hide activity=idle microphoneVisible=false primaryActionEnabled=true "
             "primarySymbol=mic.fill reason=normal visible=false",
             {}),
      record("App", "[App] detector started: Hybrid", {}),
      record("EvidenceUpload",
             "[EvidenceUpload] queueOldestMs=0 queueParked=0 queuePending=0 uploadAgeMs=5267 uploadAttempts=0 "
             "uploadCursor=198",
             {{"uploadOutcome", "acknowledged"}}),
      record("CursorMessageCapsule", "[CursorMessageCapsule] state=waiting_for_stationary elapsed=0.2s", {}),
      record("PersistentDictation", "[PersistentDictation] phase=connection_attempt",
             {{"connectionID", "1642b9ea-1d7f-4684-b99c-4f04e79ff98c"}}),
  };
  const std::string partial = "Hello, this is a short dictation about the weather and the trains to the coast";
  constexpr std::size_t kBurst = 1'000;
  double micros = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const double cpuBefore = processCPUMicroseconds();
    const uint64_t allocationsBefore = rz::bench::allocationsInProcess.load();
    for (std::size_t i = 0; i < kBurst; ++i) {
      if (i % 8 == 7) {
        fixture.history->enqueueText(shapes[1], *fixture.log, [&partial, i] {
          return rz::HistoryTextValues{partial.substr(0, 20 + i % 50), std::nullopt, rz::HistoryTextKind::partial};
        });
      } else {
        fixture.history->append(shapes[i % shapes.size()], *fixture.log);
      }
      // Within the history's eight waiting text requests.
      if (i % 64 == 63) fixture.history->drain();
    }
    fixture.history->drain();
    fixture.log->flush();
    micros += processCPUMicroseconds() - cpuBefore;
    allocations += rz::bench::allocationsInProcess.load() - allocationsBefore;
  }
  const double records = static_cast<double>(state.iterations() * kBurst);
  state.counters["cpu_us_per_record"] = micros / records;
  state.counters["allocations_per_record"] = static_cast<double>(allocations) / records;
  rz::platform::SystemLog::setCaptureForTesting({});
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_RecordingCostPerRecord)->Iterations(5)->Unit(benchmark::kMillisecond);

int64_t voluntarySwitchesInProcess() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// What a timeline event costs the whole process between its emit and its
// history line: bursts of three events every 25 ms, as the network and main
// threads emit them while recording. CPU (every thread's) and the process's
// voluntary context switches (each a thread gone to sleep after a wake-up)
// per event; the emitting thread's own pauses are left out of the switches.
void BM_TimelineEventCost(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  rz::platform::SystemLog::setCaptureForTesting([](auto&&...) {});
  UploadingHistory fixture;
  const std::shared_ptr<rz::DiagnosticHistorySink> sink = fixture.history;
  const std::optional<std::string> workflow = "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
  constexpr int kBursts = 40;
  constexpr int kPerBurst = 3;
  double micros = 0;
  int64_t switches = 0;
  for (auto _ : state) {
    const double cpuBefore = processCPUMicroseconds();
    const int64_t switchesBefore = voluntarySwitchesInProcess();
    for (int burst = 0; burst < kBursts; ++burst) {
      for (int i = 0; i < kPerBurst; ++i) {
        rz::DiagnosticTimeline::emit("audio_delivery", "ServerDictation",
                                     {{"stage", "frame"}, {"index", std::to_string(burst * kPerBurst + i)}}, workflow,
                                     sink);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::promise<void> delivered;
    rz::DiagnosticTimeline::afterPendingEvents([&delivered] { delivered.set_value(); });
    delivered.get_future().wait();
    fixture.history->drain();
    micros += processCPUMicroseconds() - cpuBefore;
    switches += voluntarySwitchesInProcess() - switchesBefore - kBursts;
  }
  const double events = static_cast<double>(state.iterations() * kBursts * kPerBurst);
  state.counters["cpu_us_per_event"] = micros / events;
  state.counters["switches_per_event"] = static_cast<double>(switches) / events;
  rz::platform::SystemLog::setCaptureForTesting({});
  state.SetItemsProcessed(state.iterations() * kBursts * kPerBurst);
}
BENCHMARK(BM_TimelineEventCost)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("event-history", argc, argv); }
