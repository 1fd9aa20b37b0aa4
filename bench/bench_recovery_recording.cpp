// The encrypted recovery recording: what one 80 ms chunk costs the capture
// thread that hands it over, what sealing and writing it costs the writer's
// queue, and finishing and reading back a 30-minute recording.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <vector>

#include "bench_home.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "recovery/RecoveryRecordingWriter.h"

namespace {

using rz::EncryptedRecoveryRecordingWriter;

// 80 ms of 16 kHz 16-bit mono audio.
constexpr std::size_t kChunkBytes = 2560;
// 30 minutes of it: the alternate provider's cap.
constexpr int64_t kThirtyMinutes = 57'600'000;
constexpr int kThirtyMinuteChunks = static_cast<int>(kThirtyMinutes / kChunkBytes);

std::filesystem::path folder() { return rz::platform::paths::home() / "Recovery"; }

std::vector<uint8_t> chunk() {
  std::vector<uint8_t> out(kChunkBytes);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31);
  return out;
}

// The capture thread's share: one short lock, one copy, one queued job.
void BM_AppendOnCaptureThread(benchmark::State& state) {
  const auto audio = chunk();
  auto writer = EncryptedRecoveryRecordingWriter::make(folder(), INT64_MAX, nullptr, rz::platform::MainLoop::shared());
  int64_t appended = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer->appendChunk(audio));
    if (++appended % 4096 == 0) {
      // Keep the queue from growing without bound between measurements.
      state.PauseTiming();
      writer->finishNow()->deleteRecording();
      writer = EncryptedRecoveryRecordingWriter::make(folder(), INT64_MAX, nullptr, rz::platform::MainLoop::shared());
      state.ResumeTiming();
    }
  }
  writer->finishNow()->deleteRecording();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOnCaptureThread);

// The whole road of a chunk: accepted, sealed and written on the queue.
void BM_SealAndWriteChunk(benchmark::State& state) {
  const auto audio = chunk();
  constexpr int kBatch = 250;  // 20 s of audio
  for (auto _ : state) {
    auto writer = EncryptedRecoveryRecordingWriter::make(folder(), INT64_MAX, nullptr, rz::platform::MainLoop::shared());
    for (int i = 0; i < kBatch; ++i) writer->appendChunk(audio);
    auto recording = writer->finishNow();
    state.PauseTiming();
    recording->deleteRecording();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kChunkBytes));
}
BENCHMARK(BM_SealAndWriteChunk)->Unit(benchmark::kMillisecond);

std::shared_ptr<EncryptedRecoveryRecordingWriter> thirtyMinutesWritten() {
  const auto audio = chunk();
  auto writer = EncryptedRecoveryRecordingWriter::make(folder(), kThirtyMinutes, nullptr, rz::platform::MainLoop::shared());
  for (int i = 0; i < kThirtyMinuteChunks; ++i) writer->appendChunk(audio);
  return writer;
}

// The footer and the one flush of a 30-minute recording whose frames are
// already queued or written.
void BM_FinishThirtyMinutes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = thirtyMinutesWritten();
    // Let the queue write every frame first, so only the finish is timed.
    std::promise<void> written;
    writer->snapshotData([&](auto, std::exception_ptr) { written.set_value(); });
    written.get_future().wait();
    state.ResumeTiming();
    auto recording = writer->finishNow();
    state.PauseTiming();
    recording->deleteRecording();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FinishThirtyMinutes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Reading back and verifying all 22,500 frames, as Retry does.
void BM_ReopenThirtyMinutes(benchmark::State& state) {
  auto recording = thirtyMinutesWritten()->finishNow();
  for (auto _ : state) benchmark::DoNotOptimize(recording->readAll());
  state.SetBytesProcessed(state.iterations() * kThirtyMinutes);
  recording->deleteRecording();
}
BENCHMARK(BM_ReopenThirtyMinutes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("recovery-recording", argc, argv); }
