// The recording log's connection keeps each fixed statement compiled for
// its life. What must hold: one compiled statement per text however often it
// is used, a second holder of the same text at once gets a working one of
// its own and a statement given back mid-rows or after a failed step holds no
// lock and no old binding.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/RecordingDatabase.h"
#include "support/temp_home.h"

namespace rz {
namespace {

constexpr const char* kInsert = "INSERT INTO events VALUES(?,?,0,0,x'00',1)";
constexpr const char* kSelect = "SELECT sequence FROM events WHERE recording=? ORDER BY sequence";

int compiledStatements(const RecordingDatabase& db) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) ++count;
  return count;
}

void insert(RecordingDatabase& db, const std::string& recording, int64_t sequence) {
  RecordingStatement statement(db, kInsert, "event_insert");
  statement.bindText(1, recording);
  statement.bindInt64(2, sequence);
  statement.stepDone("event_insert");
}

std::vector<int64_t> sequences(RecordingDatabase& db, const std::string& recording) {
  RecordingStatement select(db, kSelect);
  select.bindText(1, recording);
  std::vector<int64_t> out;
  while (select.step() == RecordingStatement::Step::row) out.push_back(select.int64(0));
  return out;
}

struct KeptStatements : ::testing::Test {
  test::TempDir root{"rz-recording-database"};
  std::filesystem::path file = root.path() / kRecordingDatabaseFile;
  RecordingDatabase db{file};

  void SetUp() override {
    db.begin();  // a new file gets its tables here
    db.commit();
  }
};

TEST_F(KeptStatements, EachTextIsCompiledOnceHoweverOftenItRuns) {
  const int before = compiledStatements(db);
  for (int batch = 0; batch < 3; ++batch) {
    db.begin();
    for (int64_t i = 1; i <= 20; ++i) insert(db, "r" + std::to_string(batch), i);
    db.commit();
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sequences(db, "r1").size(), 20u);
  // The insert and the select; the transaction's steps were kept already.
  EXPECT_EQ(compiledStatements(db) - before, 2);
  EXPECT_EQ(sequences(db, "r2").front(), 1);
}

TEST_F(KeptStatements, ASecondHolderOfTheSameTextReadsOnItsOwn) {
  db.begin();
  for (const auto& [recording, sequence] : {std::pair{"a", 1}, {"a", 2}, {"b", 7}, {"b", 8}, {"b", 9}})
    insert(db, recording, sequence);
  db.commit();
  RecordingStatement outer(db, kSelect);
  outer.bindText(1, "a");
  std::vector<std::pair<int64_t, std::vector<int64_t>>> seen;
  while (outer.step() == RecordingStatement::Step::row) seen.push_back({outer.int64(0), sequences(db, "b")});
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [sequence, inner] : seen) EXPECT_EQ(inner, (std::vector<int64_t>{7, 8, 9})) << sequence;
  // Given back, the outer one is the kept one again and starts afresh.
  outer.finalize();
  EXPECT_EQ(sequences(db, "a"), (std::vector<int64_t>{1, 2}));
}

TEST_F(KeptStatements, AStatementGivenBackMidRowsHoldsNoReadLock) {
  db.begin();
  for (int64_t i = 1; i <= 3; ++i) insert(db, "a", i);
  db.commit();
  {
    RecordingStatement select(db, kSelect);
    select.bindText(1, "a");
    ASSERT_EQ(select.step(), RecordingStatement::Step::row);
  }
  // Another process's writer commits at once: a read left open here would
  // keep it waiting out its lock time-out and then fail.
  RecordingDatabase other(file);
  other.begin();
  insert(other, "a", 4);
  EXPECT_NO_THROW(other.commit());
  EXPECT_EQ(sequences(db, "a"), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(KeptStatements, AFailedStepLeavesTheStatementReadyWithNoOldBinding) {
  db.begin();
  insert(db, "a", 1);
  EXPECT_THROW(insert(db, "a", 1), LocalRecordingLogFailure);  // the key is taken
  {
    // Unbound, the recording is NULL: the old "a" must not linger.
    RecordingStatement statement(db, kInsert, "event_insert");
    statement.bindInt64(2, 1);
    statement.stepDone("event_insert");
  }
  insert(db, "a", 2);
  db.commit();
  EXPECT_EQ(sequences(db, "a"), (std::vector<int64_t>{1, 2}));
}

}  // namespace
}  // namespace rz
