// The encrypted recording log: admission against the in-memory budget,
// sealed events committed in batches, retention and the detail budget,
// cut-offs, and pages read back. The folder, its marker files and the
// database file it works in are LocalRecordingLogStorage.cpp's.
#include "recordinglog/LocalRecordingLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <unordered_set>

#include "foundation/HandedServices.h"
#include "foundation/RotatingHistoryFiles.h"
#include "foundation/BurstPoster.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "platform/random.h"
#include "foundation/Diagnostics.h"
#include "recordinglog/RecordingDatabase.h"

namespace rz {

namespace files = platform::files;
using Kind = LocalRecordingLogFailure::Kind;
using Database = RecordingDatabase;
using Statement = RecordingStatement;

namespace {

constexpr int64_t kEventBaseCost = 256;
constexpr int64_t kRetentionBytes = 1048576;
constexpr double kRetentionInterval = 30;
// A batch commits this long after its first event, or sooner when it is full.
constexpr auto kBatchWindow = std::chrono::seconds(5);
constexpr std::size_t kBatchEvents = 256;
constexpr int64_t kBatchBytes = 1048576;
// Nonces drawn at a time for a batch's boxes: a dictation's batch holds a
// few hundred events, a quiet one a handful.
constexpr std::size_t kSealerNonces = 32;

[[noreturn]] void fail(Kind kind, std::string reason) { throw LocalRecordingLogFailure(kind, std::move(reason)); }

bool isFinal(const std::string& kind) {
  return kind == "completion" || kind == "cancel" || kind == "delivery_requested" || kind == "delivery_outcome";
}

double secondsSince1970(const platform::Clock& clock) {
  return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
}

// The shortest text that reads back as the same double.
std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

class OwnerKeyProvider final : public LocalRecordingLog::KeyProvider {
 public:
  explicit OwnerKeyProvider(std::filesystem::path directory) : directory_(std::move(directory)) {}
  LocalRecordingLog::Key ownerKey() override { return LocalRecordingLog::ownerKey(true, directory_); }

 private:
  std::filesystem::path directory_;
};

// Health words as system-log lines; a failure behind them is told once per
// operation and reason, so a refused database does not flood the log. The
// helper's own log hears what became of each history entry handed over
// (its "stored" line is written before the store answers), every item set
// aside, and once per reason why writes were refused.
class SystemLogHealth final : public LocalRecordingLog::HealthSink {
 public:
  void health(std::string_view word) override {
    log_.log(platform::SystemLogType::defaultType, "LocalRecordingLog " + std::string(word));
    if (word == "history_saved")
      Diagnostics::shared().record("[TranscriptHistory] action=persisted outcome=" + std::string(word) +
                                   " storage=encrypted_local");
  }
  // The helper's own lines carry a category and fields the event history's
  // contract holds, so what failed and why survive there; the store's own
  // words for it ride along in the metadata and the system log.
  void failed(std::string_view operation, const std::exception& error) override {
    std::string line = "LocalRecordingLog refused operation=" + std::string(operation);
    DiagnosticMetadata metadata = failureMetadata(error);
    line += " failure=" + metadata["failure"];
    if (metadata.count("reason")) line += " reason=" + metadata["reason"];
    const bool told = [&] {
      std::lock_guard guard(mutex_);
      return !told_.insert(line).second;
    }();
    if (operation == "history_save") {
      Diagnostics::shared().record("[TranscriptHistory] action=write_failed", DiagnosticLevel::warning, metadata);
    } else if (operation == "lost_database") {
      // Emptied or removed from outside: what it held is gone, history and
      // evidence alike, and the history goes on afresh in its place. The
      // reason is the line's own, in a word the history keeps.
      metadata.erase("reason");
      Diagnostics::shared().record("[TranscriptHistory] action=reset source=history reason=empty",
                                   DiagnosticLevel::warning, metadata);
    } else if (operation.starts_with("set_aside_")) {
      // The owner key is the store's credential; the database holds the history.
      const bool key = operation == "set_aside_key";
      Diagnostics::shared().record(std::string("[TranscriptHistory] action=quarantined source=") +
                                       (key ? "credential" : "history"),
                                   DiagnosticLevel::warning, metadata);
    } else if (!told && operation != "history_load") {
      // A failed load is told by its caller, which shows no history.
      metadata["operation"] = std::string(operation);
      Diagnostics::shared().record("[TranscriptHistory] action=rejected", DiagnosticLevel::warning, metadata);
    }
    if (!told) log_.log(platform::SystemLogType::error, line);
  }

