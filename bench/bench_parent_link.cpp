// The parent link's throughput and the helper's memory under a long stream.
//
// BM_ParentLinkEnvelopes: lines per second through framing, decoding,
// authentication, the session and the encoded "actionResult", in one process
// (the results are written to /dev/null).
// BM_StatePushRealSource: main-thread cost of one state push to both
// surfaces, read from a coordinator's real state source.
// BM_MicrophoneLevelMessage: main-thread cost of one onboarding microphone
// level message.
// BM_HelperResidentMemory: the built helper (next to this benchmark in the
// build tree, or RZ_HELPER_EXECUTABLE) serves 100,000 valid envelopes from a
// parent; reports its resident memory (VmRSS) after the first 10,000 lines
// and after all of them, each taken twice: at once when the last answer
// arrives (log records may still wait to be written) and once the helper has
// been quiet long enough to give a burst's freed memory back.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bridge/ElectronHelperBridgeController.h"
#include "bench_home.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "shell/AppController.h"
#include "shell/ParentAppLink.h"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kSecret = "benchmark-link-secret-0123456789abcdef0123";

std::string envelopeLine(const std::string& surface, int id) {
  return json{{"authToken", kSecret},
              {"surface", surface},
              {"message",
               {{"bridgeVersion", 46},
                {"type", "action"},
                {"requestID", "r" + std::to_string(id)},
                {"payload", {{"action", "ready"}}}}}}
             .dump() +
         "\n";
}

void BM_ParentLinkEnvelopes(benchmark::State& state) {
  using namespace rz;
  platform::MainLoop::shared().bindToCurrentThread();
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto transport = ElectronHelperTransport::make(kSecret, input[0], sink, platform::systemScheduler(),
                                                 platform::MainLoop::shared());
  auto controller = ElectronHelperBridgeController::make(WebInterfaceStateSource{}, {},
                                                        platform::systemClock(), transport);
  controller->start(false);

  constexpr int kLinesPerChunk = 100;
  std::string chunk;
  for (int i = 0; i < kLinesPerChunk; ++i) chunk += envelopeLine(i % 2 ? "settings" : "onboarding", i);
  for (auto _ : state) {
    transport->consume(chunk);
    platform::MainLoop::shared().runUntilIdle();
    transport->drainForTesting();
  }
  state.SetItemsProcessed(state.iterations() * kLinesPerChunk);
  transport->detachInput();
  controller.reset();
  transport.reset();
  close(input[1]);
  close(input[0]);
  close(sink);
}
BENCHMARK(BM_ParentLinkEnvelopes)->Unit(benchmark::kMillisecond);

// A coordinator on a simulated desktop and a link writing to /dev/null.
struct RealSourceLink {
  rz::platform::SimulatedDesktop desktop;
  std::shared_ptr<rz::AppController> coordinator;
  std::shared_ptr<rz::ElectronHelperTransport> transport;
  std::shared_ptr<rz::ElectronHelperBridgeController> controller;
  int input[2] = {-1, -1};
  int sink = -1;

  bool open() {
    using namespace rz;
    platform::MainLoop::shared().bindToCurrentThread();
    if (pipe2(input, O_CLOEXEC) != 0) return false;
    sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    AppController::Arguments arguments;
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    coordinator = AppController::make(arguments);
    transport = ElectronHelperTransport::make(kSecret, input[0], sink, platform::systemScheduler(),
                                                 platform::MainLoop::shared());
    std::weak_ptr<AppController> weak = coordinator;
    controller = ElectronHelperBridgeController::make(
        coordinator->parentLink().stateSource(),
        [weak](WebInterfaceSurface surface) {
          auto self = weak.lock();
          return self ? self->parentLink().handlers(surface) : WebInterfaceActionHandlers{};
        },
        platform::systemClock(), transport);
    controller->start(false);
    // The first snapshot lists the microphones; let that settle.
    controller->refreshAll("benchmark");
    platform::MainLoop::shared().runUntil([] { return false; }, std::chrono::milliseconds(200));
    drain();
    return true;
  }
  void drain() {
    rz::platform::MainLoop::shared().runUntilIdle();
    transport->drainForTesting();
  }
  ~RealSourceLink() {
    if (transport) transport->detachInput();
    controller.reset();
    transport.reset();
    coordinator.reset();
    for (int fd : {input[0], input[1], sink}) {
      if (fd >= 0) close(fd);
    }
  }
};

