// The transcript history rows of the recording database, and the JSON forms
// of the records the log seals.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "foundation/RotatingHistoryFiles.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/RecordingDatabase.h"

namespace rz {

using Kind = LocalRecordingLogFailure::Kind;
using Statement = RecordingStatement;

namespace {

constexpr int64_t kHistoryBaseCost = 512;

class RecordDecodingError : public std::invalid_argument {
 public:
  explicit RecordDecodingError(const std::string& what) : std::invalid_argument("recording log record: " + what) {}
};

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw RecordDecodingError(std::string("missing ") + key);
  return *found;
}

std::string text(const nlohmann::json& object, const char* key) {
  const auto& value = member(object, key);
  if (!value.is_string()) throw RecordDecodingError(std::string(key) + " is not a string");
  return value.get<std::string>();
}

int64_t integer(const nlohmann::json& object, const char* key) {
  const auto& value = member(object, key);
  if (value.is_number_integer()) return value.get<int64_t>();
  throw RecordDecodingError(std::string(key) + " is not an integer");
}

nlohmann::json parseObject(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) throw RecordDecodingError("not a JSON object");
  return parsed;
}

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

// ---- Records

std::string encodeEvent(const LocalRecordingLog::Event& event) {
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [key, value] : event.fields) fields[key] = value;
  return nlohmann::json{{"schemaVersion", event.schemaVersion},
                        {"recording", event.recording},
                        {"sequence", event.sequence},
                        {"timestamp", event.timestamp},
                        {"elapsedMilliseconds", event.elapsedMilliseconds},
                        {"kind", event.kind},
                        {"fields", std::move(fields)}}
      .dump();
}

LocalRecordingLog::Event decodeEvent(std::string_view json) {
  const auto object = parseObject(json);
  LocalRecordingLog::Event event;
  event.schemaVersion = integer(object, "schemaVersion");
  event.recording = text(object, "recording");
  event.sequence = integer(object, "sequence");
  const auto& timestamp = member(object, "timestamp");
  if (!timestamp.is_number()) throw RecordDecodingError("timestamp is not a number");
  event.timestamp = timestamp.get<double>();
  event.elapsedMilliseconds = integer(object, "elapsedMilliseconds");
  event.kind = text(object, "kind");
  const auto& fields = member(object, "fields");
  if (!fields.is_object()) throw RecordDecodingError("fields is not an object");
  for (const auto& [key, value] : fields.items()) {
    if (!value.is_string()) throw RecordDecodingError("field " + key + " is not a string");
    event.fields.emplace(key, value.get<std::string>());
  }
  return event;
}

std::string encodeHistorySnapshot(const LocalRecordingLog::HistorySnapshot& snapshot) {
  if (!isUUIDText(snapshot.id)) throw std::invalid_argument("history snapshot id is not a UUID");
  return nlohmann::json{{"id", upperCased(snapshot.id)},
                        {"transcript", snapshot.transcript},
                        {"reason", snapshot.reason},
                        {"disposition", snapshot.disposition}}
      .dump();
}

LocalRecordingLog::HistorySnapshot decodeHistorySnapshot(std::string_view json) {
  const auto object = parseObject(json);
  LocalRecordingLog::HistorySnapshot snapshot{text(object, "id"), text(object, "transcript"), text(object, "reason"),
                                              text(object, "disposition")};
  if (!isUUIDText(snapshot.id)) throw RecordDecodingError("id is not a UUID");
  snapshot.id = upperCased(snapshot.id);
  return snapshot;
}

// ---- Transcript history

void LocalRecordingLog::saveHistory(const HistorySnapshot& snapshot, const std::string& channel) {
  const int64_t cost = static_cast<int64_t>(snapshot.transcript.size()) + kHistoryBaseCost;
  bool admitted = false;
  {
    std::lock_guard guard(lock_);
    admitted = cost <= kMaximumItemCost && pending_ + cost <= maximumPending_;
    if (admitted) pending_ += cost;
  }
  if (!admitted) {
    health_->health("history_write_failed");
    return;
  }
  queue_->post([this, snapshot, channel, cost] {
    try {
      // An id already stored keeps its first row; the log line says the
      // newer text was not kept.
      health_->health(saveHistoryJob(snapshot, channel) ? "history_saved" : "history_kept_existing");
    } catch (const std::exception& error) {
      health_->health("history_write_failed");
      health_->failed("history_save", error);
    }
    std::lock_guard guard(lock_);
    pending_ -= cost;
  });
}

bool LocalRecordingLog::saveHistoryJob(const HistorySnapshot& snapshot, const std::string& channel) {
  const std::string json = encodeHistorySnapshot(snapshot);
  const std::string payload = platform::aesGCMSeal(encryptionKey(), json);
  bool inserted = false;
  database([&](RecordingDatabase& db) {
    db.begin();
    try {
      Statement insert(db, "INSERT OR IGNORE INTO transcript_history(id,channel,payload) VALUES(?,?,?)");
      insert.bindText(1, upperCased(snapshot.id));
      insert.bindText(2, channel);
      insert.bindBlob(3, payload);
      insert.stepDone("history_insert");
      inserted = db.changes() > 0;
      insert.finalize();
      Statement trim(db,
                     "DELETE FROM transcript_history WHERE channel=? AND rowid NOT IN (SELECT rowid FROM "
                     "transcript_history WHERE channel=? ORDER BY rowid DESC LIMIT ?)");
      trim.bindText(1, channel);
      trim.bindText(2, channel);
      trim.bindInt64(3, kHistoryRowsPerChannel);
      trim.stepDone("history_trim");
      trim.finalize();
      db.exec("COMMIT", "commit");
    } catch (...) {
      db.rollback();
      throw;
    }
  });
  return inserted;
}

void LocalRecordingLog::loadHistory(const std::string& channel, HistoryCompletion completion) {
  queue_->post([this, channel, completion = std::move(completion)]() mutable {
    std::vector<HistorySnapshot> rows;
    std::exception_ptr error;
    try {
      rows = loadHistoryJob(channel);
      health_->health("history_loaded");
    } catch (const std::exception& failure) {
      error = std::current_exception();
      health_->health("history_read_failed");
      health_->failed("history_load", failure);
    }
    platform::MainLoop::shared().post([completion = std::move(completion), rows = std::move(rows), error]() mutable {
      completion(std::move(rows), error);
    });
  });
}

std::vector<LocalRecordingLog::HistorySnapshot> LocalRecordingLog::loadHistoryJob(const std::string& channel) {
  const auto key = encryptionKey();
  std::vector<HistorySnapshot> rows;
  database([&](RecordingDatabase& db) {
    Statement select(db, "SELECT payload FROM transcript_history WHERE channel=? ORDER BY rowid DESC LIMIT ?");
    select.bindText(1, channel);
    select.bindInt64(2, kHistoryRowsPerChannel);
    for (;;) {
      const auto step = select.step();
      if (step == Statement::Step::done) break;
      if (step == Statement::Step::error) throw LocalRecordingLogFailure(Kind::storage, "history_read");
      rows.push_back(decodeHistorySnapshot(platform::aesGCMOpen(key, select.blob(0))));
    }
  });
  return rows;
}

}  // namespace rz
