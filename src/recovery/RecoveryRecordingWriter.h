#pragma once
// The encrypted recovery recording on disk: the writer that seals each audio
// chunk into the file while a dictation records, the finished recording that
// reads it back, the lease that marks a file as held by a live process, and
// the launch sweep of files no live process holds.
//
// The key of a recording exists only in this process's memory. A file whose
// process died can never be read again, so the next launch removes it.
//
// Threads: `append` may be called from the real-time capture thread (it takes
// one short lock and queues a copy); every file operation of a writer runs on
// its own serial queue "com.rirerezudu.encrypted-recovery"; the rest may be
// called from any thread unless noted.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/ChunkBatch.h"
#include "platform/cancellation.h"
#include "platform/crypto.h"
#include "platform/file_system.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryRecordingFile.h"

namespace rz::platform {
class SerialQueue;
}

namespace rz {

// An exclusive flock on the file, held through a read-only descriptor. The
// lock belongs to the open file description, so another descriptor, in this
// process or another, cannot take it while this one lives.
class RecoveryFileLease {
 public:
  // Throws couldNotCreateFile when the file cannot be opened, unavailable
  // when its lock is held elsewhere.
  explicit RecoveryFileLease(const std::filesystem::path& file);
  ~RecoveryFileLease();
  RecoveryFileLease(const RecoveryFileLease&) = delete;
  RecoveryFileLease& operator=(const RecoveryFileLease&) = delete;
  // Unlocks and closes; idempotent.
  void release();
  bool held() const;

 private:
  mutable std::mutex lock_;
  int descriptor_ = -1;
};

// A finished recording. Copies of the pointer share the lease: the file stays
// locked while any holder lives, or until `deleteRecording`.
class EncryptedRecoveryRecording final : public RecoverableAudioRecording {
 public:
  // Reads answer on `mainThread`, which outlives the recording; the file is
  // removed through `files`.
  EncryptedRecoveryRecording(std::filesystem::path file, const platform::AESKey256& key, int64_t chunkCount,
                             int64_t plaintextByteCount, std::shared_ptr<RecoveryFileLease> lease,
                             platform::TaskRunner& mainThread,
                             platform::FileSystem& files = platform::posixFileSystem());

  const std::filesystem::path& fileURL() const { return file_; }
  // Never written anywhere by this system; a validator in this process may
  // be handed it.
  const platform::AESKey256& key() const { return key_; }
  int64_t chunkCount() const override { return chunkCount_; }
  int64_t plaintextByteCount() const override { return plaintextByteCount_; }
  // Releases the lease and removes the file. A file that cannot be removed
  // is told ("[EncryptedRecovery] phase=delete result=failed") and left for
  // the next launch's sweep.
  void deleteRecording() override;
  bool fileExists() const override;
  // On a utility-priority background thread; `completion` on the main loop.
  void decryptedData(DataCompletion completion) override;
  // The same read, blocking: the whole file verified, the totals compared
  // with this recording's (`metadataMismatch`). Throws the read's errors or
  // platform::CancellationError once `cancel` is cancelled.
  std::vector<uint8_t> readAll(const platform::CancellationToken& cancel = {}) const;

