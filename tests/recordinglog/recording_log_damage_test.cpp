// What the log does with a database or key it cannot trust: refused with a
// clear line, dictation (the producer) untouched, nothing stored destroyed;
// and a writer killed in the middle of its batches, again and again, after
// which the database opens and every committed event and history save reads
// back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/crypto.h"
#include "platform/main_loop.h"
#include "platform/system_log.h"
#include "eventhistory/UnifiedHistoryPolicy.h"
#include "foundation/captured_diagnostics.h"
#include "recordinglog/recording_log_fixture.h"
#include "support/child_process.h"
#include "support/faulty_file_system.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::event;
using Kind = LocalRecordingLogFailure::Kind;

constexpr const char* kA = "0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e01";
constexpr const char* kB = "7a2c9d14-5e6f-4b3a-8c1d-2e9f0a7b6c02";
constexpr const char* kCrashFolderVariable = "RZ_RECORDING_CRASH_FOLDER";
constexpr const char* kCrashKeyVariable = "RZ_RECORDING_CRASH_KEY";
constexpr const char* kCrashStartVariable = "RZ_RECORDING_CRASH_START";
constexpr const char* kOpenBatchFolderVariable = "RZ_RECORDING_OPEN_BATCH_FOLDER";
constexpr const char* kFillingFolderVariable = "RZ_RECORDING_FILLING_FOLDER";

// A folder whose owner key exists, used the way the running helper uses it.
struct EstablishedFolder {
  test::TempDir root{"rz-recording-damage"};
  fs::path folder = root.path() / "LocalRecordings" / "Current";
  fs::path database = folder / "recordings.sqlite3";
  std::shared_ptr<test::RecordedHealth> health = std::make_shared<test::RecordedHealth>();

  EstablishedFolder() { LocalRecordingLog::ownerKey(true, folder); }
  std::unique_ptr<LocalRecordingLog> log() {
    return std::make_unique<LocalRecordingLog>(folder, LocalRecordingLog::kMaximumPending,
                                               LocalRecordingLog::kMaximumDetail, LocalRecordingLog::kRetentionSeconds,
                                               std::make_shared<test::FolderKeyProvider>(folder), health);
  }
  // A database the log itself wrote, with one event and one history row.
  void writeGoodDatabase() {
    auto writer = log();
    writer->append(event(kA, 1));
    writer->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E09", "stored text", "completed", "insertable"}, "beta");
    writer->flush();
    health->clear();
  }
};

struct LoadedHistory {
  std::vector<LocalRecordingLog::HistorySnapshot> rows;
  std::exception_ptr error;
};

// The log's history load, answered on this thread's main loop.
LoadedHistory loadHistory(LocalRecordingLog& log, const std::string& channel) {
  auto& loop = platform::MainLoop::shared();
  loop.bindToCurrentThread();
  std::optional<LoadedHistory> loaded;
  log.loadHistory(channel, [&](std::vector<LocalRecordingLog::HistorySnapshot> rows, std::exception_ptr error) {
    loaded = LoadedHistory{std::move(rows), error};
  });
  log.flush();
  loop.runUntilIdle();
  return loaded.value_or(LoadedHistory{{}, std::make_exception_ptr(std::runtime_error("no answer"))});
}

// A newer program's database may mean something else by the same tables:
// it is refused, and left as it was for that program.
TEST(RecordingLogDamage, ANewerProgramsDatabaseIsRefusedAndLeftAsItWas) {
  EstablishedFolder place;
  place.writeGoodDatabase();
  test::RawDatabase(place.database).exec("PRAGMA user_version=3");
  const auto before = test::readBytes(place.database);
  const auto keyBefore = test::readBytes(place.folder / "recording.key");

  auto log = place.log();
  log->append(event(kA, 2));  // returns at once, as for the user's dictation
  log->flush();
  EXPECT_EQ(place.health->words(), std::vector<std::string>{"write_failed"});
  EXPECT_EQ(place.health->failures(), std::vector<std::string>{"write:database_newer_schema"});
  EXPECT_EQ(test::readBytes(place.database), before) << "nothing stored is destroyed";
  EXPECT_EQ(test::readBytes(place.folder / "recording.key"), keyBefore);
  EXPECT_EQ(test::listing(place.folder, ".damaged-"), std::vector<std::string>{}) << "nothing is set aside";
}

