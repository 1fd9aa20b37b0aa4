// A recording's trace beyond the local log: on the log its evidence is
// installed for, a signed-in collecting process captures under the account's
// session, links the event history's file, names the history's session, and
// every stored event reaches the central evidence uploader, which sends the
// recording to the loopback archive once it completes; on any other log, or
// signed out, or in a process that does not collect, nothing leaves the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "evidence_test_support.h"
#include "recordinglog/ArchiveWire.h"
#include "recordinglog/RecordingEvidence.h"
#include "platform/text.h"
#include "support/fake_event_history.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

constexpr const char* kToken = "kv_session_0123456789abcdef0123456789abcdef";
const std::string kRecording = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
const std::string kLowerRecording = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// A distinct recording per table row, upper-case as the feedback trace names it.
std::string recordingFor(std::size_t row) {
  std::string recording = kRecording;
  recording.back() = static_cast<char>('0' + row);
  return recording;
}

// The event history's archive links, as the trace and the uploader use them.
class LinkRecordingHistory final : public test::FakeEventHistory {
 public:
  void reserveArchiveCheckpoint(const std::string& id) override {
    std::lock_guard guard(lock_);
    calls_.push_back("reserve " + id);
  }
  void acknowledgeArchiveCheckpoint(const std::string& id, const std::string& fileID,
                                    std::function<void()> done) override {
    {
      std::lock_guard guard(lock_);
      calls_.push_back("release " + id + ":" + fileID);
    }
    done();
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

class RecordingEvidenceTest : public test::LoopbackTest {
 protected:
  RecordingEvidenceTest() {
    vt.scheduler().setWallTime(std::chrono::system_clock::now());
    makeUploader("production");
    UnifiedEventHistory::setShared(history);
  }
  void makeUploader(const std::string& folder) {
    if (uploader) uploader->waitUntilIdle();
    CentralEvidenceUploader::Settings settings;
    settings.directory = root.path() / "CentralEvidencePending" / folder;
    settings.store = world.log.get();
    settings.environment = environment;
    uploader = CentralEvidenceUploader::make(std::move(settings), vt.scheduler());
  }
  ~RecordingEvidenceTest() override {
    uploader->waitUntilIdle();
    RecordingEvidence::install(*world.log, nullptr);
    UnifiedEventHistory::setShared(nullptr);
  }

  void install(bool collecting) {
    RecordingEvidence::install(
        *world.log, std::make_shared<UploadedRecordingEvidence>(uploader, environment, collecting));
  }
  // Moves virtual time, letting every pass and upload that falls due finish.
  void pass(platform::Duration by) {
    ASSERT_TRUE(uploader->waitUntilIdle());
    vt.scheduler().advance(by, [&] { ASSERT_TRUE(uploader->waitUntilIdle()); });
    ASSERT_TRUE(uploader->waitUntilIdle());
  }
  static std::vector<LocalRecordingLog::Event> stored(LocalRecordingLog& log,
                                                       const std::string& recording = kLowerRecording) {
    log.flush();
    std::vector<LocalRecordingLog::Event> events;
    for (auto& entry : log.page(recording, 0, 64)) events.push_back(entry.event);
    return events;
  }

  test::TempDir root{"rz-recording-evidence"};
  test::LogWorld world;
  test::LoopbackEvidenceArchive archive{authority};
  std::shared_ptr<test::LoopbackEvidenceEnvironment> environment =
      std::make_shared<test::LoopbackEvidenceEnvironment>(archive.origin());
  std::shared_ptr<LinkRecordingHistory> history = std::make_shared<LinkRecordingHistory>();
  std::shared_ptr<CentralEvidenceUploader> uploader;
};

TEST_F(RecordingEvidenceTest, OnlyASignedInCollectingTraceOnItsLogCapturesEvidence) {
  const struct {
    const char* name;
    bool installed;
    bool collecting;
    bool signedIn;
    bool history;
    const char* audio;
    std::optional<std::string> appSession;
    bool captured;  // linked, and an entry with the account's session
  } rows[] = {
      {"collecting and signed in", true, true, true, true, "upload_pending", history->sessionID, true},
      {"no event history", true, true, true, false, "upload_pending", std::nullopt, true},
      {"signed out", true, true, false, true, "not_recorded", history->sessionID, false},
      {"a process that does not collect", true, false, true, true, "not_recorded", history->sessionID, false},
      {"another log", false, true, true, true, "not_recorded", std::nullopt, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string recording = recordingFor(i);
    const std::string lower = platform::lowercased(recording);
    test::LogWorld other;
    auto& log = row.installed ? *world.log : *other.log;
    makeUploader(std::to_string(i));
    if (row.installed) install(row.collecting);
    environment->setToken(row.signedIn ? std::optional<std::string>(kToken) : std::nullopt);
    UnifiedEventHistory::setShared(row.history ? history : nullptr);
    const auto callsBefore = history->calls().size();
    {
      LocalRecordingTrace trace(recording, log);
      trace.append("recording_started", {{"session", "1"}});
      trace.append("user_action", {{"action", "send"}});
      ASSERT_TRUE(uploader->waitUntilIdle());
      const auto events = stored(log, lower);
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].fields.at("audio_content"), row.audio);
      const auto appSession = events[0].fields.find("app_session_id");
      EXPECT_EQ(appSession == events[0].fields.end() ? std::nullopt : std::optional(appSession->second),
                row.appSession);
      const auto entries = uploader->entries();
      EXPECT_EQ(entries.count(lower), row.captured ? 1u : 0u);
      if (row.captured && entries.count(lower)) {
        EXPECT_EQ(entries.at(lower).sessionHash, ArchiveWire::sessionHash(kToken));
        EXPECT_FALSE(entries.at(lower).needsUpload) << "no completion yet";
      }
    }
    // A recording that never completed gives its history link up at its end.
    const auto calls = history->calls();
    const std::vector<std::string> made(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), calls.end());
    if (row.captured && row.history) {
      EXPECT_EQ(made, (std::vector<std::string>{"reserve " + lower, "release " + lower + ":"}));
    } else {
      EXPECT_TRUE(made.empty()) << testing::PrintToString(made);
    }
    RecordingEvidence::install(*world.log, nullptr);
  }
  EXPECT_TRUE(archive.requests("checkpoint").empty());
}

