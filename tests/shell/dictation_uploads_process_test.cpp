// A dictation in the running helper with event history and evidence
// collection on, against the loopback account service (signed in), the
// dictation service (which answers the evidence archive's routes), and the
// event-history collector: the helper is killed (SIGKILL) while the
// dictation's evidence checkpoint hangs, and once restarted the archive
// stores each of the dictation's events once, and the history records of
// the dictation reach the collector, none of them acknowledged twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/TaskTestRuntime.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/scenario.h"
#include "platform/settings_store.h"
#include "shell/dictation_process_world.h"
#include "support/account_service.h"
#include "support/build_paths.h"
#include "support/dictation_draft_service.h"
#include "support/dictation_host_route.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "support/event_history_collector.h"
#include "support/evidence_archive.h"
#include "support/gzip_bytes.h"
#include "support/test_parent.h"
#include "support/test_tls.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestParent;

constexpr const char* kIdentifier = "com.rirerezudu-app.Rirerezudu.DictationHelper";
constexpr const char* kShellSession = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";

json stepCompleted(const std::string& secret, int64_t sequence) {
  return {{"authToken", secret},
          {"history",
           {{"timestamp", "2026-12-13T06:00:00.000Z"},
            {"sessionID", kShellSession},
            {"sequence", sequence},
            {"stage", "onboarding_timeline"},
            {"detail", "event=step_completed"}}}};
}