void BM_StatePushRealSource(benchmark::State& state) {
  RealSourceLink link;
  if (!link.open()) {
    state.SkipWithError("pipe");
    return;
  }
  for (auto _ : state) {
    link.controller->refreshAll("benchmark");
    state.PauseTiming();
    link.drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StatePushRealSource)->Unit(benchmark::kMicrosecond);

void BM_MicrophoneLevelMessage(benchmark::State& state) {
  RealSourceLink link;
  if (!link.open()) {
    state.SkipWithError("pipe");
    return;
  }
  double level = 0;
  for (auto _ : state) {
    link.controller->publishMicrophoneLevel(level);
    level = level >= 1 ? 0 : level + 0.01;
    state.PauseTiming();
    link.drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MicrophoneLevelMessage)->Unit(benchmark::kMicrosecond);

fs::path helperExecutable() {
  if (const char* given = getenv("RZ_HELPER_EXECUTABLE")) return given;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
         "bundle/Rirerezudu Dictation Helper.app/Contents/MacOS/RirerezuduDictationHelper";
}

long residentKilobytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A minimal parent: the helper's standard input and output on pipes.
class HelperChild {
 public:
  explicit HelperChild(const fs::path& executable) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    setenv("RIREREZUDU_HELPER_TOKEN", kSecret.c_str(), 1);
    std::string path = executable.string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdin_, F_SETFL, O_NONBLOCK);
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
  }
  ~HelperChild() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  pid_t pid() const { return pid_; }

  // Writes `bytes` while reading (and counting) the helper's lines.
  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd fds[2] = {{stdin_, POLLOUT, 0}, {stdout_, POLLIN, 0}};
      if (poll(fds, 2, 10'000) <= 0) return false;
      if (fds[1].revents) readAvailable();
      if (fds[0].revents & POLLOUT) {
        const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      }
    }
    return true;
  }
  // Reads until at least `lines` lines arrived in all.
  bool readUntil(std::size_t lines) {
    while (lines_ < lines) {
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, 10'000) <= 0) return false;
      if (!readAvailable()) return false;
    }
    return true;
  }
  void closeInput() {
    close(stdin_);
    stdin_ = -1;
  }

 private:
  bool readAvailable() {
    char buffer[65536];
    ssize_t n;
    bool any = false;
    while ((n = ::read(stdout_, buffer, sizeof buffer)) > 0) {
      any = true;
      for (ssize_t i = 0; i < n; ++i) lines_ += buffer[i] == '\n' ? 1 : 0;
    }
    return any || n < 0;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::size_t lines_ = 0;
};

void BM_HelperResidentMemory(benchmark::State& state) {
  const auto executable = helperExecutable();
  if (!fs::exists(executable)) {
    state.SkipWithError("the built helper was not found; set RZ_HELPER_EXECUTABLE");
    return;
  }
  for (auto _ : state) {
    HelperChild child(executable);
    if (child.pid() <= 0 || !child.readUntil(3)) {  // helperReady and the first states
      state.SkipWithError("the helper did not start");
      return;
    }
    constexpr int kTotal = 100'000;
    constexpr int kBatch = 500;
    // More than the helper's quiet interval before it releases memory, with
    // room for the log to write the burst's last records.
    constexpr auto kQuiet = std::chrono::milliseconds(250);
    std::size_t expected = 3;
    long busyAfterFirst = 0;
    long quietAfterFirst = 0;
    std::chrono::steady_clock::duration waited{};
    const auto begun = std::chrono::steady_clock::now();
    for (int sent = 0; sent < kTotal; sent += kBatch) {
      std::string batch;
      for (int i = sent; i < sent + kBatch; ++i) batch += envelopeLine(i % 2 ? "settings" : "onboarding", i);
      expected += kBatch;
      if (!child.write(batch) || !child.readUntil(expected)) {
        state.SkipWithError("the helper stopped answering");
        return;
      }
      if (sent + kBatch == 10'000) {
        busyAfterFirst = residentKilobytes(child.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kQuiet);
        quietAfterFirst = residentKilobytes(child.pid());
        waited += std::chrono::steady_clock::now() - start;
      }
    }
    const long busyAfterAll = residentKilobytes(child.pid());
    const auto served = std::chrono::steady_clock::now() - begun - waited;
    std::this_thread::sleep_for(kQuiet);
    const long quietAfterAll = residentKilobytes(child.pid());
    state.counters["VmRSS_kB_after_10000"] = static_cast<double>(quietAfterFirst);
    state.counters["VmRSS_kB_after_100000"] = static_cast<double>(quietAfterAll);
    state.counters["growth_kB"] = static_cast<double>(quietAfterAll - quietAfterFirst);
    state.counters["growth_busy_kB"] = static_cast<double>(busyAfterAll - busyAfterFirst);
    state.SetIterationTime(std::chrono::duration<double>(served).count());
    state.counters["lines_per_second"] = benchmark::Counter(kTotal, benchmark::Counter::kIsRate);
    child.closeInput();
  }
}
BENCHMARK(BM_HelperResidentMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // The helper and the in-process link write their logs under a HOME of their own.
  return runBenchmarksInTemporaryHome("parent-link", argc, argv);
}
