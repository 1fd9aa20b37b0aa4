// The reporter with its crash and issue reporting client against the
// loopback crash-reporting service: the checked start, receipts, what
// reaches the service after the privacy hooks, the per-key rate limits on
// the virtual clock and the sequence of structured logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "reporting/SentryDiagnosticReporter.h"
#include "speechstream/connection_test_support.h"
#include "support/crash_reporting_service.h"

namespace rz {
namespace {

using nlohmann::json;
const std::string kSession = "0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D";

DiagnosticEvent record(std::string category, DiagnosticLevel level, DiagnosticMetadata metadata = {}) {
  DiagnosticEvent event;
  event.timestamp = "2026-03-04T05:06:07.890Z";
  event.sessionID = kSession;
  event.processID = 99;
  event.level = level;
  event.category = category;
  event.message = "[" + category + "] the user's words: hello";
  event.metadata = std::move(metadata);
  return event;
}

struct Received {
  std::string type;
  json header;
  json payload;
};

class CrashReportingClientTest : public test::LoopbackTest {
 protected:
  // Waits for everything the client queued, then reads what arrived.
  std::vector<Received> received(SentryDiagnosticReporter& reporter) {
    bool flushed = false;
    reporter.flushForControlledCanary(10, [&] { flushed = true; });
    EXPECT_TRUE(loop().runUntil([&] { return flushed; }, std::chrono::seconds(15)));
    std::vector<Received> items;
    for (const auto& body : service.acceptedEnvelopes()) {
      auto envelope = test::parseEnvelope(body);
      EXPECT_TRUE(envelope);
      if (!envelope) continue;
      for (const auto& item : envelope->items) {
        auto header = json::parse(item.header);
        items.push_back({header.value("type", ""), header, json::parse(item.payload)});
      }
    }
    return items;
  }
  static std::size_t count(const std::vector<Received>& items, const std::string& type) {
    return std::count_if(items.begin(), items.end(), [&](const Received& item) { return item.type == type; });
  }

