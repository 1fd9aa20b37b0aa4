#pragma once
// The process's event history: admits diagnostic records from any thread,
// turns each into a history event on its own serial queue, writes the
// event's local form to the JSON Lines log it came with and its history
// line to the rotating history files of its spool folder, and uploads the
// closed files to the diagnostics collector one at a time, never while
// dictation keeps the history busy.
//
// Ownership of the spool is the rotating files' lock on "writer.lock": a
// second process on the same folder finds it held, reports the history
// unavailable and never touches the folder's other files. At start the
// owner converts what an earlier spool layout left ("pending.jsonl" with
// its identity file, sealed "<ms>-<id>.json.gz" batches) into history lines,
// or sets those files aside as "<name>.invalid-<UUID>", and closes what the
// previous run left in the active file. An active file the rotating files
// could not read as theirs or could not open at all (a folder in its
// place, a file it may not write), and so set aside, is counted as one lost
// file. Where the spool cannot be used at all (the set-aside fails,
// the folder or the lock file is unusable) the history is off for the
// launch, and one "[EventHistory] reason=storage_unavailable count=1
// place=… errno=…" line says so and why.
//
// Losses (records refused at admission, events that could not be stored,
// files pruned unsent) are counted by reason and written later as gap
// events; every outcome also leaves an "[EventHistory] reason=… count=…"
// receipt in the local log.
//
// Records handed over one at a time through `appendExternal` (the parent
// app's forwarded history lines) come at whatever rate the parent sends
// them. Each still goes to the spool and so to the collector, but only a
// few a minute leave a local copy; the rest are counted in a
// "local_copy_suppressed" receipt once their minute is over (at the latest
// when the history is flushed), so a parent that floods the link cannot
// rotate the launch's records out of the diagnostic log. A record whose
// copy was held back and whose history line then fails to be stored is
// lost, and counted as every storage failure is.
//
// Uploads: a file leaves only on status 200 with a receipt naming its own
// batch and accepted true; any other answer keeps it and backs off
// 20, 40, 80, 160, 320, then 600 s, each plus 0–5 s. A file the collector
// refuses outright (a 4xx other than 429) or that cannot be compressed is
// set aside after three attempts and counted ("server_rejected",
// "compression_failed"), so newer files keep going rather than wait behind
// it until pruning takes them all.
//
// Admitted records (and text requests, and the timeline's deliveries, whose
// records are built when the batch is recorded) gather in one batch for a
// short window that the first of them starts; one task on the queue then
// records them in admission order and writes their history lines with one write, so
// a run of records costs one wake-up of the queue and one write, not one of
// each a record. Their local copies, having waited out that window, are
// written to their log in the same turn rather than after a window of the
// log's own. Work asked for on the queue in between closes the batch
// first, so it runs after exactly the records admitted before it; the
// upload timer and the automatic checkpoint record what has gathered before
// they act. A crash loses at most the batch being gathered or recorded;
// `flush` records it at once for a caller about to end the process.
//
// Threading: `append`, `appendExternal`, `appendExternalGathered`,
// `enqueueText`, `setBusy`, `checkpoint` and `observeAvailability` may be
// called from any thread; the rest of the work runs on the serial queue
// "com.rirerezudu.event-history".
// The upload timer and back-off read the runtime scheduler's clocks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "eventhistory/HistoryEventRecorder.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/serial_queue.h"