 private:
  platform::SystemLog log_{"com.rirerezudu-app.Rirerezudu", "LocalRecordingLog"};
  std::mutex mutex_;
  std::unordered_set<std::string> told_;
};

}  // namespace

// ---- Construction

ProcessServices LocalRecordingLog::attach(ProcessServices services) {
  return servicesOf<LocalRecordingLog>().attach(std::move(services));
}

const platform::Clock& LocalRecordingLog::clock() const { return services_.clock(); }

std::shared_ptr<LocalRecordingLog::HealthSink> LocalRecordingLog::processHealth() {
  return std::make_shared<SystemLogHealth>();
}

LocalRecordingLog& LocalRecordingLog::shared() {
  static LocalRecordingLog* const log =
      new LocalRecordingLog(directory(), kMaximumPending, kMaximumDetail, kRetentionSeconds,
                            std::make_shared<OwnerKeyProvider>(directory()), processHealth(),
                            platform::posixFileSystem());
  return *log;
}

LocalRecordingLog::LocalRecordingLog(std::filesystem::path directory, int64_t maximumPending, int64_t maximumDetail,
                                     int64_t retentionSeconds, std::shared_ptr<KeyProvider> keyProvider,
                                     std::shared_ptr<HealthSink> health, platform::FileSystem& files,
                                     Damaged damaged)
    : directory_(std::move(directory)),
      keyProvider_(std::move(keyProvider)),
      health_(std::move(health)),
      files_(files),
      damagedPolicy_(damaged),
      services_(servicesOf<LocalRecordingLog>()),
      queue_(std::make_unique<platform::SerialQueue>("com.rirerezudu-app.local-recordings",
                                                     platform::QualityOfService::utility)),
      jobs_(std::make_unique<BurstPoster>(*queue_)),
      maximumPending_(maximumPending),
      maximumDetail_(maximumDetail),
      retentionSeconds_(retentionSeconds) {}

LocalRecordingLog::~LocalRecordingLog() {
  queue_->sync([this] { commitBatch(); });
  // A batch timer that fired before the commit above cancelled it has posted
  // its task by now; it finds nothing to do but must run before the members go.
  queue_->drain();
}

int64_t LocalRecordingLog::failures() const {
  std::lock_guard guard(lock_);
  return failures_;
}

int64_t LocalRecordingLog::dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

std::set<std::string> LocalRecordingLog::damaged() const {
  std::lock_guard guard(lock_);
  return damaged_;
}

// Under `lock_`.
void LocalRecordingLog::noteDamage(const std::string& recording) {
  damaged_.insert(damaged_.size() >= kMaximumDamaged ? "*" : recording);
}

// Under `lock_`: the marker that stands for an event of `recording`.
std::string LocalRecordingLog::markerFor(const std::string& recording) const {
  return damaged_.size() >= kMaximumDamaged ? "*" : recording;
}

void LocalRecordingLog::release(int64_t cost) {
  std::lock_guard guard(lock_);
  pending_ -= cost;
}

// Counts a lost event at once, so that the transaction it was lost in
// already stores its cut-off and the failure count.
void LocalRecordingLog::lose(const std::string& recording) {
  std::lock_guard guard(lock_);
  ++failures_;
  noteDamage(recording);
}

void LocalRecordingLog::report(const std::exception_ptr& error, const char* healthWord, const char* stage) {
  health_->health(healthWord);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    health_->failed(stage, failure);
  } catch (...) {
    health_->failed(stage, std::runtime_error("unknown failure"));
  }
}

