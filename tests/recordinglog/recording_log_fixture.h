/*
 * Builds a LocalRecordingLog over a temporary folder and lets a test steer and watch it from
 * outside. The log asks a key provider for its key and reports to a health sink; the test holds
 * both through shared pointers, so they outlive any one log and carry over when the folder is
 * opened again. What the sink gathered is read as copies taken under its lock. The remaining
 * helpers make events and look at the folder and database without going through the log.
 */
#pragma once
// A recording log on a scratch folder of its own, with a key the test
// controls and the health words it sends, and direct reads of the database
// file for checks the log's own interface does not offer.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "recordinglog/LocalRecordingLog.h"
#include "support/latch.h"
#include "support/temp_home.h"

namespace rz::test {

namespace fs = std::filesystem;

// A fixed key; `holdFirst` keeps the first request (and so the log's queue)
// waiting until released; `failing` throws until cleared.
class TestKeyProvider final : public LocalRecordingLog::KeyProvider {
 public:
  LocalRecordingLog::Key key = platform::aesGenerateKey();
  // A plain bool, unlike `failing`, so set it before the log can ask for a key; after the first
  // request it has no effect.
  bool holdFirst = false;
  Latch released;
  std::atomic<bool> failing{false};
  std::atomic<int> requests{0};

  LocalRecordingLog::Key ownerKey() override {
    // The count rises before the wait, so `requests` already reads 1 while the first caller is
    // held.
    if (requests++ == 0 && holdFirst) released.wait();
    // Checked after the wait, so a test can set `failing` while the first request is held and have
    // that same request throw.
    if (failing) throw LocalRecordingLogFailure(LocalRecordingLogFailure::Kind::keyUnavailable, "key_missing");
    return key;
  }
};

// The owner key of a folder, as the running helper obtains it.
class FolderKeyProvider final : public LocalRecordingLog::KeyProvider {
 public:
  explicit FolderKeyProvider(fs::path folder) : folder_(std::move(folder)) {}
  LocalRecordingLog::Key ownerKey() override { return LocalRecordingLog::ownerKey(true, folder_); }

 private:
  fs::path folder_;
};

// Keeps words and failures in two lists, so the order within each is known but not the order
// between them. One mutex guards both, as reports may come from another thread than the test's.
class RecordedHealth final : public LocalRecordingLog::HealthSink {
 public:
  void health(std::string_view word) override {
    std::lock_guard guard(mutex_);
    words_.emplace_back(word);
  }
  void failed(std::string_view operation, const std::exception& error) override {
    std::lock_guard guard(mutex_);
    // The pointer form of the cast gives null for other exception types, which are then recorded
    // by their what() text. Operation "write" with reason "database_full" becomes
    // "write:database_full".
    const auto* failure = dynamic_cast<const LocalRecordingLogFailure*>(&error);
    failures_.push_back(std::string(operation) + ":" + (failure ? failure->reason() : std::string(error.what())));
  }
  std::vector<std::string> words() const {
    std::lock_guard guard(mutex_);
    return words_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard guard(mutex_);
    return failures_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    words_.clear();
    failures_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> words_;
  std::vector<std::string> failures_;
};

// An event that happened now (on the runtime's clock) unless told otherwise.
inline LocalRecordingLog::Event event(const std::string& recording, int64_t sequence, const std::string& kind = "display",
                                      std::map<std::string, std::string> fields = {{"text", "hello"}},
                                      std::optional<double> timestamp = std::nullopt) {
  LocalRecordingLog::Event e;
  e.recording = recording;
  e.sequence = sequence;
  e.kind = kind;
  e.fields = std::move(fields);
  e.timestamp = timestamp.value_or(platform::Runtime::clock().referenceDateSeconds());
  // Grows with the sequence: event 3 gets 30.
  e.elapsedMilliseconds = sequence * 10;
  return e;
}

inline std::string readBytes(const fs::path& path) {
  // A missing file and an empty one both read as an empty string.
  if (!fs::is_regular_file(path)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in `folder` holding `part`, sorted.
inline std::vector<std::string> listing(const fs::path& folder, const std::string& part) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    const auto name = item.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  // Directory iteration has no set order, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a symbolic link gives its own mode and not its target's. The mask drops the file
// type: 0100600 becomes 0600. A path that cannot be read gives 0.
inline unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Direct SQL on the database file (the log's own connections come and go
// per operation, so the test may open one between them).
class RawDatabase {
 public:
  explicit RawDatabase(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  // sqlite3_close refuses while a statement is open, so the methods below finalize theirs before
  // returning.
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Every row of a query, each column as text ("NULL" for none).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* statement = nullptr;
    // SQL that does not prepare gives no rows, the same as a query that matches nothing.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        // The text is fetched before its length, so the byte count is that of the text form; an
        // integer 3 comes back as "3".
        row.push_back(text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, i))
                           : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return out;
  }
  std::string blob(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
      // SQLite gives a null pointer for NULL and for a zero-length blob; both come back as an
      // empty string.
      out.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    return out;
  }
  bool setBlob(const std::string& sql, const std::string& bytes) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return false;
    // The SQL needs a parameter for the bytes in first place. SQLITE_TRANSIENT makes SQLite take
    // its own copy.
    sqlite3_bind_blob(statement, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    // True means the statement ran to its end, even if an UPDATE matched no row.
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    return done;
  }

 private:
  sqlite3* db_ = nullptr;
};

// `log` is declared last, so it is destroyed first, while the folder, keys and health sink still
// exist.
struct LogWorld {
  TempDir root{"rz-recordings"};
  fs::path folder = root.path() / "LocalRecordings" / "Current";
  std::shared_ptr<TestKeyProvider> keys = std::make_shared<TestKeyProvider>();
  std::shared_ptr<RecordedHealth> health = std::make_shared<RecordedHealth>();
  std::unique_ptr<LocalRecordingLog> log;

  explicit LogWorld(int64_t maximumPending = LocalRecordingLog::kMaximumPending,
                    int64_t maximumDetail = LocalRecordingLog::kMaximumDetail) {
    open(maximumPending, maximumDetail);
  }
  void open(int64_t maximumPending = LocalRecordingLog::kMaximumPending,
            int64_t maximumDetail = LocalRecordingLog::kMaximumDetail) {
    // The old log goes before the new one is made, so two never hold the folder at once.
    log.reset();
    log = std::make_unique<LocalRecordingLog>(folder, maximumPending, maximumDetail, LocalRecordingLog::kRetentionSeconds,
                                              keys, health);
  }
  fs::path database() const { return folder / "recordings.sqlite3"; }
  // RawDatabase cannot be copied; returning a temporary builds it directly in the caller.
  RawDatabase raw() const { return RawDatabase(database()); }
};

}  // namespace rz::test
