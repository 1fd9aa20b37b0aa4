// The transcript history rows of the recording database, and the JSON forms
// of the records the log seals.
#include "foundation/HandedServices.h"
#include "foundation/RotatingHistoryFiles.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "foundation/BurstPoster.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/RecordJSON.h"
#include "recordinglog/RecordingDatabase.h"

namespace rz {

using Kind = LocalRecordingLogFailure::Kind;
using Statement = RecordingStatement;

namespace {

constexpr int64_t kHistoryBaseCost = 512;

}  // namespace

// ---- Records

std::string encodeEvent(const LocalRecordingLog::Event& event) { return recordjson::eventObject(event).dump(); }

LocalRecordingLog::Event decodeEvent(std::string_view json) {
  using namespace recordjson;
  // The document is read once: its texts, keys included, move into the
  // event instead of being copied. A page decodes up to 64 of these.
  auto object = parseObject(json);
  LocalRecordingLog::Event event;
  event.schemaVersion = integer(required(object, "schemaVersion"), "schemaVersion");
  event.recording = takeText(required(object, "recording"), "recording");
  event.sequence = integer(required(object, "sequence"), "sequence");
  event.timestamp = number(required(object, "timestamp"), "timestamp");
  event.elapsedMilliseconds = integer(required(object, "elapsedMilliseconds"), "elapsedMilliseconds");
  event.kind = takeText(required(object, "kind"), "kind");
  auto& fields = required(object, "fields");
  if (!fields.is_object()) throw DecodingError("fields is not an object");
  auto& members = fields.get_ref<nlohmann::json::object_t&>();
  // Both maps keep their keys in the same order: each member goes in at the end.
  while (!members.empty()) {
    auto member = members.extract(members.begin());
    auto value = takeText(member.mapped(), "fields");
    event.fields.emplace_hint(event.fields.end(), std::move(member.key()), std::move(value));
  }
  return event;
}

std::string encodeHistorySnapshot(const LocalRecordingLog::HistorySnapshot& snapshot) {
  if (!isUUIDText(snapshot.id)) throw std::invalid_argument("history snapshot id is not a UUID");
  return nlohmann::json{{"id", platform::uppercased(snapshot.id)},
                        {"transcript", snapshot.transcript},
                        {"reason", snapshot.reason},
                        {"disposition", snapshot.disposition}}
      .dump();
}

LocalRecordingLog::HistorySnapshot decodeHistorySnapshot(std::string_view json) {
  using namespace recordjson;
  const auto object = parseObject(json);
  LocalRecordingLog::HistorySnapshot snapshot{
      text(required(object, "id"), "id"), text(required(object, "transcript"), "transcript"),
      text(required(object, "reason"), "reason"), text(required(object, "disposition"), "disposition")};
  if (!isUUIDText(snapshot.id)) throw DecodingError("id is not a UUID");
  snapshot.id = platform::uppercased(snapshot.id);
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
    health_->failed("history_save", LocalRecordingLogFailure(Kind::storage, "history_over_budget"));
    return;
  }
  jobs_->post([this, snapshot, channel, cost] { addHistoryToBatch(snapshot, channel, cost); });
}

// The save joins the open batch: it commits with the events around it, and
// a crash loses it only with that batch.
void LocalRecordingLog::addHistoryToBatch(const HistorySnapshot& snapshot, const std::string& channel, int64_t cost) {
  try {
    std::string payload = platform::aesGCMSeal(encryptionKey(), encodeHistorySnapshot(snapshot));
    batchBytes_ += static_cast<int64_t>(payload.size());
    historyBatch_.push_back({snapshot, channel, cost, std::move(payload)});
  } catch (const std::exception& error) {
    health_->health("history_write_failed");
    health_->failed("history_save", error);
    release(cost);
    return;
  }
  commitWhenDue();
}

// An id already stored keeps its first row, payload and position.
void LocalRecordingLog::storeHistory(RecordingDatabase& db, const SealedHistory& item) {
  Statement insert(db, "INSERT OR IGNORE INTO transcript_history(id,channel,payload) VALUES(?,?,?)");
  insert.bindText(1, platform::uppercased(item.snapshot.id));
  insert.bindText(2, item.channel);
  insert.bindBlob(3, item.payload);
  insert.stepDone("history_insert");
  insert.finalize();
  Statement trim(db,
                 "DELETE FROM transcript_history WHERE channel=? AND rowid NOT IN (SELECT rowid FROM "
                 "transcript_history WHERE channel=? ORDER BY rowid DESC LIMIT ?)");
  trim.bindText(1, item.channel);
  trim.bindText(2, item.channel);
  trim.bindInt64(3, kHistoryRowsPerChannel);
  trim.stepDone("history_trim");
}

void LocalRecordingLog::reportHistory(const std::vector<SealedHistory>& history, const BatchOutcome& outcome) {
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (const auto& error = outcome.historyLost[i]) {
      report(error, "history_write_failed", "history_save");
    } else {
      health_->health("history_saved");
    }
    release(history[i].cost);
  }
}

void LocalRecordingLog::loadHistory(const std::string& channel, HistoryCompletion completion) {
  jobs_->post([this, channel, completion = std::move(completion)]() mutable {
    // A load sees every save queued before it.
    commitBatch();
    std::vector<HistorySnapshot> rows;
    std::exception_ptr error;
    try {
      rows = loadHistoryJob(channel);
      health_->health("history_loaded");
    } catch (const std::exception& failure) {
      error = std::current_exception();
      health_->health("history_read_failed");
      health_->failed("history_load", failure);
      // A row that does not open fails this load only: the database, with
      // every channel's rows and all evidence in it, stays where it is.
    }
    services_.post([completion = std::move(completion), rows = std::move(rows), error]() mutable {
      completion(std::move(rows), error);
    });
  });
}

std::vector<LocalRecordingLog::HistorySnapshot> LocalRecordingLog::loadHistoryJob(const std::string& channel) {
  const auto key = encryptionKey();
  std::vector<HistorySnapshot> rows;
  database([&](RecordingDatabase& db) {
    if (db.empty()) return;
    Statement select(db, "SELECT payload FROM transcript_history WHERE channel=? ORDER BY rowid DESC LIMIT ?");
    select.bindText(1, channel);
    select.bindInt64(2, kHistoryRowsPerChannel);
    platform::AESGCMOpener opener(key);
    std::string json;
    for (;;) {
      const auto step = select.step();
      if (step == Statement::Step::done) break;
      if (step == Statement::Step::error) throw LocalRecordingLogFailure(Kind::storage, "history_read");
      json.clear();
      opener.openAppending(json, select.blobView(0));
      rows.push_back(decodeHistorySnapshot(json));
    }
  });
  return rows;
}

}  // namespace rz
