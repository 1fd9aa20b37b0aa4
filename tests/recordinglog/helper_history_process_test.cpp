// The built helper and the recording log on disk: a first launch makes the
// folder's owner key and restores an empty history; a later launch restores
// the newest rows an earlier run stored, sealed under that key.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>

#include "platform/random.h"
#include "recordinglog/recording_log_fixture.h"
#include "shell/process_harness.h"
#include "support/child_process.h"
#include "support/sanitizer_room.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

const std::string kHelperIdentifier = "com.rirerezudu-app.Rirerezudu.DictationHelper";

struct Helper {
  test::TempDir apps;
  test::BundleLayout bundle = test::makeHelperBundle(apps.path(), "Rirerezudu Dictation Helper.app", kHelperIdentifier);
  fs::path log = test::defaultLogFile();

  // Launches, waits for the history's restore line, and terminates.
  std::optional<std::string> restoreLine() {
    test::ChildProcess child(bundle.executablePath, {}, {{"RIREREZUDU_HELPER_TOKEN", test::kHelperToken}});
    const bool restored = test::waitForRecord(log, "[TranscriptHistory] action=restore",
                                              std::chrono::seconds(20 * test::kSanitizerSlowdown));
    child.signal(SIGTERM);
    child.wait();
    if (!restored) return std::nullopt;
    return test::findRecord(log, "[TranscriptHistory] action=restore")->message;
  }
};

TEST(HelperRecordingLog, AFirstLaunchMakesTheKeyAndALaterOneRestoresTheStoredHistory) {
  const auto folder = LocalRecordingLog::directory();
  {
    Helper first;
    EXPECT_EQ(first.restoreLine(), "[TranscriptHistory] action=restored count=0 storage=encrypted_local");
    EXPECT_EQ(fs::file_size(folder / "recording.key"), 32u);
    EXPECT_EQ(test::modeOf(folder / "recording.key"), 0600u);
  }
  fs::remove(test::defaultLogFile());
  {
    // What an earlier run kept: 16 saves on the helper's channel, one elsewhere.
    LocalRecordingLog earlier(folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                              LocalRecordingLog::kRetentionSeconds, std::make_shared<test::FolderKeyProvider>(folder),
                              std::make_shared<test::RecordedHealth>());
    for (int i = 0; i < 16; ++i)
      earlier.saveHistory({platform::makeUUID(), "dictation " + std::to_string(i), "completed", "insertable"}, "production");
    earlier.saveHistory({platform::makeUUID(), "other channel", "completed", "insertable"}, "release-test");
    earlier.flush();
  }
  Helper next;
  EXPECT_EQ(next.restoreLine(), "[TranscriptHistory] action=restored count=15 storage=encrypted_local");
}

// A key cut short or a database that no longer opens would have every later
// history entry refused: the launch sets it aside (nothing deleted), says
// so at warning, and starts afresh, so what is saved from then on is kept
// and a later launch restores it.
TEST(HelperRecordingLog, ALaunchSetsADamagedKeyOrDatabaseAsideAndKeepsWhatComesAfter) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
    const char* item;
    const char* source;  // what the log calls the item set aside
  };
  const std::vector<Case> cases = {
      {"a key cut short", [](const fs::path& folder) { fs::resize_file(folder / "recording.key", 16); }, "key",
       "credential"},
      {"a database of garbage",
       [](const fs::path& folder) {
         std::ofstream(folder / "recordings.sqlite3", std::ios::binary | std::ios::trunc) << std::string(4096, '\x5A');
       },
       "database", "history"},
  };
  const auto folder = LocalRecordingLog::directory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(LocalRecordingLog::dataRoot());
    {
      LocalRecordingLog earlier(folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                                LocalRecordingLog::kRetentionSeconds,
                                std::make_shared<test::FolderKeyProvider>(folder),
                                std::make_shared<test::RecordedHealth>());
      earlier.saveHistory({platform::makeUUID(), "before the damage", "completed", "insertable"}, "production");
      earlier.flush();
    }
    c.damage(folder);
    fs::remove(test::defaultLogFile());
    Helper damaged;
    EXPECT_EQ(damaged.restoreLine(), "[TranscriptHistory] action=restored count=0 storage=encrypted_local");
    const auto aside = test::findRecord(damaged.log, "[TranscriptHistory] action=quarantined");
    ASSERT_TRUE(aside) << "the helper's log says what it set aside";
    EXPECT_EQ(aside->message, std::string("[TranscriptHistory] action=quarantined source=") + c.source);
    EXPECT_EQ(aside->level, DiagnosticLevel::warning);
    EXPECT_EQ(test::listing(folder, ".damaged-").size(), std::string(c.item) == "key" ? 2u : 1u);

    // What is saved after the launch is kept under the folder's key now.
    {
      LocalRecordingLog later(folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                              LocalRecordingLog::kRetentionSeconds, std::make_shared<test::FolderKeyProvider>(folder),
                              std::make_shared<test::RecordedHealth>());
      later.saveHistory({platform::makeUUID(), "after the damage", "completed", "insertable"}, "production");
      later.flush();
    }
    fs::remove(test::defaultLogFile());
    Helper next;
    EXPECT_EQ(next.restoreLine(), "[TranscriptHistory] action=restored count=1 storage=encrypted_local");
  }
  fs::remove_all(LocalRecordingLog::dataRoot());
}

}  // namespace
}  // namespace rz