// A damaged file would refuse every later entry: it is renamed aside,
// whole, and the log starts afresh, so the entries after it are kept and
// read back. A key goes aside with the database it sealed.
TEST(RecordingLogDamage, ADamagedDatabaseOrKeyIsSetAsideAndTheNextEntriesAreKept) {
  struct Case {
    const char* name;
    std::function<void(EstablishedFolder&)> plant;
    std::vector<std::string> reasons;  // the set-aside's cause: any of these
    bool keyAside = false;
  };
  const std::vector<Case> cases = {
      {"bytes that are no database",
       [](EstablishedFolder& f) {
         std::ofstream(f.database, std::ios::binary) << std::string(8192, '\xAB');
         ::chmod(f.database.c_str(), 0600);
       },
       {"database_not_sqlite"}},
      {"a truncated database",
       [](EstablishedFolder& f) {
         f.writeGoodDatabase();
         fs::resize_file(f.database, fs::file_size(f.database) / 2 + 100);
       },
       {"database_corrupt", "database_not_sqlite"}},
      // Adopted, its tables beside the log's would take nothing (a table of
      // its name but not its columns) or hold rows nobody reads.
      {"another program's database, a table of the log's name among its own",
       [](EstablishedFolder& f) {
         test::RawDatabase raw(f.database);
         raw.exec("CREATE TABLE events(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO events(body) VALUES('theirs')");
         ::chmod(f.database.c_str(), 0600);
       },
       {"database_foreign"}},
      {"the log's database with another program's table added",
       [](EstablishedFolder& f) {
         f.writeGoodDatabase();
         test::RawDatabase(f.database).exec("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('theirs')");
       },
       {"database_foreign"}},
      {"a key cut short",
       [](EstablishedFolder& f) {
         f.writeGoodDatabase();
         fs::resize_file(f.folder / "recording.key", 31);
       },
       {"key_size"}, true},
      {"an empty key",
       [](EstablishedFolder& f) {
         f.writeGoodDatabase();
         fs::resize_file(f.folder / "recording.key", 0);
       },
       {"key_size"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstablishedFolder place;
    c.plant(place);
    const auto before = test::readBytes(place.database);
    const auto keyBefore = test::readBytes(place.folder / "recording.key");

    auto log = place.log();
    log->append(event(kA, 2));
    log->flush();
    // The launch's history load.
    (void)loadHistory(*log, "beta");
    log->append(event(kA, 3));
    log->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E10", "after", "completed", "insertable"}, "beta");
    log->flush();
    std::vector<int64_t> kept;
    ASSERT_NO_THROW(for (const auto& entry : log->page(kA, 0, 64)) kept.push_back(entry.event.sequence));
    EXPECT_TRUE(std::count(kept.begin(), kept.end(), 3)) << "the event after the damage is kept";
    const auto history = loadHistory(*log, "beta");
    EXPECT_FALSE(history.error);
    ASSERT_FALSE(history.rows.empty()) << "the history entry after the damage is kept";
    EXPECT_EQ(history.rows.front().transcript, "after");

    const auto failures = place.health->failures();
    const auto setAside = std::find_if(failures.begin(), failures.end(), [](const std::string& failure) {
      return failure.starts_with("set_aside_");
    });
    ASSERT_NE(setAside, failures.end()) << testing::PrintToString(failures);
    EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(), [&](const std::string& reason) {
      return setAside->find(reason) != std::string::npos;
    })) << *setAside;
    const auto words = place.health->words();
    EXPECT_TRUE(std::count(words.begin(), words.end(), c.keyAside ? "key_set_aside" : "database_set_aside"));

    // Nothing is deleted: the damaged files stand aside byte for byte.
    const auto aside = test::listing(place.folder, ".damaged-");
    const auto named = [&](const std::string& prefix) {
      return std::find_if(aside.begin(), aside.end(), [&](const std::string& name) { return name.starts_with(prefix); });
    };
    ASSERT_NE(named("recordings.sqlite3.damaged-"), aside.end()) << testing::PrintToString(aside);
    const auto asideDatabase = place.folder / *named("recordings.sqlite3.damaged-");
    EXPECT_TRUE(test::readBytes(asideDatabase) == before) << "the damaged file stands aside unchanged";
    if (c.keyAside) {
      ASSERT_NE(named("recording.key.damaged-"), aside.end()) << testing::PrintToString(aside);
      EXPECT_TRUE(test::readBytes(place.folder / *named("recording.key.damaged-")) == keyBefore);
      EXPECT_EQ(fs::file_size(place.folder / "recording.key"), 32u) << "a fresh key";
    } else {
      EXPECT_EQ(test::readBytes(place.folder / "recording.key"), keyBefore) << "a whole key stays";
    }
  }
}