TEST_F(RecordingEvidenceTest, ACompletedRecordingReachesTheArchiveAndLaterEventsFollowItsCursor) {
  install(true);
  environment->setToken(kToken);
  {
    LocalRecordingTrace trace(kRecording, *world.log);
    trace.append("recording_started", {{"session", "1"}});
    trace.append("recognition_revision", {{"source", "s02"}, {"text", "hello"}});
    trace.append("presentation", {{"text", "hello"}});
    pass(1s);
    EXPECT_TRUE(archive.requests("checkpoint").empty()) << "nothing goes before the recording completes";

    trace.append("terminal_callback", {{"text", "hello"}});
    pass(200ms);
    ASSERT_EQ(archive.storedCheckpoints().size(), 1u);
    auto batch = json::parse(archive.storedCheckpoints()[0]);
    EXPECT_EQ(batch["after"], 0);
    std::vector<std::string> kinds;
    for (const auto& event : batch["events"]) kinds.push_back(event["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "recognition", "display", "completion"}));
    EXPECT_EQ(archive.requests("checkpoint")[0].request.header("x-rirerezudu-capture-session"),
              ArchiveWire::sessionHash(kToken));

    // The delivery's outcome after the completion goes from the cursor on.
    trace.append("delivery_requested", {{"text", "hello"}});
    trace.append("delivery_outcome", {{"outcome", "observed_inserted"}});
    pass(200ms);
  }
  ASSERT_EQ(archive.storedCheckpoints().size(), 2u);
  EXPECT_EQ(json::parse(archive.storedCheckpoints()[1])["after"], 4);
  EXPECT_EQ(archive.storedSequences()[kLowerRecording], (std::vector<int64_t>{1, 2, 3, 4, 5, 6}))
      << "every event stored once";
  EXPECT_EQ(uploader->entries().at(kLowerRecording).through, 6);
  // The link is the uploader's to claim: the completed trace left it.
  EXPECT_EQ(history->calls(), std::vector<std::string>{"reserve " + kLowerRecording});
}

}  // namespace
}  // namespace rz
