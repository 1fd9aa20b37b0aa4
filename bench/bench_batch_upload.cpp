// The backup batch upload of a 5-minute recording (14,400,000 bytes of
// 24 kHz 16-bit mono PCM, the upload's limit) to the loopback dictation
// service's recovery route (TLS on 127.0.0.1, in this process).
//
// BM_FiveMinuteRecordingUpload: from the recording's snapshot (a byte
// vector) to the transcript: the body made from the snapshot, the request
// built, sent and its reply judged. Reports megabytes per second and
// `client_peak_bytes`: the most heap the uploading side (the main thread and
// the network thread) held at once, beyond what it held before. One copy of
// the audio is the body itself; anything much above 14.4 MB would be a
// second copy.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_home.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "platform/tls_socket.h"
#include "support/dictation_service.h"
#include "support/test_tls.h"
#include "transport/BackupBatchTranscription.h"

#include "held_bytes_allocator.h"

namespace {

using namespace rz;
using rz::bench::counting;
using rz::bench::countedBytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kFiveMinutes = BackupBatchTranscription::kMaximumAudioBytes;

void setNetworkThreadCounting(bool on) {
  std::atomic<bool> done{false};
  boost::asio::post(platform::networkContext(), [&] {
    counting = on;
    done = true;
  });
  while (!done) std::this_thread::yield();
}

void BM_FiveMinuteRecordingUpload(benchmark::State& state) {
  platform::MainLoop::shared().bindToCurrentThread();
  const fs::path folder = fs::path(getenv("TMPDIR")) / platform::makeUUID();
  test::TestCertificateAuthority authority{folder / "tls"};
  test::ScopedCertificateFile trust{authority.caCertificateFile()};
  test::DictationService service{&authority};
  service.setBatchHandler([](const test::DictationBatchUpload& upload, std::size_t) {
    return test::DictationService::batchTranscript(std::to_string(upload.body.size()) + " bytes heard");
  });
  const BackupBatchConfiguration configuration{"kv_session_" + std::string(32, 'b')};
  const BackupBatchEndpoint endpoint{service.origin(), std::nullopt};
  std::vector<uint8_t> snapshot(kFiveMinutes);
  for (std::size_t i = 0; i < snapshot.size(); ++i) snapshot[i] = static_cast<uint8_t>(i * 31);

  int64_t worstPeak = 0;
  for (auto _ : state) {
    setNetworkThreadCounting(true);
    const int64_t before = countedBytes.load();
    rz::bench::peakCountedBytes = before;
    counting = true;
    struct Outcome {
      bool done = false;
      bool ok = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto run = [](std::string pcm, BackupBatchConfiguration configuration, BackupBatchEndpoint endpoint,
                  std::shared_ptr<Outcome> outcome) -> platform::Task<void> {
      try {
        co_await BackupBatchTranscription::transcribe(std::move(pcm), configuration, endpoint, std::nullopt,
                                                      BackupBatchTranscription::kUnscopedContext,
                                                      rz::platform::Runtime::clock());
        outcome->ok = true;
      } catch (...) {
      }
      outcome->done = true;
    };
    platform::spawnOnMain(
        run(std::string(snapshot.begin(), snapshot.end()), configuration, endpoint, outcome));
    platform::MainLoop::shared().runUntil([&] { return outcome->done; }, 60s);
    counting = false;
    setNetworkThreadCounting(false);
    worstPeak = std::max(worstPeak, rz::bench::peakCountedBytes.load() - before);
    if (!outcome->ok) {
      state.SkipWithError("the upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFiveMinutes));
  state.counters["client_peak_bytes"] = static_cast<double>(worstPeak);
  service.server().stop();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_FiveMinuteRecordingUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("batch-upload", argc, argv); }
