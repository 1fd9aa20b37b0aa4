#pragma once
// The local recording log: where recordings and evidence live, the owner key
// that seals them, the encrypted log of dictation evidence with its
// transcript history.
//
// On disk ("LocalRecordings/Current" in the data root, owner-only):
// "recording.key" (the raw 32-byte owner key, made once per folder and never
// replaced while whole), the folder "key-established" (a key was handed out
// here), "recordings.sqlite3" and the markers. Every item is reached through
// descriptors, never through a symbolic link; unsafe items are refused, never
// repaired beyond their permission bits. A damaged item (a key cut short, a
// file that is no database or has corrupt pages) would refuse every later
// entry: the log renames it aside (".damaged-<tag>", never deleted) and
// starts a fresh one, a damaged key together with the database it sealed.
// Whenever the file in use goes with its events (set aside, or emptied or
// removed from outside), every recording this log stored there is cut off:
// one that goes on reads as incomplete from its later events.
//
// Durability: events and transcript history saves are committed in batches,
// each one immediate, fully synchronised transaction. A batch opens with the
// first event or save after a commit and commits 5 seconds later, at 256
// items or 1 MiB of sealed payload, or at once when a reader (`page`,
// `hasIncompleteEvidence`, `loadHistory`) or `flush` asks. While a batch is open, the marker file
// "incomplete-<recording>" of each recording in it stands (created and synced
// before the event joins the batch, removed and the folder synced once it
// committed), so a crash
// loses at most the open batch and readers then see its recordings as
// incomplete; a committed batch is never lost. An event of a recording
// whose marker already stands for the open batch is not sealed at once: it
// waits in the job line for that batch's commit, which takes it in first,
// and wakes the queue only when the batch is about to fill. One event that cannot be
// stored (a sequence already stored) is rolled back alone; the rest of its
// batch commits.
//
// The folder is walked and verified once and its descriptor kept; the
// database connection stays open between operations. Both are dropped after
// any failure, and the connection also when the database file is no longer
// the item it opened (removed, replaced, linked) or was written from outside
// since this log's last operation, so the next operation verifies everything
// again. Each opened connection first runs SQLite's quick integrity check: a
// database with damaged pages goes aside before anything is written to it.
//
// Threading: the static operations and `append`, `saveHistory` run on any
// thread. Every file and database step runs on the log's serial queue;
// `page`, `hasIncompleteEvidence` and `flush` wait for it from the calling
// thread (never call them on the queue). `loadHistory` answers on the main
// thread handed by `attach`. The health sink is called from the producer's
// thread and the queue. The batch timer and the retention clock are the
// scheduler's handed by `attach` (the process entry's); before that, the
// machine's, and history answers wait for a main thread.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "reporting/DictationLocalTrace.h"

namespace rz {

class BurstPoster;

class HandedServices;
struct ProcessServices;

namespace platform {
class SerialQueue;
}
class RecordingDatabase;

// The error of every operation of the recording log. `storage`: a file or
// database step failed (retried with the next operation); `keyUnavailable`:
// no owner key exists and none may be made; `unsafePath`: an item failed a
// safety check (a link, a foreign owner, extra hard links, a wrong type,
// size or mode) and stays refused until corrected outside the program.
// `reason` is one snake_case word naming what failed, for log lines.
class LocalRecordingLogFailure : public std::runtime_error {
 public:
  enum class Kind { storage, keyUnavailable, unsafePath };
  LocalRecordingLogFailure(Kind kind, std::string reason);
  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }

 private:
  Kind kind_;
  std::string reason_;
};
std::string rawText(LocalRecordingLogFailure::Kind kind);
// A refusal of the store as a record's metadata: "failure" and "reason" in
// the store's own words, and "error" in a word the event history's contract
// holds ("storage_failed", "unavailable", "rejected",
// "authenticationFailed" or "failure"), so the cause survives the history.
std::map<std::string, std::string> failureMetadata(const std::exception& error);

