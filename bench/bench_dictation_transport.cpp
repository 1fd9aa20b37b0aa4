// Requests on the persistent connection against the loopback dictation
// service (TLS on 127.0.0.1, in this process).
//
// BM_AudioFramesThroughOneConnection: 3,840-byte audio frames (80 ms of
// 24 kHz 16-bit mono) of one admitted request, each awaited as the session
// awaits its sends, through the transport's actor, the 36-byte id prefix and
// the WebSocket write queue; the time runs until the service has read every
// frame. Reports frames per second, the multiple of real time and the whole
// process's CPU time per frame (every thread's: the caller's, the network
// thread's, the service's), where the cost of waking a thread shows.
// BM_PacedAudioFrames: see below; it reports the network thread's own CPU
// time and sleeps per frame as well.
// BM_MemoryPerRegisteredRequest: heap bytes allocated on the transport's
// thread and still held, for one request: registered and idle, with its
// admission buffer full (136 recorded frames), and once admitted (the
// recorded copies released).
// BM_MakeTLSConnection: see below.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/coro.h"
#include "bench_home.h"
#include "platform/main_loop.h"
#include "platform/network_thread.h"
#include "platform/random.h"
#include "platform/tls_socket.h"
#include "platform/trusted_certificates.h"
#include "support/dictation_service.h"
#include "support/test_tls.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationFrameQueue.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"

#include "held_bytes_allocator.h"

namespace {

using namespace rz;
using rz::bench::counting;
using rz::bench::countedBytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Event = test::DictationRequestEvent;

constexpr std::size_t kChunk = 3840;
const std::string kToken = "kv_session_" + std::string(32, 'b');

template <typename T>
struct Result {
  bool done = false;
  std::exception_ptr error;
};

// Runs `task` on the main loop until it ends; false when it failed.
template <typename T>
bool runToEnd(platform::Task<T> task) {
  auto result = std::make_shared<Result<T>>();
  auto wrap = [](platform::Task<T> task, std::shared_ptr<Result<T>> result) -> platform::Task<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      result->error = std::current_exception();
    }
    result->done = true;
  };
  platform::spawnOnMain(wrap(std::move(task), result));
  platform::MainLoop::shared().runUntil([&] { return result->done; }, 30s);
  return result->done && !result->error;
}

// User and system time of the whole process so far.
double processCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The network thread's id, found once.
pid_t networkThreadID() {
  static const pid_t tid = [] {
    std::promise<pid_t> found;
    boost::asio::post(platform::networkContext(), [&] { found.set_value(static_cast<pid_t>(::gettid())); });
    return found.get_future().get();
  }();
  return tid;
}

