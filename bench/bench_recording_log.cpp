// The recording log's cost: events sealed and stored per second, committed
// the way a dictation's arrive (batched) and, for comparison, each flushed
// into a fully synchronised transaction of its own; reading back 1,000
// events page by page; and the database's size after an hour of ordinary
// dictation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_home.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/random.h"
#include "recordinglog/ArchiveWire.h"
#include "recordinglog/LocalRecordingLog.h"

namespace {

namespace fs = std::filesystem;
using rz::LocalRecordingLog;

class FixedKey final : public LocalRecordingLog::KeyProvider {
 public:
  LocalRecordingLog::Key ownerKey() override { return key_; }

 private:
  LocalRecordingLog::Key key_ = rz::platform::aesGenerateKey();
};

class QuietHealth final : public LocalRecordingLog::HealthSink {
 public:
  void health(std::string_view) override {}
  void failed(std::string_view, const std::exception&) override {}
};

struct Store {
  fs::path folder = fs::path(std::getenv("HOME")) / ("recordings-" + rz::platform::makeUUID()) / "Current";
  LocalRecordingLog log{folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                        LocalRecordingLog::kRetentionSeconds, std::make_shared<FixedKey>(),
                        std::make_shared<QuietHealth>()};
  ~Store() {
    log.flush();
    std::error_code ignored;
    fs::remove_all(folder.parent_path(), ignored);
  }
};

// A display event as a dictation writes many of: a few short fields and the
// text shown so far.
LocalRecordingLog::Event displayEvent(const std::string& recording, int64_t sequence, std::size_t textBytes) {
  LocalRecordingLog::Event event;
  event.recording = recording;
  event.sequence = sequence;
  // Recent, so that retention keeps it.
  event.timestamp = rz::platform::Runtime::clock().referenceDateSeconds();
  event.elapsedMilliseconds = sequence * 250;
  event.kind = "display";
  event.fields = {{"operation", "stream"},
                  {"session_id", "ba7816bf8f01cfea414140de"},
                  {"trace_status", "pending"},
                  {"text", std::string(textBytes, 'w')}};
  return event;
}

// What each event costs before it reaches the database: its JSON and its
// sealed box, as the batch makes them.
void BM_EncodeAndSealEvent(benchmark::State& state) {
  const auto key = rz::platform::aesGenerateKey();
  const auto event = displayEvent(rz::platform::makeUUID(), 42, 120);
  for (auto _ : state) benchmark::DoNotOptimize(rz::platform::aesGCMSeal(key, rz::encodeEvent(event)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAndSealEvent)->Unit(benchmark::kMicrosecond);

// The event's JSON alone, as it is stored, and as an evidence checkpoint
// carries it (its date written out), which each upload makes of every event
// it reads back.
void BM_EncodeEvent(benchmark::State& state) {
  const auto event = displayEvent(rz::platform::makeUUID(), 42, 120);
  for (auto _ : state) benchmark::DoNotOptimize(rz::encodeEvent(event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeEvent)->Unit(benchmark::kMicrosecond);

void BM_EncodeEvidenceEvent(benchmark::State& state) {
  const auto event = displayEvent(rz::platform::makeUUID(), 42, 120);
  for (auto _ : state) benchmark::DoNotOptimize(rz::CentralEvidenceBatch::encodedEvent(event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeEvidenceEvent)->Unit(benchmark::kMicrosecond);

// The request of one dictation's checkpoint as the demo's makes it: about
// 200 events and the event history's file, compressed and digested.
void BM_CheckpointRequest(benchmark::State& state) {
  rz::CentralEvidenceBatch batch;
  batch.dictationID = rz::platform::makeUUID();
  batch.captureSessionHash = std::string(43, 'S');
  batch.startedAt = rz::platform::Runtime::clock().wallNow();
  std::string file;
  for (int i = 0; file.size() < 28'000; ++i) file += std::to_string(i * 2654435761u % 1000003u);
  batch.diagnosticsFile = rz::ArchiveDiagnosticsFile{rz::platform::makeUUID(), file};
  std::vector<std::string> events;
  for (int i = 0; i < 200; ++i)
    events.push_back(rz::CentralEvidenceBatch::encodedEvent(displayEvent(batch.dictationID, i, 400)));
  const auto body = batch.encodedWith(events);
  const auto heading = batch.heading();
  // 0: the members read back from the body; 1: given with it, as the uploader does.
  const bool headed = state.range(0) == 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        headed ? rz::ArchiveWire::checkpointRequest(body, heading, "kv_session", "https://archive.example")
               : rz::ArchiveWire::checkpointRequest(body, "kv_session", "https://archive.example"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_CheckpointRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The checkpoint body as the uploader writes it: 200 encoded events and,
// with Arg(1), the event history's closed file attached as the claim hands
// it over (the base64 of its gzip; the file, about 20 kB, is compressed once
// outside the loop). Reports the bytes of the body made.
void BM_CheckpointBody(benchmark::State& state) {
  rz::CentralEvidenceBatch batch;
  batch.dictationID = rz::platform::makeUUID();
  batch.captureSessionHash = std::string(43, 'S');
  batch.startedAt = rz::platform::Runtime::clock().wallNow();
  if (state.range(0) == 1) {
    std::string history;
    for (int i = 0; history.size() < 200'000; ++i)
      history += R"({"version":"1.0.0","build":"1","event":{"category":"Dictation","message":"phase=stream index=)" +
                 std::to_string(i) + " elapsed=" + std::to_string(i * 2654435761u % 100003u) + R"("}})" + "\n";
    const auto gzipped = rz::ArchiveWire::gzip(history);
    batch.diagnosticsFile = rz::ArchiveDiagnosticsFile{
        rz::platform::makeUUID(),
        rz::platform::base64Encode(std::span(reinterpret_cast<const uint8_t*>(gzipped.data()), gzipped.size()))};
  }
  std::vector<std::string> events;
  for (int i = 0; i < 200; ++i)
    events.push_back(rz::CentralEvidenceBatch::encodedEvent(displayEvent(batch.dictationID, i, 400)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto body = batch.encodedWith(events);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CheckpointBody)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The other way, as a page reads each stored event back.
void BM_OpenAndDecodeEvent(benchmark::State& state) {
  const auto key = rz::platform::aesGenerateKey();
  const auto box = rz::platform::aesGCMSeal(key, rz::encodeEvent(displayEvent(rz::platform::makeUUID(), 42, 120)));
  for (auto _ : state) benchmark::DoNotOptimize(rz::decodeEvent(rz::platform::aesGCMOpen(key, box)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAndDecodeEvent)->Unit(benchmark::kMicrosecond);

// A page's run of 64 events opened: each box with a cipher set up of its
// own (0), or all through one opener (1), as the log's reader does.
void BM_OpenPageOfEvents(benchmark::State& state) {
  const auto key = rz::platform::aesGenerateKey();
  std::vector<std::string> boxes;
  for (int i = 0; i < 64; ++i)
    boxes.push_back(rz::platform::aesGCMSeal(key, rz::encodeEvent(displayEvent(rz::platform::makeUUID(), i, 120))));
  const bool oneOpener = state.range(0) == 1;
  std::string json;
  for (auto _ : state) {
    if (oneOpener) {
      rz::platform::AESGCMOpener opener(key);
      for (const auto& box : boxes) {
        json.clear();
        opener.openAppending(json, box);
        benchmark::DoNotOptimize(json.data());
      }
    } else {
      for (const auto& box : boxes) benchmark::DoNotOptimize(rz::platform::aesGCMOpen(key, box));
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_OpenPageOfEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SealAndStoreEvents(benchmark::State& state) {
  Store store;
  const auto recording = rz::platform::makeUUID();
  int64_t sequence = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) store.log.append(displayEvent(recording, ++sequence, 120));
    store.log.flush();
  }
  state.SetItemsProcessed(sequence);
}
BENCHMARK(BM_SealAndStoreEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// What durability per event would cost: every event waits for its own commit.
void BM_StoreEventsCommittedOneByOne(benchmark::State& state) {
  Store store;
  const auto recording = rz::platform::makeUUID();
  int64_t sequence = 0;
  for (auto _ : state) {
    store.log.append(displayEvent(recording, ++sequence, 120));
    store.log.flush();
  }
  state.SetItemsProcessed(sequence);
}
BENCHMARK(BM_StoreEventsCommittedOneByOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One dictation as the helper writes it: about 195 events, then the reader
// that ends it (the evidence upload), which commits what is still open.
void BM_DictationOfEvents(benchmark::State& state) {
  Store store;
  int64_t events = 0;
  for (auto _ : state) {
    const auto recording = rz::platform::makeUUID();
    for (int64_t sequence = 1; sequence <= 195; ++sequence) store.log.append(displayEvent(recording, sequence, 120));
    if (store.log.page(recording, 0, 1).empty()) state.SkipWithError("events missing");
    events += 195;
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_DictationOfEvents)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same with the CPU of every thread (the log's queue does the work).
BENCHMARK(BM_DictationOfEvents)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ReadThousandEventsByPages(benchmark::State& state) {
  Store store;
  const auto recording = rz::platform::makeUUID();
  for (int64_t sequence = 1; sequence <= 1000; ++sequence) store.log.append(displayEvent(recording, sequence, 120));
  store.log.flush();
  for (auto _ : state) {
    int64_t after = 0;
    std::size_t read = 0;
    for (;;) {
      const auto page = store.log.page(recording, after, 64);
      if (page.empty()) break;
      read += page.size();
      after = page.back().event.sequence;
    }
    if (read != 1000) state.SkipWithError("events missing");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadThousandEventsByPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// An ordinary hour: 30 dictations of about 20 seconds, each a start, 80
// display events growing to about 300 characters, a few connection
// observations, then its completion and delivery with the final text.
void BM_DatabaseSizePerHour(benchmark::State& state) {
  double bytes = 0;
  for (auto _ : state) {
    Store store;
    for (int dictation = 0; dictation < 30; ++dictation) {
      const auto recording = rz::platform::makeUUID();
      int64_t sequence = 0;
      auto start = displayEvent(recording, ++sequence, 0);
      start.kind = "start";
      store.log.append(start);
      for (int i = 0; i < 80; ++i) store.log.append(displayEvent(recording, ++sequence, 4 * static_cast<std::size_t>(i)));
      for (int i = 0; i < 4; ++i) {
        auto observation = displayEvent(recording, ++sequence, 0);
        observation.kind = "connection_observation";
        observation.fields.erase("text");
        observation.fields["phase"] = "connected";
        store.log.append(observation);
      }
      for (const char* kind : {"completion", "delivery_requested", "delivery_outcome"}) {
        auto final = displayEvent(recording, ++sequence, 320);
        final.kind = kind;
        final.fields["trace_status"] = "settled";
        store.log.append(final);
      }
    }
    store.log.flush();
    bytes = static_cast<double>(fs::file_size(store.folder / "recordings.sqlite3"));
  }
  state.counters["db_bytes_per_hour"] = bytes;
}
BENCHMARK(BM_DatabaseSizePerHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("recording-log", argc, argv); }