// Which recogniser, reviewer or person produced a presented transcript. The
// raw values are the short codes that events and stored traces carry.
enum class LocalRecordingSource {
  systemRecognizer,
  primaryRecognizer,
  correction,
  alternateRecognizer,
  recovery,
  user,
  mixed,
  unknown,
};
std::string rawValue(LocalRecordingSource source);
// An unknown code reads as `unknown`.
LocalRecordingSource localRecordingSource(std::string_view rawValue);

class LocalRecordingLog {
 public:
  using Failure = LocalRecordingLogFailure;
  using Key = platform::AESKey256;

  // One stored record of a recording's evidence.
  struct Event {
    int64_t schemaVersion = 1;
    std::string recording;
    int64_t sequence = 0;
    double timestamp = 0;  // seconds since 2001-01-01 UTC
    int64_t elapsedMilliseconds = 0;
    std::string kind;
    std::map<std::string, std::string> fields;
    bool operator==(const Event&) const = default;
  };
  struct Entry {
    Event event;
    bool incomplete = false;  // the recording lost evidence
    std::optional<std::string> incompleteReason;  // never filled by the log
    bool operator==(const Entry&) const = default;
  };

  struct HistorySnapshot {
    std::string id;  // upper-case UUID text
    std::string transcript;
    std::string reason;
    std::string disposition;
    bool operator==(const HistorySnapshot&) const = default;
  };
  using HistoryCompletion =
      std::function<void(std::vector<HistorySnapshot> entries, std::exception_ptr error)>;

  // Supplies the owner key; throws on failure (asked again next time).
  class KeyProvider {
   public:
    virtual ~KeyProvider() = default;
    virtual Key ownerKey() = 0;
  };
  // Receives the health words ("incomplete_queue_cutoff", "write_failed",
  // "history_saved", "history_write_failed", "history_loaded",
  // "history_read_failed"; "key_set_aside" and "database_set_aside" for a
  // file moved aside, "database_emptied" for one found emptied under the
  // log) and, for each failed job, the failure behind it. Any thread.
  class HealthSink {
   public:
    virtual ~HealthSink() = default;
    virtual void health(std::string_view word) = 0;
    virtual void failed(std::string_view operation, const std::exception& error) = 0;
  };

  static constexpr int64_t kMaximumItemCost = 1048576;
  static constexpr int64_t kMaximumPending = 8388608;
  static constexpr int64_t kMaximumDetail = 134217728;
  static constexpr int64_t kRetentionSeconds = 604800;
  static constexpr std::size_t kMaximumDamaged = 1024;
  static constexpr int64_t kMaximumPageEntries = 64;
  static constexpr int64_t kHistoryRowsPerChannel = 15;

  // ---- Places and the owner key (static; no state of their own).

  // Task-test folder plus "recordings"; otherwise ~/Library/Application
  // Support/ plus "Rirerezudu Release Test" on the "release-test" channel,
  // "Rirerezudu" on any other.
  static std::filesystem::path dataRoot();
  static std::filesystem::path legacyDirectory();  // dataRoot/"LocalRecordings"
  static std::filesystem::path directory();        // legacyDirectory/"Current"

  // Opens (creating what is missing, mode 0700) an absolute folder path
  // without following a link at any level; the last folder must be this
  // user's and is set to 0700. Throws Failure.
  static platform::files::Directory openDirectory(const std::filesystem::path& path);
  // The folder's owner key, made (once per folder, racing processes ending
  // with the same one) only when `createIfMissing` and the folder has neither
  // a "key-established" marker nor a database. Throws Failure.
  static Key ownerKey(bool createIfMissing, const std::filesystem::path& directory);
  // Whether `ownerKey` failed because the key file itself is damaged (cut
  // short or grown), as against refused for safety or missing.
  static bool isDamagedKey(const std::exception& failure);
  // Sets a damaged key aside ("recording.key.damaged-<tag>") together with
  // the database it sealed (`setAsideDatabase`, same tag), both renamed,
  // nothing deleted, and makes a fresh key in its place, the marker
  // notwithstanding; a key another process renewed first is returned as it
  // is. Throws Failure, and the key's own failure when it is not damaged.
  static Key renewDamagedKey(const std::filesystem::path& directory);

