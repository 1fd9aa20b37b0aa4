// The event history against the loopback collector on virtual time: what
// an upload carries, acknowledgement only on a receipt for the batch sent,
// the back-off, busy suspension, the spool lock, gap events for losses,
// the earlier spool layout converted or set aside, and damaged files.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include <signal.h>

#include <random>

#include <nlohmann/json.hpp>

#include "coordination/TranscriptInsertionVocabulary.h"
#include "eventhistory/HTTPSHistoryTransport.h"
#include "eventhistory/HistoryTextPolicy.h"
#include "eventhistory/SpooledEventHistory.h"
#include "eventhistory/UnifiedHistoryPolicy.h"
#include "foundation/DiagnosticLogHold.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "foundation/captured_diagnostics.h"
#include "foundation/log_lines.h"
#include "foundation/RotatingHistoryFiles.h"
#include "platform/random.h"
#include "speechstream/connection_test_support.h"
#include "insertion/TranscriptInsertionFormatter.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/settings_store.h"
#include "support/event_history_collector.h"
#include "support/faulty_file_system.h"
#include "support/child_process.h"
#include "support/gzip_bytes.h"
#include "support/temp_home.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationRelay.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HTTPSTestReply;

constexpr const char* kSession = "3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

DiagnosticEvent record(const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice,
                       std::string category = "AppLifecycle") {
  DiagnosticEvent event;
  event.timestamp = "2026-12-13T06:00:00.000Z";
  event.sessionID = kSession;
  event.level = level;
  event.category = std::move(category);
  event.message = message;
  return event;
}

UnifiedHistoryEvent historyEvent(uint64_t sequence, std::string category = "EventHistory") {
  UnifiedHistoryEvent event;
  event.id = platform::makeUUID();
  event.sessionID = kSession;
  event.appSessionID = kSession;
  event.sequence = sequence;
  event.timestampMs = 1'765'000'000'000 + static_cast<int64_t>(sequence);
  event.category = std::move(category);
  event.level = "notice";
  return event;
}

// Holds the history's queue (its availability observer waits) until
// released, so that admitted requests stay pending.
class QueueHold {
 public:
  explicit QueueHold(SpooledEventHistory& history) {
    history.observeAvailability([this](bool) {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return released_; });
    });
  }
  ~QueueHold() { release(); }
  void release() {
    {
      std::lock_guard guard(lock_);
      released_ = true;
    }
    wake_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool released_ = false;
};

// The real files, counting writes, with writes that can be made to wait:
// a test then holds the history's queue inside the recording of a batch.
class GatedFileSystem final : public platform::FileSystem {
 public:
  void holdWrites() {
    std::lock_guard guard(lock_);
    holding_ = true;
  }
  void releaseWrites() {
    {
      std::lock_guard guard(lock_);
      holding_ = false;
    }
    wake_.notify_all();
  }
  // Whether a write came to wait within `limit`.
  bool waitUntilHeld(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return wake_.wait_for(guard, limit, [&] { return waiting_; });
  }
  int writes() const {
    std::lock_guard guard(lock_);
    return writes_;
  }

  int open(const fs::path& path, int flags, unsigned mode, std::error_code& error) override {
    return real().open(path, flags, mode, error);
  }
  std::size_t write(int fd, const void* bytes, std::size_t size, std::error_code& error) override {
    {
      std::unique_lock guard(lock_);
      ++writes_;
      waiting_ = holding_;
      wake_.notify_all();
      wake_.wait(guard, [&] { return !holding_; });
      waiting_ = false;
    }
    return real().write(fd, bytes, size, error);
  }
  std::error_code sync(int fd) override { return real().sync(fd); }
  std::error_code truncate(int fd, uint64_t size) override { return real().truncate(fd, size); }
  std::error_code close(int fd) override { return real().close(fd); }
  std::error_code rename(const fs::path& from, const fs::path& to) override { return real().rename(from, to); }
  std::error_code remove(const fs::path& path) override { return real().remove(path); }
  std::string databaseVfs() const override { return real().databaseVfs(); }

 private:
  static platform::FileSystem& real() { return platform::posixFileSystem(); }
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool holding_ = false;
  bool waiting_ = false;
  int writes_ = 0;
};

// A record that names itself by its "seq" field (and its writer by "attempt").
DiagnosticEvent numbered(int seq, int writer = 0) {
  DiagnosticEvent event = record("[AppLifecycle] event=launch_started");
  event.metadata = {{"seq", std::to_string(seq)}, {"attempt", std::to_string(writer)}};
  return event;
}

// The "seq" fields of the history lines among `lines`, in line order.
std::vector<std::string> seqs(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    auto entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.contains("event")) found.push_back(entry["event"]["fields"].value("seq", ""));
  }
  return found;
}

class SpooledEventHistoryTest : public test::LoopbackTest {
 protected:
  SpooledEventHistoryTest() { vt.scheduler().setWallTime(std::chrono::system_clock::now()); }
  ~SpooledEventHistoryTest() override {
    for (auto& history : made_) settle(*history);
  }

  std::shared_ptr<SpooledEventHistory> make(std::string channel = "production",
                                            platform::FileSystem& files = platform::posixFileSystem(),
                                            uint64_t threshold = SpooledEventHistory::kRotationThreshold) {
    SpooledEventHistory::Settings settings;
    settings.rotationThreshold = threshold;
    settings.files = &files;
    settings.directory = spool.parent_path() / channel;
    settings.endpoint = collector.endpoint();
    settings.appSessionID = kSession;
    settings.identity = {"1.2.3", "45", channel};
    settings.transport = std::make_shared<HTTPSHistoryTransport>();
    settings.externalLog = log;
    auto history = SpooledEventHistory::start(std::move(settings), vt.scheduler(), platform::MainLoop::shared());
    history->drain();
    made_.push_back(history);
    return history;
  }
  // Waits (real time) until no upload runs.
  static void settle(SpooledEventHistory& history) {
    for (int i = 0; i < 2000 && history.uploadInFlight(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    history.drain();
  }
  void pass(SpooledEventHistory& history, platform::Duration by) {
    vt.scheduler().advance(by, [&] {
      history.drain();
      settle(history);
    });
  }
  // Seals what was recorded and uploads the oldest closed file, returning
  // once the upload's outcome is applied.
  void checkpoint(SpooledEventHistory& history) {
    auto done = std::make_shared<std::promise<void>>();
    history.checkpoint(nullptr, [done] { done->set_value(); });
    ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    history.drain();
  }
  std::vector<fs::path> closedFiles() const {
    std::vector<fs::path> files;
    for (auto& entry : fs::directory_iterator(spool)) {
      if (entry.path().filename().string().ends_with(".closed.jsonl")) files.push_back(entry.path());
    }
    return files;
  }
  // The history's receipt records in the local log, as "reason=count".
  std::vector<std::string> receipts() {
    log->flush();
    std::vector<std::string> found;
    for (const auto& line : readLines(log->fileURL())) {
      auto event = decodeDiagnosticEvent(line);
      if (event && event->schemaVersion == 2 && event->message.starts_with("[EventHistory] reason=")) {
        found.push_back(event->metadata["reason"] + "=" + event->metadata["count"]);
      }
    }
    return found;
  }
  // Every history line of `lines` holds an event the collector's contract
  // takes (categories, fields and values it lists).
  static void expectContractEvents(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      auto entry = json::parse(line, nullptr, false);
      if (!entry.is_object() || !entry.contains("event")) continue;
      auto event = decodeHistoryEvent(entry["event"].dump());
      ASSERT_TRUE(event.has_value()) << line;
      EXPECT_TRUE(UnifiedHistoryPolicy::valid(*event)) << line;
    }
  }
  static bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }
  // The gap events among the history lines of `lines`, as "reason=count".
  static std::vector<std::string> gaps(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      auto entry = json::parse(line, nullptr, false);
      if (!entry.is_object() || !entry.contains("event")) continue;
      const auto& fields = entry["event"]["fields"];
      if (fields.value("gap", "") == "true") {
        found.push_back(fields.value("reason", "") + "=" + fields.value("count", ""));
        EXPECT_EQ(fields.value("unit", "").empty(), false);
        EXPECT_EQ(entry["event"]["category"], "EventHistory");
        EXPECT_EQ(entry["event"]["level"], "warning");
      }
    }
    return found;
  }

  fs::path spool = test::currentTmp() / "logs" / "EventHistory" / "production";
  std::shared_ptr<PersistentDiagnosticLog> log =
      std::make_shared<PersistentDiagnosticLog>(test::currentTmp() / "logs");
  test::EventHistoryCollector collector{authority};

  // File layers that fail on purpose; they outlive every history made here,
  // which writes through them to its end.
  std::list<test::FileFaults> faults_;
  std::list<test::FaultyFileSystem> faultyFiles_;
  std::list<GatedFileSystem> gates_;

 private:
  std::vector<std::shared_ptr<SpooledEventHistory>> made_;
};

