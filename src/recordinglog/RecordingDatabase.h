#pragma once
// The recording log's connection to "recordings.sqlite3", and its
// statements. Internal to recordinglog/: SQLite stays out of
// every other header. Every failure throws LocalRecordingLogFailure
// (`storage`) with a reason word.
//
// Threading: one connection on one thread (the log's queue).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rz {

inline constexpr const char* kRecordingDatabaseFile = "recordings.sqlite3";

// Whether a failure says the database file itself is damaged (not a
// database, or corrupt pages) or is another program's (its schema not this
// log's), as against refused for safety, busy, full or newer: only a
// damaged or foreign file is set aside. A row whose payload does not open
// is no damaged file: it fails the page or load that meets it, and every
// other row, of every recording and channel, stays where it is.
bool isDamagedDatabase(const std::exception& failure);

// Renames the database and its rollback journal, if any, to
// "recordings.sqlite3.damaged-<tag>" (and that name plus "-journal", where
// SQLite looks for it), never replacing an item, then flushes the folder.
// Nothing is deleted: the file stays for whoever can still read it. A
// database already gone is fine. Throws LocalRecordingLogFailure (`storage`).
void setAsideDatabase(const platform::files::Directory& folder, const std::string& tag);

class RecordingDatabase {
 public:
  // Opens (creating) the file without following a link, waits up to 3,000 ms
  // for another connection's lock, refuses a database a newer program made
  // and one whose schema holds anything but this log's own tables
  // ("database_foreign"), and runs the schema script: its settings at once,
  // its tables at once in a file that has pages, and in a new file with the
  // first transaction `begin` opens (until then the file is `empty`). `vfs` names the SQLite
  // VFS it reads and writes through; empty: SQLite's default.
  explicit RecordingDatabase(const std::filesystem::path& file, const std::string& vfs = {});
  ~RecordingDatabase();
  RecordingDatabase(const RecordingDatabase&) = delete;
  RecordingDatabase& operator=(const RecordingDatabase&) = delete;

  // SQLite's quick integrity check of every page: throws `storage` with
  // "database_corrupt" when a page or the b-tree structure is damaged.
  // Reads the whole file, so it runs once per opened connection.
  void check();

  void exec(const std::string& sql, const char* reason);
  // One fixed statement without rows (a transaction or savepoint step),
  // through the connection's kept statements.
  void step(const char* sql, const char* reason);
  // An immediate transaction, holding the tables a new file still lacks;
  // `commit` ends it. A failed `begin` leaves no transaction open.
  void begin();
  void commit();
  // Whether the file is still new, without tables: a reader finds nothing.
  bool empty();
  // Best effort: the caller is already failing.
  void rollback();
  // Rows the last statement changed.
  int changes() const;
  sqlite3* handle() const { return handle_; }

 private:
  friend class RecordingStatement;
  // A fixed statement compiled once for the connection's life and reused
  // by every later use of the same text; `inUse` while a RecordingStatement
  // holds it (a second holder at once compiles its own).
  struct Kept {
    std::string sql;
    sqlite3_stmt* statement;
    bool inUse;
  };
  // The kept statement of `sql`, compiled on first use, or null when it is
  // already held. Throws with `reason` when it does not compile.
  sqlite3_stmt* borrow(const char* sql, const char* reason);
  void giveBack(sqlite3_stmt* statement);
  // Throws `storage` "database_foreign" unless every item of the file's
  // schema is one of this log's tables, as it defines them, or their keys.
  void recognise();
  bool hasTables();

  sqlite3* handle_ = nullptr;
  std::vector<Kept> kept_;
  bool tablesPending_ = false;  // a new file: the tables come with the first commit
};

// A statement of fixed text: every construction with the same text on the
// same connection reuses one compiled statement, reset and unbound when the
// holder finalizes it (or is destroyed); a statement only compiles anew
// when another holder has the kept one.
class RecordingStatement {
 public:
  enum class Step { row, done, error };
  RecordingStatement(RecordingDatabase& db, const char* sql, const char* reason = "statement_prepare");
  ~RecordingStatement();
  RecordingStatement(const RecordingStatement&) = delete;
  RecordingStatement& operator=(const RecordingStatement&) = delete;

  void bindText(int index, std::string_view text);
  void bindInt64(int index, int64_t value);
  void bindDouble(int index, double value);
  void bindBlob(int index, std::string_view bytes);
  Step step();
  // Steps once; anything but completion throws with `reason`.
  void stepDone(const char* reason);
  // Makes the statement ready to be bound and stepped again.
  void reset();
  std::string blob(int column) const;
  // The same bytes in the statement's own storage, valid until the next
  // step, reset or finalize: a reader that only decodes them copies nothing.
  std::string_view blobView(int column) const;
  int64_t int64(int column) const;
  // The column's text, valid as `blobView`'s bytes are; none for NULL.
  std::optional<std::string_view> text(int column) const;
  void finalize();

 private:
  RecordingDatabase* kept_ = nullptr;  // the connection whose kept statement this is
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace rz