// A row whose payload no longer opens fails the load that meets it, and
// nothing else: the database stays where it is with every other row, the
// other channel's history and the recordings' evidence, and keeps taking
// new entries.
TEST(RecordingLogDamage, AnUnreadableHistoryRowFailsItsLoadAndKeepsTheDatabaseWithEveryOtherRow) {
  const struct {
    const char* name;
    std::function<void(std::string&)> alter;
  } cases[] = {
      {"a flipped bit", [](std::string& payload) { payload[payload.size() / 2] ^= 0x10; }},
      {"a payload cut below nonce and tag", [](std::string& payload) { payload.resize(27); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstablishedFolder place;
    place.writeGoodDatabase();  // one event of kA and one "beta" row
    {
      auto writer = place.log();
      writer->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E20", "release text", "completed", "insertable"},
                          "release");
      writer->flush();
    }
    {
      test::RawDatabase raw(place.database);
      auto payload = raw.blob("SELECT payload FROM transcript_history WHERE channel='beta'");
      c.alter(payload);
      ASSERT_TRUE(raw.setBlob("UPDATE transcript_history SET payload=? WHERE channel='beta'", payload));
    }
    place.health->clear();

    auto log = place.log();
    const auto beta = loadHistory(*log, "beta");
    EXPECT_TRUE(beta.error);
    EXPECT_TRUE(beta.rows.empty());
    EXPECT_EQ(place.health->words(), std::vector<std::string>{"history_read_failed"});
    EXPECT_EQ(test::listing(place.folder, ".damaged-"), std::vector<std::string>{}) << "nothing is moved aside";

    // Every other row reads back from the same file, and new entries join it.
    log->append(event(kA, 2));
    log->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E21", "later", "completed", "insertable"}, "release");
    log->flush();
    const auto release = loadHistory(*log, "release");
    ASSERT_FALSE(release.error);
    std::vector<std::string> texts;
    for (const auto& row : release.rows) texts.push_back(row.transcript);
    EXPECT_EQ(texts, (std::vector<std::string>{"later", "release text"}));
    std::vector<int64_t> sequences;
    for (const auto& entry : log->page(kA, 0, 64)) sequences.push_back(entry.event.sequence);
    EXPECT_EQ(sequences, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(test::RawDatabase(place.database).rows("SELECT channel FROM transcript_history ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{{"beta"}, {"release"}, {"release"}}))
        << "the unreadable row stays for whoever can still read it";
    EXPECT_EQ(test::listing(place.folder, ".damaged-"), std::vector<std::string>{});
  }
}

// Overwrites one page of the database file in place, its header kept, as a
// failing disk or another program would.
void damagePage(const fs::path& database, uint32_t page) {
  const auto header = test::readBytes(database).substr(0, 100);
  uint32_t pageSize = (static_cast<uint8_t>(header[16]) << 8) | static_cast<uint8_t>(header[17]);
  if (pageSize == 1) pageSize = 65536;
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(pageSize) * (page - 1));
  file << std::string(pageSize, '\xAB');
}

// A page damaged on disk, with the file's header kept, is found when the
// database is opened, or when it changed under the open log since its last
// operation, before anything is written: the file goes aside whole and the
// next dictation's events and history entry are all kept in a sound fresh
// one, none lost to the damaged file.
TEST(RecordingLogDamage, APageDamagedOnDiskIsFoundBeforeTheNextDictationIsWritten) {
  constexpr const char* kNext = "1c8f6e1b-4d2e-4b9f-8a32-7e5d3c2b1f10";
  // The file's pages in the order its tables were made: 2 and 3 the events
  // and their key, 4 and 5 the cut-offs and their key. Under the open log
  // the damaged page is one the next dictation does not write (a page it
  // writes would be written whole from the connection's cache).
  const struct {
    const char* name;
    bool underTheOpenLog;
    uint32_t page;
  } cases[] = {{"events damaged before the log opens", false, 2},
               {"cut-offs damaged under the open log", true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstablishedFolder place;
    std::unique_ptr<LocalRecordingLog> log;
    if (c.underTheOpenLog) {
      log = place.log();
      log->append(event(kA, 1));
      log->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E09", "stored text", "completed", "insertable"}, "beta");
      log->flush();
      place.health->clear();
    } else {
      place.writeGoodDatabase();
    }
    damagePage(place.database, c.page);
    const auto damaged = test::readBytes(place.database);
    if (!c.underTheOpenLog) log = place.log();

    // The next dictation: its events and its history entry.
    for (int64_t sequence = 1; sequence <= 3; ++sequence) log->append(event(kNext, sequence));
    log->saveHistory({"1C8F6E1B-4D2E-4B9F-8A32-7E5D3C2B1F10", "next text", "completed", "insertable"}, "beta");
    log->flush();

    const auto words = place.health->words();
    EXPECT_EQ(std::count(words.begin(), words.end(), "database_set_aside"), 1) << testing::PrintToString(words);
    EXPECT_EQ(std::count(words.begin(), words.end(), "write_failed"), 0) << testing::PrintToString(words);
    std::vector<int64_t> sequences;
    for (const auto& entry : log->page(kNext, 0, 64)) {
      sequences.push_back(entry.event.sequence);
      EXPECT_FALSE(entry.incomplete) << "nothing of it was lost";
    }
    EXPECT_EQ(sequences, (std::vector<int64_t>{1, 2, 3}));
    const auto history = loadHistory(*log, "beta");
    EXPECT_FALSE(history.error);
    std::vector<std::string> texts;
    for (const auto& row : history.rows) texts.push_back(row.transcript);
    EXPECT_EQ(texts, std::vector<std::string>{"next text"});
    EXPECT_EQ(test::RawDatabase(place.database).rows("PRAGMA integrity_check"),
              (std::vector<std::vector<std::string>>{{"ok"}}))
        << "the file in use is sound";

    const auto aside = test::listing(place.folder, "recordings.sqlite3.damaged-");
    EXPECT_EQ(aside.size(), 1u) << testing::PrintToString(aside);
    if (!aside.empty()) {
      EXPECT_TRUE(test::readBytes(place.folder / aside[0]) == damaged) << "the damaged file stands aside unchanged";
    }
  }
}

// Another program's database, made at `path`: a table of its own with a row.
void writeForeignDatabase(const fs::path& path) {
  test::RawDatabase raw(path);
  raw.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES('theirs')");
}

// Between two dictations the database file is emptied, removed, or replaced
// from outside while the log keeps its connection: the log finds it on its
// next operation, says what became of the first dictation's entries (lost
// with an emptied file; set aside with a foreign one, whole), and keeps the
// second dictation's in a file of its own, never beside another program's
// rows. A copy of its own file put back is its own and is used as it is.
TEST(RecordingLogDamage, AFileEmptiedOrReplacedUnderTheOpenLogIsToldAndTheNextDictationIsKept) {
  constexpr const char* kNext = "1c8f6e1b-4d2e-4b9f-8a32-7e5d3c2b1f10";
  enum class Told { lost, setAside, nothing };
  const struct {
    const char* name;
    std::function<void(const fs::path& database, const std::string& ownCopy)> change;
    Told told;
  } cases[] = {
      {"truncated to nothing", [](const fs::path& database, const std::string&) { fs::resize_file(database, 0); },
       Told::lost},
      {"removed", [](const fs::path& database, const std::string&) { fs::remove(database); }, Told::lost},
      {"replaced by another program's database",
       [](const fs::path& database, const std::string&) {
         const auto theirs = database.parent_path() / "theirs.sqlite3";
         writeForeignDatabase(theirs);
         ::chmod(theirs.c_str(), 0600);
         fs::rename(theirs, database);
       },
       Told::setAside},
      {"overwritten in place by another program's database",
       [](const fs::path& database, const std::string&) {
         const auto theirs = database.parent_path() / "theirs.sqlite3";
         writeForeignDatabase(theirs);
         const auto bytes = test::readBytes(theirs);
         fs::remove(theirs);
         std::ofstream(database, std::ios::binary | std::ios::trunc) << bytes;
       },
       Told::setAside},
      {"replaced by a copy of its own file",
       [](const fs::path& database, const std::string& ownCopy) {
         const auto copy = database.parent_path() / "copy.sqlite3";
         std::ofstream(copy, std::ios::binary) << ownCopy;
         ::chmod(copy.c_str(), 0600);
         fs::rename(copy, database);
       },
       Told::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstablishedFolder place;
    auto log = place.log();
    // The first dictation: its events and its history entry.
    for (int64_t sequence = 1; sequence <= 2; ++sequence) log->append(event(kA, sequence));
    log->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E09", "first text", "completed", "insertable"}, "beta");
    log->flush();
    place.health->clear();
    c.change(place.database, test::readBytes(place.database));
    const auto changed = fs::exists(place.database) ? test::readBytes(place.database) : std::string();

    // The second dictation.
    for (int64_t sequence = 1; sequence <= 3; ++sequence) log->append(event(kNext, sequence));
    log->saveHistory({"1C8F6E1B-4D2E-4B9F-8A32-7E5D3C2B1F10", "next text", "completed", "insertable"}, "beta");
    log->flush();

    const auto words = place.health->words();
    const auto failures = place.health->failures();
    EXPECT_EQ(std::count(words.begin(), words.end(), "database_emptied"), c.told == Told::lost ? 1 : 0)
        << testing::PrintToString(words);
    EXPECT_EQ(std::count(failures.begin(), failures.end(), "lost_database:database_emptied"),
              c.told == Told::lost ? 1 : 0)
        << testing::PrintToString(failures);
    EXPECT_EQ(std::count(words.begin(), words.end(), "database_set_aside"), c.told == Told::setAside ? 1 : 0)
        << testing::PrintToString(words);
    EXPECT_EQ(std::count(failures.begin(), failures.end(), "set_aside_database:database_foreign"),
              c.told == Told::setAside ? 1 : 0)
        << testing::PrintToString(failures);
    EXPECT_EQ(std::count(words.begin(), words.end(), "write_failed"), 0) << testing::PrintToString(words);

    std::vector<int64_t> sequences;
    for (const auto& entry : log->page(kNext, 0, 64)) sequences.push_back(entry.event.sequence);
    EXPECT_EQ(sequences, (std::vector<int64_t>{1, 2, 3})) << "the second dictation's trace is kept";
    std::vector<std::string> texts;
    for (const auto& row : loadHistory(*log, "beta").rows) texts.push_back(row.transcript);
    EXPECT_EQ(texts, (c.told == Told::nothing ? std::vector<std::string>{"next text", "first text"}
                                              : std::vector<std::string>{"next text"}));
    EXPECT_EQ(test::RawDatabase(place.database)
                  .rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"cutoffs"}, {"events"}, {"health"}, {"transcript_history"}}))
        << "the file in use holds the log's tables alone";

    const auto aside = test::listing(place.folder, "recordings.sqlite3.damaged-");
    if (c.told == Told::setAside) {
      ASSERT_EQ(aside.size(), 1u) << testing::PrintToString(aside);
      EXPECT_TRUE(test::readBytes(place.folder / aside[0]) == changed) << "the other program's file stands aside whole";
    } else {
      EXPECT_EQ(aside, std::vector<std::string>{});
    }
  }
}

// A dictation whose first events went with the file (emptied, removed or
// replaced under the open log) reads as incomplete from the events stored
// after it, at once and for every later reader; one begun afterwards reads
// as complete.
TEST(RecordingLogDamage, ADictationThatGoesOnAfterItsFileIsLostReadsAsIncomplete) {
  constexpr const char* kNext = "1c8f6e1b-4d2e-4b9f-8a32-7e5d3c2b1f10";
  const struct {
    const char* name;
    std::function<void(const fs::path& database)> change;
  } cases[] = {
      {"truncated to nothing", [](const fs::path& database) { fs::resize_file(database, 0); }},
      {"removed", [](const fs::path& database) { fs::remove(database); }},
      {"replaced by another program's database",
       [](const fs::path& database) {
         const auto theirs = database.parent_path() / "theirs.sqlite3";
         writeForeignDatabase(theirs);
         ::chmod(theirs.c_str(), 0600);
         fs::rename(theirs, database);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstablishedFolder place;
    auto log = place.log();
    for (int64_t sequence = 1; sequence <= 2; ++sequence) log->append(event(kA, sequence));
    log->flush();
    c.change(place.database);
    for (int64_t sequence = 3; sequence <= 4; ++sequence) log->append(event(kA, sequence));
    log->append(event(kNext, 1));
    log->flush();

    std::vector<int64_t> sequences;
    for (const auto& entry : log->page(kA, 0, 64)) {
      sequences.push_back(entry.event.sequence);
      EXPECT_TRUE(entry.incomplete) << entry.event.sequence;
    }
    EXPECT_EQ(sequences, (std::vector<int64_t>{3, 4}));
    EXPECT_TRUE(log->hasIncompleteEvidence(kA));
    const auto next = log->page(kNext, 0, 64);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_FALSE(next[0].incomplete);
    EXPECT_FALSE(log->hasIncompleteEvidence(kNext));
    log.reset();
    // The cut-off is in the file, for the next launch's readers.
    EXPECT_EQ(test::RawDatabase(place.database).rows("SELECT recording, reason FROM cutoffs"),
              (std::vector<std::vector<std::string>>{{kA, "write_or_queue_cutoff"}}));
    EXPECT_TRUE(place.log()->hasIncompleteEvidence(kA));
  }
}

// A key refused for its safety (a link, a foreign owner, open modes) is no
// damage: it stays refused and nothing is moved.
TEST(RecordingLogDamage, AKeyRefusedForItsSafetyIsNotSetAside) {
  EstablishedFolder place;
  place.writeGoodDatabase();
  ::chmod((place.folder / "recording.key").c_str(), 0644);
  auto log = place.log();
  log->append(event(kA, 2));
  log->flush();
  EXPECT_EQ(place.health->failures(), std::vector<std::string>{"write:key_mode"});
  EXPECT_EQ(test::listing(place.folder, ".damaged-"), std::vector<std::string>{});
}

// What the helper's own log says about the history entries it hands over:
// each kept or lost with the reason, each item set aside, at warning.
TEST(RecordingLogDamage, TheHelpersOwnLogTellsWhatBecameOfEachHistoryEntry) {
  test::CapturedDiagnostics diagnostics;
  EstablishedFolder place;
  const auto open = [&](std::shared_ptr<LocalRecordingLog::KeyProvider> keys) {
    return std::make_unique<LocalRecordingLog>(place.folder, LocalRecordingLog::kMaximumPending,
                                               LocalRecordingLog::kMaximumDetail,
                                               LocalRecordingLog::kRetentionSeconds, std::move(keys),
                                               LocalRecordingLog::processHealth());
  };
  const auto settle = [&] { Diagnostics::shared().record("[Test] settled"); };  // lets queued records through
  // What the event history keeps of a line: its category and fields, the
  // store's own words (refused by the history's contract) left out.
  const auto inHistory = [](const DiagnosticEvent& record) {
    const std::string session = "6d7e8f90-a1b2-4c3d-8e4f-5a6b7c8d9e0f";
    auto event = UnifiedHistoryPolicy::event(record, session, 1, session, platform::Runtime::clock());
    event.fields.erase("writerID");
    return event.category + " " + ::testing::PrintToString(event.fields);
  };
  const auto kept = [](std::map<std::string, std::string> fields) {
    return "TranscriptHistory " + ::testing::PrintToString(fields);
  };
  const LocalRecordingLog::HistorySnapshot first{"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E11", "one", "completed",
                                                 "insertable"};
  const LocalRecordingLog::HistorySnapshot second{"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E12", "two", "completed",
                                                  "insertable"};
  {
    // A key that cannot be had: the entry is lost, and the log says why.
    auto keys = std::make_shared<test::TestKeyProvider>();
    keys->failing = true;
    auto log = open(keys);
    log->saveHistory(first, "beta");
    log->flush();
  }
  settle();
  auto lost = diagnostics.events("[TranscriptHistory] action=write_failed");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(lost[0].metadata.at("reason"), "key_missing");
  EXPECT_EQ(inHistory(lost[0]), kept({{"action", "write_failed"}, {"error", "unavailable"}}));

  // A key cut short: set aside, and the entry kept in the fresh database.
  fs::resize_file(place.folder / "recording.key", 7);
  {
    auto log = open(std::make_shared<test::FolderKeyProvider>(place.folder));
    log->saveHistory(second, "beta");
    log->flush();
  }
  settle();
  const auto aside = diagnostics.events("[TranscriptHistory] action=quarantined source=credential");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(aside[0].metadata.at("reason"), "key_size");
  EXPECT_EQ(inHistory(aside[0]),
            kept({{"action", "quarantined"}, {"source", "credential"}, {"error", "rejected"}}));
  EXPECT_EQ(diagnostics.messages("[TranscriptHistory] action=persisted"),
            std::vector<std::string>{"[TranscriptHistory] action=persisted outcome=history_saved "
                                     "storage=encrypted_local"});
  EXPECT_EQ(diagnostics.events("[TranscriptHistory] action=write_failed").size(), 1u) << "the second was kept";

  // A database that cannot be written (a read-only file system under it):
  // nothing is set aside, and the entry lost is told with the store's reason.
  test::FileFaults faults;
  test::FaultyFileSystem files(faults);
  {
    auto log = std::make_unique<LocalRecordingLog>(
        place.folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
        LocalRecordingLog::kRetentionSeconds, std::make_shared<test::FolderKeyProvider>(place.folder),
        LocalRecordingLog::processHealth(), files);
    faults.failAt(test::FileOperation::write, 1, EROFS);
    log->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E13", "three", "completed", "insertable"}, "beta");
    log->flush();
  }
  settle();
  lost = diagnostics.events("[TranscriptHistory] action=write_failed");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[1].level, DiagnosticLevel::warning);
  EXPECT_EQ(lost[1].metadata.at("reason"), "database_io_error");
  EXPECT_EQ(inHistory(lost[1]), kept({{"action", "write_failed"}, {"error", "storage_failed"}}));
  EXPECT_EQ(diagnostics.events("[TranscriptHistory] action=quarantined").size(), 1u) << "only the key, before";

  // Between two entries the file is emptied, then replaced by another
  // program's database, under the open log: the first is told as lost, the
  // second as set aside, each with the store's reason.
  {
    auto log = open(std::make_shared<test::FolderKeyProvider>(place.folder));
    log->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E14", "four", "completed", "insertable"}, "beta");
    log->flush();
    fs::resize_file(place.database, 0);
    log->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E15", "five", "completed", "insertable"}, "beta");
    log->flush();
    fs::remove(place.database);
    writeForeignDatabase(place.database);
    log->saveHistory({"0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E16", "six", "completed", "insertable"}, "beta");
    log->flush();
  }
  settle();
  const auto reset = diagnostics.events("[TranscriptHistory] action=reset");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].message, "[TranscriptHistory] action=reset source=history reason=empty");
  EXPECT_EQ(reset[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(inHistory(reset[0]),
            kept({{"action", "reset"}, {"source", "history"}, {"reason", "empty"}, {"error", "storage_failed"}}));
  const auto foreign = diagnostics.events("[TranscriptHistory] action=quarantined source=history");
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].metadata.at("reason"), "database_foreign");
  EXPECT_EQ(inHistory(foreign[0]),
            kept({{"action", "quarantined"}, {"source", "history"}, {"error", "storage_failed"}}));
  EXPECT_EQ(diagnostics.events("[TranscriptHistory] action=write_failed").size(), 2u) << "every entry since kept";
}

// A database file whose write permission was taken away gets its
// permission bits back (the one repair an item here gets) and takes the
// next entries. Root writes through any mode, so the case needs another user.
TEST(RecordingLogDamage, ADatabaseMadeReadOnlyIsWrittenAgain) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes a read-only file all the same";
  EstablishedFolder place;
  place.writeGoodDatabase();
  ::chmod(place.database.c_str(), 0400);
  auto log = place.log();
  log->append(event(kA, 2));
  log->flush();
  EXPECT_EQ(place.health->failures(), std::vector<std::string>{});
  EXPECT_EQ(log->page(kA, 0, 64).size(), 2u);
  EXPECT_EQ(test::modeOf(place.database), 0600u);
}