  test::CrashReportingService service{authority, "4242", "loopbackkey"};
};

TEST_F(CrashReportingClientTest, AStartTheClientRefusesLeavesReportingOffAndIsLogged) {
  const struct {
    const char* name;
    std::function<std::string(test::CrashReportingService&)> dsn;
    std::function<void()> prepare;
  } rows[] = {
      {"a key without a project", [](test::CrashReportingService&) { return std::string("https://key@127.0.0.1:1/"); },
       [] {}},
      {"a cache folder that cannot be made", [](test::CrashReportingService& peer) { return peer.dsn(); },
       [] {
         const auto caches = SentryDiagnosticReporter::cacheDirectory().parent_path().parent_path();
         std::filesystem::create_directories(caches.parent_path());
         std::ofstream(caches) << "not a folder";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = diagnostics.events("[RemoteDiagnostic]").size();
    row.prepare();
    SentryDiagnosticReporter reporter(nullptr, row.dsn(service));
    EXPECT_FALSE(reporter.startIfConfigured());
    EXPECT_FALSE(reporter.isStarted());
    for (int i = 0; i < 2; ++i) {
      auto receipt = reporter.capture(record("General", DiagnosticLevel::error), true);
      EXPECT_FALSE(receipt.queuedStructuredLog);
      EXPECT_FALSE(receipt.eventID);
    }
    EXPECT_FALSE(reporter.isStarted());
    const auto lines = diagnostics.events("[RemoteDiagnostic]");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().message, "[RemoteDiagnostic] phase=start_failed reason=sentryUnavailable");
    EXPECT_EQ(lines.back().level, DiagnosticLevel::warning);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CrashReportingClientTest, TheCacheAndEveryFolderMadeForItArePrivate) {
  const auto cache = SentryDiagnosticReporter::cacheDirectory();
  const auto caches = cache.parent_path().parent_path();  // ~/Library/Caches
  ASSERT_FALSE(std::filesystem::exists(caches));
  const mode_t previous = ::umask(022);
  SentryDiagnosticReporter reporter(nullptr, service.dsn());
  const bool started = reporter.startIfConfigured();
  ::umask(previous);
  ASSERT_TRUE(started);
  for (const auto& folder : {caches, cache.parent_path(), cache}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(CrashReportingClientTest, ReceiptsAndWhatReachesTheService) {
  SentryDiagnosticReporter reporter(nullptr, service.dsn());
  ASSERT_TRUE(reporter.startIfConfigured());
  EXPECT_TRUE(reporter.startIfConfigured());  // once
  EXPECT_EQ(diagnostics.messages("[RemoteDiagnostic]"),
            std::vector<std::string>{"[RemoteDiagnostic] native_started memoryIntrospection=false"});

  // Logged and reported: the smoke test's record.
  auto both = reporter.capture(record("SentrySmokeTest", DiagnosticLevel::error,
                                      {{"stage", "controlled_qa"}, {"elapsedMs", "321"},
                                       {"applicationBundle", "rod.odadod.avida"}, {"recoverable", "true"},
                                       {"action", "continued"}}),
                               true);
  EXPECT_TRUE(both.queuedStructuredLog);
  ASSERT_TRUE(both.eventID);
  EXPECT_EQ(both.eventID->size(), 32u);
  // Neither: a notice outside any workflow and lifecycle category.
  auto neither = reporter.capture(record("Paste", DiagnosticLevel::notice), true);
  EXPECT_FALSE(neither.queuedStructuredLog);
  EXPECT_FALSE(neither.eventID);
  // The history took the record: an issue but no log.
  auto issueOnly = reporter.capture(record("Insert", DiagnosticLevel::error, {{"stage", "paste"}}), false);
  EXPECT_FALSE(issueOnly.queuedStructuredLog);
  EXPECT_TRUE(issueOnly.eventID);

  const auto items = received(reporter);
  ASSERT_EQ(count(items, "event"), 2u);
  ASSERT_EQ(count(items, "log"), 1u);
  for (const auto& item : items) {
    const std::string text = item.payload.dump();
    EXPECT_EQ(text.find("hello"), std::string::npos) << text;
    EXPECT_EQ(text.find("rod.odadod.avida"), std::string::npos) << text;
    if (item.type == "event") {
      EXPECT_FALSE(item.payload.contains("message")) << text;
      EXPECT_EQ(item.payload["logger"], "rirerezudu.native");
      EXPECT_EQ(item.payload["tags"]["privacy_filter"], "native-v2");
      EXPECT_FALSE(item.payload["tags"].contains("recovered"));
    }
  }
  const auto smoke = std::find_if(items.begin(), items.end(), [&](const Received& item) {
    return item.type == "event" && item.payload["event_id"] == *both.eventID;
  });
  ASSERT_NE(smoke, items.end());
  EXPECT_EQ(smoke->payload["tags"], (json{{"component", "native-helper"},
                                          {"category", "SentrySmokeTest"},
                                          {"stage", "unknown"},
                                          {"privacy_filter", "native-v2"}}));
  EXPECT_EQ(smoke->payload["extra"], (json{{"elapsedMs", "100_to_499ms"},
                                           {"recoverable", "true"},
                                           {"diagnosticSessionID", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"}}));
  EXPECT_EQ(smoke->payload["fingerprint"], (json{"SentrySmokeTest", "unknown"}));
  EXPECT_EQ(smoke->payload["timestamp"], "2026-03-04T05:06:07.890Z");
  EXPECT_EQ(smoke->payload["level"], "error");

  const auto log = std::find_if(items.begin(), items.end(), [](const Received& item) { return item.type == "log"; });
  const auto& entry = log->payload["items"][0];
  EXPECT_EQ(entry["body"], "Rirerezudu SentrySmokeTest");
  EXPECT_EQ(entry["level"], "error");
  std::map<std::string, std::string> attributes;
  for (const auto& [name, value] : entry["attributes"].items()) attributes[name] = value["value"].get<std::string>();
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{
                            {"rirerezudu.schema", "native-v1"},
                            {"rirerezudu.component", "native-helper"},
                            {"rirerezudu.category", "SentrySmokeTest"},
                            {"rirerezudu.level", "error"},
                            {"rirerezudu.sequence", "1"},
                            {"rirerezudu.elapsedMs", "100_to_499ms"},
                            {"rirerezudu.recoverable", "true"},
                            {"rirerezudu.diagnosticSessionID", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"}}));
}

TEST_F(CrashReportingClientTest, IssuesOfOneKeyAreRateLimitedOnTheUptimeClock) {
  using L = DiagnosticLevel;
  const struct {
    const char* name;
    DiagnosticEvent event;
    int gapSeconds;
    std::size_t issues;
  } rows[] = {
      {"error 59 s apart", record("Insert", L::error, {{"stage", "paste"}}), 59, 1},
      {"error 60 s apart", record("Insert", L::error, {{"stage", "focus"}}), 60, 2},
      {"warning 899 s apart", record("PasteOutcome", L::warning, {{"stage", "paste"}}), 899, 1},
      {"warning 900 s apart", record("PasteOutcome", L::warning, {{"stage", "focus"}}), 900, 2},
      {"feedback 1 s apart", record("UserFeedback", L::warning, {{"phase", "recorded"}}), 1, 2},
  };
  SentryDiagnosticReporter reporter(nullptr, service.dsn());
  ASSERT_TRUE(reporter.startIfConfigured());
  std::size_t issuesBefore = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool first = reporter.capture(row.event, false).eventID.has_value();
    received(reporter);  // delivered before the clock moves past its time-out
    advance(std::chrono::seconds(row.gapSeconds));
    const bool second = reporter.capture(row.event, false).eventID.has_value();
    EXPECT_TRUE(first);
    EXPECT_EQ(second, row.issues == 2);
    const auto issues = count(received(reporter), "event");
    EXPECT_EQ(issues - issuesBefore, row.issues);
    issuesBefore = issues;
  }
  // A refusal does not restart the interval: 30 s after a record refused at
  // 59 s, the key is free again.
  const auto event = record("Insert", L::error, {{"stage", "setup"}});
  EXPECT_TRUE(reporter.capture(event, false).eventID);
  advance(std::chrono::seconds(59));
  EXPECT_FALSE(reporter.capture(event, false).eventID);
  advance(std::chrono::seconds(30));
  EXPECT_TRUE(reporter.capture(event, false).eventID);
}

TEST_F(CrashReportingClientTest, StructuredLogsAreNumberedWithoutGaps) {
  SentryDiagnosticReporter reporter(nullptr, service.dsn());
  ASSERT_TRUE(reporter.startIfConfigured());
  reporter.capture(record("App", DiagnosticLevel::notice), true);            // 1
  reporter.capture(record("Paste", DiagnosticLevel::notice), true);          // not logged
  reporter.capture(record("Paste", DiagnosticLevel::warning), false);        // the history took it
  reporter.capture(record("SendObservation", DiagnosticLevel::error), true);  // never logged
  reporter.capture(record("Permission", DiagnosticLevel::info), true);       // 2
  reporter.capture(record("Paste", DiagnosticLevel::warning), true);         // 3
  std::vector<std::string> sequences;
  for (const auto& item : received(reporter)) {
    if (item.type != "log") continue;
    sequences.push_back(item.payload["items"][0]["attributes"]["rirerezudu.sequence"]["value"]);
  }
  std::sort(sequences.begin(), sequences.end());
  EXPECT_EQ(sequences, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace rz
