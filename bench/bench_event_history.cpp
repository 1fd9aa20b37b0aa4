// Cost of logging with the event history on, while an upload to the
// loopback collector is in flight: records taken in per second on the main
// thread, and one logging call's latency tail across a burst (the history's
// queue does the encoding and file work; the caller pays the admission).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "bench_home.h"
#include "eventhistory/HTTPSHistoryTransport.h"
#include "eventhistory/SpooledEventHistory.h"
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

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("event-history", argc, argv); }