TEST_F(SpooledEventHistoryTest, RecordsLeaveAsAGzipFileThatGoesOnlyOnAReceiptForItsOwnBatch) {
  struct Case {
    std::string name;
    std::function<HTTPSTestReply(const test::CollectedUpload&)> firstReply;
  };
  const std::vector<Case> cases = {
      {"a receipt for another batch",
       [](const test::CollectedUpload&) -> HTTPSTestReply { return test::EventHistoryCollector::receipt(platform::makeUUID()); }},
      {"accepted false", [](const test::CollectedUpload& u) -> HTTPSTestReply { return test::EventHistoryCollector::receipt(u.batchID, false); }},
      {"garbage with 200", [](const test::CollectedUpload&) -> HTTPSTestReply { return HTTPSTestReply::with(200, "<html>ok</html>"); }},
      {"a receipt with 201", [](const test::CollectedUpload& u) -> HTTPSTestReply {
         auto reply = test::EventHistoryCollector::receipt(u.batchID);
         reply.status = 201;
         return reply;
       }},
      {"404", [](const test::CollectedUpload&) -> HTTPSTestReply { return HTTPSTestReply::with(404, "{}"); }},
      {"429", [](const test::CollectedUpload&) -> HTTPSTestReply { return HTTPSTestReply::with(429, "{}"); }},
      {"500", [](const test::CollectedUpload&) -> HTTPSTestReply { return HTTPSTestReply::with(500, "{}"); }},
      {"a dropped connection", [](const test::CollectedUpload&) -> HTTPSTestReply { return HTTPSTestReply::drop(); }},
      {"a reply over 4,096 bytes",
       [](const test::CollectedUpload&) -> HTTPSTestReply { return HTTPSTestReply::with(200, std::string(4097, ' ')); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto history = make("production-" + std::to_string(i));
    spool = history->directory();
    const std::size_t before = collector.uploads().size();
    collector.script([&, before](const test::CollectedUpload& upload, std::size_t index) -> std::optional<HTTPSTestReply> {
      if (index == before) return cases[i].firstReply(upload);
      return std::nullopt;
    });
    history->append(record("[AppLifecycle] event=launch_started"), *log);
    history->append(record("[AppLifecycle] event=launch_finished"), *log);
    checkpoint(*history);

    auto uploads = collector.uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    const auto& upload = uploads.back();
    EXPECT_EQ(upload.request.header("content-type"), "application/x-ndjson");
    EXPECT_EQ(upload.request.header("content-encoding"), "gzip");
    ASSERT_TRUE(upload.gunzipped);
    ASSERT_EQ(upload.lines.size(), 3u) << "a header line and two history lines";
    auto header = json::parse(upload.lines[0]);
    EXPECT_EQ(header["schema"], 2);
    EXPECT_EQ(header["channel"], "production-" + std::to_string(i));
    auto line = json::parse(upload.lines[1]);
    EXPECT_EQ(line["version"], "1.2.3");
    EXPECT_EQ(line["build"], "45");
    EXPECT_EQ(line["event"]["sequence"], 1);
    EXPECT_EQ(line["event"]["appSessionID"], kSession);
    EXPECT_EQ(closedFiles().size(), 1u) << "the file stays for a later attempt";
    EXPECT_TRUE(contains(receipts(), "file_upload_retry=1"));

    // The collector then takes it: the file leaves once, and only then.
    pass(*history, std::chrono::seconds(30));
    EXPECT_EQ(collector.uploads().size(), before + 2);
    EXPECT_EQ(collector.uploads().back().batchID, upload.batchID);
    EXPECT_TRUE(closedFiles().empty());
    EXPECT_TRUE(contains(receipts(), "file_upload_acknowledged=1"));
    pass(*history, std::chrono::seconds(30));
    EXPECT_EQ(collector.uploads().size(), before + 2) << "nothing is sent twice";
  }
}

TEST_F(SpooledEventHistoryTest, FailuresBackOffFrom20To600SecondsPlusJitter) {
  collector.script([](const test::CollectedUpload&, std::size_t) { return HTTPSTestReply::with(503, "{}"); });
  auto history = make();
  pass(*history, std::chrono::seconds(30));  // the timer now ticks every 5 s
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  checkpoint(*history);
  const std::vector<int> expected = {20, 40, 80, 160, 320, 600, 600};
  for (int i = 0; i < 2000 && collector.uploads().size() < expected.size() + 1; ++i) {
    pass(*history, std::chrono::seconds(5));
  }
  auto uploads = collector.uploads();
  ASSERT_EQ(uploads.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(uploads[i + 1].request.arrivedAt - uploads[i].request.arrivedAt);
    // Back-off plus 0–5 s of jitter, seen at the next 5-second tick.
    EXPECT_GE(waited.count(), expected[i]) << "after failure " << i + 1;
    EXPECT_LT(waited.count(), expected[i] + 10) << "after failure " << i + 1;
  }
  EXPECT_EQ(closedFiles().size(), 1u);
}

TEST_F(SpooledEventHistoryTest, NothingLeavesWhileBusyAndABusyStateCancelsTheUploadInFlight) {
  auto history = make();
  history->setBusy("dictation", true);
  history->setBusy("dictation", true);
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  checkpoint(*history);
  pass(*history, std::chrono::seconds(60));
  EXPECT_TRUE(collector.uploads().empty());

  history->setBusy("dictation", false);
  pass(*history, std::chrono::seconds(5));
  ASSERT_EQ(collector.uploads().size(), 1u) << "the file goes once the busy state ends";
  EXPECT_TRUE(closedFiles().empty());

  // An upload under way when dictation starts is cancelled and kept.
  collector.script([](const test::CollectedUpload&, std::size_t index) -> std::optional<HTTPSTestReply> {
    if (index == 1) return HTTPSTestReply::silence();
    return std::nullopt;
  });
  history->append(record("[AppLifecycle] event=launch_finished"), *log);
  history->checkpoint(nullptr, nullptr);
  ASSERT_TRUE(collector.waitForUploads(2));
  EXPECT_TRUE(history->uploadInFlight());
  history->setBusy("onboarding", true);
  settle(*history);
  EXPECT_FALSE(history->uploadInFlight());
  EXPECT_EQ(closedFiles().size(), 1u);
  EXPECT_TRUE(contains(receipts(), "file_upload_retry=1"));
  history->setBusy("onboarding", false);
  pass(*history, std::chrono::seconds(30));
  EXPECT_EQ(collector.uploads().size(), 3u);
  EXPECT_TRUE(closedFiles().empty());
}

TEST_F(SpooledEventHistoryTest, ACheckpointThroughATransportWaitsForTheBusyStateToEnd) {
  auto history = make();
  history->setBusy("dictation", true);
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  std::atomic<int> completions{0};
  history->checkpoint(std::make_shared<HTTPSHistoryTransport>(), [&] { ++completions; });
  history->drain();
  EXPECT_EQ(completions, 0) << "held back while busy";
  history->setBusy("dictation", false);
  history->drain();
  settle(*history);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(collector.uploads().size(), 1u);
}

// A record for a spool this process does not own is one lost event,
// counted once as "spool_unavailable": it is not offered to the rotating
// files as well, whose refusal would count it a second time as
// "storage_failed". No line says the history is off: the folder is in use
// by its owner, not broken.
TEST_F(SpooledEventHistoryTest, ASecondInstanceFindsTheSpoolLockedAndCountsEachLossOnce) {
  auto first = make();
  // Left for the owner; a process without the lock must not touch it.
  writeBytes(spool / "pending.jsonl", "{}\n");
  auto second = make();
  std::promise<bool> told;
  second->observeAvailability([&](bool available) { told.set_value(available); });
  EXPECT_FALSE(told.get_future().get());
  EXPECT_TRUE(second->unavailable());
  EXPECT_FALSE(first->unavailable());

  second->append(record("[AppLifecycle] event=launch_started"), *log);
  second->drain();
  second->tick();
  second->drain();
  const auto found = receipts();
  EXPECT_EQ(std::count(found.begin(), found.end(), "spool_unavailable=1"), 1);
  EXPECT_FALSE(contains(found, "storage_failed=1"));
  EXPECT_FALSE(contains(found, "storage_unavailable=1"));
  EXPECT_EQ(readBytes(spool / "pending.jsonl"), "{}\n");
  EXPECT_TRUE(closedFiles().empty());
}

// A line that cannot be written switches the history off once, with one
// receipt; what the spool held before stays whole in its active file.
TEST_F(SpooledEventHistoryTest, AFailedWriteIsToldOnceAndKeepsTheLinesBeforeIt) {
  // The lengths of the lines below, learnt on a folder whose name is as long.
  std::size_t header = 0, started = 0, completed = 0;
  {
    auto probe = make("faults-p");
    probe->append(record("[AppLifecycle] event=launch_started"), *log);
    probe->append(record("[AppLifecycle] event=launch_completed"), *log);
    probe->drain();
    const auto lines = readLines(spool.parent_path() / "faults-p" / RotatingHistoryFiles::kActiveFileName);
    ASSERT_EQ(lines.size(), 3u);
    header = lines[0].size() + 1, started = lines[1].size() + 1, completed = lines[2].size() + 1;
  }
  const struct {
    std::string name;
    std::function<void(test::FileFaults&)> arrange;
    uint64_t threshold;
    std::vector<std::string> receipts;
  } cases[] = {
      {"the batch's write fails", [](auto& f) { f.failAt(test::FileOperation::write, 1, EIO); },
       SpooledEventHistory::kRotationThreshold, {"storage_failed=3"}},
      {"the disk fills inside the batch", [](auto& f) { f.limitSpace(20); }, SpooledEventHistory::kRotationThreshold,
       {"storage_failed=3"}},
      // The batch's second line reaches the threshold: its write fails with
      // the first line, and the third finds the spool given up.
      {"the write at the threshold fails", [](auto& f) { f.failAt(test::FileOperation::write, 1, EIO); },
       header + 2 * started + completed + completed / 2, {"storage_failed=2", "spool_unavailable=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& faults = faults_.emplace_back();
    auto& files = faultyFiles_.emplace_back(faults);
    const std::string channel = "faults-" + std::to_string(&c - cases);
    auto history = make(channel, files, c.threshold);
    const fs::path active = spool.parent_path() / channel / RotatingHistoryFiles::kActiveFileName;
    history->append(record("[AppLifecycle] event=launch_started"), *log);
    history->append(record("[AppLifecycle] event=launch_completed"), *log);
    history->drain();
    const auto before = receipts();
    const auto stored = readLines(active);
    ASSERT_EQ(stored.size(), 3u);  // the header and the two lines
    c.arrange(faults);
    {
      // Recorded as one batch, whose lines go in one write.
      QueueHold hold(*history);
      history->append(record("[AppLifecycle] event=launch_started"), *log);
      history->append(record("[AppLifecycle] event=launch_completed"), *log);
      history->append(record("[AppLifecycle] event=launch_started"), *log);
    }
    history->drain();
    EXPECT_TRUE(history->unavailable());
    auto found = receipts();
    found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(found, c.receipts) << "every lost line counted, each loss told once";
    // The refused lines are taken back whole and nothing follows them.
    EXPECT_EQ(readLines(active), stored);
    const std::string bytes = readBytes(active);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
  }
}

// ---- Admitted records travel to the queue in batches: order, bounds and
// the tasks asked for between them.

TEST_F(SpooledEventHistoryTest, RecordsAdmittedBeforeACheckpointAreInItsFileAndLaterOnesAreNot) {
  auto history = make();
  {
    QueueHold hold(*history);  // everything below waits on the queue together
    for (int i = 1; i <= 3; ++i) history->append(numbered(i), *log);
    history->checkpoint(nullptr, [] {});
    for (int i = 4; i <= 5; ++i) history->append(numbered(i), *log);
  }
  history->drain();
  settle(*history);
  ASSERT_EQ(collector.uploads().size(), 1u);
  EXPECT_EQ(seqs(collector.uploads()[0].lines), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(seqs(readLines(spool / RotatingHistoryFiles::kActiveFileName)), (std::vector<std::string>{"4", "5"}));
}

TEST_F(SpooledEventHistoryTest, RecordsFromManyThreadsKeepEachThreadsOrderInTheFileAndTheLog) {
  auto history = make();
  constexpr int kThreads = 4, kEach = 300;  // together below the admission cap
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) history->append(numbered(i, t), *log);
    });
  }
  for (auto& writer : writers) writer.join();
  history->drain();
  log->flush();

  std::vector<int> next(kThreads, 0);
  uint64_t sequence = 0;
  std::vector<std::string> fileOrder;
  for (const auto& line : readLines(spool / RotatingHistoryFiles::kActiveFileName)) {
    auto entry = json::parse(line);
    if (!entry.contains("event")) continue;
    const auto& event = entry["event"];
    EXPECT_EQ(event["sequence"].get<uint64_t>(), ++sequence) << "sequence numbers follow the line order";
    const int t = std::stoi(event["fields"]["attempt"].get<std::string>());
    EXPECT_EQ(event["fields"]["seq"], std::to_string(next[t]++));
    fileOrder.push_back(event["id"]);
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  std::vector<std::string> logOrder;
  for (const auto& line : readLines(log->fileURL())) {
    auto event = decodeDiagnosticEvent(line);
    if (event && event->metadata.count("eventID")) logOrder.push_back(event->metadata["eventID"]);
  }
  EXPECT_EQ(logOrder, fileOrder) << "the local copies in the order of the history lines";
}

// A record's event is made once and handed on, not copied: encoded into its
// line, then given to its local copy. The line must still be the whole
// entry's compact JSON holding what the policy makes of the record, and the
// local copy that event's local form.
TEST_F(SpooledEventHistoryTest, EachLineAndLocalCopyHoldTheEventThePolicyMakesOfItsRecord) {
  auto history = make();
  std::vector<DiagnosticEvent> records = {
      record("[AppLifecycle] event=launch_finished attempt=3F2A1C4E-5B6D-4E7F-8A9B-0C1D2E3F4A5B"),
      record("[MouseHold] phase=armed durationMs=500 bare tail=1", DiagnosticLevel::warning, "MouseHold"),
      record("[MouseHold] phase=armed", DiagnosticLevel::info, "MouseHold"),
      record("[Nowhere] phase=armed", DiagnosticLevel::debug, "Nowhere"),
  };
  records[2].metadata = {{"phase", "held"}, {"requestID", "0B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E"}, {"unknownKey", "x"}};
  records[3].sessionID = "not a session";
  for (const auto& r : records) history->append(r, *log);
  history->drain();
  log->flush();

  std::map<std::string, DiagnosticEvent> localCopies;
  for (const auto& line : readLines(log->fileURL())) {
    auto local = decodeDiagnosticEvent(line);
    if (local && local->metadata.contains("eventID")) localCopies[local->metadata["eventID"]] = *local;
  }
  std::vector<std::string> lines;
  for (const auto& line : readLines(spool / RotatingHistoryFiles::kActiveFileName)) {
    if (line.find("\"event\":") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].message);
    const auto stored = rz::historyEvent(HistoryFileEntry::decode(lines[i]));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(lines[i], historyFileEntry({"1.2.3", "45", "production"}, *stored).encoded());
    UnifiedHistoryEvent expected = UnifiedHistoryPolicy::event(records[i], kSession, stored->sequence,
                                                               stored->fields.at("writerID"), vt.scheduler().clock());
    expected.id = stored->id;
    EXPECT_EQ(*stored, expected);
    ASSERT_TRUE(localCopies.contains(stored->id));
    EXPECT_EQ(localCopies[stored->id], UnifiedHistoryPolicy::localEvent(*stored));
  }
}

TEST_F(SpooledEventHistoryTest, ABatchBeingRecordedStillCountsAgainstTheAdmissionCap) {
  auto& gate = gates_.emplace_back();
  auto history = make("gated", gate);
  const fs::path active = spool.parent_path() / "gated" / RotatingHistoryFiles::kActiveFileName;
  {
    QueueHold hold(*history);
    for (int i = 0; i < SpooledEventHistory::kMaxPending; ++i) history->append(numbered(i), *log);
    gate.holdWrites();
  }
  ASSERT_TRUE(gate.waitUntilHeld()) << "the batch's lines are on their way to the file";
  history->append(numbered(SpooledEventHistory::kMaxPending), *log);  // one too many
  gate.releaseWrites();
  history->drain();
  history->append(numbered(SpooledEventHistory::kMaxPending + 1), *log);  // room again
  history->drain();
  EXPECT_TRUE(contains(receipts(), "queue_overflow=1"));
  const auto stored = seqs(readLines(active));
  ASSERT_EQ(stored.size(), SpooledEventHistory::kMaxPending + 1u);
  for (int i = 0; i < SpooledEventHistory::kMaxPending; ++i) ASSERT_EQ(stored[i], std::to_string(i));
  EXPECT_EQ(stored.back(), std::to_string(SpooledEventHistory::kMaxPending + 1));
}

TEST_F(SpooledEventHistoryTest, ABatchOfRecordsGoesToTheFileInOneWrite) {
  auto& gate = gates_.emplace_back();
  auto history = make("counted", gate);
  const int before = gate.writes();
  {
    QueueHold hold(*history);
    for (int i = 0; i < 50; ++i) history->append(numbered(i), *log);
  }
  history->drain();
  EXPECT_EQ(gate.writes() - before, 1);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(seqs(readLines(spool.parent_path() / "counted" / RotatingHistoryFiles::kActiveFileName)), expected);
}

// ---- Admitted records gather for a short window that the first of them
// starts: one wake-up of the queue and one write for the lot, never later
// than the window's end, and nothing that runs on the queue overtakes them.

// Waits for what is queued on the history without handing it a batch that
// is still gathering (a read on the queue, which `drain` would not be).
void waitForQueue(SpooledEventHistory& history) { (void)history.uploadInFlight(); }

TEST_F(SpooledEventHistoryTest, RecordsGatherForTheirWindowAndReachTheFileInOneWriteWhenItEnds) {
  auto& gate = gates_.emplace_back();
  auto history = make("window", gate);
  const fs::path active = spool.parent_path() / "window" / RotatingHistoryFiles::kActiveFileName;
  const auto window = SpooledEventHistory::kGatheringWindow;
  const auto step = std::chrono::milliseconds(1);
  auto pass = [&](platform::Duration by) { vt.scheduler().advance(by, [&] { waitForQueue(*history); }); };
  const int before = gate.writes();

  // Records admitted inside one window, the last just before it ends.
  history->append(numbered(1), *log);
  pass(window / 2);
  history->append(numbered(2), *log);
  pass(window / 2 - step);
  history->append(numbered(3), *log);
  EXPECT_EQ(gate.writes(), before) << "nothing is written while the window lasts";
  EXPECT_TRUE(seqs(readLines(active)).empty());
  pass(step);
  EXPECT_EQ(gate.writes(), before + 1) << "the window's records in one write, at its end";
  EXPECT_EQ(seqs(readLines(active)), (std::vector<std::string>{"1", "2", "3"}));

  // The next record starts a window of its own.
  history->append(numbered(4), *log);
  pass(window - step);
  EXPECT_EQ(seqs(readLines(active)).size(), 3u);
  pass(step);
  EXPECT_EQ(gate.writes(), before + 2);
  EXPECT_EQ(seqs(readLines(active)), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(SpooledEventHistoryTest, AFullBatchGoesAtOnceAndTheRecordAfterItWaitsForItsOwnWindow) {
  auto& gate = gates_.emplace_back();
  auto history = make("full", gate);
  const fs::path active = spool.parent_path() / "full" / RotatingHistoryFiles::kActiveFileName;
  const int before = gate.writes();
  const int full = static_cast<int>(SpooledEventHistory::kMostRecordsPerBatch);
  for (int i = 0; i <= full; ++i) history->append(numbered(i), *log);
  waitForQueue(*history);
  EXPECT_EQ(gate.writes(), before + 1);
  auto stored = seqs(readLines(active));
  ASSERT_EQ(stored.size(), SpooledEventHistory::kMostRecordsPerBatch) << "the full batch, without the one after it";
  EXPECT_EQ(stored.back(), std::to_string(full - 1));
  vt.scheduler().advance(SpooledEventHistory::kGatheringWindow, [&] { waitForQueue(*history); });
  stored = seqs(readLines(active));
  ASSERT_EQ(stored.size(), SpooledEventHistory::kMostRecordsPerBatch + 1);
  EXPECT_EQ(stored.back(), std::to_string(full));
}

// A text request is produced on the queue like before, but in the batch
// it was admitted into: between the records around it, in the same write.
TEST_F(SpooledEventHistoryTest, ATextRequestIsRecordedBetweenTheRecordsAroundItInTheirWrite) {
  auto& gate = gates_.emplace_back();
  auto history = make("texts", gate);
  const fs::path active = spool.parent_path() / "texts" / RotatingHistoryFiles::kActiveFileName;
  const int before = gate.writes();
  history->append(numbered(1), *log);
  DiagnosticEvent source = record("[DictationController] phase=publish");
  source.metadata = {{"seq", "99"}};  // the text events carry their source's fields
  history->appendText("hello there", HistoryTextKind::final, source, *log);
  history->append(numbered(2), *log);
  vt.scheduler().advance(SpooledEventHistory::kGatheringWindow, [&] { waitForQueue(*history); });
  EXPECT_EQ(gate.writes(), before + 1);
  EXPECT_EQ(seqs(readLines(active)), (std::vector<std::string>{"1", "99", "2"}));
}

// Timeline events are built in the gathering of the records around them,
// in admission order, and written with them when its window ends.
TEST_F(SpooledEventHistoryTest, TimelineEventsAreRecordedInTheWindowOfTheRecordsAroundThem) {
  auto& gate = gates_.emplace_back();
  auto history = make("timeline", gate);
  const fs::path active = spool.parent_path() / "timeline" / RotatingHistoryFiles::kActiveFileName;
  const int before = gate.writes();
  history->append(numbered(1), *log);
  DiagnosticTimeline::emit("launch_started", "AppLifecycle", {{"seq", "2"}}, std::nullopt, history);
  DiagnosticTimeline::emit("launch_started", "AppLifecycle", {{"seq", "3"}}, std::nullopt, history);
  history->append(numbered(4), *log);
  const auto step = std::chrono::milliseconds(1);
  vt.scheduler().advance(SpooledEventHistory::kGatheringWindow - step, [&] { waitForQueue(*history); });
  EXPECT_TRUE(seqs(readLines(active)).empty());
  vt.scheduler().advance(step, [&] { waitForQueue(*history); });
  EXPECT_EQ(gate.writes(), before + 1);
  EXPECT_EQ(seqs(readLines(active)), (std::vector<std::string>{"1", "2", "3", "4"}));
  // The fixture's external log is the records' log: one sequence of local copies.
  log->flush();
  std::vector<std::string> localCopies;
  for (const auto& line : readLines(log->fileURL())) {
    if (auto event = decodeDiagnosticEvent(line)) localCopies.push_back(event->metadata["seq"]);
  }
  EXPECT_EQ(localCopies, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(SpooledEventHistoryTest, ATimelineCheckpointSealsTheEventsEmittedBeforeItOnly) {
  auto history = make();
  UnifiedEventHistory::setShared(history);
  DiagnosticTimeline::emit("launch_started", "AppLifecycle", {{"seq", "1"}}, std::nullopt, history);
  DiagnosticTimeline::checkpoint();
  DiagnosticTimeline::emit("launch_started", "AppLifecycle", {{"seq", "2"}}, std::nullopt, history);
  UnifiedEventHistory::setShared(nullptr);
  history->drain();
  settle(*history);
  ASSERT_EQ(collector.uploads().size(), 1u);
  EXPECT_EQ(seqs(collector.uploads()[0].lines), (std::vector<std::string>{"1"}));
  EXPECT_EQ(seqs(readLines(spool / RotatingHistoryFiles::kActiveFileName)), (std::vector<std::string>{"2"}));
}

// The automatic checkpoint comes from a timer, not through the queue's
// order of admission: it still closes its file behind every record
// admitted before it fires, gathered or not.
TEST_F(SpooledEventHistoryTest, TheAutomaticCheckpointClosesItsFileBehindTheRecordsStillGathering) {
  auto history = make();
  auto pass = [&](platform::Duration by) {
    vt.scheduler().advance(by, [&] {
      waitForQueue(*history);
      settle(*history);
    });
  };
  history->append(numbered(1), *log);
  history->append(record("[AppLifecycle] event=launch_failed", DiagnosticLevel::error), *log);
  pass(SpooledEventHistory::kGatheringWindow);  // recorded: the checkpoint is due 200 ms later
  pass(std::chrono::milliseconds(190));
  history->append(numbered(2), *log);  // its window ends after the checkpoint
  pass(std::chrono::milliseconds(10));
  ASSERT_EQ(collector.uploads().size(), 1u);
  EXPECT_EQ(seqs(collector.uploads()[0].lines), (std::vector<std::string>{"1", "", "2"}));
  EXPECT_TRUE(seqs(readLines(spool / RotatingHistoryFiles::kActiveFileName)).empty());
}

// What the process does before it ends: the records admitted so far are
// recorded at once, their local copies handed to their log, without
// waiting for their window (whose timer may never fire again).
TEST_F(SpooledEventHistoryTest, AFlushRecordsWhatWasAdmittedWithoutWaitingForItsWindow) {
  auto history = make();
  for (int i = 1; i <= 3; ++i) history->append(numbered(i), *log);
  static_cast<UnifiedEventHistory&>(*history).flush();
  EXPECT_EQ(seqs(readLines(spool / RotatingHistoryFiles::kActiveFileName)),
            (std::vector<std::string>{"1", "2", "3"}));
  log->flush();
  std::vector<std::string> copies;
  for (const auto& line : readLines(log->fileURL())) {
    auto event = decodeDiagnosticEvent(line);
    if (event && event->metadata.count("eventID")) copies.push_back(event->metadata["seq"]);
  }
  EXPECT_EQ(copies, (std::vector<std::string>{"1", "2", "3"}));
}

// The local copies of a batch have waited out the history's window: they
// reach the log as the batch is recorded, without a window of the log's own
// (here one that would never end), after what the log was given before them.
TEST_F(SpooledEventHistoryTest, ABatchsLocalCopiesReachTheLogWithItWithoutTheLogsWindow) {
  auto logQueue = std::make_shared<platform::SerialQueue>("diagnostics-file-under-test");
  const fs::path folder = test::currentTmp() / "window-logs";
  auto local = std::make_shared<PersistentDiagnosticLog>(logQueue, vt.scheduler(), std::chrono::hours(1), folder);
  auto history = make();
  auto localLines = [&] {
    std::vector<std::string> found;
    for (const auto& line : readLines(local->fileURL())) {
      auto event = decodeDiagnosticEvent(line);
      if (!event) continue;
      found.push_back(event->metadata.count("eventID") ? event->metadata["seq"] : event->message);
    }
    return found;
  };
  DiagnosticEvent before = record("[Test] log only");
  local->append(before);
  for (int i = 1; i <= 3; ++i) history->append(numbered(i), *local);
  vt.scheduler().advance(SpooledEventHistory::kGatheringWindow - std::chrono::milliseconds(1),
                         [&] { waitForQueue(*history); });
  logQueue->drain();
  EXPECT_TRUE(localLines().empty()) << "written before either window ended";
  vt.scheduler().advance(std::chrono::milliseconds(1), [&] { waitForQueue(*history); });
  EXPECT_EQ(localLines(), (std::vector<std::string>{"[Test] log only", "1", "2", "3"}));
  EXPECT_EQ(local->backlogCounter()->load(), 0u);

  // Nothing is left for the log's own window to write a second time.
  vt.scheduler().advance(std::chrono::hours(1), [&] { waitForQueue(*history); });
  logQueue->drain();
  EXPECT_EQ(localLines().size(), 4u);
  history->drain();
  local.reset();
}

// The parent app's forwarded records arrive at whatever rate it sends them:
// every one is still a history line for the collector, but only a few a
// minute leave a local copy in the diagnostic log and the rest are counted,
// when their minute ends or when the history is flushed before the process
// ends, whichever comes first. The helper's own records keep every copy.
TEST_F(SpooledEventHistoryTest, AFloodOfForwardedRecordsKeepsEveryLineButOnlyAFewLocalCopiesAMinute) {
  constexpr int kFlood = 1'000;  // below the admission cap: nothing overflows
  constexpr int kKept = static_cast<int>(SpooledEventHistory::kForwardedCopiesPerInterval);
  const std::string counted = "local_copy_suppressed=" + std::to_string(kFlood - kKept);
  const struct {
    const char* name;
    bool forwarded;
    bool flushed;  // before the minute ends
    int copies;
    bool countBeforeTheMinuteEnds;
    bool countAfter;
  } cases[] = {
      {"forwarded", true, false, kKept, false, true},
      {"forwarded, then flushed", true, true, kKept, true, true},
      {"the helper's own", false, false, kFlood, false, false},
  };
  auto suppressionReceipts = [&] {
    std::vector<std::string> found;
    for (const auto& receipt : receipts()) {
      if (receipt.starts_with("local_copy_suppressed=")) found.push_back(receipt);
    }
    return found;
  };
  std::size_t countsBefore = 0;
  for (int c = 0; c < static_cast<int>(std::size(cases)); ++c) {
    const auto& k = cases[c];
    SCOPED_TRACE(k.name);
    auto history = make("flood-" + std::to_string(c));
    for (int i = 1; i <= kFlood; ++i) {
      if (k.forwarded) {
        history->appendExternal(numbered(i, c));
      } else {
        history->append(numbered(i, c), *log);
      }
    }
    if (k.flushed) {
      static_cast<UnifiedEventHistory&>(*history).flush();
    } else {
      history->drain();
    }
    EXPECT_EQ(suppressionReceipts().size(), countsBefore + (k.countBeforeTheMinuteEnds ? 1 : 0));
    pass(*history, SpooledEventHistory::kForwardedCopyInterval);
    const auto counts = suppressionReceipts();
    ASSERT_EQ(counts.size(), countsBefore + (k.countAfter ? 1 : 0)) << "counted once";
    if (k.countAfter) {
      EXPECT_EQ(counts.back(), counted);
    }
    countsBefore = counts.size();

    std::vector<std::string> expected;
    for (int i = 1; i <= kFlood; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(seqs(readLines(spool.parent_path() / ("flood-" + std::to_string(c)) /
                             RotatingHistoryFiles::kActiveFileName)),
              expected)
        << "every record is a history line";
    std::vector<std::string> copies;
    for (const auto& line : readLines(log->fileURL())) {
      auto event = decodeDiagnosticEvent(line);
      if (event && event->metadata.count("eventID") && event->metadata["attempt"] == std::to_string(c)) {
        copies.push_back(event->metadata["seq"]);
      }
    }
    expected.resize(static_cast<std::size_t>(k.copies));
    EXPECT_EQ(copies, expected) << "the first copies are kept";
  }
}

constexpr const char* kChildSpool = "RZ_HISTORY_CHILD_SPOOL";

// Runs only as the child of the kill test below: records batches of 1 to 7
// records and tells the parent how many are recorded after each batch.
TEST(SpooledEventHistoryChild, RecordsUntilKilled) {
  const char* folder = std::getenv(kChildSpool);
  if (!folder) GTEST_SKIP() << "runs only as another test's child process";
  auto log = std::make_shared<PersistentDiagnosticLog>(fs::path(folder) / "logs");
  SpooledEventHistory::Settings settings;
  settings.directory = fs::path(folder) / "spool";
  settings.endpoint = "https://127.0.0.1:9/v1/event-history";
  settings.appSessionID = kSession;
  settings.identity = {"1.2.3", "45", "production"};
  settings.transport = std::make_shared<HTTPSHistoryTransport>();
  settings.externalLog = log;
  auto history = SpooledEventHistory::start(std::move(settings), platform::systemScheduler(),
                                            platform::MainLoop::shared());
  int recorded = 0;
  for (int batch = 0;; ++batch) {
    for (int i = 0; i <= batch % 7; ++i) history->append(numbered(recorded++), *log);
    history->drain();
    std::printf("recorded %d\n", recorded);
    std::fflush(stdout);
  }
}

// A crash loses at most the batch being recorded: every record recorded
// before it is in the file, whole and in order, and what follows them is a
// run of whole lines in order too.
TEST(SpooledEventHistoryCrash, AKilledWriterKeepsEveryRecordedBatchInOrder) {
  test::TempDir dir;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    const fs::path folder = dir.path() / ("round" + std::to_string(round));
    test::ChildProcess child("/proc/self/exe", {"--gtest_filter=SpooledEventHistoryChild.RecordsUntilKilled"},
                             {{kChildSpool, folder.string()}});
    for (int i = 0; i < 200 && child.standardOutput().find("recorded") == std::string::npos; ++i) {
      child.collect(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
    child.signal(SIGKILL);
    child.wait();
    const std::string out = child.standardOutput();
    const auto last = out.rfind("recorded ");
    ASSERT_NE(last, std::string::npos) << child.standardError();
    const int recorded = std::stoi(out.substr(last + 9));

    // The next owner cuts a torn last line and keeps the rest.
    RotatingHistoryFiles files(folder / "spool", "production", RotatingHistoryFiles::kMaxThreshold,
                               platform::Runtime::clock());
    ASSERT_TRUE(files.available());
    const auto stored = seqs(readLines(folder / "spool" / RotatingHistoryFiles::kActiveFileName));
    ASSERT_GE(static_cast<int>(stored.size()), recorded) << "a recorded batch was lost";
    for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(stored[i], std::to_string(i)) << "line " << i;
  }
}

// ---- Archive links: a recording's evidence takes the history file written
// while it ran, and the history's own uploads wait while any link is held.

std::optional<UnifiedEventHistory::ArchiveFile> claim(SpooledEventHistory& history, const std::string& id) {
  std::promise<std::optional<UnifiedEventHistory::ArchiveFile>> claimed;
  history.claimArchiveCheckpoint(id, [&](auto file) { claimed.set_value(std::move(file)); });
  auto future = claimed.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

void acknowledge(SpooledEventHistory& history, const std::string& id, const std::string& fileID) {
  std::promise<void> done;
  history.acknowledgeArchiveCheckpoint(id, fileID, [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The history lines inside a claimed file.
std::vector<std::string> claimedLines(const UnifiedEventHistory::ArchiveFile& file) {
  auto bytes = platform::base64Decode(file.gzipBase64);
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  auto text = test::gunzipBytes(std::string(bytes->begin(), bytes->end()));
  EXPECT_TRUE(text);
  std::vector<std::string> lines;
  std::istringstream in(text.value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* kRecordingA = "5d1a2b3c-4d5e-4f60-8172-839405a6b7c8";
constexpr const char* kRecordingB = "6e2b3c4d-5e6f-4071-8283-94a5b6c7d8e9";

TEST_F(SpooledEventHistoryTest, AClaimHandsOverTheLinkedFileAndItsAcknowledgementDeletesIt) {
  auto history = make();
  history->reserveArchiveCheckpoint(kRecordingA);
  history->reserveArchiveCheckpoint(kRecordingA);  // one link, not two
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  checkpoint(*history);
  EXPECT_TRUE(collector.uploads().empty()) << "nothing leaves while a link is held";
  ASSERT_EQ(closedFiles().size(), 1u);

  auto file = claim(*history, kRecordingA);
  ASSERT_TRUE(file);
  auto lines = claimedLines(*file);
  ASSERT_GE(lines.size(), 2u) << "a header and the record";
  EXPECT_EQ(json::parse(lines[0])["batchID"], file->batchID);
  EXPECT_EQ(json::parse(lines.back())["event"]["sequence"], 1) << "the record";

  // A second claim before the acknowledgement hands the same file again.
  auto again = claim(*history, kRecordingA);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->batchID, file->batchID);

  acknowledge(*history, kRecordingA, file->batchID);
  EXPECT_TRUE(closedFiles().empty());
  EXPECT_FALSE(fs::exists(spool / (file->batchID + ".closed.jsonl.gz")));
  EXPECT_FALSE(claim(*history, kRecordingA)) << "an acknowledged batch is gone";
  pass(*history, std::chrono::seconds(60));
  EXPECT_TRUE(collector.uploads().empty()) << "the archive took it; the collector never sees it";
}

// The file handed over holds the timeline events emitted before the claim,
// without waiting for the window they gather in.
TEST_F(SpooledEventHistoryTest, AClaimedFileHoldsTheTimelineEventsEmittedBeforeTheClaim) {
  auto history = make();
  history->reserveArchiveCheckpoint(kRecordingA);
  DiagnosticTimeline::emit("launch_started", "AppLifecycle", {{"seq", "7"}}, std::nullopt, history);
  auto file = claim(*history, kRecordingA);
  ASSERT_TRUE(file);
  EXPECT_EQ(seqs(claimedLines(*file)), (std::vector<std::string>{"7"}));
  acknowledge(*history, kRecordingA, file->batchID);
}

TEST_F(SpooledEventHistoryTest, ArchiveLinksReleaseTheHistorysOwnUploads) {
  struct Case {
    std::string name;
    std::function<void(SpooledEventHistory&)> release;
    platform::Duration backdate{};  // how long ago the link was made
  };
  const std::vector<Case> cases = {
      {"an acknowledgement without a file id only drops the link",
       [](SpooledEventHistory& h) { acknowledge(h, kRecordingA, ""); }},
      {"an acknowledgement for another batch keeps the file",
       [](SpooledEventHistory& h) { acknowledge(h, kRecordingA, platform::makeUUID()); }},
      {"a link older than the longest evidence lifetime lapses",
       [this](SpooledEventHistory&) { vt.scheduler().setWallTime(std::chrono::system_clock::now()); },
       SpooledEventHistory::kArchiveLinkLifetime + std::chrono::minutes(1)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The files' own dates stay real, so only the link ages.
    vt.scheduler().setWallTime(std::chrono::system_clock::now() - cases[i].backdate);
    auto history = make("production-links-" + std::to_string(i));
    spool = history->directory();
    const auto before = collector.uploads().size();
    history->reserveArchiveCheckpoint(kRecordingA);
    history->append(record("[AppLifecycle] event=launch_started"), *log);
    auto file = claim(*history, kRecordingA);
    ASSERT_TRUE(file);
    checkpoint(*history);
    EXPECT_EQ(collector.uploads().size(), before);
    cases[i].release(*history);
    checkpoint(*history);
    ASSERT_EQ(collector.uploads().size(), before + 1) << "uploads go on";
    EXPECT_EQ(collector.uploads().back().batchID, file->batchID);
  }
}

// A reserved link keeps the file it names from pruning as from uploading;
// once it is released, the expired file is pruned and counted.
TEST_F(SpooledEventHistoryTest, AReservedLinkHoldsPruningBackUntilItIsReleased) {
  auto history = make();
  history->reserveArchiveCheckpoint(kRecordingA);
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  checkpoint(*history);
  ASSERT_EQ(closedFiles().size(), 1u);

  // The file's own date stays real: eight days on, it is past its age.
  vt.scheduler().setWallTime(std::chrono::system_clock::now() + std::chrono::hours(8 * 24));
  pass(*history, std::chrono::seconds(40));
  EXPECT_EQ(closedFiles().size(), 1u) << "the linked file stays";
  EXPECT_FALSE(contains(receipts(), "backlog_expired=1"));

  acknowledge(*history, kRecordingA, "");
  pass(*history, std::chrono::seconds(40));
  EXPECT_TRUE(closedFiles().empty());
  EXPECT_TRUE(contains(receipts(), "backlog_expired=1"));
  EXPECT_TRUE(collector.uploads().empty());
}

// A file handed to a recording's evidence that leaves another way (the
// collector took it, or pruning did) no longer ties the recording to it:
// the recording's next link takes the file being written.
TEST_F(SpooledEventHistoryTest, AClaimedFileThatLeavesAnotherWayFreesItsRecordingsNextLink) {
  struct Case {
    std::string name;
    std::function<void(SpooledEventHistory&)> leave;
  };
  const std::vector<Case> cases = {
      {"delivered to the collector", [this](SpooledEventHistory& h) { checkpoint(h); }},
      {"pruned for its age",
       [this](SpooledEventHistory& h) {
         vt.scheduler().setWallTime(std::chrono::system_clock::now() + std::chrono::hours(8 * 24));
         pass(h, std::chrono::seconds(40));
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    vt.scheduler().setWallTime(std::chrono::system_clock::now());
    auto history = make("production-claimed-" + std::to_string(i));
    spool = history->directory();
    history->reserveArchiveCheckpoint(kRecordingA);
    history->append(record("[AppLifecycle] event=launch_started"), *log);
    auto first = claim(*history, kRecordingA);
    ASSERT_TRUE(first);
    // Acknowledged for another batch: the link goes, the claimed file stays.
    acknowledge(*history, kRecordingA, platform::makeUUID());
    cases[i].leave(*history);
    ASSERT_TRUE(closedFiles().empty());

    history->reserveArchiveCheckpoint(kRecordingA);
    history->append(record("[AppLifecycle] event=launch_started"), *log);
    auto next = claim(*history, kRecordingA);
    ASSERT_TRUE(next) << "the recording's link names the file being written";
    EXPECT_NE(next->batchID, first->batchID);
    acknowledge(*history, kRecordingA, next->batchID);
  }
}

TEST_F(SpooledEventHistoryTest, TwoRecordingsOnOneFileDeleteItWithTheLastAcknowledgement) {
  auto history = make();
  history->reserveArchiveCheckpoint(kRecordingA);
  history->reserveArchiveCheckpoint(kRecordingB);
  history->reserveArchiveCheckpoint("not-a-recording-id");
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  auto first = claim(*history, kRecordingA);
  auto second = claim(*history, kRecordingB);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->batchID, second->batchID);
  EXPECT_FALSE(claim(*history, "not-a-recording-id"));

  acknowledge(*history, kRecordingA, first->batchID);
  EXPECT_EQ(closedFiles().size(), 1u) << "the other recording still needs it";
  acknowledge(*history, kRecordingB, second->batchID);
  EXPECT_TRUE(closedFiles().empty());
}

TEST_F(SpooledEventHistoryTest, TheLinkLimitRefusesTheFiveHundredThirteenthReservation) {
  auto history = make();
  std::vector<std::string> ids;
  for (int i = 0; i < 513; ++i) ids.push_back(platform::makeUUID());
  for (auto& id : ids) {
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    history->reserveArchiveCheckpoint(id);
  }
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  history->drain();
  EXPECT_TRUE(contains(receipts(), "archive_link_limit=1"));
  EXPECT_TRUE(claim(*history, ids[511]));
  EXPECT_FALSE(claim(*history, ids[512]));
}

TEST_F(SpooledEventHistoryTest, OverflowAndOversizedRecordsLeaveGapEvents) {
  auto history = make();
  QueueHold hold(*history);
  for (int i = 0; i < SpooledEventHistory::kMaxPending + 2; ++i) {
    history->append(record("[AppLifecycle] event=launch_started"), *log);
  }
  history->append(record(std::string(SpooledEventHistory::kMaxMessageBytes + 1, 'x')), *log);
  hold.release();
  history->drain();
  EXPECT_TRUE(contains(receipts(), "queue_overflow=2")) << "reported once, by the first record recorded";

  checkpoint(*history);  // the first gap: "oversized_event" sorts first
  checkpoint(*history);  // the second
  std::vector<std::string> lines;
  for (const auto& upload : collector.uploads()) lines.insert(lines.end(), upload.lines.begin(), upload.lines.end());
  EXPECT_EQ(gaps(lines), (std::vector<std::string>{"oversized_event=1", "queue_overflow=2"}));
  std::size_t events = 0;
  for (const auto& upload : collector.uploads()) events += upload.lines.size() - 1;
  EXPECT_EQ(events, SpooledEventHistory::kMaxPending + 2u) << "every admitted record and the two gap events";
}

TEST_F(SpooledEventHistoryTest, AdmissionLimitsAreExactAndEditorDetailHasALowerCap) {
  auto history = make();
  QueueHold hold(*history);
  DiagnosticEvent atLimit = record(std::string(SpooledEventHistory::kMaxMessageBytes, 'x'));
  DiagnosticEvent manyKeys = record("[AppLifecycle]");
  for (int i = 0; i < 256; ++i) manyKeys.metadata["k" + std::to_string(i)] = "v";
  DiagnosticEvent tooManyKeys = manyKeys;
  tooManyKeys.metadata["k256"] = "v";
  DiagnosticEvent heavyMetadata = record("[AppLifecycle]");
  heavyMetadata.metadata["k"] = std::string(SpooledEventHistory::kMaxMetadataBytes - 1, 'v');
  DiagnosticEvent tooHeavy = heavyMetadata;
  tooHeavy.metadata["k"] += "v";
  for (const auto* event : {&atLimit, &manyKeys, &tooManyKeys, &heavyMetadata, &tooHeavy}) history->append(*event, *log);
  // 5 sent, 3 admitted; fill to the editor cap with ordinary records.
  for (int i = 3; i < SpooledEventHistory::kMaxPendingEditorDetail; ++i) history->append(record("[AppLifecycle]"), *log);
  history->append(record("[OpaqueIBeamCapture]", DiagnosticLevel::notice, "OpaqueIBeamCapture"), *log);  // over
  history->append(record("[OpaqueIBeamCapture]", DiagnosticLevel::warning, "OpaqueIBeamCapture"), *log);  // in
  history->append(record("[AppLifecycle]"), *log);  // in
  hold.release();
  history->drain();
  EXPECT_TRUE(contains(receipts(), "queue_overflow=1"));
  checkpoint(*history);
  std::vector<std::string> lines = collector.uploads().at(0).lines;
  EXPECT_EQ(gaps(lines), (std::vector<std::string>{"oversized_event=2"}));
  EXPECT_EQ(lines.size(), 1u + SpooledEventHistory::kMaxPendingEditorDetail + 2u + 1u);
}

TEST_F(SpooledEventHistoryTest, TheEarlierSpoolLayoutIsConvertedOrSetAside) {
  const UnifiedEventHistoryIdentity identity{"1.0.0", "9", "production"};
  std::string pending;
  std::vector<std::string> keptIDs;
  for (uint64_t i = 1; i <= 3; ++i) {
    auto event = historyEvent(i);
    keptIDs.push_back(event.id);
    pending += encodeHistoryEvent(event) + "\n";
  }
  pending += "{not json\n\n";
  pending += encodeHistoryEvent(historyEvent(4, "NoSuchCategoryAnywhere")) + "\n";

  auto batch = [&](uint64_t first, std::size_t count, bool allValid = true) {
    UnifiedHistoryBatch sealed;
    sealed.batchID = platform::makeUUID();
    sealed.version = "2.0.0";
    sealed.build = "10";
    sealed.channel = "production";
    for (std::size_t i = 0; i < count; ++i) sealed.events.push_back(historyEvent(first + i));
    if (!allValid) sealed.events.push_back(historyEvent(first + count, "NoSuchCategoryAnywhere"));
    return sealed;
  };
  auto older = batch(10, 2);
  auto newer = batch(20, 2);
  auto mixed = batch(30, 500, false);
  const std::string cut = test::gzipBytes(encodeHistoryBatch(batch(40, 2)));

  writeBytes(spool / "pending.jsonl", pending);
  writeBytes(spool / "pending-identity.json", encodeHistoryIdentity(identity));
  writeBytes(spool / "100-older.json.gz", test::gzipBytes(encodeHistoryBatch(older)));
  writeBytes(spool / "200-newer.json.gz", test::gzipBytes(encodeHistoryBatch(newer)));
  writeBytes(spool / "300-mixed.json.gz", test::gzipBytes(encodeHistoryBatch(mixed)));
  writeBytes(spool / "400-cut.json.gz", cut.substr(0, cut.size() / 2));
  std::string large = test::gzipBytes(encodeHistoryBatch(batch(50, 1)));
  large.resize(LegacyHistorySpool::kMaxSealedBatchBytes + 1, '\0');
  writeBytes(spool / "500-large.json.gz", large);
  writeBytes(spool / "notes.json.gz", "left alone");

  auto history = make();
  EXPECT_FALSE(history->unavailable());
  ASSERT_EQ(closedFiles().size(), 1u) << "what the start converted is closed into one batch";
  std::vector<std::string> ids, builds;
  for (const auto& line : readLines(closedFiles()[0])) {
    auto entry = json::parse(line);
    if (!entry.contains("event")) continue;
    ids.push_back(entry["event"]["id"]);
    builds.push_back(entry["build"]);
  }
  std::vector<std::string> expectedIDs = keptIDs;
  for (const auto* sealed : {&older, &newer}) {
    for (const auto& event : sealed->events) expectedIDs.push_back(event.id);
  }
  EXPECT_EQ(ids, expectedIDs) << "pending lines first, then the batches in name order";
  EXPECT_EQ(builds, (std::vector<std::string>{"9", "9", "9", "10", "10", "10", "10"}));

  std::vector<std::string> left;
  for (auto& entry : fs::directory_iterator(spool)) left.push_back(entry.path().filename().string());
  auto setAside = [&](const std::string& name) {
    return std::count_if(left.begin(), left.end(), [&](const std::string& file) {
      return file.starts_with(name + ".invalid-") && file.size() == name.size() + 9 + 36;
    });
  };
  EXPECT_EQ(setAside("300-mixed.json.gz"), 1) << "one bad event sets the whole batch aside";
  EXPECT_EQ(setAside("400-cut.json.gz"), 1);
  EXPECT_EQ(setAside("500-large.json.gz"), 1);
  EXPECT_TRUE(fs::exists(spool / "notes.json.gz"));
  for (const char* gone : {"pending.jsonl", "pending-identity.json", "100-older.json.gz", "200-newer.json.gz"}) {
    EXPECT_FALSE(fs::exists(spool / gone)) << gone;
  }
  const auto found = receipts();
  EXPECT_EQ(std::count(found.begin(), found.end(), "legacy_file_quarantined=1"), 3);
}

TEST_F(SpooledEventHistoryTest, AnUnusableOpenBatchIsSetAsideWithItsIdentity) {
  struct Case {
    std::string name;
    std::optional<std::string> identity;
    std::string pending;
    std::vector<std::string> setAside;
  };
  const std::string line = encodeHistoryEvent(historyEvent(1)) + "\n";
  const std::vector<Case> cases = {
      {"no identity", std::nullopt, line, {"pending.jsonl"}},
      {"another channel", encodeHistoryIdentity({"1.0.0", "9", "development"}), line,
       {"pending.jsonl", "pending-identity.json"}},
      {"a bad version", encodeHistoryIdentity({"v1", "9", "production"}), line, {"pending.jsonl", "pending-identity.json"}},
      {"an identity over its limit", std::string(4097, ' '), line, {"pending.jsonl", "pending-identity.json"}},
      {"an open batch over its limit", encodeHistoryIdentity({"1.0.0", "9", "production"}), std::string(24'577, '\n'),
       {"pending.jsonl", "pending-identity.json"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    spool = test::currentTmp() / "logs" / "EventHistory" / ("case" + std::to_string(i));
    writeBytes(spool / "pending.jsonl", cases[i].pending);
    if (cases[i].identity) writeBytes(spool / "pending-identity.json", *cases[i].identity);
    auto history = make("case" + std::to_string(i));
    EXPECT_FALSE(history->unavailable());
    for (const auto& name : cases[i].setAside) {
      EXPECT_FALSE(fs::exists(spool / name)) << name;
      bool found = false;
      for (auto& entry : fs::directory_iterator(spool)) {
        found = found || entry.path().filename().string().starts_with(name + ".invalid-");
      }
      EXPECT_TRUE(found) << name;
    }
    EXPECT_TRUE(closedFiles().empty()) << "nothing converted";
  }
}

TEST_F(SpooledEventHistoryTest, DamagedActiveFiles) {
  // A header that cannot be read: the file is set aside as it was, never
  // rewritten, and the history records on the same launch; the lost file is
  // told once in the log and once as a gap event.
  const std::string garbage = "\x1f\x8b garbage\n{\"version\":\"1\"}\n";
  writeBytes(spool / "active.jsonl", garbage);
  {
    auto history = make();
    EXPECT_FALSE(history->unavailable());
    history->append(record("[AppLifecycle] event=launch_started"), *log);
    history->drain();
    std::vector<fs::path> aside;
    for (auto& entry : fs::directory_iterator(spool)) {
      if (entry.path().filename().string().starts_with("active.jsonl.invalid-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readBytes(aside[0]), garbage);
    const auto lines = readLines(spool / "active.jsonl");
    ASSERT_EQ(lines.size(), 2u) << "a fresh header and the new record";
    EXPECT_EQ(json::parse(lines[1])["event"]["sequence"], 1);
    const auto found = receipts();
    EXPECT_EQ(std::count(found.begin(), found.end(), "quarantined=1"), 1);
    checkpoint(*history);
    const auto uploads = collector.uploads();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(gaps(uploads.back().lines), (std::vector<std::string>{"quarantined=1"}));
    // The gap event is one the collector's contract takes.
    expectContractEvents(uploads.back().lines);
  }

  // Complete lines and half a line after a crash: the lines are kept and
  // closed into a batch before anything new is recorded.
  fs::remove_all(spool);
  HistoryFileHeader header{2, platform::makeUUID(), "production"};
  std::string active = header.encoded() + "\n";
  for (uint64_t i = 1; i <= 40; ++i) {
    active += historyFileEntry({"1.0.0", "9", "production"}, historyEvent(i)).encoded() + "\n";
  }
  active += R"({"version":"1.0.0","build":"9","event":{"id":)";
  writeBytes(spool / "active.jsonl", active);
  auto history = make();
  EXPECT_FALSE(history->unavailable());
  ASSERT_EQ(closedFiles().size(), 1u);
  EXPECT_EQ(readLines(closedFiles()[0]).size(), 41u);
  EXPECT_EQ(closedFiles()[0].filename().string(), header.batchID + ".closed.jsonl");
}

// What stands in the active file's place and cannot be opened (a folder, a
// file the helper may not write) is set aside like a damaged file: the
// history records on the same launch and the lost file is told once. Where
// the place cannot be used at all, the history is off for the launch and one
// line says so and why, however many records come after.
TEST_F(SpooledEventHistoryTest, AnActiveFileThatCannotBeOpened) {
  const auto folderInPlace = [](const fs::path& active) {
    fs::create_directories(active);
    writeBytes(active / "left.txt", "whatever it held");
  };
  const struct {
    const char* name;
    std::function<void(const fs::path& active)> layOut;
    std::vector<test::FailurePoint> faults;
    std::string told;  // the line that says the history is off, if it is
  } cases[] = {
      {"a folder in its place", folderInPlace, {}, ""},
      {"a file the helper may not write", [](const fs::path& active) { writeBytes(active, "{}\n"); },
       {{test::FileOperation::open, 1, EACCES}}, ""},
      {"a folder in its place that cannot be moved", folderInPlace, {{test::FileOperation::rename, 1, EACCES}},
       "[EventHistory] reason=storage_unavailable count=1 place=active_file errno=13"},
  };
  const auto messages = [&] {
    log->flush();
    std::vector<std::string> found;
    for (const auto& line : readLines(log->fileURL())) {
      if (auto event = decodeDiagnosticEvent(line)) found.push_back(event->message);
    }
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string channel = "unusable-" + std::to_string(&c - cases);
    const fs::path folder = spool.parent_path() / channel;
    const fs::path active = folder / RotatingHistoryFiles::kActiveFileName;
    c.layOut(active);
    auto& faults = faults_.emplace_back();
    auto& files = faultyFiles_.emplace_back(faults);
    for (const auto& fault : c.faults) faults.failAt(fault.kind, fault.nth, fault.error);
    const auto toldBefore = messages();
    auto history = make(channel, files);
    std::promise<bool> availability;
    history->observeAvailability([&](bool available) { availability.set_value(available); });
    EXPECT_EQ(availability.get_future().get(), c.told.empty());
    for (int i = 0; i < 3; ++i) history->append(record("[AppLifecycle] event=launch_started"), *log);
    history->drain();
    history->tick();
    history->drain();
    auto told = messages();
    told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(toldBefore.size()));
    std::vector<fs::path> aside;
    for (auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("active.jsonl.invalid-")) aside.push_back(entry.path());
    }
    if (!c.told.empty()) {
      EXPECT_TRUE(history->unavailable());
      EXPECT_EQ(std::count(told.begin(), told.end(), c.told), 1) << "said once, with the place and the error";
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(fs::is_directory(active)) << "left as it stands";
      continue;
    }
    EXPECT_FALSE(history->unavailable());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readLines(active).size(), 5u) << "a fresh header, the launch's records and the tick's gap event";
    EXPECT_EQ(std::count(told.begin(), told.end(), "[EventHistory] reason=quarantined count=1"), 1);
    for (const auto& line : told) EXPECT_EQ(line.find("storage_unavailable"), std::string::npos) << line;
    checkpoint(*history);
    const auto uploads = collector.uploads();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().lines.size(), 5u) << "the launch's records and the gap event";
    EXPECT_EQ(gaps(uploads.back().lines), (std::vector<std::string>{"quarantined=1"}));
  }
}

// What the previous run left in the active file is read only at its head
// and its end, never through: a large file whose middle no reader would
// take for history lines becomes a batch as it stands, while a file with a
// bad head or a bad end is set aside whole, told once as a lost file, and
// the history records on the same launch.
TEST_F(SpooledEventHistoryTest, TheActiveFileIsReadOnlyAtItsHeadAndItsEnd) {
  std::string middle(3 << 20, 'x');
  middle.replace(4'096, 12, std::string("\0\x01garbage {", 12));
  const struct {
    const char* name;
    bool sealed;  // becomes a batch as it stands; otherwise set aside
    std::function<std::string(const std::string& header, const std::string& entry)> text;
  } cases[] = {
      {"an unreadable middle", true,
       [&](const std::string& header, const std::string& entry) { return header + entry + middle + "\n" + entry; }},
      {"a bad head", false,
       [&](const std::string&, const std::string& entry) {
         return std::string("{\"schema\":2,\0\0\n", 15) + entry + middle + "\n" + entry;
       }},
      {"a bad end", false,
       [&](const std::string& header, const std::string& entry) {
         return header + entry + middle + "\n" + entry + std::string(70'000, '\0');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string channel = "left-" + std::to_string(&c - cases);
    const fs::path folder = spool.parent_path() / channel;
    fs::create_directories(folder);
    const HistoryFileHeader header{2, platform::makeUUID(), channel};
    const std::string entry = historyFileEntry({"1.0.0", "9", channel}, historyEvent(1)).encoded() + "\n";
    const std::string text = c.text(header.encoded() + "\n", entry);
    writeBytes(folder / "active.jsonl", text);
    log->flush();
    const auto receiptsBefore = receipts();
    auto history = make(channel);
    EXPECT_FALSE(history->unavailable());
    std::vector<fs::path> aside, closed;
    for (const auto& item : fs::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      if (name.starts_with("active.jsonl.invalid-")) aside.push_back(item.path());
      if (name.ends_with(".closed.jsonl")) closed.push_back(item.path());
    }
    auto told = receipts();
    told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(receiptsBefore.size()));
    if (c.sealed) {
      EXPECT_TRUE(aside.empty());
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_EQ(closed[0].filename().string(), header.batchID + ".closed.jsonl");
      EXPECT_TRUE(readBytes(closed[0]) == text) << "sealed byte for byte";
      EXPECT_EQ(std::count(told.begin(), told.end(), "quarantined=1"), 0);
    } else {
      EXPECT_TRUE(closed.empty());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(readBytes(aside[0]) == text) << "set aside byte for byte";
      EXPECT_EQ(std::count(told.begin(), told.end(), "quarantined=1"), 1);
    }
    history->append(record("[AppLifecycle] event=launch_started"), *log);
    history->drain();
    EXPECT_EQ(readLines(folder / "active.jsonl").size(), 2u) << "a header and the launch's record";
  }
}

// A crash while the history's new active file was being written leaves its
// hidden temporary in the spool; the next start removes it, and leaves
// every other file there alone.
TEST_F(SpooledEventHistoryTest, AStartRemovesTheActiveFilesLeftoverTemporaryOnly) {
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {".active.jsonl.tmp-5e0c81a2", true},
      {".active.jsonl.tmp-notours!", false},
      {".writer.lock.tmp-5e0c81a2", false},
      {"Notes.txt", false},
  };
  fs::create_directories(spool);
  for (const auto& c : cases) writeBytes(spool / c.name, "{\"schema\":2}\n");
  auto history = make();
  EXPECT_FALSE(history->unavailable());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(spool / c.name), !c.removed) << c.name;
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  checkpoint(*history);
  ASSERT_EQ(collector.uploads().size(), 1u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(spool / c.name), !c.removed) << c.name << " after an upload";
}

// The helper's own failure lines, as their producers write them, keep
// their reasons through the history: a category and fields its contract
// holds. What only the local log keeps (a domain, a file name, the system's
// own message) comes after them and is counted as left out. The lines each
// producer writes are pinned by that producer's own tests; the diagnostic
// log's are made here by the log itself. (A drawing module that cannot be
// loaded is told the same way; the helper process test without one reads it
// back.)
TEST_F(SpooledEventHistoryTest, TheHelpersFailureLinesKeepTheirReasonsInTheHistory) {
  // The records a producer wrote that begin with `prefix`.
  const auto loggedBy = [](const fs::path& file, const std::string& prefix) {
    std::vector<DiagnosticEvent> found;
    for (auto& event : test::readLogEvents(file)) {
      if (event.message.starts_with(prefix)) found.push_back(std::move(event));
    }
    return found;
  };
  // A line as the logging call records it, its category read from it, with
  // the metadata its producer gives it.
  const auto told = [](std::string message, DiagnosticLevel level = DiagnosticLevel::warning,
                       DiagnosticMetadata metadata = {}) {
    return [message = std::move(message), level, metadata = std::move(metadata)] {
      auto event = record(message, level, Diagnostics::category(message));
      event.metadata = metadata;
      return std::vector<DiagnosticEvent>{event};
    };
  };
  struct Row {
    const char* name;
    std::function<std::vector<DiagnosticEvent>()> produce;
    std::string category;
    std::map<std::string, std::string> fields;
    int omitted = 0;  // the local log's own tokens after the fields
  };
  const std::string domain = " domain=com.zazoruzidu.DezodUdividozor";
  // The preferences store's own lines for a file that is not a property
  // list, read and then written (which sets it aside): the `which`th (the
  // read's, then the write's).
  const auto preferences = [](std::size_t which) {
    return [which] {
      static int made = 0;
      const std::string name = "com.zazoruzidu.damaged-" + std::to_string(++made);
      auto lines = std::make_shared<std::vector<std::string>>();
      platform::UserDefaults::setProblemReporter([lines](const std::string& line) { lines->push_back(line); });
      writeBytes(platform::paths::preferences() / (name + ".plist"), "not a property list");
      {
        platform::UserDefaults store(name);
        (void)store.object("a");
        (void)store.set("fresh", true);
      }
      platform::UserDefaults::setProblemReporter({});
      std::vector<DiagnosticEvent> found;
      if (lines->size() == 2) found.push_back(record((*lines)[which], DiagnosticLevel::error,
                                                     Diagnostics::category((*lines)[which])));
      return found;
    };
  };
  // A connection identity whose file is damaged, signing once.
  const auto damagedIdentity = [] {
    test::CapturedDiagnostics captured;
    test::TempDir folder{"rz-identity"};
    const auto file = folder.path() / DictationConnectionIdentity::kIdentityFileName;
    writeBytes(file, "not json");
    fs::permissions(folder.path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    RelayURLRequest request;
    request.url = "wss://127.0.0.1:8443/v4/dictation/connection";
    DictationConnectionIdentity(folder.path())
        .sign(request, "kv_session_" + std::string(40, 't'), platform::makeUUID());
    platform::MainLoop::shared().runUntilIdle();
    return captured.events("[PersistentDictation]");
  };
  const std::vector<Row> rows = {
      {"the diagnostic log meets a full disk",
       [&] {
         test::TempDir base{"rz-log-faults"};
         test::FileFaults faults;
         test::FaultyFileSystem files{faults};
         PersistentDiagnosticLog failing{std::make_shared<platform::SerialQueue>("test.log"),
                                         platform::systemScheduler(), platform::Duration::zero(), base.path(),
                                         1'000'000, 3, files};
         const auto write = [&](const std::string& message) {
           DiagnosticLogHold hold;
           failing.append(record(message));
         };
         write("[AppLifecycle] event=before");
         failing.flush();
         faults.limitSpace(0);
         write("[AppLifecycle] event=lost");
         failing.flush();
         faults.clear();
         write("[AppLifecycle] event=after");
         failing.flush();
         return loggedBy(failing.fileURL(), "[Logging]");
       },
       "Logging",
       {{"action", "dropped"}, {"reason", "storage_limit"}, {"count", "1"}, {"unit", "events"}, {"errorCode", "28"}}},
      {"the logging call's queue overflows",
       [&] {
         test::CapturedDiagnostics captured;
         std::thread([] {
           for (std::size_t i = 0; i < Diagnostics::kMaximumQueuedRecords + 3; ++i) {
             Diagnostics::shared().record("[AppLifecycle] event=flood", DiagnosticLevel::debug);
           }
         }).join();
         platform::MainLoop::shared().runUntilIdle();
         return captured.events("[Logging]");
       },
       "Logging",
       {{"action", "dropped"}, {"reason", "queue_overflow"}, {"count", "3"}, {"unit", "events"}}},
      // The preferences file.
      {"a preferences file that is not a property list", preferences(0), "App",
       {{"source", "settings"}, {"action", "load"}, {"outcome", "failed"}, {"reason", "invalidInput"}}, 1},
      {"a preferences file that is too large",
       told("[App] source=settings action=load outcome=failed reason=sizeLimitExceeded" + domain,
            DiagnosticLevel::error),
       "App", {{"source", "settings"}, {"action", "load"}, {"reason", "sizeLimitExceeded"}}, 1},
      {"a preferences file that cannot be read",
       told("[App] source=settings action=load outcome=failed reason=unavailable errorCode=13" + domain,
            DiagnosticLevel::error),
       "App", {{"source", "settings"}, {"action", "load"}, {"reason", "unavailable"}, {"errorCode", "13"}}, 1},
      {"a preferences domain that is not a file name",
       told("[App] source=settings action=load outcome=failed reason=rejected domain=.. store=memory_only",
            DiagnosticLevel::error),
       "App", {{"source", "settings"}, {"action", "load"}, {"reason", "rejected"}}, 1},
      {"a damaged preferences file set aside", preferences(1), "App",
       {{"source", "settings"}, {"action", "quarantined"}}, 1},
      {"a damaged preferences file that cannot be set aside",
       told("[App] source=settings action=quarantined outcome=failed reason=storage_failed errorCode=30" + domain,
            DiagnosticLevel::error),
       "App",
       {{"source", "settings"}, {"action", "quarantined"}, {"outcome", "failed"}, {"reason", "storage_failed"},
        {"errorCode", "30"}},
       1},
      {"a hundred damaged preferences files already set aside",
       told("[App] source=settings action=quarantined outcome=failed reason=file_count_limit" + domain,
            DiagnosticLevel::error),
       "App", {{"source", "settings"}, {"action", "quarantined"}, {"reason", "file_count_limit"}}, 1},
      {"preferences that cannot be written: a full disk",
       told("[App] source=settings action=write_failed reason=storage_limit errorCode=28" + domain,
            DiagnosticLevel::error),
       "App", {{"source", "settings"}, {"action", "write_failed"}, {"reason", "storage_limit"}, {"errorCode", "28"}},
       1},
      {"preferences that cannot be written: no folder",
       told("[App] source=settings action=write_failed reason=couldNotCreateDirectory errorCode=13" + domain,
            DiagnosticLevel::error),
       "App", {{"source", "settings"}, {"action", "write_failed"}, {"reason", "couldNotCreateDirectory"}}, 1},
      {"a preferences value that cannot be stored",
       told("[App] source=settings action=write_failed reason=invalidInput" + domain + " key=k",
            DiagnosticLevel::error),
       "App", {{"source", "settings"}, {"action", "write_failed"}, {"reason", "invalidInput"}}, 1},
      {"preferences that cannot be serialised",
       told("[App] source=settings action=write_failed reason=invalidOutput" + domain, DiagnosticLevel::error),
       "App", {{"source", "settings"}, {"action", "write_failed"}, {"reason", "invalidOutput"}}, 1},
      // The account session.
      {"an account session file others may read",
       told("[AccountSession] phase=rejected source=credential reason=insecureCredentialFile "
            "error=The credential file is readable by others.",
            DiagnosticLevel::error),
       "AccountSession", {{"phase", "rejected"}, {"source", "credential"}, {"reason", "insecureCredentialFile"}}, 1},
      {"an account session that is not UTF-8",
       told("[AccountSession] phase=rejected source=credential reason=invalidCredentialEncoding error=x",
            DiagnosticLevel::error),
       "AccountSession", {{"phase", "rejected"}, {"reason", "invalidCredentialEncoding"}}, 1},
      {"an account session that cannot be read",
       told("[AccountSession] phase=rejected source=credential reason=storage_failed error=x", DiagnosticLevel::error),
       "AccountSession", {{"phase", "rejected"}, {"reason", "storage_failed"}}, 1},
      // The connection identity.
      {"a damaged connection identity set aside", damagedIdentity, "PersistentDictation",
       {{"phase", "quarantined"}, {"source", "credential"}, {"reason", "invalidCredential"}, {"outcome", "replaced"}},
       1},
      {"a damaged connection identity that cannot be set aside",
       told("[PersistentDictation] phase=quarantined source=credential reason=invalidCredentialEncoding "
            "outcome=failed errorCode=13 cause=not_utf8"),
       "PersistentDictation",
       {{"phase", "quarantined"}, {"reason", "invalidCredentialEncoding"}, {"outcome", "failed"}, {"errorCode", "13"}},
       1},
      {"a connection identity folder others may read",
       told("[PersistentDictation] phase=rejected source=credential reason=insecureContainer errorCode=1 "
            "cause=insecure_folder"),
       "PersistentDictation", {{"phase", "rejected"}, {"reason", "insecureContainer"}, {"errorCode", "1"}}, 1},
      {"a connection identity lock that cannot be taken",
       told("[PersistentDictation] phase=rejected source=credential reason=unavailable errorCode=1 "
            "cause=lock_unavailable"),
       "PersistentDictation", {{"phase", "rejected"}, {"reason", "unavailable"}}, 1},
      {"a connection identity that cannot be saved",
       told("[PersistentDictation] phase=rejected source=credential reason=storage_failed errorCode=28 "
            "cause=save_failed"),
       "PersistentDictation", {{"phase", "rejected"}, {"reason", "storage_failed"}, {"errorCode", "28"}}, 1},
      {"a connection identity past its last sequence",
       told("[PersistentDictation] phase=rejected source=credential reason=invalidCredential "
            "cause=sequence_exhausted"),
       "PersistentDictation", {{"phase", "rejected"}, {"reason", "invalidCredential"}}, 1},
      {"a connection identity folder that cannot be made",
       told("[PersistentDictation] phase=rejected source=credential reason=couldNotCreateDirectory errorCode=13 "
            "cause=folder_unavailable"),
       "PersistentDictation", {{"phase", "rejected"}, {"reason", "couldNotCreateDirectory"}}, 1},
      // The rest.
      {"an output volume snapshot that cannot be read",
       told("[AudioDucking] action=load outcome=failed reason=invalidInput key=RirerezuduOutputDuckingSnapshot "
            "store=suite"),
       "AudioDucking", {{"action", "load"}, {"outcome", "failed"}, {"reason", "invalidInput"}}, 1},
      {"an output volume snapshot of a device gone",
       told("[AudioDucking] action=discarded reason=retired_device device=41 originalVolume=0.700"), "AudioDucking",
       {{"action", "discarded"}, {"reason", "retired_device"}}, 1},
      {"recovery journals that cannot be read",
       told("[DurableRecovery] phase=restoreFailed reason=storage_failed error=journal J-1 is truncated",
            DiagnosticLevel::error),
       "DurableRecovery", {{"phase", "restoreFailed"}, {"reason", "storage_failed"}}, 1},
      {"a crash-reporting client that does not start",
       told("[RemoteDiagnostic] phase=start_failed reason=sentryUnavailable"), "RemoteDiagnostic",
       {{"phase", "start_failed"}, {"reason", "sentryUnavailable"}}},
      {"an update-canary flush that ran out of time",
       told("[UpdateCanaryTelemetry] reason=timed_out source=sentry_pipeline readiness=failed",
            DiagnosticLevel::error),
       "UpdateCanaryTelemetry", {{"reason", "timed_out"}, {"source", "sentry_pipeline"}}, 1},
      {"a transcript refused before insertion",
       told(transcriptRefusedRecord("0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E11", TranscriptTextRefusal::controlCharacter)),
       "Insert",
       {{"result", "rejected"}, {"reason", "invalidInput"}, {"id", "0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e11"}}, 1},
      {"refused parent-link lines counted by kind",
       told("[ElectronHelperIPC] direction=in accepted=false reason=suppressed count=5 unit=events "
            "kind=unauthenticated"),
       "ElectronHelperIPC",
       {{"accepted", "false"}, {"reason", "suppressed"}, {"count", "5"}, {"unit", "events"},
        {"kind", "unauthenticated"}}},
      // Lines whose words the roads read: what the history keeps rides
      // beside them.
      {"a recovery recording that goes on from memory",
       told("[DictationBackupRecovery] session=7 phase=memory_fallback reason=storage_unavailable streamBytes=4096",
            DiagnosticLevel::warning,
            {{"reason", "storage_unavailable"}, {"outcome", "retained"}, {"bytes", "4096"}}),
       "DictationBackupRecovery",
       {{"session", "7"}, {"reason", "storage_unavailable"}, {"outcome", "retained"}, {"bytes", "4096"}}, 1},
      {"speech the service left without words",
       told("[EmptyTranscriptRecovery] session=3 action=offer_recording reason=speech_detected source=batch",
            DiagnosticLevel::notice, {{"action", "offerManualRecovery"}, {"reason", "audio_signal_detected"}}),
       "EmptyTranscriptRecovery",
       {{"session", "3"}, {"action", "offerManualRecovery"}, {"reason", "audio_signal_detected"}}, 1},
      {"an empty search sent while voiced audio waits",
       told("[EmptySearchSubmission] dispatched=false insertion=false retry=false captureStopped=false "
            "reason=voiced_audio_pending",
            DiagnosticLevel::warning, {{"outcome", "rejected"}, {"reason", "audio_signal_detected"}}),
       "EmptySearchSubmission",
       {{"dispatched", "false"}, {"outcome", "rejected"}, {"reason", "audio_signal_detected"}}, 1},
      {"a drawing module that cannot be loaded",
       told("[NSView] state=unavailable visible=false reason=missing error=the drawing module cannot be loaded",
            DiagnosticLevel::error),
       "NSView", {{"state", "unavailable"}, {"visible", "false"}, {"reason", "missing"}}, 1},
  };

  auto history = make();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto produced = row.produce();
    EXPECT_EQ(produced.size(), 1u) << "the failure is told once";
    if (produced.empty()) continue;
    history->append(produced[0], *log);
    history->drain();
    const auto lines = readLines(spool / "active.jsonl");
    ASSERT_GE(lines.size(), 2u);
    const auto event = json::parse(lines.back())["event"];
    EXPECT_EQ(event["category"], row.category);
    EXPECT_EQ(event["omittedFields"], row.omitted) << lines.back();
    for (const auto& [key, value] : row.fields) EXPECT_EQ(event["fields"].value(key, ""), value) << key;
  }
}

// A file the collector refuses outright three times is set aside and
// counted rather than kept for a later attempt for good: kept, it would hold
// every newer file back until pruning took them all. Its gap event carries
// words the contract holds.
TEST_F(SpooledEventHistoryTest, AFileTheCollectorKeepsRefusingIsSetAsideAndNewerFilesGoOn) {
  auto history = make();
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  history->drain();
  std::string refused;
  {
    // Seal the first file without uploading it.
    history->setBusy("dictation", true);
    checkpoint(*history);
    refused = closedFiles().at(0).filename().string();
    refused = refused.substr(0, refused.find('.'));
    history->append(record("[AppLifecycle] event=launch_finished"), *log);
    checkpoint(*history);
    history->setBusy("dictation", false);
  }
  collector.script([&](const test::CollectedUpload& upload, std::size_t) -> std::optional<HTTPSTestReply> {
    if (upload.batchID == refused) return HTTPSTestReply::with(400, R"({"error":"invalid_body"})");
    return std::nullopt;
  });
  for (int i = 0; i < 400 && !closedFiles().empty(); ++i) pass(*history, std::chrono::seconds(5));
  EXPECT_TRUE(closedFiles().empty());
  const auto uploads = collector.uploads();
  ASSERT_EQ(uploads.size(), 4u) << "three refusals, then the newer file";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(uploads[i].batchID, refused);
  EXPECT_NE(uploads[3].batchID, refused);
  EXPECT_TRUE(contains(receipts(), "server_rejected=1"));
  bool setAside = false;
  for (auto& entry : fs::directory_iterator(spool)) {
    setAside = setAside || entry.path().filename().string().starts_with(refused + ".closed.jsonl.invalid-");
  }
  EXPECT_TRUE(setAside) << "kept on disk, not deleted";
  // The loss goes out as a gap event with the next upload.
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  checkpoint(*history);
  const auto lines = collector.uploads().back().lines;
  EXPECT_EQ(gaps(lines), (std::vector<std::string>{"server_rejected=1"}));
  expectContractEvents(lines);
}

// A closed file that cannot be compressed (here, past the size a history
// file may reach) is tried three times a minute apart, then set aside and
// counted, so the newer files behind it go on; its gap event carries words
// the contract holds.
TEST_F(SpooledEventHistoryTest, AFileThatCannotBeCompressedIsSetAsideAndNewerFilesGoOn) {
  const std::string stuck = platform::makeUUID();
  const fs::path stuckFile = spool / (stuck + ".closed.jsonl");
  writeBytes(stuckFile, "");
  fs::resize_file(stuckFile, RotatingHistoryFiles::kMaxActiveBytes + 1);
  fs::last_write_time(stuckFile, fs::last_write_time(stuckFile) - std::chrono::hours(1));
  auto history = make();
  history->append(record("[AppLifecycle] event=launch_started"), *log);
  checkpoint(*history);
  for (int i = 0; i < 100 && !closedFiles().empty(); ++i) pass(*history, std::chrono::seconds(5));
  EXPECT_TRUE(closedFiles().empty());
  const auto found = receipts();
  EXPECT_EQ(std::count(found.begin(), found.end(), "file_compression_failed=1"), 3);
  EXPECT_EQ(std::count(found.begin(), found.end(), "compression_failed=1"), 1);
  bool setAside = false;
  for (auto& entry : fs::directory_iterator(spool)) {
    setAside = setAside || entry.path().filename().string().starts_with(stuck + ".closed.jsonl.invalid-");
  }
  EXPECT_TRUE(setAside) << "kept on disk, not deleted";
  ASSERT_EQ(collector.uploads().size(), 1u) << "the newer file";
  EXPECT_NE(collector.uploads()[0].batchID, stuck);

  history->append(record("[AppLifecycle] event=launch_finished"), *log);
  checkpoint(*history);
  const auto lines = collector.uploads().back().lines;
  EXPECT_EQ(gaps(lines), (std::vector<std::string>{"compression_failed=1"}));
  expectContractEvents(lines);
}

// The text events of the uploaded lines, as their fields.
std::vector<json> textEvents(const std::vector<std::string>& lines) {
  std::vector<json> found;
  for (const auto& line : lines) {
    auto entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.contains("event") && entry["event"]["category"] == "TextContent") {
      EXPECT_EQ(entry["event"]["omittedFields"], 0) << line.substr(0, 300);
      found.push_back(entry["event"]["fields"]);
    }
  }
  return found;
}

TEST_F(SpooledEventHistoryTest, CapturedTextIsRedactedCutIntoChunksAndRecorded) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlc2lnbmF0dXJl";
  // Whole, the token follows a letter and is no token; cut after 2,048
  // bytes, its chunk starts with it.
  const std::string cutIntoAToken = std::string(2047, 'a') + "x" + jwt;
  ASSERT_NE(HistoryTextPolicy::sanitize(jwt), jwt) << "the case needs a chunk that redaction changes";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::pair<int64_t, int64_t>> selection;  // an editor text when set
    HistoryTextKind kind;
    std::vector<std::string> keys;  // per text: the field holding it
    std::vector<std::size_t> chunks;
  };
  const std::vector<Case> cases = {
      {"plain text", std::string(5000, 'w'), std::nullopt, HistoryTextKind::final, {"dictatedText"}, {3}},
      {"empty text", "", std::nullopt, HistoryTextKind::insertion, {"dictatedText"}, {1}},
      {"at the size limit", std::string(262'144, 'w'), std::nullopt, HistoryTextKind::partial, {"dictatedText"}, {128}},
      {"over the size limit", std::string(262'145, 'w'), std::nullopt, HistoryTextKind::final, {"reason"}, {1}},
      {"a document with a selection", "Dear team, hello", std::pair<int64_t, int64_t>{11, 5}, HistoryTextKind::editor,
       {"documentText", "selectedText"}, {1, 1}},
      {"a document without a selection", "Dear team,", std::pair<int64_t, int64_t>{3, 0}, HistoryTextKind::editor,
       {"documentText"}, {1}},
      {"a secret", "my password is hunter2 and Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345",
       std::nullopt, HistoryTextKind::final, {"dictatedText"}, {1}},
      {"a cut that makes a token", cutIntoAToken, std::nullopt, HistoryTextKind::final, {"dictatedText"}, {2}},
  };
  auto history = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = collector.uploads().size();
    auto source = record("[DictationController] phase=publish");
    if (c.kind == HistoryTextKind::editor) {
      history->appendEditorText(c.text, c.selection, source, *log);
    } else {
      history->appendText(c.text, c.kind, source, *log);
    }
    checkpoint(*history);
    ASSERT_EQ(collector.uploads().size(), before + 1);
    const auto events = textEvents(collector.uploads().back().lines);
    std::size_t at = 0;
    for (std::size_t t = 0; t < c.keys.size(); ++t) {
      std::string joined;
      std::string contentID;
      for (std::size_t i = 0; i < c.chunks[t]; ++i, ++at) {
        ASSERT_LT(at, events.size());
        const auto& fields = events[at];
        if (i == 0) contentID = fields.value("contentID", "");
        EXPECT_EQ(fields.value("contentID", ""), contentID);
        EXPECT_EQ(fields.value("contentChunk", ""), std::to_string(i));
        EXPECT_EQ(fields.value("contentChunks", ""), std::to_string(c.chunks[t]));
        ASSERT_TRUE(fields.contains(c.keys[t])) << "chunk " << i << " kept its text";
        joined += fields[c.keys[t]].get<std::string>();
      }
      if (c.keys[t] == "reason") {
        EXPECT_EQ(joined, "text_too_large");
        EXPECT_EQ(events[at - 1].value("contentOmitted", ""), "true");
        EXPECT_FALSE(events[at - 1].contains("dictatedText"));
      } else if (c.name == "plain text" || c.name == "at the size limit" || c.name == "empty text") {
        EXPECT_EQ(joined, c.text);
        EXPECT_EQ(events[at - 1].value("contentBytes", ""), std::to_string(c.text.size()));
      }
      if (t == 1) {
        EXPECT_NE(contentID, events[0].value("contentID", "")) << "each text its own id";
      }
    }
    EXPECT_EQ(at, events.size());
    for (const auto& fields : events) {
      const std::string dump = fields.dump();
      for (const char* secret : {"hunter2", "abcdefghijklmnopqrstuvwxyz012345", "eyJhbGciOiJIUzI1NiJ9"}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
      }
    }
  }
  EXPECT_EQ(textEvents(collector.uploads()[4].lines).at(1).value("selectedText", ""), "hello");
}

TEST_F(SpooledEventHistoryTest, ANinthWaitingTextRequestIsRefusedAndCounted) {
  auto history = make();
  QueueHold hold(*history);
  std::atomic<int> produced{0};
  for (int i = 0; i < 9; ++i) {
    history->enqueueText(record("[DictationController] phase=publish"), *log, [&] {
      ++produced;
      return HistoryTextValues{"hello", std::nullopt, HistoryTextKind::final};
    });
  }
  hold.release();
  checkpoint(*history);
  EXPECT_EQ(produced, 8) << "texts are produced only for admitted requests";
  const auto lines = collector.uploads().back().lines;
  EXPECT_EQ(textEvents(lines).size(), 8u);
  EXPECT_EQ(gaps(lines), (std::vector<std::string>{"text_source_unavailable=1"}));
}

}  // namespace
}  // namespace rz
