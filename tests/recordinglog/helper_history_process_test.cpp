// The built helper and the recording log on disk: a first launch makes the
// folder's owner key and restores an empty history; a later launch restores
// the newest rows an earlier run stored, sealed under that key.
#include <gtest/gtest.h>
#include <signal.h>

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
    const bool restored =
        test::waitForRecord(log, "[TranscriptHistory] action=", std::chrono::seconds(20 * test::kSanitizerSlowdown));
    child.signal(SIGTERM);
    child.wait();
    if (!restored) return std::nullopt;
    return test::findRecord(log, "[TranscriptHistory] action=")->message;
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

}  // namespace
}  // namespace rz