namespace rz {

class DiagnosticRateGate;
class RotatingHistoryFiles;
struct HistoryUploadReply;

class SpooledEventHistory final : public UnifiedEventHistory,
                                  public std::enable_shared_from_this<SpooledEventHistory> {
 public:
  static constexpr std::size_t kMaxMessageBytes = 32'768;
  static constexpr std::size_t kMaxMetadataEntries = 256;
  static constexpr std::size_t kMaxMetadataBytes = 32'768;
  static constexpr int64_t kMaxPending = 2'048;
  static constexpr int64_t kMaxPendingEditorDetail = 1'792;
  static constexpr uint64_t kRotationThreshold = 33'554'432;
  static constexpr int kRefusalsBeforeSetAside = 3;
  static constexpr int64_t kMaxPendingTextSources = 8;
  static constexpr std::size_t kMaxTextBytes = 262'144;
  static constexpr std::size_t kMaxArchiveLinks = 512;
  static constexpr uint64_t kMaxArchiveFileBytes = 1'048'576;
  // The longest any evidence waits for its archive: a link older than this
  // is dropped, so a recording whose evidence is never sent cannot hold the
  // history's own uploads for the rest of the process.
  static constexpr std::chrono::seconds kArchiveLinkLifetime{2'592'000};
  // How long the first record of a batch waits for the records after it:
  // long enough to gather a dictation's bursts into a few writes, short
  // enough that its local copy reaches the log at once by human measure.
  static constexpr platform::Duration kGatheringWindow = std::chrono::milliseconds(100);
  // How much longer a batch may wait for a pool thread that passes anyway:
  // a window that ends on a thread already awake costs no wake-ups, one
  // that ends on its own wakes the timer thread and then a pool thread.
  static constexpr platform::Duration kGatheringLeeway = std::chrono::milliseconds(100);
  // A batch that reaches this many records goes to the queue without
  // waiting for the rest of its window.
  static constexpr std::size_t kMostRecordsPerBatch = 256;
  // Forwarded records that leave a local copy in each interval: far above
  // what an onboarding sends, far below what fills the log's archives.
  static constexpr int64_t kForwardedCopiesPerInterval = 120;
  static constexpr platform::Duration kForwardedCopyInterval = std::chrono::minutes(1);
  // The loss reason of a damaged active file the start set aside: a word
  // the contract holds for "reason", so its gap event is one the collector
  // takes.
  static constexpr const char* kDamagedActiveFileReason = "quarantined";
  // The loss reasons of a closed file set aside after three attempts: one
  // the collector refused outright, one that could not be compressed. Both
  // words the contract holds for "reason".
  static constexpr const char* kRejectedFileReason = "server_rejected";
  static constexpr const char* kUncompressibleReason = "compression_failed";
  // The receipt that says, once, that the spool could not be used at all
  // and the history is off for the launch, with the place and the error.
  static constexpr const char* kOutageReason = "storage_unavailable";

  struct Settings {
    std::filesystem::path directory;  // the spool folder
    std::string endpoint;             // the collector's upload URL
    std::string appSessionID;         // lower-case UUID
    Identity identity;                // written with every history line
    std::shared_ptr<HistoryUploadTransport> transport;
    // Receives the records that arrive through `appendExternal`, and the
    // receipts while no recorded record has named its own log.
    std::shared_ptr<PersistentDiagnosticLog> externalLog;
    uint64_t rotationThreshold = kRotationThreshold;
    // What the spool's history files are written, flushed and rotated through.
    platform::FileSystem* files = &platform::posixFileSystem();
  };

  // Makes the history and queues its spool start-up and its upload timer
  // (first tick 30 s later, then every 5 s) on `scheduler`, which also
  // gives the wall clock the spool's ages and back-offs are read on. Remote
  // captures of external records are handed to `mainThread`. Both outlive
  // the history.
  static std::shared_ptr<SpooledEventHistory> start(Settings settings, platform::Scheduler& scheduler,
                                                    platform::TaskRunner& mainThread);
  // The process's history as the build configures it, or nothing: no
  // history in a task-test run, when the build does not enable it, without
  // a version and build, or without a collector for the channel.
  // `collectorOrigin` is the deployment's collector ("https://host").
  static std::shared_ptr<SpooledEventHistory> startForProcess(const platform::PlistDictionary& info,
                                                              const std::string& channel,
                                                              const std::optional<std::string>& collectorOrigin,
                                                              platform::Scheduler& scheduler,
                                                              platform::TaskRunner& mainThread,
                                                              platform::FileSystem& files);
  ~SpooledEventHistory() override;

  bool unavailableLocked() const override { return unavailable_; }
  std::string appSessionID() const override { return settings_.appSessionID; }
  void append(const DiagnosticEvent& event, PersistentDiagnosticLog& local) override;
  void appendExternal(const DiagnosticEvent& event) override;
  bool gathersExternal() const override { return true; }
  void appendExternalGathered(std::function<void(const GatheredAppend& append)> deliver) override;
  // Captured text as text events of category "TextContent", one per chunk
  // of at most 2,048 bytes; at most 8 requests wait, the rest are counted.
  void enqueueText(const DiagnosticEvent& source, PersistentDiagnosticLog& local,
                   std::function<HistoryTextValues()> values) override;
  void checkpoint(std::function<void()> completion) override;
  void checkpoint(std::shared_ptr<HistoryUploadTransport> completionTransport,
                  std::function<void()> completion) override;
  void observeAvailability(std::function<void(bool)> observer) override;
  void reserveArchiveCheckpoint(const std::string& id) override;
  void claimArchiveCheckpoint(const std::string& id, std::function<void(std::optional<ArchiveFile>)> done) override;
  void acknowledgeArchiveCheckpoint(const std::string& id, const std::string& fileID,
                                    std::function<void()> done) override;

  // Runs one upload-timer step now (what the timer does every 5 s).
  void tick();
  // Waits until every record admitted and every task queued on the history
  // before the call has run (an upload in flight is not waited for). Not
  // from the queue itself.
  void drain();
  // Records what was admitted, and writes the count of forwarded copies
  // held back so far, for a caller about to end the process.
  void flush() override;
  // Whether an upload is running; read on the queue.
  bool uploadInFlight();
  const std::filesystem::path& directory() const { return settings_.directory; }

 protected:
  void busyChanged(bool busy) override;

 private:
  SpooledEventHistory(Settings settings, platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  platform::WallTime wallNow() const;
  void armTimer(platform::Duration delay);
  void startSpool();
  bool prepareSpool();
  bool convertPending();
  bool convertSealedBatches();
  void quarantine(const std::filesystem::path& file);
  // Says that the spool could not be used at all: `place` ("folder",
  // "lock_file", "active_file") and the system's error, if any.
  void tellOutage(const char* place, std::error_code error);
  void loseSpool();
  // Admits one record under the caps; `forwarded` records' local copies
  // pass the forwarded-copy gate.
  void admit(const DiagnosticEvent& event, PersistentDiagnosticLog& local, bool forwarded);

  // An admitted record and the log that takes its local copy, a text
  // request whose source record is `record`, or a delivery of external
  // records built on the queue.
  struct Admitted {
    DiagnosticEvent record;
    PersistentDiagnosticLog* local;
    bool textRequest = false;
    std::function<HistoryTextValues()> values;  // a text request's texts
    std::function<void(const GatheredAppend&)> delivery;
    bool forwarded = false;  // came through `appendExternal`
  };
  void recordBatchOnQueue(std::vector<Admitted>& batch);
  // Adds to the gathering batch, opening one (and its window) when none
  // is. Under admissionLock().
  void joinBatchLocked(Admitted&& admitted);
  // Hands the gathering batch to the queue now. Under admissionLock().
  void closeBatchLocked();
  // On the queue: records the gathering batch here and now, for work that
  // comes from a timer rather than through `post`.
  void recordGathered();
  void recordOnQueue(DiagnosticEvent&& record, PersistentDiagnosticLog* local, bool forwarded = false);
  // On the queue: an external record a delivery handed over, taken in as
  // `appendExternal` takes one and recorded at once.
  void recordDelivered(DiagnosticEvent&& record, int64_t& overflow);
  // On the queue: the overflow counted before `record` (if any) as a receipt
  // in `local`, then the record.
  void recordAfterOverflow(DiagnosticEvent&& record, PersistentDiagnosticLog* local, int64_t& overflow,
                           bool forwarded = false);
  // Queues work behind every record admitted so far.
  void post(std::function<void()> task);
  void recordTextOnQueue(const DiagnosticEvent& source, PersistentDiagnosticLog* local,
                         const std::function<HistoryTextValues()>& values);
  // Writes the history lines the records just recorded left staged.
  void writeStaged();
  void scheduleAutomaticCheckpoint();
  void sealActive(bool reportFailure);
  void addLoss(const std::string& reason, const std::string& unit, int64_t count);
  void persistQueuedGap();
  void receipt(const std::string& reason, int64_t count);
  void fileReceipt(const std::string& reason, int64_t count);
  // `detail` follows the count in the message and joins the metadata.
  void writeReceipt(PersistentDiagnosticLog* sink, DiagnosticLevel level, const std::string& reason, int64_t count,
                    const std::string& unit, bool gap,
                    const std::vector<std::pair<std::string, std::string>>& detail = {});
  void captureRemotely(const DiagnosticEvent& record);

  std::optional<ArchiveFile> claimOnQueue(const std::string& id);
  // Drops links older than kArchiveLinkLifetime; whether any link remains.
  bool archiveLinksHold();

  void tickFile(std::shared_ptr<HistoryUploadTransport> preferred, std::function<void()> completion);
  void applyOutcome(const std::string& batchID, const std::filesystem::path& file,
                    const std::optional<HistoryUploadReply>& reply, std::function<void()> completion);
  void noteRefusal(const std::string& key, const std::filesystem::path& closedFile, const std::string& reason);

  const Settings settings_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  platform::SerialQueue queue_;
  std::unique_ptr<RotatingHistoryFiles> files_;  // made on the queue at start
  // Bounds the local copies of forwarded records; made at start, admitted
  // and reported on the queue (and reported by `flush`).
  std::unique_ptr<DiagnosticRateGate> forwardedCopies_;

  // Under admissionLock().
  int64_t pending_ = 0;
  int64_t overflow_ = 0;
  int64_t oversizedEvents_ = 0;
  int64_t overflowTextSources_ = 0;
  int64_t pendingTextSources_ = 0;
  bool unavailable_ = false;
  std::shared_ptr<HistoryUploadTransport> activeFileTransport_;
  // The batch whose queue task has not taken its records yet; admitted
  // records and text requests join it, in admission order, while its
  // window lasts.
  std::shared_ptr<std::vector<Admitted>> openBatch_;
  platform::TimerHandle gathering_;  // the open batch's window

  // On the queue.
  HistoryEventRecorder recorder_;
  // The history line being staged; it keeps its room from record to record,
  // unless an outsized line grew it.
  std::string line_;
  std::map<std::string, std::pair<std::string, int64_t>> queuedLoss_;
  std::function<void(bool)> availabilityHandler_;
  bool ownsSpool_ = false;
  bool inFlight_ = false;
  platform::WallTime nextAttempt_ = platform::WallTime::min();
  int failures_ = 0;
  bool automaticCheckpointPending_ = false;
  std::optional<std::pair<std::shared_ptr<HistoryUploadTransport>, std::function<void()>>> completionOffer_;
  PersistentDiagnosticLog* localSink_ = nullptr;
  int64_t deliveredBatches_ = 0;
  int64_t failedBatches_ = 0;
  // Outright refusals per closed file, by batch id; a file that cannot be
  // compressed counts under its path.
  std::map<std::string, int> refusals_;
  platform::TimerHandle timer_;
  platform::TimerHandle checkpointTimer_;
  struct ArchiveLink {
    std::string batchID;
    platform::WallTime since;  // reserved or last claimed
  };
  struct ClaimedFile {
    std::string batchID;
    std::filesystem::path file;  // the ".gz" form
    platform::WallTime since;
  };
  std::map<std::string, ArchiveLink> archiveReservations_;
  std::map<std::string, ClaimedFile> archiveClaimedFiles_;
};

}  // namespace rz
