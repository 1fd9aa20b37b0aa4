/*
 * Keeps reports and signals as rows of a SQLite database, and collects the retained log files as
 * text. Both writes follow one path: take the lock, prepare the folder and file, open a
 * Connection, create the table if it is missing, then run one bound statement. SQLite failures
 * surface as Unavailable, and the Connection closes its handle as the call unwinds. A report is
 * stored twice over, as a few plain columns and as a JSON blob. Reading the logs touches neither
 * the lock nor the database.
 */
#include "reporting/DictationFeedbackStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/DiagnosticEvent.h"
#include "platform/files.h"
#include "platform/folder_walk.h"

namespace rz {

namespace {

using nlohmann::json;

constexpr const char* kDatabaseName = "reports.sqlite3";
constexpr const char* kLogNames[] = {"DezodUdividozor.jsonl", "DezodUdividozor.jsonl.1", "DezodUdividozor.jsonl.2",
                                     "DezodUdividozor.jsonl.3", "DezodUdividozor.jsonl.4"};

// The duration is a double, so fractions survive: half a second past the reference date gives 0.5,
// and an earlier instant is negative.
double secondsSince2001(platform::WallTime time) {
  const auto since1970 = std::chrono::duration<double>(time.time_since_epoch()).count();
  return since1970 - static_cast<double>(platform::kReferenceDateOffsetSeconds);
}

// Row ids pass through here, so "ab-1" and "AB-1" name the same row. The cast to unsigned char is
// needed because toupper is undefined for negative char values.
std::string upperCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "YYYY-MM-DDThh:mm:ssZ"
std::string wholeSecondTimestamp(platform::WallTime time) {
  // Rounds down, so 12:00:00.9 is written as 12:00:00; the fraction of a report's time survives
  // only in its payload.
  const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

json snapshotJSON(const DictationFeedbackTrace::Snapshot& snapshot) {
  json events = json::array();
  for (const auto& event : snapshot.events) {
    events.push_back({{"timestamp", secondsSince2001(event.timestamp)}, {"kind", event.kind}, {"fields", event.fields}});
  }
  return {{"id", upperCased(snapshot.id)},
          {"startedAt", secondsSince2001(snapshot.startedAt)},
          {"events", std::move(events)},
          {"droppedEvents", snapshot.droppedEventCount},
          {"capturedThrough", secondsSince2001(snapshot.capturedThrough)},
          {"originalTerminalObserved", snapshot.originalTerminalObserved}};
}

// One connection for one call; closed on every way out.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& file) {
    const int opened = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // A constructor that throws never reaches its destructor, so the handle must be closed here.
    if (opened != SQLITE_OK) {
      sqlite3_close(db_);  // a handle comes back even with the failure
      db_ = nullptr;
      throw DictationFeedbackStore::Unavailable();
    }
    // The store's lock covers one store object only; a database locked by another connection is
    // waited for up to 5 seconds before the statement fails.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Connection() { sqlite3_close(db_); }
  // A copy would close the same handle a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes several statements separated by semicolons and stops at the first that fails; the
  // earlier ones stay in effect.
  void execute(const char* batch) {
    if (sqlite3_exec(db_, batch, nullptr, nullptr, nullptr) != SQLITE_OK) throw DictationFeedbackStore::Unavailable();
  }
  // Runs one statement with text bindings and, where marked, one blob.
  void run(const char* sql, const std::vector<std::string>& texts, const std::string* blob = nullptr) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      throw DictationFeedbackStore::Unavailable();
    }
    // Once a bind fails, the short circuit skips the remaining binds and the step, but control
    // still reaches the finalize below. Parameters count from 1: four texts take 1 to 4 and the
    // blob takes 5.
    bool bound = true;
    int index = 1;
    for (const auto& text : texts) {
      bound = bound && sqlite3_bind_text(statement, index++, text.data(), static_cast<int>(text.size()),
                                         SQLITE_TRANSIENT) == SQLITE_OK;
    }
    if (blob) {
      bound = bound && sqlite3_bind_blob(statement, index++, blob->data(), static_cast<int>(blob->size()),
                                         SQLITE_TRANSIENT) == SQLITE_OK;
    }
    // Only SQLITE_DONE counts as success, so a statement that returns a row would be reported as a
    // failure. The finalize comes before the throw because nothing else owns the statement, and
    // sqlite3_close refuses a connection that still has one.
    const bool done = bound && sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    if (!done) throw DictationFeedbackStore::Unavailable();
  }

 private:
  sqlite3* db_ = nullptr;
};

