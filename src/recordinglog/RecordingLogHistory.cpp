// The transcript history rows of the recording database, and the JSON forms
// of the records the log seals.
#include <charconv>
#include <optional>

#include "foundation/HandedServices.h"
#include "foundation/RotatingHistoryFiles.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "recordinglog/BurstPoster.h"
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

std::string encodeEvent(const LocalRecordingLog::Event& event) {
  std::string out;
  recordjson::appendEvent(out, event, recordjson::numberText(event.timestamp));
  return out;
}

namespace {

// Reads a stored event as its encoding writes it, without the JSON
// library's reader (most of a page's cost): each member once, in any order,
// with plain values (strings without escapes, whole numbers within range, a
// date without exponent). Any other text it leaves to the library by
// answering none, so every verdict and error stays the library's.
class PlainEventReader {
 public:
  explicit PlainEventReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<LocalRecordingLog::Event> read() {
    LocalRecordingLog::Event event;
    unsigned seen = 0;
    skipSpace();
    if (!next('{')) return std::nullopt;
    for (bool more = true; more;) {
      std::string_view key;
      if (!string(key) || !next(':')) return std::nullopt;
      const int member = memberNamed(key);
      if (member < 0 || (seen & (1u << member))) return std::nullopt;
      seen |= 1u << member;
      bool read = false;
      switch (member) {
        case 0: read = integer(event.schemaVersion); break;
        case 1: read = text(event.recording); break;
        case 2: read = integer(event.sequence); break;
        case 3: read = number(event.timestamp); break;
        case 4: read = integer(event.elapsedMilliseconds); break;
        case 5: read = text(event.kind); break;
        case 6: read = fields(event.fields); break;
      }
      if (!read || !separator('}', more)) return std::nullopt;
    }
    skipSpace();
    if (at_ != end_ || seen != (1u << 7) - 1) return std::nullopt;
    return event;
  }

 private:
  static int memberNamed(std::string_view key) {
    static constexpr std::string_view kNames[] = {"schemaVersion",       "recording", "sequence", "timestamp",
                                                  "elapsedMilliseconds", "kind",      "fields"};
    for (int member = 0; member < 7; ++member)
      if (key == kNames[member]) return member;
    return -1;
  }

  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool next(char c) {
    skipSpace();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // After a member: a comma (more follow) or the container's end.
  bool separator(char close, bool& more) {
    skipSpace();
    if (at_ == end_) return false;
    const char c = *at_++;
    more = c == ',';
    return more || c == close;
  }

  bool string(std::string_view& out) {
    skipSpace();
    if (at_ == end_ || *at_ != '"') return false;
    const char* start = ++at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++at_;
      } else {
        const auto length = recordjson::utf8SequenceLength(at_, end_);
        if (length == 0) return false;
        at_ += length;
      }
    }
    return false;
  }

  bool text(std::string& out) {
    std::string_view value;
    if (!string(value)) return false;
    out.assign(value);
    return true;
  }

  // The number's text, as the grammar has it, without an exponent.
  bool numberText(std::string_view& out, bool& whole) {
    skipSpace();
    const char* start = at_;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ == end_ || !digit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    whole = true;
    if (at_ != end_ && *at_ == '.') {
      whole = false;
      ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) return false;
    out = std::string_view(start, static_cast<std::size_t>(at_ - start));
    return true;
  }

  bool integer(int64_t& out) {
    std::string_view digits;
    bool whole = false;
    if (!numberText(digits, whole) || !whole) return false;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
  }

  bool number(double& out) {
    std::string_view digits;
    bool whole = false;
    if (!numberText(digits, whole)) return false;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
  }

  bool fields(std::map<std::string, std::string>& out) {
    if (!next('{')) return false;
    skipSpace();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    for (bool more = true; more;) {
      std::string_view key, value;
      if (!string(key) || !next(':') || !string(value)) return false;
      // A key given twice: the library's last-wins reading.
      if (!out.emplace(key, value).second || !separator('}', more)) return false;
    }
    return true;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

LocalRecordingLog::Event decodeEvent(std::string_view json) {
  using namespace recordjson;
  if (auto event = PlainEventReader(json).read()) return std::move(*event);
  const auto object = parseObject(json);
  LocalRecordingLog::Event event;
  event.schemaVersion = integer(required(object, "schemaVersion"), "schemaVersion");
  event.recording = text(required(object, "recording"), "recording");
  event.sequence = integer(required(object, "sequence"), "sequence");
  event.timestamp = number(required(object, "timestamp"), "timestamp");
  event.elapsedMilliseconds = integer(required(object, "elapsedMilliseconds"), "elapsedMilliseconds");
  event.kind = text(required(object, "kind"), "kind");
  const auto& fields = required(object, "fields");
  if (!fields.is_object()) throw DecodingError("fields is not an object");
  for (const auto& [key, value] : fields.items()) event.fields.emplace(key, text(value, "fields"));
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
    return;
  }
  jobs_->post([this, snapshot, channel, cost] { addHistoryToBatch(snapshot, channel, cost); });
}

// The save joins the open batch: it commits with the events around it, and
// a crash loses it only with that batch.
void LocalRecordingLog::addHistoryToBatch(const HistorySnapshot& snapshot, const std::string& channel, int64_t cost) {
  try {
    std::string payload = seal(encodeHistorySnapshot(snapshot));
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

bool LocalRecordingLog::storeHistory(RecordingDatabase& db, const SealedHistory& item) {
  Statement insert(db, "INSERT OR IGNORE INTO transcript_history(id,channel,payload) VALUES(?,?,?)");
  insert.bindText(1, platform::uppercased(item.snapshot.id));
  insert.bindText(2, item.channel);
  insert.bindBlob(3, item.payload);
  insert.stepDone("history_insert");
  const bool inserted = db.changes() > 0;
  insert.finalize();
  Statement trim(db,
                 "DELETE FROM transcript_history WHERE channel=? AND rowid NOT IN (SELECT rowid FROM "
                 "transcript_history WHERE channel=? ORDER BY rowid DESC LIMIT ?)");
  trim.bindText(1, item.channel);
  trim.bindText(2, item.channel);
  trim.bindInt64(3, kHistoryRowsPerChannel);
  trim.stepDone("history_trim");
  return inserted;
}

void LocalRecordingLog::reportHistory(const std::vector<SealedHistory>& history, const BatchOutcome& outcome) {
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (const auto& error = outcome.historyLost[i]) {
      report(error, "history_write_failed", "history_save");
    } else {
      // An id already stored keeps its first row; the log line says the
      // newer text was not kept.
      health_->health(outcome.historyInserted[i] ? "history_saved" : "history_kept_existing");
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
