#pragma once
// The log's writer, private to the log's own files: PersistentDiagnosticLog.cpp
// gathers and writes the batches, PersistentDiagnosticLogFiles.cpp keeps
// the files (a torn write undone, the failure told, rotation, archive
// modes).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/PersistentDiagnosticLog.h"
#include "platform/files.h"
#include "platform/serial_queue.h"

namespace rz {

namespace files = platform::files;

// What writes one folder's log: the batch being gathered and its window,
// the queue that writes it, and what stays open between writes.
// Thread safety: `append` and `flush` from any thread; the rest on the queue.
class PersistentDiagnosticLog::Writer {
 public:
  Writer(std::shared_ptr<platform::SerialQueue> queue, platform::Scheduler& scheduler, platform::Duration window,
         std::filesystem::path directory, uint64_t maxFileBytes, int retainedArchives,
         platform::FileSystem& files = platform::posixFileSystem())
      : directory_(std::move(directory)),
        file_(directory_ / kFileName),
        lockFile_(directory_ / kLockFileName),
        liveName_(kFileName),
        maxFileBytes_(maxFileBytes),
        retainedArchives_(retainedArchives),
        queue_(std::move(queue)),
        scheduler_(scheduler),
        window_(window),
        files_(files) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // `backlog` counts the record until it is written or dropped.
  void append(const DiagnosticEvent& event, std::atomic<std::size_t>& backlog);
  void append(DiagnosticEvent&& event, std::atomic<std::size_t>& backlog);
  void flush();
  void writeGathered();

 private:
  enum class Outcome { written, dropped, stale };
  struct Opened;
  // A record waiting for its batch, and whose backlog it counts in.
  struct Slot {
    DiagnosticEvent event;
    std::atomic<std::size_t>* backlog = nullptr;
  };

  // Puts the record in the next slot, copied or moved; the rest of `append`.
  template <typename Record>
  void gather(Record&& event, std::atomic<std::size_t>& backlog);
  void writeBatch();
  // The rest of `writeBatch` and `writeGathered`, under writeMutex_.
  void writeTaken();
  // Hands the gathered batch to the queue, now or once the window passes.
  void handOver();
  void appendAll();
  bool open();
  // Writes line `from` of the batch and the lines after it that fit before a
  // rotation; `taken` tells how many it wrote (or dropped).
  Outcome appendLines(std::size_t from, std::size_t& taken);
  bool rotateIfNeeded(uint64_t incomingBytes);
  // After a write that failed part way: cuts the live file back to `start`,
  // where the write began; a cut that fails is remembered for the next write.
  void undoTornWrite(uint64_t start);
  // The next write's turn to finish a cut that failed, if the torn piece is
  // still the file's end; `size` becomes the live file's size after it. An
  // error drops the write.
  std::error_code finishPendingCut(const files::ItemStatus& liveNow, uint64_t& size);
  // Counts `records` lost to a failed write; the first of a run is told to
  // the system log.
  void noteWriteFailure(std::error_code error, std::size_t records);
  // The record that tells the log, once it writes again, what was lost;
  // in the session of `like`, a record of this process.
  DiagnosticEvent writeFailureRecord(const DiagnosticEvent& like) const;
  void tightenArchives();
  void refuse(const std::filesystem::path& path, const std::string& reason);

  const std::filesystem::path directory_;
  const std::filesystem::path file_;
  const std::filesystem::path lockFile_;
  const std::string liveName_;
  const uint64_t maxFileBytes_;
  const int retainedArchives_;
  // Held by whoever writes a batch (the log's queue, or a caller of
  // `writeGathered` on its own thread), from taking the batch until it is
  // written: batches reach the file in the order they were taken, and what
  // follows is touched by one writer at a time.
  std::mutex writeMutex_;
  std::mutex batchMutex_;
  // The first `batchCount_` slots of `batch_` are appended and not yet taken
  // by the queue; the rest are slots kept from earlier batches.
  std::vector<Slot> batch_;
  std::size_t batchCount_ = 0;
  // The batch being written (under writeMutex_). It trades places with `batch_`
  // so that both keep their room instead of growing anew for every batch.
  std::vector<Slot> writing_;
  static constexpr std::size_t kKeptSlots = 256;
  // Under writeMutex_: the batch's records encoded one after another, each
  // with its line feed, after one line feed of its own (what a torn end
  // takes before the first line); where each line ends in that text, and
  // whose backlog it counts in. All keep their room from batch to batch; a
  // write takes a run of lines straight from the text.
  std::string text_;
  std::vector<std::size_t> lineEnds_;
  std::vector<std::atomic<std::size_t>*> lineBacklogs_;
  DiagnosticEventEncoder encoder_{text_};
  static constexpr std::size_t kTextStart = 1;
  static constexpr std::size_t kKeptTextBytes = 256 * 1024;
  bool batchPosted_ = false;            // a job will take `batch_`
  platform::TimerHandle gathering_;     // guarded by batchMutex_: the window's timer
  bool windowOpen_ = false;             // guarded by batchMutex_: `batch_` waits for that timer
  std::unique_ptr<Opened> opened_;      // under writeMutex_; nothing while closed
  std::shared_ptr<platform::SerialQueue> queue_;
  platform::Scheduler& scheduler_;
  platform::Duration window_;
  platform::FileSystem& files_;
  // Under writeMutex_: the run of failed writes not yet told in the log.
  struct WriteFailure {
    std::error_code error;
    uint64_t droppedRecords = 0;
  };
  std::optional<WriteFailure> failure_;
  // Under writeMutex_: whether the batch's text starts with the record that
  // tells `failure_` (line 0, counted in no backlog).
  bool failureLine_ = false;
  // Under writeMutex_: a torn piece still to cut, from `start` to `end` of
  // the live file `item`.
  struct PendingCut {
    files::ItemStatus item;
    uint64_t start = 0;
    uint64_t end = 0;
  };
  std::optional<PendingCut> pendingCut_;
};

// What the log holds open between records. Another writer (this process's
// second log object, another process, the user) may rotate, remove or
// replace any of it between two records, so each record confirms it first.
struct PersistentDiagnosticLog::Writer::Opened {
  files::Directory folder;
  files::ItemStatus folderStatus;
  files::File lock;
  files::ItemStatus lockStatus;
  files::File live;  // not open until a record needs it
  files::ItemStatus liveStatus;
  // Where this log's last write ended; a live file of another length has been
  // written by someone else since, and its last byte is looked at.
  std::optional<uint64_t> knownEnd;
};

}  // namespace rz