TEST(RecordingLogDamage, TheRunningHelpersLogSaysWhyItRefused) {
  // The process-wide log, in this test's own home.
  std::mutex mutex;
  std::vector<std::string> lines;
  platform::SystemLog::setCaptureForTesting(
      [&](const std::string&, const std::string&, platform::SystemLogType, const std::string& message) {
        std::lock_guard guard(mutex);
        lines.push_back(message);
      });
  const auto folder = LocalRecordingLog::directory();
  LocalRecordingLog::ownerKey(true, folder);
  ::chmod((folder / "recording.key").c_str(), 0644);
  auto& log = LocalRecordingLog::shared();
  log.append(event(kA, 1));
  log.append(event(kA, 2));
  log.flush();
  platform::SystemLog::setCaptureForTesting({});
  EXPECT_EQ(lines, (std::vector<std::string>{"LocalRecordingLog write_failed",
                                             "LocalRecordingLog refused operation=write failure=unsafePath "
                                             "reason=key_mode",
                                             "LocalRecordingLog write_failed"}))
      << "the reason is told once, each failed write every time";
  EXPECT_FALSE(fs::exists(folder / "recordings.sqlite3")) << "nothing is written without the key";
}

// The history snapshot id of the burst that starts at `first`.
std::string crashSnapshotID(int64_t first) {
  char id[37];
  std::snprintf(id, sizeof id, "0B7F5E0A-3C1D-4A8E-9F21-%012lld", static_cast<long long>(first));
  return id;
}

