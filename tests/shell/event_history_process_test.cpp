// The event history in the running helper, against the loopback collector:
// the helper's records and the parent app's history lines reach the
// collector; a helper killed (SIGKILL) while an upload hangs loses nothing
// and, once restarted, sends every record exactly once.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "shell/process_harness.h"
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

std::multiset<std::string> acceptedBridgeSequences(const test::EventHistoryCollector& collector) {
  std::multiset<std::string> sequences;
  for (const auto& line : collector.acceptedEventLines()) {
    auto event = json::parse(line);
    if (event.value("category", "") == "ElectronBridge") sequences.insert(event["fields"].value("seq", ""));
  }
  return sequences;
}

TEST(EventHistoryProcess, RecordsReachTheCollectorOnceAcrossAKilledUpload) {
  test::TempHome home;
  test::TempDir folder;
  const test::TestCertificateAuthority authority(test::currentTmp() / "tls");
  const test::ScopedCertificateFile trust(authority.caCertificateFile());
  test::EventHistoryCollector collector(authority);
  // The first upload hangs until the helper is gone.
  collector.script([](const test::CollectedUpload&, std::size_t index) -> std::optional<test::HTTPSTestReply> {
    if (index == 0) return test::HTTPSTestReply::silence();
    return std::nullopt;
  });

  TestParent::Options options;
  options.environment["RIREREZUDU_SHELL_SESSION_ID"] = kShellSession;
  options.executable = historyHelper(folder.path(), collector.origin());
  const fs::path spool = home.home() / "Library/Logs/DezodUdividozor/EventHistory/development";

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
  test::TempHome home;
  test::TempDir folder;
  const test::TestCertificateAuthority authority(test::currentTmp() / "tls");
  const test::ScopedCertificateFile trust(authority.caCertificateFile());
  test::EventHistoryCollector collector(authority);
  TestParent::Options options;
  options.executable = historyHelper(folder.path(), collector.origin());
  const fs::path spool = home.home() / "Library/Logs/DezodUdividozor/EventHistory/development";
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
  std::ifstream in(spool / "active.jsonl");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(json::parse(last)["event"]["fields"].value("detail", ""), "[App] clean termination");
}

}  // namespace
}  // namespace rz
