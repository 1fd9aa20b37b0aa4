#include "recordinglog/RecordingDatabase.h"

#include <sqlite3.h>

#include <string_view>
#include <utility>

#include "recordinglog/LocalRecordingLog.h"

namespace rz {

namespace {

using Kind = LocalRecordingLogFailure::Kind;

// The connection stays open for the helper's life while the file grows by
// every dictation's events: SQLite's default of 2 MB of kept pages made the
// helper's memory climb through its first dozen dictations. A batch of 256
// events dirties well under the 1 MB kept here, so a commit does not spill
// pages (and flush the journal) early; the rest is read from the system's
// file cache when a reader needs it.
constexpr const char* kSettings =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; PRAGMA cache_size=-1024;";
// Each table as SQLite keeps its definition in the schema ("IF NOT EXISTS"
// is not kept): what every file this log ever made holds, word for word.
constexpr std::string_view kCreateTable = "CREATE TABLE ";
struct Table {
  std::string_view name;
  std::string_view definition;
};
constexpr Table kOwnTables[] = {
    {"events",
     "CREATE TABLE events(recording TEXT, sequence INTEGER, time REAL, final INTEGER, payload BLOB, pending INTEGER "
     "NOT NULL, PRIMARY KEY(recording,sequence))"},
    {"cutoffs", "CREATE TABLE cutoffs(recording TEXT PRIMARY KEY, reason TEXT)"},
    {"health", "CREATE TABLE health(id INTEGER PRIMARY KEY CHECK(id=1), failures INTEGER, dropped INTEGER)"},
    {"transcript_history",
     "CREATE TABLE transcript_history(id TEXT PRIMARY KEY, channel TEXT NOT NULL, payload BLOB NOT NULL)"},
};
// The tables' script: each made unless the file has it.
const std::string& tablesScript() {
  static const std::string script = [] {
    std::string text;
    for (const auto& own : kOwnTables)
      text.append("CREATE TABLE IF NOT EXISTS ").append(own.definition.substr(kCreateTable.size())).append("; ");
    return text;
  }();
  return script;
}
constexpr const char* kTableCount =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
    "('events','cutoffs','health','transcript_history')";
constexpr const char* kSchemaItems = "SELECT type, name, tbl_name, sql FROM sqlite_master";

// Whether one item of the file's schema is this log's: one of its tables as
// it defines them, or the key index SQLite made for one.
bool ownSchemaItem(std::string_view type, std::string_view name, std::string_view table, std::string_view sql,
                   bool hasSQL) {
  for (const auto& own : kOwnTables) {
    if (table != own.name) continue;
    if (type == "table") return name == own.name && hasSQL && sql == own.definition;
    return type == "index" && !hasSQL && name.starts_with("sqlite_autoindex_" + std::string(own.name) + "_");
  }
  return false;
}

// A file that is not a database, or a damaged one, gets its own word, so a
// refusal in the log says what is wrong with the file; so do a full disk and
// a failed write or flush, which say why a commit was lost.
[[noreturn]] void fail(int code, const char* reason) {
  switch (code & 0xFF) {
    case SQLITE_NOTADB: throw LocalRecordingLogFailure(Kind::storage, "database_not_sqlite");
    case SQLITE_CORRUPT: throw LocalRecordingLogFailure(Kind::storage, "database_corrupt");
    case SQLITE_FULL: throw LocalRecordingLogFailure(Kind::storage, "database_full");
    case SQLITE_IOERR: throw LocalRecordingLogFailure(Kind::storage, "database_io_error");
    case SQLITE_BUSY:
    case SQLITE_LOCKED: throw LocalRecordingLogFailure(Kind::storage, "database_busy");
    default: throw LocalRecordingLogFailure(Kind::storage, reason);
  }
}

}  // namespace

bool isDamagedDatabase(const std::exception& failure) {
  const auto* log = dynamic_cast<const LocalRecordingLogFailure*>(&failure);
  return log && (log->reason() == "database_not_sqlite" || log->reason() == "database_corrupt" ||
                 log->reason() == "database_foreign");
}

void setAsideDatabase(const platform::files::Directory& folder, const std::string& tag) {
  const std::string aside = std::string(kRecordingDatabaseFile) + ".damaged-" + tag;
  // The journal first: a journal left behind beside a fresh database would
  // be played back into it.
  for (const auto& [from, to] : {std::pair{std::string(kRecordingDatabaseFile) + "-journal", aside + "-journal"},
                                 std::pair{std::string(kRecordingDatabaseFile), aside}}) {
    if (auto error = folder.renameExclusive(from, to); error && error != std::errc::no_such_file_or_directory)
      throw LocalRecordingLogFailure(Kind::storage, "database_set_aside");
  }
  if (folder.sync()) throw LocalRecordingLogFailure(Kind::storage, "database_set_aside");
}

RecordingDatabase::RecordingDatabase(const std::filesystem::path& file, const std::string& vfs) {
  const int opened = sqlite3_open_v2(file.c_str(), &handle_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                     vfs.empty() ? nullptr : vfs.c_str());
  if (opened != SQLITE_OK || !handle_) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = nullptr;
    fail(opened, "database_open");
  }
  try {
    sqlite3_busy_timeout(handle_, 3000);
    // This program never sets a schema version; one that does is newer and
    // its tables may not mean what ours do.
    RecordingStatement version(*this, "PRAGMA user_version");
    if (version.step() != RecordingStatement::Step::row) fail(sqlite3_errcode(handle_), "database_unreadable");
    if (version.int64(0) != 0) throw LocalRecordingLogFailure(Kind::storage, "database_newer_schema");
    version.finalize();
    exec(kSettings, "database_schema");
    recognise();
    if (!hasTables()) {
      // A new file gets its tables in its first write's transaction: the
      // tables alone would cost a synchronised commit of their own. A file
      // that has pages but lacks a table gets them now, in one transaction.
      RecordingStatement pages(*this, "PRAGMA page_count");
      if (pages.step() != RecordingStatement::Step::row) fail(sqlite3_errcode(handle_), "database_unreadable");
      tablesPending_ = pages.int64(0) == 0;
      pages.finalize();
      if (!tablesPending_) {
        exec("BEGIN IMMEDIATE", "database_schema");
        try {
          exec(tablesScript(), "database_schema");
          exec("COMMIT", "database_schema");
        } catch (...) {
          rollback();
          throw;
        }
      }
    }
  } catch (...) {
    for (const auto& kept : kept_) sqlite3_finalize(kept.statement);
    kept_.clear();
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    throw;
  }
}

