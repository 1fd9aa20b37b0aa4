// The event history in the running helper, against the loopback collector:
// the helper's records and the parent app's history lines reach the
// collector; a helper killed (SIGKILL) while an upload hangs loses nothing
// and, once restarted, sends every record exactly once; a flood of history
// lines reaches the spool whole without pushing the launch's records out of
// the diagnostic log.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/process_harness.h"
#include "support/gzip_bytes.h"
#include "support/event_history_collector.h"
#include "support/test_parent.h"
#include "support/test_tls.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestParent;

constexpr const char* kShellSession = "6d7e8f90-a1b2-4c3d-8e4f-5a6b7c8d9e0f";

json historyLine(const std::string& secret, int64_t sequence, const std::string& detail) {
  return {{"authToken", secret},
          {"history",
           {{"timestamp", "2026-12-13T06:00:00.000Z"},
            {"sessionID", kShellSession},
            {"sequence", sequence},
            {"stage", "onboarding_timeline"},
            {"detail", detail}}}};
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Bridge events whose "seq" is in the accepted lines, by sequence.
// The built helper in a development bundle whose event history is on and
// reports to `collector`.
fs::path historyHelper(const fs::path& folder, const std::string& collector) {
  return test::makeBundle(folder, "Helper.app",
                          {{"CFBundleIdentifier", std::string("com.rirerezudu-app.Rirerezudu.DictationHelper")},
                           {"CFBundleShortVersionString", std::string("1.4.0")},
                           {"CFBundleVersion", std::string("140")},
                           {"RirerezuduBuildChannel", std::string("development")},
                           {"RirerezuduEventHistoryEnabled", true},
                           {"RirerezuduEventHistoryCollectorURL", collector}},
                          test::kBuiltHelper)
      .executablePath;
}

// A development helper whose history reports to a loopback collector, in a
// home of the test's own: start it with `options`; its spool is `spool`.
struct HistoryHelperWorld {
  HistoryHelperWorld() { options.executable = historyHelper(folder.path(), collector.origin()); }

  test::TempHome home;
  test::TempDir folder;
  const test::TestCertificateAuthority authority{test::currentTmp() / "tls"};
  const test::ScopedCertificateFile trust{authority.caCertificateFile()};
  test::EventHistoryCollector collector{authority};
  TestParent::Options options;
  const fs::path spool = home.home() / "Library/Logs/DezodUdividozor/EventHistory/development";
};

// The last line of a file, or nothing.
std::string lastLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

std::multiset<std::string> acceptedBridgeSequences(const test::EventHistoryCollector& collector) {
  std::multiset<std::string> sequences;
  for (const auto& line : collector.acceptedEventLines()) {
    auto event = json::parse(line);
    if (event.value("category", "") == "ElectronBridge") sequences.insert(event["fields"].value("seq", ""));
  }
  return sequences;
}

// What the history set aside in the active file's place, as it stood.
std::vector<fs::path> setAside(const fs::path& spool) {
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(spool)) {
    if (entry.path().filename().string().starts_with("active.jsonl.invalid-")) aside.push_back(entry.path());
  }
  return aside;
}