void LocalRecordingLog::flush() {
  queue_->sync([this] { commitBatch(); });
}

// ---- Admission and the jobs

void LocalRecordingLog::append(Event event) {
  int64_t cost = kEventBaseCost;
  for (const auto& [key, value] : event.fields) cost += static_cast<int64_t>(key.size() + value.size());
  bool markerJobQueued = false;
  {
    std::lock_guard guard(lock_);
    if (cost <= kMaximumItemCost && pending_ + cost <= maximumPending_) {
      pending_ += cost;
      // While the recording's marker stands for the open batch, the event
      // waits for that batch's commit (its timer, a reader or a flush runs
      // the held jobs first) instead of waking the queue: a crash loses it
      // only with the batch, and readers then see the recording as
      // incomplete. A batch about to fill wakes the queue to commit it.
      const bool fills = ++openItems_ >= kBatchEvents || (openCost_ += cost) >= kBatchBytes;
      const bool joinsOpenBatch = !fills && standing_.count(markerFor(event.recording)) > 0;
      // The job runs once: its event moves on into the batch uncopied.
      auto job = [this, event = std::move(event), cost]() mutable { addToBatch(std::move(event), cost); };
      if (joinsOpenBatch) {
        jobs_->hold(std::move(job));
      } else {
        jobs_->post(std::move(job));
      }
      return;
    }
    ++dropped_;
    noteDamage(event.recording);
    markerJobQueued = std::exchange(healthScheduled_, true);
  }
  health_->health("incomplete_queue_cutoff");
  if (!markerJobQueued) scheduleMarkers();
}

void LocalRecordingLog::scheduleMarkers() {
  jobs_->post([this] {
    std::set<std::string> damaged;
    {
      std::lock_guard guard(lock_);
      damaged = damaged_;
    }
    for (const auto& identifier : damaged) {
      try {
        markIncomplete(identifier);
      } catch (const std::exception&) {
        // The cut-off row of the next successful write still tells readers.
      }
    }
    std::lock_guard guard(lock_);
    healthScheduled_ = false;
  });
}

LocalRecordingLog::Key LocalRecordingLog::encryptionKey() {
  if (key_) return *key_;
  try {
    key_ = keyProvider_->ownerKey();
  } catch (const std::exception& failure) {
    // A key cut short would refuse every later entry for good: it goes
    // aside with the database it sealed, and a fresh pair starts.
    if (damagedPolicy_ != Damaged::setAside || !isDamagedKey(failure)) throw;
    forgetStorage();
    renewDamagedKey(directory_);
    fileHeldTables_ = false;  // its database went aside with it, told
    storedEventsLost();
    health_->health("key_set_aside");
    health_->failed("set_aside_key", failure);
    key_ = keyProvider_->ownerKey();
  }
  return *key_;
}

std::string LocalRecordingLog::seal(std::string_view json) {
  if (!sealer_) sealer_.emplace(encryptionKey(), kSealerNonces);
  std::string payload;
  payload.reserve(platform::kAESGCMNonceBytes + json.size() + platform::kAESGCMTagBytes);
  sealer_->sealAppending(payload, json);
  return payload;
}