  // ---- The process-wide log.

  // The log of `directory()` with the owner key of that folder and health
  // words to the system log ("LocalRecordingLog <word>").
  static LocalRecordingLog& shared();
  // The running helper's health sink: every word to the system log, and to
  // the helper's own log, at warning, each history entry lost, each item
  // set aside with its reason, each database found emptied under the log,
  // and once per reason a refused write; at
  // notice, each history entry kept.
  static std::shared_ptr<HealthSink> processHealth();

  // What the log does with a damaged key or database file: set it aside and
  // start afresh (the running helper), or only refuse it (a reader that
  // must change nothing).
  enum class Damaged { setAside, refuse };

  // The database writes and flushes through `files` (its SQLite VFS).
  LocalRecordingLog(std::filesystem::path directory, int64_t maximumPending, int64_t maximumDetail,
                    int64_t retentionSeconds, std::shared_ptr<KeyProvider> keyProvider,
                    std::shared_ptr<HealthSink> health, platform::FileSystem& files = platform::posixFileSystem(),
                    Damaged damaged = Damaged::setAside);
  ~LocalRecordingLog();
  LocalRecordingLog(const LocalRecordingLog&) = delete;
  LocalRecordingLog& operator=(const LocalRecordingLog&) = delete;

  // Hands every log its scheduler, clock and main thread; returns what was
  // handed before.
  static ProcessServices attach(ProcessServices services);
  // The handed clock, which the traces on this log read too.
  const platform::Clock& clock() const;

  // Admits the event against the in-memory budget and queues its write;
  // never fails towards the caller (a refusal damages the recording).
  void append(Event event);
  // Up to `limit` (clamped to 1...64) entries of `recording` after sequence
  // `after`, in ascending sequence. Throws Failure or CryptoBoxError (a
  // payload that does not open fails the whole page) or a decoding error.
  std::vector<Entry> page(const std::string& recording, int64_t after, int64_t limit);
  // Whether `recording` lost evidence. Throws Failure.
  bool hasIncompleteEvidence(const std::string& recording);
  // Returns once every job queued before the call has finished and every
  // event admitted before it is committed.
  void flush();

  // Transcript history, per channel, the newest 15 rows kept.
  void saveHistory(const HistorySnapshot& snapshot, const std::string& channel);
  void loadHistory(const std::string& channel, HistoryCompletion completion);

  // In this process: write jobs that failed, events refused at admission, and
  // the recordings (or "*") that lost evidence.
  int64_t failures() const;
  int64_t dropped() const;
  std::set<std::string> damaged() const;
  const std::filesystem::path& folder() const { return directory_; }

 private:
  // A file's size and change time (st_ctim, in nanoseconds): any write to
  // it, by anyone, moves the change time. Where the file system stamps a
  // change made after a status was read finer than its clock tick (Linux
  // since 6.13), a write right after this log's own is told apart too.
  struct FileStamp {
    uint64_t size = 0;
    int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // Of the item at `file` as a lookup of its path finds it; none when it
  // cannot be read.
  static std::optional<FileStamp> stampOf(const std::filesystem::path& file);

  // An admitted event in the open batch, sealed, with the marker that
  // stands for it.
  struct Sealed {
    Event event;
    int64_t cost = 0;
    std::string marker;
    std::string payload;
  };

  // A history save in the open batch, sealed.
  struct SealedHistory {
    HistorySnapshot snapshot;
    std::string channel;
    int64_t cost = 0;
    std::string payload;
  };
  // What became of each item of a committed batch: the failure that lost
  // it, or none.
  struct BatchOutcome {
    std::vector<std::exception_ptr> lost;
    std::vector<std::exception_ptr> historyLost;
  };