RecordingDatabase::~RecordingDatabase() {
  for (const auto& kept : kept_) sqlite3_finalize(kept.statement);
  if (handle_) sqlite3_close_v2(handle_);
}

sqlite3_stmt* RecordingDatabase::borrow(const char* sql, const char* reason) {
  const std::string_view text(sql);
  for (auto& kept : kept_) {
    if (kept.sql != text) continue;
    if (kept.inUse) return nullptr;
    kept.inUse = true;
    return kept.statement;
  }
  sqlite3_stmt* statement = nullptr;
  // Kept for the connection's life: SQLite then places it apart from its
  // short-lived allocations.
  const int code = sqlite3_prepare_v3(handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (code != SQLITE_OK || !statement) {
    sqlite3_finalize(statement);
    fail(code, reason);
  }
  kept_.push_back({std::string(text), statement, true});
  return statement;
}

void RecordingDatabase::giveBack(sqlite3_stmt* statement) {
  // The outcome of the last step was already taken; the reset repeats it.
  (void)sqlite3_reset(statement);
  (void)sqlite3_clear_bindings(statement);
  for (auto& kept : kept_)
    if (kept.statement == statement) kept.inUse = false;
}

void RecordingDatabase::step(const char* sql, const char* reason) {
  RecordingStatement statement(*this, sql, reason);
  statement.stepDone(reason);
}

void RecordingDatabase::check() {
  RecordingStatement check(*this, "PRAGMA quick_check(1)", "database_check");
  const auto step = check.step();
  if (step == RecordingStatement::Step::error) fail(sqlite3_errcode(handle_), "database_check");
  if (step != RecordingStatement::Step::row || check.blobView(0) != "ok")
    throw LocalRecordingLogFailure(Kind::storage, "database_corrupt");
}

void RecordingDatabase::exec(const std::string& sql, const char* reason) {
  const int code = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) fail(code, reason);
}