void LocalRecordingLog::addToBatch(Event&& event, int64_t cost) {
  std::string marker;
  {
    std::lock_guard guard(lock_);
    marker = markerFor(event.recording);
  }
  try {
    // The marker stands before the event joins the batch: a crash before the
    // batch commits leaves the recording reading as incomplete.
    if (!batchMarkers_.count(marker)) {
      markIncomplete(marker);
      batchMarkers_.insert(marker);
    }
    std::string payload = seal(encodeEvent(event));
    batchBytes_ += static_cast<int64_t>(payload.size());
    batch_.push_back({std::move(event), cost, marker, std::move(payload)});
  } catch (const std::exception&) {
    keptMarkers_.insert(marker);
    // The event may have moved on by now; its marker names its recording
    // (or "*", which a full damaged set records for any recording anyway).
    lose(marker);
    report(std::current_exception());
    release(cost);
    return;
  }
  // Producers may now hold the recording's next events for this batch; not
  // while a commit gathers the held ones, whose marker it is about to clear.
  if (!committing_) {
    std::lock_guard guard(lock_);
    standing_.insert(marker);
  }
  commitWhenDue();
}

void LocalRecordingLog::commitWhenDue() {
  // A commit gathering the held events takes them all in.
  if (committing_) return;
  if (batch_.size() + historyBatch_.size() >= kBatchEvents || batchBytes_ >= kBatchBytes) {
    commitBatch();
  } else if (!batchTimer_.valid()) {
    batchTimer_ = services_.schedule(kBatchWindow, *queue_, [this] { commitBatch(); });
  }
}

void LocalRecordingLog::commitBatch() {
  // The events held for this batch join it first. Once the markers no
  // longer stand for producers, nothing more is held for it, so none is
  // left behind a marker this commit clears.
  {
    std::lock_guard guard(lock_);
    standing_.clear();
    openItems_ = 0;
    openCost_ = 0;
  }
  committing_ = true;
  jobs_->runHeld();
  committing_ = false;
  sealer_.reset();
  batchTimer_.cancel();
  batchTimer_ = {};
  const auto batch = std::exchange(batch_, {});
  const auto history = std::exchange(historyBatch_, {});
  const auto markers = std::exchange(batchMarkers_, {});
  auto kept = std::exchange(keptMarkers_, {});
  batchBytes_ = 0;

  BatchOutcome outcome{std::vector<std::exception_ptr>(batch.size()),
                       std::vector<std::exception_ptr>(history.size())};
  auto& lost = outcome.lost;
  if (!batch.empty() || !history.empty()) {
    try {
      database([&](Database& db) { storeBatch(db, batch, history, outcome); });
    } catch (...) {
      // The transaction rolled back: every item of the batch is lost.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (lost[i]) continue;
        lost[i] = std::current_exception();
        lose(batch[i].event.recording);
      }
      for (auto& error : outcome.historyLost)
        if (!error) error = std::current_exception();
    }
  }
  for (std::size_t i = 0; i < batch.size() && !storedRecordings_.count("*"); ++i) {
    if (lost[i]) continue;
    storedRecordings_.insert(batch[i].event.recording);
    if (storedRecordings_.size() >= kMaximumDamaged) storedRecordings_ = {"*"};
  }
  // Items lost to a damaged file (pages a truncation cut off) leave it for
  // a fresh one: the next batch is kept again.
  for (const auto& error : lost)
    if (error && setAsideIfDamaged(error)) break;
  for (const auto& error : outcome.historyLost)
    if (error && setAsideIfDamaged(error)) break;
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (lost[i]) kept.insert(batch[i].marker);
  // The all-marker is never cleared by a write, and a recording that lost
  // an event keeps reading as incomplete at once.
  for (const auto& marker : markers) {
    if (marker == "*" || kept.count(marker)) continue;
    try {
      clearMarker(marker);
    } catch (...) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (lost[i] || batch[i].marker != marker) continue;
        lost[i] = std::current_exception();
        lose(batch[i].event.recording);
      }
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (lost[i]) report(lost[i]);
    release(batch[i].cost);
  }
  reportHistory(history, outcome);
}

void LocalRecordingLog::storedEventsLost() {
  if (storedRecordings_.empty()) return;
  bool markerJobQueued = false;
  {
    std::lock_guard guard(lock_);
    for (const auto& recording : std::exchange(storedRecordings_, {})) noteDamage(recording);
    markerJobQueued = std::exchange(healthScheduled_, true);
  }
  // Their cut-offs go into the fresh file with its next batch of events;
  // until then their markers tell readers.
  if (!markerJobQueued) scheduleMarkers();
}