// The folder (0700, even when it existed) and the database file (0600).
// A link in place of the database, or of any folder on the way to it, is
// refused rather than followed.
std::filesystem::path prepareFiles(const std::filesystem::path& directory) {
  if (const auto error = platform::files::createDirectoriesWithoutLinks(directory, 0700))
    throw std::filesystem::filesystem_error("feedback store folder", directory, error);
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
  const auto file = directory / kDatabaseName;
  // O_NOFOLLOW guards only the last part of the path; the folders above it are covered by the
  // link-refusing creation step.
  constexpr int kOpenFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(file.c_str(), kOpenFlags, 0600);
  if (fd < 0 && errno == EACCES) {
    // The database exists but its mode was narrowed (0400, say): it gets
    // 0600 back like the folder, rather than every later report being
    // refused. A mode that cannot be set is the file system's error.
    if (const auto error = platform::files::setMode(file, 0600))
      throw std::filesystem::filesystem_error("feedback store permissions", file, error);
    fd = ::open(file.c_str(), kOpenFlags, 0600);
  }
  if (fd < 0) throw DictationFeedbackStore::Unavailable();
  // The mode given to open applies only to a new file and is narrowed by the umask, so it is set
  // again on the descriptor, which cannot name a different file than the one just opened.
  const bool protectedFile = ::fchmod(fd, 0600) == 0;
  // Saved before the close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!protectedFile) {
    throw std::filesystem::filesystem_error("feedback store permissions", file,
                                            std::error_code(error, std::generic_category()));
  }
  return file;
}

// Uses the JSON writer as the checker: its default mode throws on bytes that are not UTF-8. Empty
// text passes.
bool validUTF8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

DictationFeedbackStore::DictationFeedbackStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::string DictationFeedbackStore::encode(const DictationFeedbackReport& report) {
  // The library's default object sorts its keys, so the order written here does not shape the
  // output.
  const json object = {{"version", report.version},
                       {"id", upperCased(report.id)},
                       {"submittedAt", secondsSince2001(report.submittedAt)},
                       {"category", rawText(report.category)},
                       {"explanation", report.explanation},
                       {"originalVisibleText", report.originalVisibleText},
                       {"channel", report.channel},
                       {"appVersion", report.appVersion},
                       {"build", report.build},
                       {"trace", snapshotJSON(report.trace)},
                       {"diagnostics", report.diagnostics},
                       {"diagnosticReadFailures", report.diagnosticReadFailures},
                       {"sourceIdentity", report.sourceIdentity}};
  // A transcript or log text is kept with its bytes as they came, which are
  // not always UTF-8; such bytes are written as U+FFFD so the rest of the
  // report is still saved rather than the whole report refused.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string DictationFeedbackStore::save(const DictationFeedbackReport& report) {
  std::lock_guard guard(lock_);
  const auto file = prepareFiles(directory_);
  Connection db(file);
  // The synchronous setting belongs to the connection, not the file, so each call sets it anew.
  db.execute("PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS reports (id TEXT PRIMARY KEY, submitted_at TEXT "
             "NOT NULL, channel TEXT NOT NULL, category TEXT NOT NULL, payload BLOB NOT NULL);");
  const std::string payload = encode(report);
  // The upper-cased id is the key. Saving the same report again overwrites the other four columns,
  // so a second save leaves one row with the newer payload.
  db.run("INSERT INTO reports VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
         "submitted_at=excluded.submitted_at, channel=excluded.channel, category=excluded.category, "
         "payload=excluded.payload",
         {upperCased(report.id), wholeSecondTimestamp(report.submittedAt), report.channel, rawText(report.category)},
         &payload);
  // The id goes back in the caller's own letter case, though the row holds it in upper case.
  return report.id;
}

void DictationFeedbackStore::saveSignal(const DictationFeedbackSignal& signal) {
  std::lock_guard guard(lock_);
  const auto file = prepareFiles(directory_);
  Connection db(file);
  db.execute("PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS feedback_signals (id TEXT PRIMARY KEY, "
             "submitted_at TEXT NOT NULL, recording_id TEXT NOT NULL, channel TEXT NOT NULL);");
  // An ignored duplicate still steps to SQLITE_DONE, which is why `run` does not throw for it.
  db.run("INSERT OR IGNORE INTO feedback_signals VALUES (?, ?, ?, ?)",
         {upperCased(signal.id), formatDiagnosticTimestamp(signal.submittedAt), upperCased(signal.recordingID),
          signal.channel});
}

DictationFeedbackStore::RetainedDiagnostics DictationFeedbackStore::diagnostics(const std::filesystem::path& folder) {
  RetainedDiagnostics retained;
  for (const char* name : kLogNames) {
    const auto path = folder / name;
    std::error_code error;
    // A missing log is skipped without being listed as a failure, as is one whose existence cannot
    // be determined.
    if (!std::filesystem::exists(path, error)) continue;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    std::string text = content.str();
    // An empty log leaves the input stream good and is kept as empty text. The regular-file test
    // turns away a folder that bears a log's name.
    if (!std::filesystem::is_regular_file(path, error) || !in || in.bad() || !validUTF8(text)) {
      retained.failures.push_back(name);
    } else {
      retained.files[name] = std::move(text);
    }
  }
  // If only the first log exists and it is not UTF-8, the failures are its name followed by this
  // marker; with no logs at all, the marker stands alone.
  if (retained.files.empty()) retained.failures.push_back("no_retained_diagnostics");
  return retained;
}

}  // namespace rz
