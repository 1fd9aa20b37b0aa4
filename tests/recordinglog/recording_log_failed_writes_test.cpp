// The recording log when the file layer under its database fails on
// purpose: each write, flush and journal removal SQLite makes to commit one
// batch, and each flush of the batch's marker file and folder, fails in
// turn. What is lost is reported with its cause, the batches committed
// before read back whole in the next process, and the log goes on with the
// next event.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/random.h"
#include "recording_log_fixture.h"
#include "support/faulty_file_system.h"

namespace rz {
namespace {

using test::FailurePoint;
using test::FileOperation;

std::vector<int64_t> sequences(const std::vector<LocalRecordingLog::Entry>& entries) {
  std::vector<int64_t> out;
  for (const auto& entry : entries) out.push_back(entry.event.sequence);
  return out;
}

// The cause each failure point is reported with.
std::string causeOf(const FailurePoint& point) {
  if (point.kind == FileOperation::write && point.error == ENOSPC) return "write:database_full";
  return "write:database_io_error";
}

struct FaultyLog {
  test::FileFaults faults;
  test::FaultyFileSystem files{faults};
  test::TempDir root{"rz-recordings-faults"};
  fs::path folder = root.path() / "LocalRecordings" / "Current";
  std::shared_ptr<test::TestKeyProvider> keys = std::make_shared<test::TestKeyProvider>();
  std::shared_ptr<test::RecordedHealth> health = std::make_shared<test::RecordedHealth>();
  std::unique_ptr<LocalRecordingLog> log = open(files);
  const std::string recording = platform::makeUUID();