// How many times the network thread has gone to sleep so far.
long networkThreadSleeps() {
  std::ifstream status("/proc/self/task/" + std::to_string(networkThreadID()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return 0;
}

// The network thread's own CPU time so far (its scheduler's account, user
// and system together), apart from the service's and the caller's.
double networkThreadCPUSeconds() {
  std::ifstream schedstat("/proc/self/task/" + std::to_string(networkThreadID()) + "/schedstat");
  unsigned long long onCPU = 0;
  schedstat >> onCPU;
  return static_cast<double>(onCPU) / 1e9;
}

// One loopback service and a transport with one prepared request.
struct Setup {
  fs::path folder = fs::path(getenv("TMPDIR")) / platform::makeUUID();
  test::TestCertificateAuthority authority{folder / "tls"};
  test::ScopedCertificateFile trust{authority.caCertificateFile()};
  std::atomic<uint64_t> audioFrames{0};
  std::unique_ptr<test::DictationService> service;
  std::shared_ptr<PersistentDictationTransport> transport;
  std::shared_ptr<DictationFrameQueue> queue = std::make_shared<DictationFrameQueue>();
  std::string id = platform::makeUUID();

  Setup() {
    test::DictationServiceScript script;
    script.admitOn = "session.start";
    script.onRequest = [this](test::DictationServiceConnection&, const Event& event) {
      if (event.kind == Event::Kind::audio) audioFrames.fetch_add(1, std::memory_order_relaxed);
    };
    service = std::make_unique<test::DictationService>(&authority, script);
    DictationRelay relay(
        service->origin(), [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation",
        "kv_stream_", "DictationRelay", std::string("123"));
    transport = PersistentDictationTransport::make(
        std::move(relay), std::make_shared<DictationConnectionIdentity>(folder / "identity"), nullptr, 3s,
        rz::platform::Runtime::clock(),
        PersistentDictationTransport::defaultFactory(rz::platform::Runtime::clock()),
        platform::executorOf(platform::MainLoop::shared()));
  }
  ~Setup() {
    runToEnd(transport->stop());
    service.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  bool prepare() { return runToEnd(transport->prepare(id, queue, [] { return false; })); }
  bool start() { return runToEnd(transport->text(R"({"type":"session.start","capture":"manual"})", id)); }
  bool admitted() { return runToEnd(queue->next()); }  // the service's session.ready
  // The request prepared, started and admitted; otherwise the benchmark is
  // told why it skips.
  bool open(benchmark::State& state) {
    if (prepare() && start() && admitted()) return true;
    state.SkipWithError("the request did not open");
    return false;
  }
};

void BM_AudioFramesThroughOneConnection(benchmark::State& state) {
  platform::MainLoop::shared().bindToCurrentThread();
  Setup setup;
  if (!setup.open(state)) return;
  const std::vector<uint8_t> chunk(kChunk, 0x5a);
  const auto frames = static_cast<uint64_t>(state.range(0));
  uint64_t sent = 0;
  const double cpuBefore = processCPUSeconds();
  for (auto _ : state) {
    for (uint64_t i = 0; i < frames; ++i) {
      if (!runToEnd(setup.transport->audio(chunk, setup.id))) {
        state.SkipWithError("an audio send failed");
        return;
      }
    }
    sent += frames;
    platform::MainLoop::shared().runUntil([&] { return setup.audioFrames.load() >= sent; }, 30s);
  }
  const double cpuSpent = processCPUSeconds() - cpuBefore;
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["process_cpu_us_per_frame"] = sent ? cpuSpent * 1e6 / static_cast<double>(sent) : 0;
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  // 12.5 frames make one second of audio.
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(sent) / 12.5, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioFramesThroughOneConnection)->Arg(750)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames one at a time, as a live word sends them: each awaited
// until the service has read it, then a pause in which every thread falls
// asleep, so each frame pays for waking the threads it crosses.
void BM_PacedAudioFrames(benchmark::State& state) {
  platform::MainLoop::shared().bindToCurrentThread();
  Setup setup;
  if (!setup.open(state)) return;
  const std::vector<uint8_t> chunk(kChunk, 0x5a);
  const auto frames = static_cast<uint64_t>(state.range(0));
  uint64_t sent = 0;
  double cpuSpent = 0;
  double networkSpent = 0;
  long sleeps = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < frames; ++i) {
      const double before = processCPUSeconds();
      const long sleptBefore = networkThreadSleeps();
      const double networkBefore = networkThreadCPUSeconds();
      if (!runToEnd(setup.transport->audio(chunk, setup.id))) {
        state.SkipWithError("an audio send failed");
        return;
      }
      ++sent;
      platform::MainLoop::shared().runUntil([&] { return setup.audioFrames.load() >= sent; }, 30s);
      cpuSpent += processCPUSeconds() - before;
      sleeps += networkThreadSleeps() - sleptBefore;
      networkSpent += networkThreadCPUSeconds() - networkBefore;
      std::this_thread::sleep_for(3ms);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["process_cpu_us_per_frame"] = sent ? cpuSpent * 1e6 / static_cast<double>(sent) : 0;
  state.counters["network_sleeps_per_frame"] = sent ? static_cast<double>(sleeps) / static_cast<double>(sent) : 0;
  state.counters["network_cpu_us_per_frame"] = sent ? networkSpent * 1e6 / static_cast<double>(sent) : 0;
}
BENCHMARK(BM_PacedAudioFrames)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemoryPerRegisteredRequest(benchmark::State& state) {
  platform::MainLoop::shared().bindToCurrentThread();
  for (auto _ : state) {
    Setup setup;
    if (!runToEnd(setup.transport->ensureConnected())) {
      state.SkipWithError("no connection");
      return;
    }
    platform::MainLoop::shared().runUntilIdle();
    counting = true;
    const int64_t base = countedBytes.load();
    const bool prepared = setup.prepare();
    platform::MainLoop::shared().runUntilIdle();
    const int64_t registered = countedBytes.load() - base;

    // 136 frames of 3,840 bytes fill the admission buffer's byte bound.
    const std::vector<uint8_t> chunk(kChunk, 0x11);
    bool filled = prepared;
    for (int i = 0; filled && i < 136; ++i) filled = runToEnd(setup.transport->audio(chunk, setup.id));
    platform::MainLoop::shared().runUntilIdle();
    const int64_t full = countedBytes.load() - base;

    const bool admitted = filled && setup.start() && setup.admitted();
    platform::MainLoop::shared().runUntilIdle();
    const int64_t afterAdmission = countedBytes.load() - base;
    counting = false;
    if (!admitted) {
      state.SkipWithError("the request did not open");
      return;
    }
    state.counters["registered_bytes"] = static_cast<double>(registered);
    state.counters["full_admission_buffer_bytes"] = static_cast<double>(full);
    state.counters["admitted_bytes"] = static_cast<double>(afterAdmission);
  }
}
BENCHMARK(BM_MemoryPerRegisteredRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// BM_MakeTLSConnection: a TLS connection made (not opened) after the first,
// with OpenSSL's default roots: what each connection the helper opens costs
// before its handshake.
void BM_MakeTLSConnection(benchmark::State& state) {
  const auto previous = platform::installTrustedCertificates(std::nullopt);
  boost::asio::io_context io;
  { platform::TLSConnection first(io, "localhost"); }
  for (auto _ : state) {
    platform::TLSConnection connection(io, "localhost");
    benchmark::DoNotOptimize(&connection);
  }
  platform::installTrustedCertificates(previous);
}
BENCHMARK(BM_MakeTLSConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return runBenchmarksInTemporaryHome("dictation-transport", argc, argv);
}