TEST(EventHistoryProcess, RecordsReachTheCollectorOnceAcrossAKilledUpload) {
  HistoryHelperWorld world;
  auto& collector = world.collector;
  auto& options = world.options;
  // The first upload hangs until the helper is gone.
  collector.script([](const test::CollectedUpload&, std::size_t index) -> std::optional<test::HTTPSTestReply> {
    if (index == 0) return test::HTTPSTestReply::silence();
    return std::nullopt;
  });

  options.environment["RIREREZUDU_SHELL_SESSION_ID"] = kShellSession;

  {
    TestParent parent(options);
    ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
        << parent.standardError();
    ASSERT_TRUE(parent.waitFor([](const json& o) {
      return o.value("type", "") == "historyAvailability" && o.value("eventHistory", false);
    })) << parent.standardError();
    for (int64_t sequence = 1; sequence <= 3; ++sequence) {
      parent.sendLine(historyLine(parent.secret(), sequence, "event=step_started").dump());
    }
    // A completed step closes the file soon after, and the upload starts.
    parent.sendLine(historyLine(parent.secret(), 4, "event=step_completed").dump());
    ASSERT_TRUE(waitUntil([&] { return collector.uploads().size() == 1; })) << parent.standardError();
    const auto hung = collector.uploads().front();
    EXPECT_EQ(hung.request.header("content-encoding"), "gzip");
    EXPECT_EQ(hung.request.header("content-type"), "application/x-ndjson");
    ASSERT_TRUE(hung.gunzipped);
    parent.child().signal(SIGKILL);
    parent.wait();
  }
  EXPECT_TRUE(collector.accepted().empty());

  {
    TestParent parent(options);
    ASSERT_TRUE(parent.waitFor([](const json& o) {
      return o.value("type", "") == "historyAvailability" && o.value("eventHistory", false);
    })) << parent.standardError();
    parent.sendLine(historyLine(parent.secret(), 5, "event=step_completed").dump());
    // The earlier run's file goes first; the next closes at the next notable step.
    ASSERT_TRUE(waitUntil([&] { return collector.accepted().size() >= 1; })) << parent.standardError();
    parent.sendLine(historyLine(parent.secret(), 6, "event=step_completed").dump());
    ASSERT_TRUE(waitUntil([&] { return acceptedBridgeSequences(collector).count("6") == 1; }, std::chrono::seconds(30)))
        << parent.standardError();
    parent.closePipe();
    parent.wait();
  }

  const auto accepted = collector.accepted();
  std::set<std::string> batches;
  for (const auto& upload : accepted) EXPECT_TRUE(batches.insert(upload.batchID).second) << "batch sent twice";
  EXPECT_EQ(accepted.front().batchID, collector.uploads().front().batchID) << "the killed upload's file, resent";
  EXPECT_EQ(acceptedBridgeSequences(collector), (std::multiset<std::string>{"1", "2", "3", "4", "5", "6"}));
  std::set<std::string> ids;
  for (const auto& line : collector.acceptedEventLines()) {
    EXPECT_TRUE(ids.insert(json::parse(line)["id"].get<std::string>()).second) << "a record sent twice: " << line;
  }
  // The helper's own records go too, with the build that wrote them.
  auto header = json::parse(accepted.front().lines.at(0));
  EXPECT_EQ(header["channel"], "development");
  auto first = json::parse(accepted.front().lines.at(1));
  EXPECT_EQ(first["version"], "1.4.0");
  EXPECT_EQ(first["build"], "140");
  EXPECT_EQ(first["event"]["appSessionID"], kShellSession);
  EXPECT_GT(ids.size(), 6u);
}

// The history gathers records for a short window before it writes them and
// their local copies; a helper that ends has them written first, so the
// termination record is the last line of the log and of the history file.
TEST(EventHistoryProcess, TheTerminationRecordIsWrittenBeforeTheHelperEnds) {
  HistoryHelperWorld world;
  auto& options = world.options;
  const fs::path& spool = world.spool;
  {
    TestParent parent(options);
    ASSERT_TRUE(parent.waitFor([](const json& o) {
      return o.value("type", "") == "historyAvailability" && o.value("eventHistory", false);
    })) << parent.standardError();
    parent.closePipe();
    ASSERT_EQ(parent.wait(), 0) << parent.standardError();
  }
  const auto records = test::readRecords(test::defaultLogFile());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().schemaVersion, 2) << "the history's local copy";
  EXPECT_EQ(records.back().metadata.count("detail") ? records.back().metadata.at("detail") : "",
            "[App] clean termination");
  const std::string last = lastLine(spool / "active.jsonl");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(json::parse(last)["event"]["fields"].value("detail", ""), "[App] clean termination");
}

// A damaged history file in the spool (here, bytes that are no history
// file at all) is set aside as it was, and the history is on for the same
// launch: the parent is told it is available, the launch's records reach a
// fresh active file, and the log tells the lost file once.
TEST(EventHistoryProcess, ADamagedHistoryFileIsSetAsideAndTheHistoryIsOnForTheSameLaunch) {
  HistoryHelperWorld world;
  auto& options = world.options;
  const fs::path& spool = world.spool;
  const std::string garbage = std::string("\0\x01binary garbage", 17) + "\n{\"not\":\"a header\"}\n";
  fs::create_directories(spool);
  std::ofstream(spool / "active.jsonl", std::ios::binary) << garbage;
  {
    TestParent parent(options);
    const auto availability =
        parent.waitFor([](const json& o) { return o.value("type", "") == "historyAvailability"; });
    ASSERT_TRUE(availability) << parent.standardError();
    EXPECT_TRUE(availability->value("eventHistory", false));
    parent.closePipe();
    ASSERT_EQ(parent.wait(), 0) << parent.standardError();
  }
  const std::vector<fs::path> aside = setAside(spool);
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream kept(aside[0], std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), garbage);

  const std::string last = lastLine(spool / "active.jsonl");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(json::parse(last)["event"]["fields"].value("detail", ""), "[App] clean termination");

  int told = 0;
  bool unavailable = false;
  for (const auto& record : test::readRecords(test::defaultLogFile())) {
    told += record.message == "[EventHistory] reason=quarantined count=1" ? 1 : 0;
    unavailable = unavailable || record.message.find("state=unavailable") != std::string::npos;
  }
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(unavailable);
}