// The parent's key, handed to a child process as hexadecimal.
std::shared_ptr<test::TestKeyProvider> childKeys(const char* keyHex) {
  auto keys = std::make_shared<test::TestKeyProvider>();
  for (std::size_t i = 0; i < keys->key.size(); ++i)
    keys->key[i] = static_cast<uint8_t>(std::stoi(std::string(keyHex + 2 * i, 2), nullptr, 16));
  return keys;
}

// Run as a child of the crash test: writes events in bursts of 1 to 7, with
// a transcript history save (on a channel of the burst's own, so no save
// trims another), each burst announced, then flushed (one transaction)
// before its sequences are printed, until it is killed.
TEST(RecordingLogCrashChild, WritesUntilKilled) {
  const char* folder = std::getenv(kCrashFolderVariable);
  const char* keyHex = std::getenv(kCrashKeyVariable);
  const char* start = std::getenv(kCrashStartVariable);
  if (!folder || !keyHex || !start) GTEST_SKIP() << "runs as a child only";
  LocalRecordingLog log(folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                        LocalRecordingLog::kRetentionSeconds, childKeys(keyHex), std::make_shared<test::RecordedHealth>());
  for (int64_t first = std::stoll(start);;) {
    const int64_t last = first + first % 7;
    std::printf("\nAPPENDING %lld %lld\n", static_cast<long long>(first), static_cast<long long>(last));
    std::fflush(stdout);
    for (int64_t sequence = first; sequence <= last; ++sequence) {
      log.append(event(kA, sequence, sequence % 5 == 0 ? "completion" : "display",
                       {{"text", std::string(200 + sequence % 300, 'c')}}));
    }
    log.saveHistory({crashSnapshotID(first), "burst text", "completed", "insertable"}, "burst-" + std::to_string(first));
    log.flush();
    for (int64_t sequence = first; sequence <= last; ++sequence)
      std::printf("\nCOMMITTED %lld\n", static_cast<long long>(sequence));
    std::printf("\nSAVED %lld\n", static_cast<long long>(first));
    std::fflush(stdout);
    first = last + 1;
  }
}