void RecordingDatabase::recognise() {
  RecordingStatement items(*this, kSchemaItems, "database_schema");
  for (;;) {
    const auto step = items.step();
    if (step == RecordingStatement::Step::done) return;
    if (step == RecordingStatement::Step::error) fail(sqlite3_errcode(handle_), "database_unreadable");
    const auto sql = items.text(3);
    // Anything else in the file (another program's table, a view or trigger,
    // one of ours defined otherwise) makes it another program's database:
    // this log would write beside rows it cannot read, or fail every write.
    if (!ownSchemaItem(items.text(0).value_or(""), items.text(1).value_or(""), items.text(2).value_or(""),
                       sql.value_or(""), sql.has_value()))
      throw LocalRecordingLogFailure(Kind::storage, "database_foreign");
  }
}

bool RecordingDatabase::hasTables() {
  RecordingStatement count(*this, kTableCount, "database_schema");
  if (count.step() != RecordingStatement::Step::row) fail(sqlite3_errcode(handle_), "database_unreadable");
  return count.int64(0) == 4;
}

bool RecordingDatabase::empty() {
  // Another process may have made the tables since this connection opened.
  if (tablesPending_ && hasTables()) tablesPending_ = false;
  return tablesPending_;
}

void RecordingDatabase::begin() {
  step("BEGIN IMMEDIATE", "begin");
  if (!tablesPending_) return;
  try {
    exec(tablesScript(), "database_schema");
  } catch (...) {
    rollback();
    throw;
  }
}

void RecordingDatabase::commit() {
  step("COMMIT", "commit");
  tablesPending_ = false;
}

void RecordingDatabase::rollback() { (void)sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr); }

int RecordingDatabase::changes() const { return sqlite3_changes(handle_); }

RecordingStatement::RecordingStatement(RecordingDatabase& db, const char* sql, const char* reason) {
  statement_ = db.borrow(sql, reason);
  if (statement_) {
    kept_ = &db;
    return;
  }
  const int code = sqlite3_prepare_v2(db.handle(), sql, -1, &statement_, nullptr);
  if (code != SQLITE_OK || !statement_) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    fail(code, reason);
  }
}

RecordingStatement::~RecordingStatement() { finalize(); }

void RecordingStatement::finalize() {
  if (statement_ && kept_) kept_->giveBack(statement_);
  else if (statement_) sqlite3_finalize(statement_);
  statement_ = nullptr;
  kept_ = nullptr;
}

void RecordingStatement::bindText(int index, std::string_view text) {
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    fail(SQLITE_ERROR, "statement_bind");
}

void RecordingStatement::bindInt64(int index, int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) fail(SQLITE_ERROR, "statement_bind");
}

void RecordingStatement::bindDouble(int index, double value) {
  if (sqlite3_bind_double(statement_, index, value) != SQLITE_OK) fail(SQLITE_ERROR, "statement_bind");
}

void RecordingStatement::bindBlob(int index, std::string_view bytes) {
  // A zero-length blob binds as an empty blob, never as NULL.
  if (sqlite3_bind_blob64(statement_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    fail(SQLITE_ERROR, "statement_bind");
}

RecordingStatement::Step RecordingStatement::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW: return Step::row;
    case SQLITE_DONE: return Step::done;
    default: return Step::error;
  }
}

void RecordingStatement::stepDone(const char* reason) {
  const int code = sqlite3_step(statement_);
  if (code != SQLITE_DONE) fail(code == SQLITE_ROW ? SQLITE_ERROR : sqlite3_errcode(sqlite3_db_handle(statement_)), reason);
}

void RecordingStatement::reset() {
  // The outcome of the last step was already taken; reset repeats it.
  (void)sqlite3_reset(statement_);
  (void)sqlite3_clear_bindings(statement_);
}

std::string RecordingStatement::blob(int column) const { return std::string(blobView(column)); }

std::string_view RecordingStatement::blobView(int column) const {
  // The pointer first, then its length, as SQLite asks.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  return bytes ? std::string_view(bytes, static_cast<std::size_t>(length)) : std::string_view();
}

int64_t RecordingStatement::int64(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<std::string_view> RecordingStatement::text(int column) const {
  // The pointer first, then its length, as SQLite asks.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (!bytes) return std::nullopt;
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

}  // namespace rz