// A folder standing where the history file goes (what a user who unpacked
// or restored the spool by hand may leave) is set aside as it stands, and
// the history is on for the same launch: the parent is told it is
// available, and the launch's records and the parent's history lines reach
// the collector, with the lost file told once.
TEST(EventHistoryProcess, AFolderInTheHistoryFilesPlaceIsSetAsideAndTheHistoryUploadsInTheSameLaunch) {
  HistoryHelperWorld world;
  auto& collector = world.collector;
  const fs::path& spool = world.spool;
  fs::create_directories(spool / "active.jsonl");
  std::ofstream(spool / "active.jsonl" / "notes.txt") << "not a history file";
  world.options.environment["RIREREZUDU_SHELL_SESSION_ID"] = kShellSession;
  {
    TestParent parent(world.options);
    const auto availability =
        parent.waitFor([](const json& o) { return o.value("type", "") == "historyAvailability"; });
    ASSERT_TRUE(availability) << parent.standardError();
    EXPECT_TRUE(availability->value("eventHistory", false));
    // A completed step closes the file soon after, and its upload starts.
    parent.sendLine(historyLine(parent.secret(), 1, "event=step_completed").dump());
    ASSERT_TRUE(waitUntil([&] { return acceptedBridgeSequences(collector).count("1") == 1; }, std::chrono::seconds(60)))
        << parent.standardError();
    parent.closePipe();
    ASSERT_EQ(parent.wait(), 0) << parent.standardError();
  }
  const std::vector<fs::path> aside = setAside(spool);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(aside[0] / "notes.txt")) << "moved whole, as it stood";
  EXPECT_TRUE(fs::is_regular_file(spool / "active.jsonl"));

  // The helper's own records went too, and the lost file with them.
  int gaps = 0, launchRecords = 0;
  for (const auto& line : collector.acceptedEventLines()) {
    const auto event = json::parse(line);
    if (event.value("category", "") == "ElectronBridge") continue;
    ++launchRecords;
    gaps += event["fields"].value("reason", "") == "quarantined" && event["fields"].value("gap", "") == "true";
  }
  EXPECT_GT(launchRecords, 1);
  EXPECT_EQ(gaps, 1);
  int told = 0;
  for (const auto& record : test::readRecords(test::defaultLogFile())) {
    told += record.message == "[EventHistory] reason=quarantined count=1" ? 1 : 0;
  }
  EXPECT_EQ(told, 1);
}

// The records of the helper's diagnostic log, the oldest archive first.
std::vector<json> allLogRecords() {
  std::vector<json> records;
  for (int k = 15; k >= 0; --k) {
    auto file = test::helperLogFile();
    if (k > 0) file += "." + std::to_string(k);
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line, nullptr, false);
      if (record.is_object()) records.push_back(std::move(record));
    }
  }
  return records;
}

// The history lines left in the spool folder: the active file, the closed
// files and any compressed for an upload.
std::vector<std::string> spooledLines(const fs::path& spool) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(spool)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (name.ends_with(".closed.jsonl.gz")) {
      auto inflated = test::gunzipBytes(bytes);
      EXPECT_TRUE(inflated) << name;
      bytes = inflated.value_or("");
    } else if (name != "active.jsonl" && !name.ends_with(".closed.jsonl")) {
      continue;
    }
    std::istringstream text(bytes);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  return lines;
}

