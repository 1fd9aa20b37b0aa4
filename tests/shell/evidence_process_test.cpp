// Recording evidence in the running helper, against the loopback evidence
// archive: what an earlier process left waiting is sent once the account
// session is known, and a helper killed (SIGKILL) while the checkpoint hangs
// sends it again after a restart from the same cursor, so the archive
// stores every event exactly once; a helper started on its own sends to the
// relay its bundle names too.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "recordinglog/ArchiveWire.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/recording_log_fixture.h"
#include "shell/process_harness.h"
#include "support/child_process.h"
#include "support/dictation_host_route.h"
#include "support/evidence_archive.h"
#include "support/test_parent.h"
#include "support/test_tls.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestParent;

constexpr const char* kToken = "kv_session_0123456789abcdef0123456789abcdef";
constexpr const char* kRecording = "0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e09";

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What an earlier helper left: three sealed events of a recording captured
// under this account, its pending cursor, and the signed-in session; and
// the archive answering at the origin the helper's bundle names as its
// relay.
class EvidenceProcess : public testing::Test {
 protected:
  EvidenceProcess() {
    const fs::path logFolder = dataRoot / "LocalRecordings" / "Current";
    {
      LocalRecordingLog log(logFolder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                            LocalRecordingLog::kRetentionSeconds, std::make_shared<test::FolderKeyProvider>(logFolder),
                            std::make_shared<test::RecordedHealth>());
      for (int64_t sequence = 1; sequence <= 3; ++sequence) {
        LocalRecordingLog::Event event;
        event.recording = kRecording;
        event.sequence = sequence;
        event.kind = "display";
        event.fields = {{"text", "hello"}};
        event.timestamp = platform::systemClock().referenceDateSeconds();
        log.append(event);
      }
      log.flush();
    }
    CentralEvidencePending waiting;
    waiting.recording = kRecording;
    waiting.sessionHash = ArchiveWire::sessionHash(kToken);
    waiting.createdAt = std::chrono::system_clock::now();
    waiting.needsUpload = true;
    fs::create_directories(pendingFolder);
    platform::files::atomicWrite(pendingFolder / (std::string(kRecording) + ".json"), waiting.encoded());
    const fs::path accountFolder = home.home() / "Library/Application Support/Rirerezudu Development";
    fs::create_directories(accountFolder);
    fs::permissions(accountFolder, fs::perms::owner_all, fs::perm_options::replace);
    platform::files::atomicWrite(accountFolder / "account-session-development-v2", kToken);
  }

  // The helper's bundle; a helper identifier makes it wait for its parent.
  fs::path helper(const std::string& identifier) {
    return test::makeBundle(folder.path(), "Helper.app",
                            {{"CFBundleIdentifier", identifier},
                             {"CFBundleShortVersionString", std::string("1.4.0")},
                             {"CFBundleVersion", std::string("140")},
                             {"RirerezuduBuildChannel", std::string("development")}},
                            test::kBuiltHelper)
        .executablePath;
  }
  int64_t cursorOnDisk() {
    std::error_code error;
    return CentralEvidencePending::decode(
               platform::files::readFile(pendingFolder / (std::string(kRecording) + ".json"), error).value_or("{}"))
        .through;
  }
  void expectStoredOnce() {
    const auto stored = archive.storedCheckpoints();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(json::parse(stored[0])["after"], 0) << "resent from the cursor the receipt never moved";
    EXPECT_EQ(archive.storedSequences()[kRecording], (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(cursorOnDisk(), 3);
  }

  test::TempHome home;
  test::TempDir folder;
  const test::TestCertificateAuthority authority{test::currentTmp() / "tls"};
  const test::ScopedCertificateFile trust{authority.caCertificateFile()};
  test::LoopbackEvidenceArchive archive{authority};
  const test::ScopedDictationHostRoute route{archive.origin()};
  const fs::path dataRoot = home.home() / "Library/Application Support/Rirerezudu";
  const fs::path pendingFolder = dataRoot / "CentralEvidencePending" / "development";
};

TEST_F(EvidenceProcess, ARecordingsEvidenceReachesTheArchiveOnceAcrossAKilledUpload) {
  std::atomic<bool> hung{false};
  // The first checkpoint hangs until the helper is gone.
  archive.script([&](const test::ArchivedRequest& request, std::size_t) -> std::optional<test::HTTPSTestReply> {
    if (request.route == "checkpoint" && !hung.exchange(true)) return test::HTTPSTestReply::silence();
    return std::nullopt;
  });

  TestParent::Options options;
  options.executable = helper("com.rirerezudu-app.Rirerezudu.DictationHelper");
  {
    TestParent parent(options);
    ASSERT_TRUE(waitUntil([&] { return archive.requests("checkpoint").size() == 1; }))
        << parent.standardError() << [] {
             std::string all;
             for (auto& m : test::readMessages(test::defaultLogFile())) all += m + "\n";
             return all;
           }();
    const auto first = archive.requests("checkpoint").front();
    EXPECT_EQ(first.request.header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(first.request.header("x-rirerezudu-dictation-id"), kRecording);
    parent.child().signal(SIGKILL);
    parent.wait();
  }
  EXPECT_TRUE(archive.storedCheckpoints().empty());

  {
    TestParent parent(options);
    ASSERT_TRUE(waitUntil([&] { return archive.storedCheckpoints().size() == 1; })) << parent.standardError();
    // Later passes find nothing new to send: the helper's report of the
    // receipt says the cursor reached the last event and no recording is left
    // to send, and a pass chooses only among those.
    ASSERT_TRUE(test::waitForRecord(test::defaultLogFile(), "[EvidenceUpload]"));
    std::vector<DiagnosticEvent> reports;
    for (const auto& record : test::readRecords(test::defaultLogFile()))
      if (test::startsWith(record.message, "[EvidenceUpload]")) reports.push_back(record);
    ASSERT_EQ(reports.size(), 1u);
    const auto& report = reports.front().metadata;
    EXPECT_EQ(report.at("uploadOutcome"), "acknowledged");
    EXPECT_EQ(report.at("uploadCursor"), "3");
    EXPECT_EQ(report.at("queuePending"), "0");
    parent.closePipe();
    parent.wait();
  }
  expectStoredOnce();
}

TEST_F(EvidenceProcess, AHelperStartedOnItsOwnSendsToTheRelayItsBundleNames) {
  // On its own the helper makes its evidence machinery before launch reads
  // the relay from the bundle; the exchanges still go there.
  test::ChildProcess child(helper("com.rirerezudu-app.Rirerezudu.DictationDemo"), {});
  ASSERT_TRUE(waitUntil([&] { return archive.storedCheckpoints().size() == 1; })) << child.standardError();
  ASSERT_TRUE(waitUntil([&] { return cursorOnDisk() == 3; }));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  expectStoredOnce();
}

}  // namespace
}  // namespace rz