  std::unique_ptr<LocalRecordingLog> open(platform::FileSystem& through) {
    return std::make_unique<LocalRecordingLog>(folder, LocalRecordingLog::kMaximumPending,
                                               LocalRecordingLog::kMaximumDetail, LocalRecordingLog::kRetentionSeconds,
                                               keys, health, through);
  }
  // Three events in one committed batch.
  void commitEarlier() {
    for (int64_t n = 1; n <= 3; ++n) log->append(test::event(recording, n));
    log->flush();
    ASSERT_TRUE(health->failures().empty());
    faults.clear();
  }
  // The step under test: a batch of two events, committed.
  void commitBatch() {
    log->append(test::event(recording, 4));
    log->append(test::event(recording, 5));
    log->flush();
  }
  // What the next process finds.
  std::vector<int64_t> reopened() {
    log.reset();
    auto next = open(platform::posixFileSystem());
    return sequences(next->page(recording, 0, 64));
  }
};

TEST(RecordingLogFailedWrites, EveryWriteAndFlushOfACommitKeepsTheBatchesBefore) {
  std::map<FileOperation, int> counts;
  {
    FaultyLog dry;
    dry.commitEarlier();
    dry.commitBatch();
    ASSERT_TRUE(dry.health->failures().empty());
    for (const auto kind : {FileOperation::write, FileOperation::sync, FileOperation::remove})
      counts[kind] = dry.faults.count(kind);
    EXPECT_EQ(dry.reopened(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  }
  ASSERT_GE(counts[FileOperation::write], 2);  // the rollback journal, then the database
  // The marker file and its folder, the journal's and the database's, the
  // folder once the marker is removed.
  ASSERT_GE(counts[FileOperation::sync], 5);
  ASSERT_EQ(counts[FileOperation::remove], 1);  // the journal's removal commits

  // Where a step fails decides what the batch comes to; in every case the
  // batches before it stay whole, the log goes on, and no failed step is
  // taken for success.
  struct Outcome {
    std::string cause;       // the health word for each event told lost
    int told;                // events told lost
    std::vector<int64_t> found;  // what the next process reads, event 6 after the batch
  };
  bool removalFlushed = false;
  for (const auto& point : test::everyFailurePoint(counts)) {
    SCOPED_TRACE(test::describe(point));
    FaultyLog c;
    c.commitEarlier();
    c.faults.failAt(point.kind, point.nth, point.error);
    c.commitBatch();
    EXPECT_EQ(c.faults.failed(), 1);
    const auto told = c.health->failures();
    ASSERT_FALSE(told.empty()) << "a failed step taken for success";
    Outcome expected;
    if (told.front() == "write:marker_file_unsafe") {
      // The first event's marker could not be made to last: that event is
      // never written, the next one of the batch is.
      expected = {"write:marker_file_unsafe", 1, {1, 2, 3, 5, 6}};
    } else if (told.front() == "write:marker_directory_sync") {
      // The batch committed, but its marker's removal may not last: the
      // events are stored, told lost, and the recording reads as incomplete.
      expected = {"write:marker_directory_sync", 2, {1, 2, 3, 4, 5, 6}};
      removalFlushed = true;
    } else {
      // The database's own write or flush: the whole batch rolls back.
      expected = {causeOf(point), 2, {1, 2, 3, 6}};
    }
    EXPECT_EQ(c.log->failures(), expected.told);
    EXPECT_EQ(told, std::vector<std::string>(static_cast<std::size_t>(expected.told), expected.cause));
    // A marker left standing reads as incomplete at once; a removed one whose
    // folder flush failed, once the next write stores its cut-off.
    EXPECT_EQ(c.log->hasIncompleteEvidence(c.recording), told.front() != "write:marker_directory_sync");
    // The log goes on: the next event commits after the failed batch.
    c.log->append(test::event(c.recording, 6));
    c.log->flush();
    EXPECT_TRUE(c.log->hasIncompleteEvidence(c.recording));
    EXPECT_EQ(c.health->failures().size(), static_cast<std::size_t>(expected.told));
    EXPECT_EQ(c.reopened(), expected.found);
  }
  EXPECT_TRUE(removalFlushed) << "the marker's removal is never flushed with its folder";
}

// A batch lost to a full disk is told event by event: each of its events,
// of every recording in it, is counted and told lost, and each of those
// recordings reads as incomplete at once and is cut off once the disk has
// room again.
TEST(RecordingLogFailedWrites, AFullDiskLosesTheBatchAndNothingBefore) {
  const struct {
    std::string name;
    uint64_t room;
  } cases[] = {{"the disk is full", 0}, {"the disk fills inside the journal", 700}, {"it fills later on", 6000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyLog log;
    const std::string other = platform::makeUUID();
    log.commitEarlier();
    log.faults.limitSpace(c.room);
    log.log->append(test::event(other, 1));
    log.commitBatch();
    EXPECT_EQ(log.health->failures(), std::vector<std::string>(3, "write:database_full"));
    EXPECT_EQ(log.health->words(), std::vector<std::string>(3, "write_failed"));
    EXPECT_EQ(log.log->failures(), 3);
    EXPECT_EQ(log.log->damaged(), (std::set<std::string>{log.recording, other}));
    EXPECT_TRUE(log.log->hasIncompleteEvidence(log.recording));
    EXPECT_TRUE(log.log->hasIncompleteEvidence(other));

    log.faults.clear();
    log.log->append(test::event(other, 2));
    log.log->flush();
    EXPECT_EQ(log.health->failures().size(), 3u) << "the disk has room again";
    test::RawDatabase db(log.folder / "recordings.sqlite3");
    EXPECT_EQ(db.rows("SELECT recording FROM cutoffs ORDER BY recording"),
              (std::vector<std::vector<std::string>>{{std::min(log.recording, other)},
                                                     {std::max(log.recording, other)}}));
    EXPECT_EQ(db.rows("SELECT failures FROM health"), (std::vector<std::vector<std::string>>{{"3"}}));
    EXPECT_EQ(log.reopened(), (std::vector<int64_t>{1, 2, 3}));
  }
}

// A new file's tables and a transcript history save cost no commit of their
// own: they join the batch's, and every failure point of that first commit
// loses the save with the events (or, when only the event's marker failed,
// the event alone), leaves a file the next batch commits into, and the
// next process reads back.
TEST(RecordingLogFailedWrites, ANewFilesTablesAndAHistorySaveCommitWithTheBatch) {
  const LocalRecordingLog::HistorySnapshot first{"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E0A", "first", "completed",
                                                 "insertable"};
  const LocalRecordingLog::HistorySnapshot later{"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E0B", "later", "completed",
                                                 "insertable"};
  const auto historyIDs = [](FaultyLog& c) {
    std::vector<std::string> ids;
    test::RawDatabase db(c.folder / "recordings.sqlite3");
    for (const auto& row : db.rows("SELECT id FROM transcript_history ORDER BY rowid")) ids.push_back(row.at(0));
    return ids;
  };
  std::map<FileOperation, int> counts;
  {
    FaultyLog dry;
    // Readers of a new file find nothing and write nothing.
    EXPECT_TRUE(dry.log->page(dry.recording, 0, 64).empty());
    EXPECT_FALSE(dry.log->hasIncompleteEvidence(dry.recording));
    EXPECT_EQ(dry.faults.count(FileOperation::sync), 0);
    dry.log->append(test::event(dry.recording, 1));
    dry.log->saveHistory(first, "beta");
    dry.log->flush();
    for (const auto kind : {FileOperation::write, FileOperation::sync, FileOperation::remove})
      counts[kind] = dry.faults.count(kind);
    dry.faults.clear();
    dry.log->append(test::event(dry.recording, 2));
    dry.log->flush();
    EXPECT_EQ(counts[FileOperation::sync], dry.faults.count(FileOperation::sync))
        << "the first batch, with the tables and the save, flushes as often as the next";
    dry.faults.clear();
    dry.log->saveHistory(later, "beta");
    dry.log->flush();
    EXPECT_EQ(counts[FileOperation::sync], dry.faults.count(FileOperation::sync) + 3)
        << "a save alone costs the commit, without the marker file and its folder's two flushes";
    EXPECT_EQ(dry.health->words(), (std::vector<std::string>{"history_saved", "history_saved"}));
    EXPECT_EQ(dry.reopened(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(historyIDs(dry), (std::vector<std::string>{first.id, later.id}));
  }
  // The marker file, its folder, the journal, the database, the folder again.
  ASSERT_GE(counts[FileOperation::sync], 5);

  for (const auto& point : test::everyFailurePoint(counts)) {
    SCOPED_TRACE(test::describe(point));
    FaultyLog c;
    c.faults.failAt(point.kind, point.nth, point.error);
    c.log->append(test::event(c.recording, 1));
    c.log->saveHistory(first, "beta");
    c.log->flush();
    EXPECT_EQ(c.faults.failed(), 1);
    const auto told = c.health->failures();
    ASSERT_FALSE(told.empty()) << "a failed step taken for success";
    // The event's marker failing loses the event alone: before the commit it
    // is never written, after it (the removal's folder flush) it is stored
    // but told lost. Either way the save commits.
    const bool markerOnly = told.front() == "write:marker_file_unsafe";
    const bool afterCommit = told.front() == "write:marker_directory_sync";
    EXPECT_EQ(told.size(), markerOnly || afterCommit ? 1u : 2u);
    EXPECT_EQ(c.health->words(), (std::vector<std::string>{"write_failed", markerOnly || afterCommit
                                                                               ? "history_saved"
                                                                               : "history_write_failed"}));
    // The log goes on in the same process.
    c.log->append(test::event(c.recording, 2));
    c.log->saveHistory(later, "beta");
    c.log->flush();
    EXPECT_EQ(c.health->failures().size(), told.size());
    EXPECT_EQ(c.reopened(), afterCommit ? (std::vector<int64_t>{1, 2}) : (std::vector<int64_t>{2}));
    const auto kept = markerOnly || afterCommit ? std::vector<std::string>{first.id, later.id}
                                                : std::vector<std::string>{later.id};
    EXPECT_EQ(historyIDs(c), kept);
  }
}

// Between two batches the folder or its database goes bad under the open
// log (the kept folder and connection notwithstanding). Whatever it comes
// to, no event is taken for stored that the next process cannot read: each
// is either read back there or told lost, and a recording that lost one is
// never answered complete.
TEST(RecordingLogFailedWrites, AFolderOrDatabaseGoneBadUnderTheOpenLogIsNeverTakenForStored) {
  struct Case {
    const char* name;
    std::function<void(FaultyLog&)> spoil;
    int told;                    // of events 4, 5 and 6, told lost
    std::vector<int64_t> found;  // what the next process reads (none: it cannot open the folder)
    std::vector<std::string> words;
  };
  const auto wf = std::string("write_failed");
  const std::vector<Case> cases = {
      {"the folder moved away and a file put in its place",
       [](FaultyLog& c) {
         fs::rename(c.folder, c.folder.parent_path() / "moved");
         std::ofstream(c.folder) << "in the way";
       },
       3, {}, {wf, wf, wf}},
      {"the folder removed",
       [](FaultyLog& c) { fs::remove_all(c.folder); },
       1, {5, 6}, {wf, "database_emptied"}},
      {"the database replaced by a folder",
       [](FaultyLog& c) {
         fs::remove(c.folder / "recordings.sqlite3");
         fs::create_directory(c.folder / "recordings.sqlite3");
       },
       3, {}, {wf, wf, wf}},
      {"the database overwritten with bytes that are no database",
       [](FaultyLog& c) {
         std::ofstream(c.folder / "recordings.sqlite3", std::ios::binary | std::ios::trunc)
             << std::string(8192, '\xAB');
       },
       0, {4, 5, 6}, {"database_set_aside"}},
      {"the folder refuses the journal, as a read-only folder does",
       [](FaultyLog& c) { c.faults.failAt(FileOperation::open, 1, EROFS); },
       // The one event whose insert met it is rolled back alone.
       1, {1, 2, 3, 5, 6}, {wf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyLog log;
    log.commitEarlier();
    c.spoil(log);
    log.commitBatch();
    if (log.log->failures() > 0) {
      // Never answered complete: either incomplete, or no answer at all.
      try {
        EXPECT_TRUE(log.log->hasIncompleteEvidence(log.recording));
      } catch (const LocalRecordingLogFailure&) {
      }
    }
    log.log->append(test::event(log.recording, 6));
    log.log->flush();
    const auto told = log.log->failures();
    EXPECT_EQ(told, c.told);
    const auto failed = log.health->failures();
    EXPECT_EQ(std::count_if(failed.begin(), failed.end(), [](const std::string& f) { return f.starts_with("write:"); }),
              c.told);
    EXPECT_EQ(log.health->words(), c.words);
    std::vector<int64_t> found;
    try {
      found = log.reopened();
    } catch (const LocalRecordingLogFailure&) {
    }
    EXPECT_EQ(found, c.found);
    // Each of the three events is read back or told lost, never neither.
    int readBack = 0;
    for (const int64_t sequence : {4, 5, 6}) readBack += std::count(found.begin(), found.end(), sequence);
    EXPECT_EQ(readBack + told, 3);
  }
}

}  // namespace
}  // namespace rz
