#pragma once
// The JSON Lines diagnostic log of one folder: appended on its own serial
// queue under an exclusive lock on "DezodUdividozor.lock" (shared by every
// log object and process writing the folder), rotated by size into numbered
// archives. Every write is best effort: a record that cannot be written is
// dropped (what is said about it is below).
//
// The folder, the lock file and the live file are checked (created, owned by
// this user, not symbolic links, private modes) once when the log opens them
// and again after a rotation or a failure; each record then confirms with a
// few descriptor-relative look-ups that they are still the same items. A
// folder or file that is a link or belongs to another user is refused with
// one warning on standard error and the system log; records are then dropped
// until it is mended.
//
// A write that fails part way (a full disk, an I/O error) is undone: the
// live file is cut back to where the write began, so every line of it stays
// one whole record; a cut that fails is tried again before the next write,
// when nothing has been written after the torn piece. Records lost to failed
// writes are told, not counted in silence: the first failure of a run of
// them goes to the system log, and the first write that succeeds again
// starts with a warning record that says how many were lost and why.
//
// Log objects of one process made for the same folder with their own queue
// (the first constructor) share one writer: their records gather into the
// same batches and writes, in the order they were appended, and the writer
// knows its own last write instead of re-reading the file's end after the
// other's.
//
// A record does not wake the log's queue by itself: the first record of a
// batch starts a short gathering window, and the records that arrive within
// it are written with it under one lock and one write. `flush` writes what is
// gathered at once, so a record is on disk when `flush` returns; a crash
// loses at most the batch being gathered.
//
// Thread safety: `append` and `flush` may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/DiagnosticEvent.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace rz {

namespace platform {
class SerialQueue;
}

class PersistentDiagnosticLog {
 public:
  static constexpr const char* kFileName = "DezodUdividozor.jsonl";
  static constexpr const char* kLockFileName = "DezodUdividozor.lock";
  static constexpr uint64_t kDefaultMaxFileBytes = 2'000'000;
  static constexpr int kDefaultRetainedArchives = 15;
  // How long the first record of a batch waits for the records after it.
  // Long enough to gather a dictation's trace and history lines into a few
  // writes, short enough that a reader of the file sees a record at once by
  // human measure.
  static constexpr platform::Duration kGatheringWindow = std::chrono::milliseconds(50);
  // A batch that reaches this many records is written without waiting for
  // the rest of its window: a flood neither waits on the window nor grows
  // the batch.
  static constexpr std::size_t kMostRecordsPerWindow = 256;

  // The task-test folder plus "logs" when set, else
  // ~/Library/Logs/<directoryName(main bundle identifier)>. Computed on each read.
  static std::filesystem::path defaultDirectory();
  static std::string directoryName(const std::optional<std::string>& bundleIdentifier);

  // Touches no file. Writes on a queue of its own, each batch gathered for
  // `kGatheringWindow` on the machine's timer thread.
  PersistentDiagnosticLog(std::filesystem::path directory,
                          uint64_t maxFileBytes = kDefaultMaxFileBytes,
                          int retainedArchives = kDefaultRetainedArchives);
  // Writes on `queue`, which it shares with whoever made it, and hands each
  // record over at once: draining that queue then tells when every record
  // handed over has been written.
  PersistentDiagnosticLog(std::shared_ptr<platform::SerialQueue> queue,
                          std::filesystem::path directory,
                          uint64_t maxFileBytes = kDefaultMaxFileBytes,
                          int retainedArchives = kDefaultRetainedArchives);
  // Writes on `queue`, each batch gathered for `window` on `scheduler`
  // (which must outlive the log); a zero window hands records over at once.
  // The live file's writes and cuts go through `files` (which must outlive
  // the log).
  PersistentDiagnosticLog(std::shared_ptr<platform::SerialQueue> queue, platform::Scheduler& scheduler,
                          platform::Duration window, std::filesystem::path directory,
                          uint64_t maxFileBytes = kDefaultMaxFileBytes,
                          int retainedArchives = kDefaultRetainedArchives,
                          platform::FileSystem& files = platform::posixFileSystem());
  ~PersistentDiagnosticLog();

  const std::filesystem::path& directoryURL() const { return directory_; }
  const std::filesystem::path& fileURL() const { return file_; }
  const std::filesystem::path& lockFileURL() const { return lockFile_; }

  // Copies the record into a job on the log's queue and returns at once.
  void append(const DiagnosticEvent& event);
  // Takes a record the caller no longer needs (one made for the log) without
  // copying its texts.
  void append(DiagnosticEvent&& event);
  // Blocks until every record appended before the call has been written.
  void flush();
  // Writes the records gathered so far on the calling thread, now, instead
  // of at the end of their window: for a caller whose records have already
  // waited out a window of its own (the event history's batch), so that
  // they cost neither a second window nor a hop to the log's queue. Records
  // of other callers gathered by then go with them, in the order appended.
  void writeGathered();
  // Records appended and not yet written (or dropped), readable from any
  // thread; producers that can wait (the parent link) hold back while it is large.
  std::shared_ptr<const std::atomic<std::size_t>> backlogCounter() const { return backlog_; }

 private:
  class Writer;
  // The writer of the folder's log objects that gather on a queue of their
  // own, shared while one of them lives.
  static std::shared_ptr<Writer> sharedWriter(const std::filesystem::path& directory, uint64_t maxFileBytes,
                                              int retainedArchives);

  std::filesystem::path directory_;
  std::filesystem::path file_;
  std::filesystem::path lockFile_;
  std::shared_ptr<std::atomic<std::size_t>> backlog_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<Writer> writer_;
};

}  // namespace rz
