// The local feedback store: its rows and upsert, signals kept once, the
// files it protects, the retained diagnostic logs a report carries, and
// what bad files do to it.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "reporting/DictationFeedbackStore.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// 2024-05-01T09:30:12.345Z
const platform::WallTime kAt = platform::WallTime(std::chrono::milliseconds(1714555812345LL));
// Seconds from 2001-01-01 UTC, the form the payload's timestamps take: 1714555812.345 - 978307200
// = 736248612.345.
constexpr double kAtSince2001 = 1714555812.345 - 978307200.0;

// Reads the file through its own SQLite connection, so the tests see what is on disk and not what
// the store reports. Read-only mode keeps a missing database from being created here. If the SQL
// does not prepare, the statement stays null, the loop is skipped and the result is empty.
Rows query(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows rows;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
      // The length comes from SQLite, so bytes that are not UTF-8 or an embedded zero survive. SQL
      // NULL and an empty value both give an empty string, and integers arrive as their decimal
      // text, which is why a count is compared with "1".
      row.emplace_back(bytes ? std::string(bytes, sqlite3_column_bytes(statement, i)) : std::string());
    }
    rows.push_back(std::move(row));
  }
  // The statement goes before the connection, since sqlite3_close refuses to close while one is
  // still open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// lstat does not follow a link, so the answer is about the path itself. The mask leaves the nine
// permission bits and drops the file type.
unsigned mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Builds a report with each field the tests read back set to a known value. The trace id is lower
// case on purpose, so that the upper case in the payload shows a conversion. The single event lies
// one second after the start and the capture ends one second after that.
DictationFeedbackReport report(const std::string& id, DictationFeedbackCategory category, std::string explanation) {
  DictationFeedbackReport r;
  r.id = id;
  r.submittedAt = kAt;
  r.category = category;
  r.explanation = std::move(explanation);
  r.originalVisibleText = "Dear team";
  r.channel = "development";
  r.appVersion = "unknown";
  r.build = "77";
  r.trace.id = "0a1b2c3d-0000-4000-8000-000000000001";
  r.trace.startedAt = kAt;
  r.trace.capturedThrough = kAt + std::chrono::seconds(2);
  r.trace.events = {{"terminal_callback", {{"text", "Dear team"}}, kAt + std::chrono::seconds(1)}};
  r.trace.droppedEventCount = 3;
  r.trace.originalTerminalObserved = true;
  r.sourceIdentity = {{"revision", "unknown"}, {"fingerprint", "unknown"}};
  return r;
}