// The parent floods the link with valid history lines, sent as fast as the
// helper takes them, with the history on. Each line is still a history line
// for the collector (uploaded, or in the spool when the helper ends), but
// only a few a minute leave a local copy and the rest are counted, so the
// launch's records stay in the log. One copy each would fill every archive
// of the log twice over; the lines themselves stay within the spool's room,
// which would otherwise prune its oldest files.
TEST(EventHistoryProcess, AFloodOfForwardedHistoryLinesReachesTheSpoolAndLeavesTheLaunchRecordsInTheLog) {
  using namespace std::chrono_literals;
  constexpr int kLines = 120'000;
  constexpr int kPerChunk = 500;
  constexpr int kCopiesPerMinute = 120;
  HistoryHelperWorld world;
  auto& collector = world.collector;
  auto& options = world.options;
  const fs::path& spool = world.spool;
  options.environment["RIREREZUDU_SHELL_SESSION_ID"] = kShellSession;

  TestParent parent(options);
  ASSERT_TRUE(parent.waitFor([](const json& o) {
    return o.value("type", "") == "historyAvailability" && o.value("eventHistory", false);
  })) << parent.standardError();
  const auto start = std::chrono::steady_clock::now();
  const std::string detail = "event=step_started step=practice " + std::string(160, 'd');
  int sent = 0;
  while (sent < kLines) {
    std::string chunk;
    for (int i = 0; i < kPerChunk; ++i) chunk += historyLine(parent.secret(), ++sent, detail).dump() + "\n";
    parent.child().writeStdin(chunk);
    parent.skipOutputSoFar();
  }
  // Read after every history line before it.
  parent.sendRequest("settings", TestParent::actionEnvelope("ready", "after-flood"));
  ASSERT_TRUE(parent.waitForResult("after-flood", 300s * test::kSanitizerSlowdown)) << parent.standardError();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
  parent.closePipe();
  ASSERT_EQ(parent.wait(60s), std::optional<int>(0)) << parent.standardError();

  const auto records = allLogRecords();
  // A record the history took is in the log as its local copy: the logged
  // text's fields, or the text itself as "detail".
  const auto kept = [&](const std::string& category, const std::string& field, const std::string& prefix) {
    return std::count_if(records.begin(), records.end(), [&](const json& record) {
      return record.value("category", "") == category && record.contains("metadata") &&
             record["metadata"].value(field, "").rfind(prefix, 0) == 0;
    });
  };
  EXPECT_EQ(kept("Logging", "detail", "[Logging] structured JSONL enabled"), 1);
  EXPECT_EQ(kept("App", "detail", "[App] launched"), 1);
  EXPECT_EQ(kept("ElectronHelperIPC", "state", "ready"), 1);
  EXPECT_EQ(kept("App", "detail", "[App] clean termination"), 1);
  const auto sumOf = [&](const std::string& reason) {
    int64_t sum = 0;
    for (const auto& record : records) {
      // The history's receipts (a gap event's local copy repeats a loss already receipted).
      if (record.value("message", "").rfind("[EventHistory] reason=", 0) != 0) continue;
      if (record["metadata"].value("reason", "") == reason) sum += std::stoll(record["metadata"].value("count", "0"));
    }
    return sum;
  };
  const auto copies = std::count_if(records.begin(), records.end(),
                                    [](const json& record) { return record.value("category", "") == "ElectronBridge"; });
  const int64_t suppressed = sumOf("local_copy_suppressed");
  // The only loss the history may have: records refused while its queue was full.
  const int64_t overflow = sumOf("queue_overflow");
  EXPECT_GT(copies, 0);
  EXPECT_LE(copies, kCopiesPerMinute * (minutes.count() + 2)) << "a minute's share for each minute the flood began";
  // Each line recorded left its local copy or was counted.
  EXPECT_LE(copies + suppressed, kLines);
  EXPECT_GE(copies + suppressed + overflow, kLines);

  std::set<int64_t> reached;
  auto take = [&](const std::string& line, bool wrapped) {
    auto entry = json::parse(line, nullptr, false);
    if (!entry.is_object()) return;
    const json& event = wrapped ? entry.value("event", json::object()) : entry;
    if (event.value("category", "") != "ElectronBridge") return;
    reached.insert(std::stoll(event["fields"].value("seq", "0")));
  };
  for (const auto& line : collector.acceptedEventLines()) take(line, false);
  for (const auto& line : spooledLines(spool)) take(line, true);
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(*reached.begin(), 1);
  EXPECT_EQ(*reached.rbegin(), kLines);
  EXPECT_GE(static_cast<int64_t>(reached.size()) + overflow, kLines) << "every line reached the collector or the spool";
  EXPECT_EQ(sumOf("storage_limit") + sumOf("file_count_limit") + sumOf("storage_failed"), 0);
}

}  // namespace
}  // namespace rz