  void scheduleMarkers();
  void noteDamage(const std::string& recording);
  std::string markerFor(const std::string& recording) const;
  void release(int64_t cost);
  void lose(const std::string& recording);
  void report(const std::exception_ptr& error, const char* healthWord = "write_failed", const char* stage = "write");
  void addToBatch(Event&& event, int64_t cost);
  void addHistoryToBatch(const HistorySnapshot& snapshot, const std::string& channel, int64_t cost);
  void commitWhenDue();
  void commitBatch();
  void storeBatch(RecordingDatabase& db, const std::vector<Sealed>& batch, const std::vector<SealedHistory>& history,
                  BatchOutcome& outcome);
  void storeHistory(RecordingDatabase& db, const SealedHistory& item);
  void reportHistory(const std::vector<SealedHistory>& history, const BatchOutcome& outcome);
  const platform::files::Directory& openFolder();
  void forgetStorage();
  void markIncomplete(const std::string& identifier);
  void clearMarker(const std::string& identifier);
  bool markerExists(const std::string& recording);
  Key encryptionKey();
  // The payload of one item of the open batch: `json` sealed under the key.
  std::string seal(std::string_view json);
  void database(const std::function<void(RecordingDatabase&)>& body);
  void connect();
  // Sets the database aside when `failure` says it is damaged (and the
  // policy allows); answers whether it did.
  bool setAsideIfDamaged(const std::exception_ptr& failure);
  void persistDamage(RecordingDatabase& db);
  // The file in use went (emptied, removed or set aside) with every event
  // stored in it: the recordings this log stored there lost evidence.
  void storedEventsLost();
  void retain(RecordingDatabase& db, double now);
  bool incompleteFlag(RecordingDatabase& db, const std::string& recording, bool strict);
  std::vector<HistorySnapshot> loadHistoryJob(const std::string& channel);

  const std::filesystem::path directory_;
  const std::shared_ptr<KeyProvider> keyProvider_;
  const std::shared_ptr<HealthSink> health_;
  platform::FileSystem& files_;
  const Damaged damagedPolicy_;
  HandedServices& services_;
  std::unique_ptr<platform::SerialQueue> queue_;
  // Every job of the log goes through here, in order: a burst of events
  // wakes the queue once.
  std::unique_ptr<BurstPoster> jobs_;

  mutable std::mutex lock_;
  int64_t pending_ = 0;
  int64_t failures_ = 0;
  int64_t dropped_ = 0;
  std::set<std::string> damaged_;
  bool healthScheduled_ = false;
  // The markers standing for the open batch, as producers see them, and
  // what was admitted since that batch began: an event of a standing
  // recording is held for the batch until it is about to fill.
  std::set<std::string> standing_;
  std::size_t openItems_ = 0;
  int64_t openCost_ = 0;

  const int64_t maximumPending_;
  const int64_t maximumDetail_;
  const int64_t retentionSeconds_;