// One transaction for the batch, one savepoint per event: an event that
// cannot be stored is rolled back alone and the rest of the batch commits.
void LocalRecordingLog::storeBatch(Database& db, const std::vector<Sealed>& batch,
                                   const std::vector<SealedHistory>& history, BatchOutcome& outcome) {
  auto& lost = outcome.lost;
  db.begin();
  try {
    Statement insert(db, "INSERT INTO events VALUES(?,?,?,?,?,?)", "event_insert");
    // Compiled once for the connection: each event's savepoint is then two
    // steps, not two statements parsed and planned.
    Statement savepoint(db, "SAVEPOINT event", "event_savepoint");
    Statement release(db, "RELEASE event", "event_savepoint");
    int64_t stored = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& event = batch[i].event;
      savepoint.stepDone("event_savepoint");
      savepoint.reset();
      try {
        insert.bindText(1, event.recording);
        insert.bindInt64(2, event.sequence);
        insert.bindDouble(3, event.timestamp + static_cast<double>(platform::kReferenceDateOffsetSeconds));
        insert.bindInt64(4, isFinal(event.kind) ? 1 : 0);
        insert.bindBlob(5, batch[i].payload);
        const auto status = event.fields.find("trace_status");
        insert.bindInt64(6, status != event.fields.end() && status->second == "settled" ? 0 : 1);
        insert.stepDone("event_insert");
        insert.reset();
        release.stepDone("event_savepoint");
        release.reset();
        stored += static_cast<int64_t>(batch[i].payload.size());
      } catch (const LocalRecordingLogFailure&) {
        const auto cause = std::current_exception();
        insert.reset();
        release.reset();
        // A failure this cannot undo (the transaction itself is gone, as
        // after a full disk or a failed write) loses the whole batch, and
        // the insert's failure says why, not the refused rollback.
        try {
          db.exec("ROLLBACK TO event; RELEASE event", "event_rollback");
        } catch (const LocalRecordingLogFailure&) {
          std::rethrow_exception(cause);
        }
        lost[i] = cause;
        lose(event.recording);
      }
    }
    insert.finalize();
    savepoint.finalize();
    release.finalize();
    for (std::size_t i = 0; i < history.size(); ++i) {
      db.step("SAVEPOINT history", "history_savepoint");
      try {
        storeHistory(db, history[i]);
        db.step("RELEASE history", "history_savepoint");
      } catch (const LocalRecordingLogFailure&) {
        const auto cause = std::current_exception();
        try {
          db.exec("ROLLBACK TO history; RELEASE history", "history_rollback");
        } catch (const LocalRecordingLogFailure&) {
          std::rethrow_exception(cause);
        }
        outcome.historyLost[i] = cause;
      }
    }
    if (batch.empty()) {
      db.commit();
      return;
    }
    persistDamage(db);
    int64_t failures = 0, dropped = 0;
    {
      std::lock_guard guard(lock_);
      failures = failures_;
      dropped = dropped_;
    }
    Statement health(db,
                     "INSERT INTO health VALUES(1,?,?) ON CONFLICT(id) DO UPDATE SET "
                     "failures=MAX(failures,excluded.failures), dropped=MAX(dropped,excluded.dropped)",
                     "health_update");
    health.bindInt64(1, failures);
    health.bindInt64(2, dropped);
    health.stepDone("health_update");
    health.finalize();
    detailBytesSinceCheck_ += stored;
    const double now = secondsSince1970(services_.clock());
    if (detailBytesSinceCheck_ >= kRetentionBytes || !lastRetentionCheck_ ||
        now - *lastRetentionCheck_ >= kRetentionInterval) {
      retain(db, now);
    }
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
}

