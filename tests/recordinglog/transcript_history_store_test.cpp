// The transcript history rows of the recording database: sealed per channel,
// the newest 15 kept, read back newest first, and what each outcome tells
// the health sink.
#include <gtest/gtest.h>

#include "platform/main_loop.h"
#include "platform/random.h"
#include "recordinglog/recording_log_fixture.h"

namespace rz {
namespace {

using test::LogWorld;
using Snapshot = LocalRecordingLog::HistorySnapshot;

// Gives a fresh id on each call. The cast to unsigned char is needed because std::toupper is
// undefined for negative char values.
std::string upperUUID() {
  auto id = platform::makeUUID();
  for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

// The default id is evaluated anew at each call, so two snapshots made without an id are two
// different rows. Tests that want a clash pass the same id twice.
Snapshot snapshot(const std::string& transcript, const std::string& id = upperUUID()) {
  return {id, transcript, "completed", "insertable"};
}

struct Loaded {
  std::vector<Snapshot> rows;
  std::exception_ptr error;
};

// Waits for the load's answer on the main loop.
Loaded load(LocalRecordingLog& log, const std::string& channel) {
  // The answer is delivered through the main loop, so the loop is bound to this thread first. The
  // flush lets the load's job finish, and only then is the loop run. The callback writes to a
  // local by reference, so it has to run before this function returns.
  auto& loop = platform::MainLoop::shared();
  loop.bindToCurrentThread();
  std::optional<Loaded> loaded;
  log.loadHistory(channel, [&](std::vector<Snapshot> rows, std::exception_ptr error) {
    loaded = Loaded{std::move(rows), error};
  });
  log.flush();
  loop.runUntilIdle();
  EXPECT_TRUE(loaded) << "the load answered";
  // Without an answer the expectation above has already failed the test, and the caller goes on
  // with no rows and no error instead of reading an empty optional.
  return loaded.value_or(Loaded{});
}

std::vector<std::string> transcripts(const std::vector<Snapshot>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.transcript);
  return out;
}

TEST(TranscriptHistoryStore, SixteenSavesLeaveTheFifteenNewestPerChannel) {
  LogWorld world;
  // Built newest first by inserting at the front. Save 0 is left out, since the sixteenth save
  // pushes it out, so the list runs from "beta 15" down to "beta 1".
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    // The two channels are saved in turn. A limit shared by both would leave each with only about
    // half of its fifteen rows.
    world.log->saveHistory(snapshot("beta " + std::to_string(i)), "beta");
    world.log->saveHistory(snapshot("release " + std::to_string(i)), "release");
    if (i > 0) expected.insert(expected.begin(), "beta " + std::to_string(i));
  }
  const auto beta = load(*world.log, "beta");
  ASSERT_FALSE(beta.error);
  EXPECT_EQ(transcripts(beta.rows), expected);
  const auto release = load(*world.log, "release");
  ASSERT_EQ(release.rows.size(), 15u);
  EXPECT_EQ(release.rows.front().transcript, "release 15") << "a channel never sees another's rows";
  // Two channels of 15 rows make 30, so the oldest rows are really deleted from the table and not
  // just hidden by the load.
  EXPECT_EQ(world.raw().rows("SELECT COUNT(*) FROM transcript_history"),
            (std::vector<std::vector<std::string>>{{"30"}}));
  const auto payload = world.raw().blob("SELECT payload FROM transcript_history LIMIT 1");
  EXPECT_EQ(payload.find("beta"), std::string::npos) << "rows are sealed";
}

TEST(TranscriptHistoryStore, RowsSurviveANewLogOnTheSameFolder) {
  LogWorld world;
  const auto first = snapshot("said before the restart");
  world.log->saveHistory(first, "beta");
  world.open();  // as the next launch of the helper does
  const auto loaded = load(*world.log, "beta");
  ASSERT_FALSE(loaded.error);
  // The whole snapshot is compared, id and states included, not its transcript alone.
  EXPECT_EQ(loaded.rows, std::vector<Snapshot>{first});
}

TEST(TranscriptHistoryStore, ASaveOverAStoredIdKeepsTheFirstRowAndStillReportsItSaved) {
  LogWorld world;
  const auto id = upperUUID();
  world.log->saveHistory(snapshot("first text", id), "beta");
  world.log->saveHistory(snapshot("other", upperUUID()), "beta");
  // Reuses the first id under another channel. Nothing is stored for it, yet the save is reported
  // like the other two.
  world.log->saveHistory(snapshot("second text", id), "release");
  const auto loaded = load(*world.log, "beta");
  // Had the repeated id replaced the row or moved it, "first text" would be changed, gone or at
  // the front.
  EXPECT_EQ(transcripts(loaded.rows), (std::vector<std::string>{"other", "first text"}))
      << "the stored row, its payload and its position stay";
  EXPECT_TRUE(load(*world.log, "release").rows.empty()) << "the id is unique across channels";
  EXPECT_EQ(world.health->words(), (std::vector<std::string>{"history_saved", "history_saved", "history_saved",
                                                             "history_loaded", "history_loaded"}));
}

TEST(TranscriptHistoryStore, ATranscriptIsAdmittedUpToItsBudget) {
  LogWorld world;
  world.keys->holdFirst = true;  // the first save waits until both were offered
  // The two lengths are one byte apart, the longest transcript admitted and the shortest refused.
  world.log->saveHistory(snapshot(std::string(1048064, 't')), "beta");
  world.log->saveHistory(snapshot(std::string(1048065, 't')), "beta");
  // Has to come before the flush, which would otherwise wait for a save that is still held at its
  // key.
  world.keys->released.release();
  world.log->flush();
  EXPECT_EQ(world.health->words(), (std::vector<std::string>{"history_write_failed", "history_saved"}))
      << "the refusal is told at once, the save when its job ran";
  EXPECT_EQ(load(*world.log, "beta").rows.size(), 1u);
  EXPECT_EQ(world.log->dropped(), 0) << "a refused save is no lost evidence";
  EXPECT_TRUE(world.log->damaged().empty());
}

TEST(TranscriptHistoryStore, LoadsOfAnEmptyOrDamagedStore) {
  {
    LogWorld world;
    const auto loaded = load(*world.log, "beta");
    // A channel without rows is a successful load with an empty list, and the health sink hears of
    // it as such.
    EXPECT_FALSE(loaded.error);
    EXPECT_TRUE(loaded.rows.empty());
    EXPECT_EQ(world.health->words(), std::vector<std::string>{"history_loaded"});
  }
  {
    LogWorld world;
    world.log->saveHistory(snapshot("kept"), "beta");
    world.log->saveHistory(snapshot("altered"), "beta");
    // Both rows must be in the database before the raw connection edits the newer one.
    world.log->flush();
    {
      auto raw = world.raw();
      auto payload = raw.blob("SELECT payload FROM transcript_history ORDER BY rowid DESC LIMIT 1");
      // Flipping one bit always changes the byte, and a sealed payload with a changed byte no
      // longer opens.
      payload[30] ^= 0x10;
      ASSERT_TRUE(raw.setBlob("UPDATE transcript_history SET payload=? WHERE rowid=(SELECT MAX(rowid) FROM "
                              "transcript_history)",
                              payload));
    }
    // Drops the words of the two saves, so that the next check sees the load's word alone.
    world.health->clear();
    const auto loaded = load(*world.log, "beta");
    EXPECT_TRUE(loaded.error) << "the whole load fails";
    EXPECT_TRUE(loaded.rows.empty()) << "no partial list";
    EXPECT_EQ(world.health->words(), std::vector<std::string>{"history_read_failed"});
    // Nothing is moved aside: a later save joins the same rows, and the
    // altered one still fails the channel's load.
    world.log->saveHistory(snapshot("after"), "beta");
    EXPECT_TRUE(load(*world.log, "beta").error);
    EXPECT_EQ(world.raw().rows("SELECT COUNT(*) FROM transcript_history"),
              (std::vector<std::vector<std::string>>{{"3"}}));
  }
  {
    LogWorld world;
    // Without a key the save stores nothing, and the load still fails although the table is empty.
    // A missing key is therefore told apart from an empty history.
    world.keys->failing = true;
    world.log->saveHistory(snapshot("no key"), "beta");
    const auto loaded = load(*world.log, "beta");
    EXPECT_TRUE(loaded.error);
    EXPECT_EQ(world.health->words(), (std::vector<std::string>{"history_write_failed", "history_read_failed"}));
  }
}

}  // namespace
}  // namespace rz