TEST(DictationFeedbackStore, ReportsAreUpsertedByID) {
  test::TempDir dir;
  DictationFeedbackStore store(dir.path() / "Data" / "Feedback");
  const std::string id = "9F1C2B0E-7A55-4D5B-8C11-0123456789AB";
  EXPECT_EQ(store.save(report(id, DictationFeedbackCategory::badGrammar, "")), id);
  auto second = report(id, DictationFeedbackCategory::firstWordsWrong, "It cut my first words");
  // 25 hours changes both the day and the hour: 2024-05-01 09:30:12.345 becomes 2024-05-02
  // 10:30:12. The row's column is expected in whole seconds, without the .345.
  second.submittedAt = kAt + std::chrono::hours(25);
  second.channel = "production";
  second.diagnostics = {{"DezodUdividozor.jsonl", "{}\n"}};
  EXPECT_EQ(store.save(second), id);
  EXPECT_EQ(store.save(report("11111111-2222-4333-8444-555555555555", DictationFeedbackCategory::other, "")),
            "11111111-2222-4333-8444-555555555555");

  const auto database = store.directory() / "reports.sqlite3";
  // Three saves under two ids leave two rows. In rowid order the repeated id comes first, and the
  // report saved last is rows[1].
  const auto rows = query(database, "SELECT id, submitted_at, channel, category, payload FROM reports ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], id);
  EXPECT_EQ(rows[0][1], "2024-05-02T10:30:12Z");
  EXPECT_EQ(rows[0][2], "production");
  EXPECT_EQ(rows[0][3], "first_words_wrong");
  // The stored payload is the second report's encoding as a whole, with nothing merged in from the
  // first save.
  EXPECT_EQ(rows[0][4], DictationFeedbackStore::encode(second));
  EXPECT_EQ(rows[1][3], "other");

  const auto payload = nlohmann::json::parse(rows[1][4]);
  // Pins the number of top-level members, so adding or leaving out a field of the report shows
  // here. Empty values are still written, as an empty string, object or array.
  EXPECT_EQ(payload.size(), 13u);
  EXPECT_EQ(payload["version"], 1);
  EXPECT_EQ(payload["explanation"], "");  // written, not left out
  EXPECT_EQ(payload["diagnostics"], nlohmann::json::object());
  EXPECT_EQ(payload["diagnosticReadFailures"], nlohmann::json::array());
  // Times are JSON numbers held as doubles, so they are compared to within a millisecond instead
  // of exactly.
  EXPECT_NEAR(payload["submittedAt"].get<double>(), kAtSince2001, 1e-3);
  const auto& trace = payload["trace"];
  EXPECT_EQ(trace["id"], "0A1B2C3D-0000-4000-8000-000000000001");
  EXPECT_EQ(trace["droppedEvents"], 3);
  EXPECT_EQ(trace["originalTerminalObserved"], true);
  EXPECT_NEAR(trace["capturedThrough"].get<double>(), kAtSince2001 + 2, 1e-3);
  ASSERT_EQ(trace["events"].size(), 1u);
  EXPECT_EQ(trace["events"][0]["kind"], "terminal_callback");
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(trace["events"][0]["fields"], (nlohmann::json{{"text", "Dear team"}}));
  EXPECT_NEAR(trace["events"][0]["timestamp"].get<double>(), kAtSince2001 + 1, 1e-3);

  EXPECT_EQ(mode(store.directory()), 0700u);
  EXPECT_EQ(mode(database), 0600u);
}

TEST(DictationFeedbackStore, SignalsAreKeptOnceAndTheFolderComesBack) {
  test::TempDir dir;
  DictationFeedbackStore store(dir.path() / "Feedback");
  DictationFeedbackSignal first{"aaaaaaaa-1111-4111-8111-111111111111", kAt, "bbbbbbbb-2222-4222-8222-222222222222",
                                "development"};
  store.saveSignal(first);
  // Same id but another channel and a later time, so an overwrite by the second call would show in
  // the row.
  auto again = first;
  again.channel = "production";
  again.submittedAt = kAt + std::chrono::seconds(9);
  store.saveSignal(again);  // a success that changes nothing

  const auto database = store.directory() / "reports.sqlite3";
  // The first signal's values stand. Unlike a report's submitted_at, the time here keeps its
  // milliseconds, and both ids, given in lower case, are stored in upper case.
  EXPECT_EQ(query(database, "SELECT id, submitted_at, recording_id, channel FROM feedback_signals"),
            (Rows{{"AAAAAAAA-1111-4111-8111-111111111111", "2024-05-01T09:30:12.345Z",
                   "BBBBBBBB-2222-4222-8222-222222222222", "development"}}));

  // Removed between calls, loosened before the next: both come back private.
  fs::remove_all(store.directory());
  // The same store object is used after its folder is gone, so it has to create the folder and the
  // database again. The count is 1 because the earlier signal went with the old file.
  store.saveSignal({"cccccccc-3333-4333-8333-333333333333", kAt, first.recordingID, "development"});
  EXPECT_EQ(query(database, "SELECT count(*) FROM feedback_signals"), (Rows{{"1"}}));
  // Both are opened to everyone (0777), and the next save must narrow them to 0700 and 0600. That
  // save is a report, where the one before was a signal, so both calls are seen to leave a usable
  // store.
  fs::permissions(store.directory(), fs::perms::all);
  fs::permissions(database, fs::perms::all);
  store.save(report("dddddddd-4444-4444-8444-444444444444", DictationFeedbackCategory::badPunctuation, "x"));
  EXPECT_EQ(mode(store.directory()), 0700u);
  EXPECT_EQ(mode(database), 0600u);
}

TEST(DictationFeedbackStore, BadFilesAreRefusedAndNothingStoredIsLost) {
  test::TempDir dir;
  const auto report1 = report("eeeeeeee-5555-4555-8555-555555555555", DictationFeedbackCategory::badCorrection, "");

  // Not a database: refused, and the file is left as it was.
  DictationFeedbackStore garbage(dir.path() / "garbage");
  // The folder is made by hand so that the bad file is in place before the store's first save.
  fs::create_directories(garbage.directory());
  // The file must not be empty, because SQLite accepts a zero-length file as a new database.
  const std::string junk(4096, '\x5a');
  // The temporary stream closes at the end of this statement, so all the bytes are on disk before
  // the store opens the file.
  std::ofstream(garbage.directory() / "reports.sqlite3", std::ios::binary) << junk;
  EXPECT_THROW(garbage.save(report1), DictationFeedbackStore::Unavailable);
  std::ifstream in(garbage.directory() / "reports.sqlite3", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);

  // A link in place of the database is not followed.
  DictationFeedbackStore linked(dir.path() / "linked");
  fs::create_directories(linked.directory());
  // The link's target lies outside the store's folder, and its content is read back below to show
  // that it was not written through the link.
  std::ofstream(dir.path() / "elsewhere") << "mine";
  fs::create_symlink(dir.path() / "elsewhere", linked.directory() / "reports.sqlite3");
  EXPECT_THROW(linked.saveSignal({"ffffffff-6666-4666-8666-666666666666", kAt, report1.id, "x"}),
               DictationFeedbackStore::Unavailable);
  std::ifstream mine(dir.path() / "elsewhere");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");

}

// A database this user narrowed to read-only gets its 0600 back and takes
// the report, as the folder gets its 0700 back: refusing it would lose every
// later report. As root no mode keeps a file from being opened, so there
// the child goes on as another user, who owns the store it writes.
TEST(DictationFeedbackStore, ADatabaseNarrowedToReadOnlyIsMadeWritableAgain) {
  // The flag is global to the test program, so the old value is kept here and put back at the end
  // for the tests that follow.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // In this style the child starts the test program afresh and runs this test up to the block
  // below, instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child gives up its user id and cannot get it back, so the work is done in a process of its
  // own. Its exit code is the result: 10 to 14 mean the setup failed, 1 that the second save
  // threw, 2 that the mode is not 0600, and 3 that there are not two reports. Only 0 passes.
  EXPECT_EXIT(
      {
        char pattern[] = "/tmp/rz-feedback-narrowed-XXXXXX";
        if (!::mkdtemp(pattern)) std::_Exit(10);
        const fs::path root = pattern;
        DictationFeedbackStore store(root / "Feedback");
        try {
          // Creates the database, so that there is a file to narrow.
          store.save(report("AAAAAAAA-1111-4111-8111-111111111111", DictationFeedbackCategory::badGrammar, ""));
        } catch (...) {
          std::_Exit(11);
        }
        const auto database = store.directory() / "reports.sqlite3";
        if (::getuid() == 0) {
          constexpr uid_t kOther = 65534;
          // The new user must own all three: only a file's owner, or root, may change its mode,
          // and removing the tree at the end needs write access to its folders. This has to happen
          // while the process is still root.
          for (const auto& path : {root, store.directory(), database}) {
            if (::chown(path.c_str(), kOther, kOther) != 0) std::_Exit(12);
          }
          // The group goes first, because once the user id is dropped the process may no longer
          // change its group.
          if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) std::_Exit(13);
        }
        if (::chmod(database.c_str(), 0400) != 0) std::_Exit(14);
        int code = 0;
        try {
          // A new id, so a count of two shows both that the earlier report survived and that this
          // one was added.
          store.save(report("BBBBBBBB-2222-4222-8222-222222222222", DictationFeedbackCategory::other, ""));
        } catch (...) {
          // Recorded instead of exiting here, so that the temporary folder is still removed below.
          code = 1;
        }
        if (code == 0 && mode(database) != 0600u) code = 2;
        if (code == 0 && query(database, "SELECT count(*) FROM reports") != Rows{{"2"}}) code = 3;
        std::error_code ignored;
        fs::remove_all(root, ignored);
        std::_Exit(code);
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(DictationFeedbackStore, TextsThatAreNotUTF8AreStoredWithTheBadBytesReplaced) {
  // The trace keeps a provider's bytes as they came; a report carrying
  // them is saved whole, each bad byte as U+FFFD, and replaces the row of
  // its id like any other save.
  test::TempDir dir;
  DictationFeedbackStore store(dir.path() / "store");
  const auto first = report("eeeeeeee-5555-4555-8555-555555555555", DictationFeedbackCategory::badCorrection, "");
  // Puts a clean row under this id, so the save of the broken report has something to replace.
  store.save(first);
  auto broken = first;
  // Neither byte can occur in UTF-8, and each becomes its own U+FFFD: two bad bytes, two
  // replacements.
  broken.explanation = "bad \xff\xfe end";
  broken.originalVisibleText = "caf\xc3";  // cut inside a character
  broken.trace.events = {{"terminal_callback", {{"text", "Dear \x80team"}}, kAt}};
  broken.diagnostics = {{"DezodUdividozor.jsonl", "{\"ok\":true}\n"}};
  ASSERT_NO_THROW(store.save(broken));

  const auto rows = query(store.directory() / "reports.sqlite3", "SELECT id, category, payload FROM reports");
  // Still one row: the broken report took the place of the clean one and did not land beside it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "EEEEEEEE-5555-4555-8555-555555555555");
  EXPECT_EQ(rows[0][1], "bad_correction");
  const auto payload = nlohmann::json::parse(rows[0][2]);
  EXPECT_EQ(payload["explanation"], "bad \uFFFD\uFFFD end");
  EXPECT_EQ(payload["originalVisibleText"], "caf\uFFFD");
  EXPECT_EQ(payload["trace"]["events"][0]["fields"]["text"], "Dear \uFFFDteam");
  // Valid text in the same report comes through unchanged.
  EXPECT_EQ(payload["diagnostics"]["DezodUdividozor.jsonl"], "{\"ok\":true}\n");
  EXPECT_EQ(payload["build"], "77");
}

TEST(DictationFeedbackStore, RetainedDiagnosticLogs) {
  using Files = std::map<std::string, std::string>;
  using Names = std::vector<std::string>;
  // Each row is a folder's content and what must come back from it. The live log and suffixes .1
  // to .4 are looked for, so .5 is ignored.
  const struct {
    const char* name;
    std::map<std::string, std::string> present;  // name -> content ("<dir>": a folder)
    Files files;
    // Files that were present but not usable, such as a folder or text that is not UTF-8. A
    // missing file is not listed: with only .2 present, the list is empty. When no file could be
    // read, "no_retained_diagnostics" comes last, after any such names.
    Names failures;
  } rows[] = {
      {"none", {}, {}, {"no_retained_diagnostics"}},
      {"only the third", {{"DezodUdividozor.jsonl.2", "b\n"}}, {{"DezodUdividozor.jsonl.2", "b\n"}}, {}},
      {"all five and a sixth",
       {{"DezodUdividozor.jsonl", "a"}, {"DezodUdividozor.jsonl.1", "1"}, {"DezodUdividozor.jsonl.2", "2"},
        {"DezodUdividozor.jsonl.3", "3"}, {"DezodUdividozor.jsonl.4", "4"}, {"DezodUdividozor.jsonl.5", "5"}},
       {{"DezodUdividozor.jsonl", "a"}, {"DezodUdividozor.jsonl.1", "1"}, {"DezodUdividozor.jsonl.2", "2"},
        {"DezodUdividozor.jsonl.3", "3"}, {"DezodUdividozor.jsonl.4", "4"}},
       {}},
      {"unreadable ones are named, the rest still read",
       {{"DezodUdividozor.jsonl", "ok \xc3\xa9"}, {"DezodUdividozor.jsonl.1", "bad \xff"},
        {"DezodUdividozor.jsonl.3", "<dir>"}},
       {{"DezodUdividozor.jsonl", "ok \xc3\xa9"}},
       {"DezodUdividozor.jsonl.1", "DezodUdividozor.jsonl.3"}},
      {"nothing readable", {{"DezodUdividozor.jsonl.4", "\xc3"}},
       {}, {"DezodUdividozor.jsonl.4", "no_retained_diagnostics"}},
      {"an empty live log is read", {{"DezodUdividozor.jsonl", ""}}, {{"DezodUdividozor.jsonl", ""}}, {}},
  };
  for (const auto& row : rows) {
    test::TempDir dir;
    for (const auto& [name, content] : row.present) {
      if (content == "<dir>") {
        fs::create_directory(dir.path() / name);
      } else {
        // Written even when the content is empty, which still creates the file: an empty log
        // counts as read, a missing one does not.
        std::ofstream(dir.path() / name, std::ios::binary) << content;
      }
    }
    const auto retained = DictationFeedbackStore::diagnostics(dir.path());
    EXPECT_EQ(retained.files, row.files) << row.name;
    // The lists are compared in order, so the names must follow the order of the suffixes.
    EXPECT_EQ(retained.failures, row.failures) << row.name;
  }
}

TEST(DictationFeedbackSignal, LogLinesInLowerCaseAndTheServiceMessageInUpperCase) {
  // The ids end in letters, F and E, so that a change of case can be seen in the log line.
  const DictationFeedbackSignal signal{"AAAAAAAA-1111-4111-8111-11111111111F", kAt,
                                       "BBBBBBBB-2222-4222-8222-22222222222E", "release-test"};
  using Phase = DictationFeedbackSignal::DiagnosticPhase;
  const std::pair<Phase, const char*> phases[] = {{Phase::recorded, "recorded"},
                                                  {Phase::saved, "saved"},
                                                  {Phase::writeFailed, "write_failed"},
                                                  {Phase::delivered, "delivered"},
                                                  {Phase::deliveryFailed, "delivery_failed"}};
  for (const auto& [phase, word] : phases) {
    // Both ids are lowered for the log, and the recording's id appears there under "trace".
    EXPECT_EQ(signal.diagnosticMessage(phase), std::string("[UserFeedback] phase=") + word +
                                                   " id=aaaaaaaa-1111-4111-8111-11111111111f"
                                                   " trace=bbbbbbbb-2222-4222-8222-22222222222e");
  }
  EXPECT_EQ(signal.serviceMessage(),
            "Thumbs down at 2024-05-01T09:30:12.345Z; feedback_id=AAAAAAAA-1111-4111-8111-11111111111F; "
            "recording_id=BBBBBBBB-2222-4222-8222-22222222222E; channel=release-test");
  for (auto category : {DictationFeedbackCategory::badGrammar, DictationFeedbackCategory::badCorrection,
                        DictationFeedbackCategory::badPunctuation, DictationFeedbackCategory::firstWordsWrong,
                        DictationFeedbackCategory::other}) {
    // Each category must survive the trip to its stored text and back.
    EXPECT_EQ(dictationFeedbackCategory(rawText(category)), category);
  }
  // The match is case-sensitive: the stored word is "other", so "Other" gives no category.
  EXPECT_FALSE(dictationFeedbackCategory("Other"));
}

}  // namespace
}  // namespace rz