TEST(RecordingLogDamage, AWriterKilledMidTransactionLosesNothingItCommitted) {
  test::LogWorld world;
  const auto keyHex = platform::lowerHex(world.keys->key);
  const auto seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> killAfterMs(0, 250);

  std::set<int64_t> committed;
  std::set<int64_t> inFlight;  // the burst each writer was appending when killed
  std::set<std::string> savesCommitted, savesInFlight;  // history snapshot ids
  constexpr int kKills = 50;
  for (int round = 0; round < kKills; ++round) {
    test::ChildProcess child(fs::read_symlink("/proc/self/exe"),
                             {"--gtest_filter=RecordingLogCrashChild.*"},
                             {{kCrashFolderVariable, world.folder.string()},
                              {kCrashKeyVariable, keyHex},
                              {kCrashStartVariable, std::to_string(round * 100000 + 1)}});
    // Killed at a random point once it writes, however long its start took.
    const auto startBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child.standardOutput().find("COMMITTED") == std::string::npos &&
           std::chrono::steady_clock::now() < startBy)
      child.collect(std::chrono::milliseconds(50));
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(killAfterMs(random));
    for (auto now = std::chrono::steady_clock::now(); now < killAt; now = std::chrono::steady_clock::now())
      child.collect(std::chrono::duration_cast<std::chrono::milliseconds>(killAt - now) + std::chrono::milliseconds(1));
    child.signal(SIGKILL);
    ASSERT_EQ(child.wait().value_or(-1), 128 + SIGKILL) << child.standardError();
    std::istringstream out(child.standardOutput());
    int64_t burstFirst = 0, burstLast = -1;
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("COMMITTED ")) committed.insert(std::stoll(line.substr(10)));
      if (line.starts_with("APPENDING ")) std::istringstream(line.substr(10)) >> burstFirst >> burstLast;
      if (line.starts_with("SAVED ")) savesCommitted.insert(crashSnapshotID(std::stoll(line.substr(6))));
    }
    if (!savesCommitted.count(crashSnapshotID(burstFirst))) savesInFlight.insert(crashSnapshotID(burstFirst));
    for (int64_t sequence = burstFirst; sequence <= burstLast; ++sequence)
      if (!committed.count(sequence)) inFlight.insert(sequence);
  }
  ASSERT_GE(committed.size(), static_cast<std::size_t>(kKills)) << "every writer committed before it was killed";

  // The parent opens the same database after the last kill.
  std::set<int64_t> storedEvents;
  for (int64_t after = 0;;) {
    const auto page = world.log->page(kA, after, 64);
    if (page.empty()) break;
    for (const auto& entry : page) storedEvents.insert(entry.event.sequence);
    after = page.back().event.sequence;
  }
  for (int64_t sequence : committed)
    EXPECT_TRUE(storedEvents.count(sequence)) << "committed " << sequence << " was lost";
  // A burst's history save commits with its events: every save told
  // committed is stored, and only the burst in flight may have stored one
  // without saying so.
  std::set<std::string> stored;
  for (const auto& row : world.raw().rows("SELECT id FROM transcript_history")) stored.insert(row.at(0));
  for (const auto& id : savesCommitted) EXPECT_TRUE(stored.count(id)) << "the save of " << id << " was lost";
  for (const auto& id : stored) {
    EXPECT_TRUE(savesCommitted.count(id) || savesInFlight.count(id))
        << id << " is stored but its burst was neither committed nor in flight";
  }
  for (int64_t sequence : storedEvents) {
    EXPECT_TRUE(committed.count(sequence) || inFlight.count(sequence))
        << sequence << " is stored but was neither committed nor in the burst in flight";
  }
}