// The history lines of a history file as the helper sends it: a header
// line, then one line per record.
std::vector<std::string> historyLines(const std::string& gzipped) {
  std::vector<std::string> lines;
  std::istringstream in(test::gunzipBytes(gzipped).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every history record the receipts acknowledged, by batch: the
// collector's accepted uploads and the history files the archive stored
// with a checkpoint.
std::map<std::string, std::vector<json>> acknowledgedRecords(const test::EventHistoryCollector& collector,
                                                            const test::LoopbackEvidenceArchive& archive) {
  std::map<std::string, std::vector<json>> batches;
  auto take = [&](const std::string& batch, const std::vector<std::string>& lines) {
    auto& records = batches[batch];
    for (std::size_t i = 1; i < lines.size(); ++i) records.push_back(json::parse(lines[i]));
  };
  for (const auto& upload : collector.accepted()) take("collector " + upload.batchID, upload.lines);
  for (const auto& stored : archive.storedCheckpoints()) {
    const auto file = json::parse(stored).value("diagnostics_file", json::object());
    if (!file.contains("gzip_base64")) continue;
    const auto bytes = platform::base64Decode(file["gzip_base64"].get<std::string>()).value_or(std::vector<uint8_t>{});
    take("archive " + file.value("batch_id", ""), historyLines(std::string(bytes.begin(), bytes.end())));
  }
  return batches;
}

// The helper's log lines of the dictation and its uploads, for a failure's message.
std::string roadSoFar() {
  std::string road;
  for (const auto& message : test::readMessages(test::defaultLogFile()))
    for (const char* step : {"[DictationState]", "[EvidenceUpload]", "[EventHistory]", "[TrackpadGesture]", "[BetaService]"})
      if (message.starts_with(step)) road += message + "\n";
  return road;
}

// Connections that carried audio.
std::size_t audioConnections(const test::DictationService& service) {
  std::set<std::size_t> connections;
  for (const auto& event : service.requestEvents())
    if (event.kind == test::DictationRequestEvent::Kind::audio) connections.insert(event.connection);
  return connections.size();
}

bool mentions(const json& record, const std::string& text) { return record.dump().find(text) != std::string::npos; }

TEST(DictationUploadsProcess, ADictationsHistoryAndEvidenceArriveOnceAcrossAKilledUpload) {
  test::TempHome home;
  test::TempDir folder;
  const test::TestCertificateAuthority authority(test::currentTmp() / "tls");
  const test::ScopedCertificateFile trust(authority.caCertificateFile());

  // Signed in already: the account service knows the session on disk.
  test::AccountService account(authority);
  const std::string token = account.issueSession();
  test::signInOnDisk(token);

  test::EventHistoryCollector collector(authority);
  test::LoopbackEvidenceArchive archive(authority);
  // The first checkpoint hangs until the helper is gone.
  std::atomic<bool> hung{false};
  archive.script([&](const test::ArchivedRequest& request, std::size_t) -> std::optional<test::HTTPSTestReply> {
    if (request.route == "checkpoint" && !hung.exchange(true)) return test::HTTPSTestReply::silence();
    return std::nullopt;
  });
  auto speech = test::fridaySpeech();
  speech.keepAudio = false;
  test::LoopbackDictationRelay relay(authority, speech, archive);
  auto& dictation = relay.service;

  // A user past onboarding, so the helper watches the trackpad from launch.
  // A store of its own: the process's shared one keeps the home of the test
  // that first made it.
  platform::UserDefaults(kIdentifier)
      .set(TaskTestRuntime::kOnboardingVersionKey, platform::PlistValue(TaskTestRuntime::kCompletedOnboardingVersion));
  const auto wav = folder.path() / "tone.wav";
  test::writeDictationTone(wav);
  json scenario = test::doubleTapDictationScenario(wav, folder.path() / "journal.jsonl", 3000, 6000);
  const auto scenarioFile = folder.path() / "scenario.json";
  std::ofstream(scenarioFile) << scenario.dump();

  TestParent::Options options;
  options.environment[platform::scenario::kEnvironmentVariable] = scenarioFile.string();
  options.environment["RIREREZUDU_SHELL_SESSION_ID"] = kShellSession;
  test::ScopedDictationHostRoute route(dictation.origin());
  const auto helperBundle = test::helperBundleWithCue(folder.path(),
                                                      {{"CFBundleIdentifier", std::string(kIdentifier)},
                                                       {"CFBundleShortVersionString", std::string("1.4.0")},
                                                       {"CFBundleVersion", std::string("140")},
                                                       {"RirerezuduBuildChannel", std::string("development")},
                                                       {"RirerezuduServiceURL", account.baseURL()},
                                                       {"RirerezuduEventHistoryEnabled", true},
                                                       {"RirerezuduEventHistoryCollectorURL", collector.origin()}});
  options.executable = helperBundle.executablePath;

  std::string dictationID;
  std::string claimedBatch;
  {
    TestParent parent(options);
    ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
        << parent.standardError();
    // The dictation ends; its evidence goes out once the helper is idle.
    ASSERT_TRUE(test::waitUntil([&] { return !archive.requests("checkpoint").empty(); }, std::chrono::seconds(40)))
        << roadSoFar();
    const auto first = archive.requests("checkpoint").front();
    EXPECT_TRUE(test::findRecord(test::defaultLogFile(), "[PasteOutcome]")) << "the dictation's text was pasted";
    EXPECT_EQ(first.request.header("authorization"), "Bearer " + token) << "the account's session, not another";
    dictationID = first.request.header("x-rirerezudu-dictation-id").value_or("");
    ASSERT_TRUE(first.body);
    const auto batch = json::parse(*first.body);
    claimedBatch = batch.value("diagnostics_file", json::object()).value("batch_id", "");
    parent.child().signal(SIGKILL);
    parent.wait();
  }
  ASSERT_FALSE(dictationID.empty());
  EXPECT_TRUE(archive.storedCheckpoints().empty());
  const auto audioRequests = audioConnections(dictation);

  // The next launch dictates nothing.
  scenario.erase("timeline");
  std::ofstream(scenarioFile) << scenario.dump();
  {
    TestParent parent(options);
    ASSERT_TRUE(parent.waitFor([](const json& o) {
      return o.value("type", "") == "historyAvailability" && o.value("eventHistory", false);
    })) << parent.standardError();
    ASSERT_TRUE(test::waitUntil([&] { return !archive.storedSequences()[dictationID].empty(); }, std::chrono::seconds(30)))
        << roadSoFar();
    // A finished onboarding step closes the history file soon after.
    parent.sendLine(stepCompleted(parent.secret(), 1).dump());
    ASSERT_TRUE(test::waitUntil(
        [&] {
          for (const auto& [batch, records] : acknowledgedRecords(collector, archive))
            for (const auto& record : records)
              if (mentions(record, "\"ElectronBridge\"")) return true;
          return false;
        },
        std::chrono::seconds(40)))
        << roadSoFar();
    parent.closePipe();
    EXPECT_EQ(parent.wait(std::chrono::seconds(20)), 0) << parent.standardError();
  }
  EXPECT_EQ(audioConnections(dictation), audioRequests) << "the restart dictated nothing";

  // The archive: every event of the dictation once, from its first.
  const auto sequences = archive.storedSequences()[dictationID];
  ASSERT_FALSE(sequences.empty());
  std::vector<int64_t> expected(sequences.size());
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(sequences, expected) << "every event stored once, in order";
  std::set<std::string> kinds;
  for (const auto& stored : archive.storedCheckpoints()) {
    const auto batch = json::parse(stored);
    for (const auto& event : batch["events"]) kinds.insert(event.value("kind", ""));
  }
  EXPECT_TRUE(kinds.count("start") && kinds.count("completion")) << json(kinds).dump();

  // The history: no record acknowledged twice, the dictation's among them,
  // and the file the killed checkpoint carried acknowledged after all.
  std::set<std::string> ids;
  bool dictated = false;
  bool captured = false;
  const auto batches = acknowledgedRecords(collector, archive);
  for (const auto& [batch, records] : batches) {
    for (const auto& record : records) {
      const auto id = record.value("event", json::object()).value("id", "");
      EXPECT_TRUE(ids.insert(id).second) << "a record acknowledged twice: " << record.dump();
      dictated = dictated || mentions(record, "DictationState");
      captured = captured || mentions(record, "\"dictatedText\"");
    }
  }
  EXPECT_TRUE(dictated) << "no record of the dictation was acknowledged";
  EXPECT_TRUE(captured) << "no capture of the dictated text was acknowledged";
  ASSERT_FALSE(claimedBatch.empty()) << "the checkpoint carried the history file";
  EXPECT_TRUE(batches.count("collector " + claimedBatch)) << "the killed checkpoint's history file, acknowledged later";
}

}  // namespace
}  // namespace rz