  // Queue only.
  std::optional<platform::files::Directory> folder_;  // verified once, kept
  std::unique_ptr<RecordingDatabase> connection_;
  platform::files::ItemStatus connectionFile_;  // the database file it opened
  std::optional<FileStamp> connectionStamp_;     // that file after this log's last operation
  // The database file this log last worked in held its tables: one found
  // without them on reopening was emptied or replaced from outside.
  bool fileHeldTables_ = false;
  // The recordings this log has stored events of in the file in use ("*"
  // once there are 1,024): a recording that goes on after that file is lost
  // must not read as complete from its later events alone.
  std::set<std::string> storedRecordings_;
  std::vector<Sealed> batch_;
  std::vector<SealedHistory> historyBatch_;
  int64_t batchBytes_ = 0;
  std::set<std::string> batchMarkers_;  // standing for the open batch
  std::set<std::string> keptMarkers_;   // their recordings lost an event: left standing
  bool committing_ = false;              // a commit is gathering the held events
  platform::TimerHandle batchTimer_;
  std::optional<Key> key_;
  // Seals the open batch's items with one key set-up; dropped with the batch.
  std::optional<platform::AESGCMSealer> sealer_;
  std::optional<double> lastRetentionCheck_;  // seconds since 1970; none: never
  int64_t detailBytesSinceCheck_ = 0;
};

// The JSON forms of the stored records (member order free; every member
// required on reading). Throw on malformed input.
std::string encodeEvent(const LocalRecordingLog::Event& event);
LocalRecordingLog::Event decodeEvent(std::string_view json);
std::string encodeHistorySnapshot(const LocalRecordingLog::HistorySnapshot& snapshot);
LocalRecordingLog::HistorySnapshot decodeHistorySnapshot(std::string_view json);

// The privacy-bounded trace of one recording (one dictation) that writes the
// log: each incoming event (a kind word and text fields) becomes at most one
// stored event with a stored kind, only the fields its kind allows, bounded
// values, identifiers replaced by pseudonyms, the recording's own sequence
// numbers (an event that is not written uses none) and the trace's status,
// "open" until every correction and delivery it saw has an outcome after the
// recording ended. The dictated text stays inside the encrypted log.
//
// Thread safety: `append` and `recordFeedbackSignal` may be called from any
// thread; one lock covers each call, the hand-over to the log included.
class LocalRecordingTrace final : public DictationLocalTrace {
 public:
  // Where a presented text came from, recorded with it.
  struct PresentationOrigin {
    LocalRecordingSource source = LocalRecordingSource::unknown;
    std::string reason;
    std::optional<std::string> revision;
    friend bool operator==(const PresentationOrigin&, const PresentationOrigin&) = default;
  };

  // Binds the presentation origin of the calling thread for its own lifetime
  // (the publishing call it surrounds), then restores the one bound before.
  class PresentationOriginScope {
   public:
    explicit PresentationOriginScope(std::optional<PresentationOrigin> origin);
    ~PresentationOriginScope();
    PresentationOriginScope(const PresentationOriginScope&) = delete;
    PresentationOriginScope& operator=(const PresentationOriginScope&) = delete;

   private:
    std::optional<PresentationOrigin> previous_;
  };

  // The origin bound around the running publication, if any. Publications
  // run synchronously on one thread, so a thread-local binding follows the
  // call the way a task-local value would.
  static const std::optional<PresentationOrigin>& presentationOrigin();

  // The pseudonym that stands for an identifier in stored events: the first
  // 12 bytes of the SHA-256 of its UTF-8 text, as 24 lower-case hex digits.
  static std::string opaque(std::string_view text);
  // The pseudonym of an incoming identifier field within one recording and
  // operation: opaque("<RECORDING UUID>:<operation>:<value>").
  static std::string identity(const std::string& recording, const std::string& operation,
                              const std::string& value);

  // `id` is the recording's UUID (either case); `store` must outlive the trace.
  LocalRecordingTrace(std::string id, LocalRecordingLog& store);
  ~LocalRecordingTrace() override;
  LocalRecordingTrace(const LocalRecordingTrace&) = delete;
  LocalRecordingTrace& operator=(const LocalRecordingTrace&) = delete;

  const std::string& id() const { return id_; }
  void append(const std::string& kind, const std::map<std::string, std::string>& fields,
              std::optional<platform::WallTime> timestamp = std::nullopt) override;
  void recordFeedbackSignal(const DictationFeedbackSignal& signal) override;

  // Makes each dictation's trace on the process's log.
  class SharedLogFactory final : public DictationLocalTraceFactory {
   public:
    std::shared_ptr<DictationLocalTrace> makeTrace(const std::string& recordingID) override;
  };

 private:
  struct State;
  friend struct LocalRecordingTraceRules;  // the table of what each incoming kind records
  const std::string id_;
  LocalRecordingLog& store_;
  std::mutex lock_;
  std::unique_ptr<State> state_;  // guarded by lock_
};

}  // namespace rz