// Run as a child of the open-batch test: commits three events of one
// recording, then appends two more of it and two of another, says so once
// both recordings' markers stand, and waits to be killed before the batch's
// commit is due.
TEST(RecordingLogCrashChild, WaitsWithABatchOpen) {
  const char* folder = std::getenv(kOpenBatchFolderVariable);
  const char* keyHex = std::getenv(kCrashKeyVariable);
  if (!folder || !keyHex) GTEST_SKIP() << "runs as a child only";
  LocalRecordingLog log(folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                        LocalRecordingLog::kRetentionSeconds, childKeys(keyHex), std::make_shared<test::RecordedHealth>());
  for (int64_t sequence = 1; sequence <= 3; ++sequence) log.append(event(kA, sequence));
  log.flush();
  std::printf("\nCOMMITTED\n");
  std::fflush(stdout);
  log.append(event(kA, 4));
  log.append(event(kB, 1));
  log.append(event(kA, 5, "completion"));
  log.append(event(kB, 2));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(fs::exists(fs::path(folder) / ("incomplete-" + std::string(kA))) &&
           fs::exists(fs::path(folder) / ("incomplete-" + std::string(kB)))) &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("\nMARKED\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A process killed while its batch is open loses that batch and nothing it
// committed, and each recording of the lost batch reads as incomplete to the
// next process, from the marker that stood for it.
TEST(RecordingLogDamage, AWriterKilledWithABatchOpenLeavesItsRecordingsIncomplete) {
  test::LogWorld world;
  test::ChildProcess child(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=RecordingLogCrashChild.WaitsWithABatchOpen"},
                           {{kOpenBatchFolderVariable, world.folder.string()},
                            {kCrashKeyVariable, platform::lowerHex(world.keys->key)}});
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (child.standardOutput().find("MARKED") == std::string::npos && std::chrono::steady_clock::now() < giveUp)
    child.collect(std::chrono::milliseconds(20));
  child.signal(SIGKILL);
  ASSERT_EQ(child.wait().value_or(-1), 128 + SIGKILL) << child.standardError();
  ASSERT_NE(child.standardOutput().find("MARKED"), std::string::npos) << child.standardError();

  const auto stored = [&](const char* recording) {
    std::vector<int64_t> out;
    for (const auto& entry : world.log->page(recording, 0, 64)) out.push_back(entry.event.sequence);
    return out;
  };
  const auto storedA = stored(kA);
  const auto storedB = stored(kB);
  ASSERT_GE(storedA.size(), 3u);
  EXPECT_EQ(std::vector<int64_t>(storedA.begin(), storedA.begin() + 3), (std::vector<int64_t>{1, 2, 3}))
      << "the committed batch is whole";
  // Killed long before the batch's commit was due: it is lost whole, and
  // neither recording may read as complete.
  EXPECT_EQ(storedA, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(storedB, std::vector<int64_t>{});
  if (storedA.size() < 5) {
    EXPECT_TRUE(world.log->hasIncompleteEvidence(kA));
  }
  if (storedB.size() < 2) {
    EXPECT_TRUE(world.log->hasIncompleteEvidence(kB));
  }
}

// Run as a child of the full-disk test, loaded with the fill-folder library:
// writes rounds of three events, each round flushed, and after each says
// how many writes the log has failed so far, until nine have failed.
TEST(RecordingLogCrashChild, WritesUntilTheDiskIsFull) {
  const char* folder = std::getenv(kFillingFolderVariable);
  const char* keyHex = std::getenv(kCrashKeyVariable);
  if (!folder || !keyHex) GTEST_SKIP() << "runs as a child only";
  LocalRecordingLog log(folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                        LocalRecordingLog::kRetentionSeconds, childKeys(keyHex), std::make_shared<test::RecordedHealth>());
  for (int64_t round = 1; round <= 400 && log.failures() < 9; ++round) {
    for (int64_t sequence = 3 * round - 2; sequence <= 3 * round; ++sequence)
      log.append(event(sequence % 2 ? kA : kB, sequence, "display", {{"text", std::string(600, 'f')}}));
    log.flush();
    std::printf("\nROUND %lld %lld\n", static_cast<long long>(round), static_cast<long long>(log.failures()));
    std::fflush(stdout);
  }
}

// The disk under the log fills for real (the fill-folder library answers
// every write past its budget with ENOSPC, as a full disk does): no event
// is lost without being told, every round flushed without a failure reads
// back in the next process, and a recording that lost one reads as
// incomplete.
TEST(RecordingLogDamage, ADiskThatFillsUnderTheWriterLosesNothingUntold) {
  const auto library = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "fill-folder.so";
  ASSERT_TRUE(fs::exists(library)) << library;
  test::LogWorld world;
  fs::create_directories(world.folder);
  test::ChildProcess child(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=RecordingLogCrashChild.WritesUntilTheDiskIsFull"},
                           {{kFillingFolderVariable, world.folder.string()},
                            {kCrashKeyVariable, platform::lowerHex(world.keys->key)},
                            {"LD_PRELOAD", library.string()},
                            {"RZ_FILL_FOLDER", world.folder.string()},
                            {"RZ_FILL_AFTER_BYTES", "400000"}});
  ASSERT_EQ(child.wait(std::chrono::seconds(120)).value_or(-1), 0) << child.standardError();
  EXPECT_NE(child.standardError().find("fill-folder: "), std::string::npos) << "the folder filled";

  std::set<int64_t> committed;
  int64_t rounds = 0, told = 0;
  std::istringstream out(child.standardOutput());
  for (std::string line; std::getline(out, line);) {
    if (!line.starts_with("ROUND ")) continue;
    int64_t round = 0, failures = 0;
    std::istringstream(line.substr(6)) >> round >> failures;
    if (failures == told)
      for (int64_t sequence = 3 * round - 2; sequence <= 3 * round; ++sequence) committed.insert(sequence);
    rounds = round;
    told = failures;
  }
  ASSERT_GE(told, 9) << "the child stopped before the disk filled";
  ASSERT_GE(committed.size(), 3u) << "nothing committed before the disk filled";

  std::set<int64_t> stored;
  for (const auto* recording : {kA, kB}) {
    for (int64_t after = 0;;) {
      const auto page = world.log->page(recording, after, 64);
      if (page.empty()) break;
      for (const auto& entry : page) stored.insert(entry.event.sequence);
      after = page.back().event.sequence;
    }
  }
  for (const int64_t sequence : committed) EXPECT_TRUE(stored.count(sequence)) << "committed " << sequence << " lost";
  const int64_t appended = 3 * rounds;
  EXPECT_GE(static_cast<int64_t>(stored.size()) + told, appended) << "an event was lost without being told";
  for (const auto* recording : {kA, kB}) EXPECT_TRUE(world.log->hasIncompleteEvidence(recording)) << recording;
}

}  // namespace
}  // namespace rz