 private:
  const std::filesystem::path file_;
  const platform::AESKey256 key_;
  const int64_t chunkCount_;
  const int64_t plaintextByteCount_;
  const std::shared_ptr<RecoveryFileLease> lease_;
  platform::TaskRunner& mainThread_;
  platform::FileSystem& files_;
};

class EncryptedRecoveryRecordingWriter final : public SnapshotRecoveryRecording,
                                               public std::enable_shared_from_this<EncryptedRecoveryRecordingWriter> {
 public:
  enum class AppendResult { accepted, notAccepting, limitReached };
  // Called at most once, on the writer's queue, with the user text of the
  // first failure (or of reaching the cap).
  using FailureHandler = std::function<void(const std::string&)>;
  using RecordingCompletion =
      std::function<void(std::shared_ptr<EncryptedRecoveryRecording> recording, std::exception_ptr error)>;
  using DataCompletion = std::function<void(std::optional<std::vector<uint8_t>> data, std::exception_ptr error)>;

  // Task-test folder plus "recovery", else ~/Library/Caches/Rirerezudu/Recovery.
  static std::filesystem::path defaultDirectory();
  // Task-test folder plus "legacy-recovery", else
  // ~/Library/Caches/DezodUdividozor/Recovery. Only swept, never written.
  static std::filesystem::path legacyDirectory();

  // Creates "recovery-<uuid>.vtrec" (0600, header only) in `directory`
  // (made 0700) with a fresh key and takes its lease. Throws
  // EncryptedRecoveryRecordingError: sizeLimitExceeded for a cap below 1,
  // couldNotCreateDirectory, couldNotCreateFile (no file is left behind).
  // The file is made, written, flushed and removed through `files`. The
  // finished recording answers its reads on `mainThread`, which outlives it.
  static std::shared_ptr<EncryptedRecoveryRecordingWriter> make(
      const std::filesystem::path& directory, int64_t maximumPlaintextBytes, FailureHandler onFailure,
      platform::TaskRunner& mainThread, platform::FileSystem& files = platform::posixFileSystem());
  ~EncryptedRecoveryRecordingWriter() override;

  const std::filesystem::path& fileURL() const { return file_; }

  // Never waits for file work. An empty chunk is accepted and ignored. The
  // chunk that would pass the cap is refused and the writer takes no more,
  // but what it holds stays and finishes normally.
  AppendResult appendChunk(std::span<const uint8_t> chunk);
  void append(std::span<const uint8_t> chunk) override { appendChunk(chunk); }

  // Seals the footer once, after every chunk accepted before the first call,
  // and flushes the file. Every call gets the same outcome; `completion` runs
  // on the writer's queue.
  void finish(RecordingCompletion completion);
  // The same, waiting for it; throws the failure. Not on the writer's queue.
  std::shared_ptr<EncryptedRecoveryRecording> finishNow();

  // The plaintext of every chunk written so far, read back from the file
  // while writing goes on; `unavailable` once the writer failed, was
  // finished or discarded. `completion` on a background thread.
  void snapshotData(DataCompletion completion) override;
  int64_t scheduledPlaintextBytes() const override;

  // Stops the writer and removes its unfinished file. A recording already
  // handed out by `finish` keeps its file: it may be waiting for Retry.
  void discard() override;

  // RecoveryRecordingWriting: finishes and waits; none when nothing was
  // recorded or the writer failed or was discarded.
  std::shared_ptr<RecoverableAudioRecording> finalizedRecording() override;
  // The user text of the finishing failure, once finishing has failed.
  std::optional<std::string> finalizeFailure() const override;
  // Failed or discarded. A writer stopped at its cap is not: the recording
  // it made so far finishes normally and recovery may use it.
  bool recoveryUnavailable() const override;

 private:
  struct Finalization;
  EncryptedRecoveryRecordingWriter(std::filesystem::path file, int64_t maximumPlaintextBytes, FailureHandler onFailure,
                                   platform::TaskRunner& mainThread, platform::FileSystem& files, int descriptor,
                                   std::shared_ptr<RecoveryFileLease> lease);
  // Hands the chunks gathered so far to the queue. Under lock_.
  void submitBatchLocked();
  // Queue-only.
  void writeChunks(const ChunkBatch& chunks);
  void recordFailure(std::exception_ptr error);
  void closeHandle();
  void runFinalization(const std::shared_ptr<Finalization>& finalization);

  const std::filesystem::path file_;
  const platform::AESKey256 key_;
  const int64_t maximumBytes_;
  const FailureHandler onFailure_;
  platform::TaskRunner& mainThread_;
  platform::FileSystem& files_;
  const std::unique_ptr<platform::SerialQueue> queue_;

  mutable std::mutex lock_;
  bool acceptingInput_ = true;
  bool recoveryUnavailable_ = false;
  bool capReached_ = false;
  bool failureReported_ = false;
  int64_t scheduledPlaintextBytes_ = 0;
  std::shared_ptr<Finalization> finalization_;
  // Accepted chunks not yet handed to the queue, and whether any chunk was.
  // The first goes at once; the rest go kWriteBatchBytes at a time, or
  // before a snapshot or the finish, which must see them. The key dies with
  // the process, so a crash loses nothing a file could have kept.
  static constexpr std::size_t kWriteBatchBytes = 65'536;
  // Room for a whole batch of taps (one converted to the wire is about 1 KB).
  ChunkBatchSpool batch_{kWriteBatchBytes + 4'096, 96};
  bool submitted_ = false;

  // The writer's queue alone touches these.
  int descriptor_ = -1;
  std::shared_ptr<RecoveryFileLease> lease_;
  int64_t storedChunkCount_ = 0;
  int64_t storedPlaintextBytes_ = 0;
  std::exception_ptr storedFailure_;
  // The frames of the batch being written, kept between batches so a
  // recording does not take and fault in fresh pages for each one.
  std::string frameBuffer_;
  static constexpr std::size_t kFrameOverheadBytes = 17 + platform::kAESGCMNonceBytes + platform::kAESGCMTagBytes;
};

class EncryptedRecoveryRecordingStore {
 public:
  struct SweepCounts {
    int64_t removed = 0;
    int64_t failed = 0;
    // Why the first file that could not be removed stayed.
    std::error_code firstFailure;
    bool operator==(const SweepCounts&) const = default;
  };
  // Removes every "*.vtrec" entry (exact extension, hidden entries and
  // subfolders left alone) whose lease can be taken, i.e. that no live
  // process holds. A file that cannot be removed is counted and the sweep
  // goes on. A missing folder gives (0, 0); a folder that cannot be listed,
  // or that is reached through a symbolic link, throws
  // std::filesystem::filesystem_error.
  static SweepCounts sweepAbandonedRecordings(const std::filesystem::path& directory);
  // The removed count of the sweep. A file it could not remove is a failure
  // of the sweep (std::system_error, naming no path), after the rest of the
  // folder was cleared: the launch reports it rather than a clean count.
  static int64_t cleanupAbandonedRecordings(const std::filesystem::path& directory);
};

}  // namespace rz