void LocalRecordingLog::persistDamage(Database& db) {
  std::set<std::string> damaged;
  {
    std::lock_guard guard(lock_);
    damaged = damaged_;
  }
  for (const auto& recording : damaged) {
    Statement cutoff(db, "INSERT OR REPLACE INTO cutoffs VALUES(?, 'write_or_queue_cutoff')");
    cutoff.bindText(1, recording);
    cutoff.stepDone("cutoff_insert");
  }
}

void LocalRecordingLog::retain(Database& db, double now) {
  const std::string cut = shortest(now - static_cast<double>(retentionSeconds_));
  db.exec("INSERT OR REPLACE INTO cutoffs SELECT DISTINCT recording,'detail_expired' FROM events WHERE final=0 AND "
          "time<" + cut + "; DELETE FROM events WHERE final=0 AND time<" + cut,
          "retention_expiry");
  // Only detail counts against the budget, newest first. Final rows (a
  // recording's completion, cancellation and delivery) are what a reader
  // needs to tell how a dictation ended: they are never expired and never
  // deleted to make room, so they neither count nor go.
  const std::string beyond =
      "(SELECT rowid FROM (SELECT rowid,SUM(length(payload)) OVER(ORDER BY time DESC,rowid DESC) total FROM events "
      "WHERE final=0) WHERE total>" + std::to_string(maximumDetail_) + ")";
  db.exec("INSERT OR REPLACE INTO cutoffs SELECT DISTINCT recording,'detail_budget' FROM events WHERE rowid IN " +
              beyond + "; DELETE FROM events WHERE rowid IN " + beyond,
          "retention_budget");
  lastRetentionCheck_ = now;
  detailBytesSinceCheck_ = 0;
}

// ---- Reading

bool LocalRecordingLog::incompleteFlag(Database& db, const std::string& recording, bool strict) {
  Statement cutoff(db, "SELECT 1 FROM cutoffs WHERE recording=? OR recording='*' LIMIT 1");
  cutoff.bindText(1, recording);
  switch (cutoff.step()) {
    case Statement::Step::row: return true;
    case Statement::Step::done: return markerExists(recording);
    case Statement::Step::error: break;
  }
  if (strict) fail(Kind::storage, "cutoff_query");
  // Evidence whose completeness cannot be told is not complete.
  return true;
}

std::vector<LocalRecordingLog::Entry> LocalRecordingLog::page(const std::string& recording, int64_t after,
                                                               int64_t limit) {
  std::vector<Entry> entries;
  std::exception_ptr error;
  queue_->sync([&] {
    // A reader sees every event admitted before it asked.
    commitBatch();
    try {
      const auto key = encryptionKey();
      database([&](Database& db) {
        if (db.empty()) return;
        Statement select(db, "SELECT payload FROM events WHERE recording=? AND sequence>? ORDER BY sequence LIMIT ?");
        select.bindText(1, recording);
        select.bindInt64(2, after);
        select.bindInt64(3, std::clamp<int64_t>(limit, 1, kMaximumPageEntries));
        const bool incomplete = incompleteFlag(db, recording, false);
        // A page is up to 64 events: one cipher set-up, one text buffer.
        platform::AESGCMOpener opener(key);
        std::string json;
        for (;;) {
          const auto step = select.step();
          if (step == Statement::Step::done) break;
          if (step == Statement::Step::error) fail(Kind::storage, "page_read");
          json.clear();
          opener.openAppending(json, select.blobView(0));
          entries.push_back({decodeEvent(json), incomplete, std::nullopt});
        }
      });
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
  return entries;
}

bool LocalRecordingLog::hasIncompleteEvidence(const std::string& recording) {
  bool incomplete = false;
  std::exception_ptr error;
  queue_->sync([&] {
    commitBatch();
    try {
      database([&](Database& db) {
        incomplete = db.empty() ? markerExists(recording) : incompleteFlag(db, recording, true);
      });
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
  return incomplete;
}

}  // namespace rz
