/*
 * Records audio into an encrypted file as it arrives, hands out finished or partial copies, and
 * removes files left by earlier runs. Accepted chunks gather in a batch under a lock and move to a
 * serial queue, which seals and writes them; snapshots, finishing and discarding pass through that
 * same queue, so each sees the writes queued before it. The mutex guards what callers see, while
 * the descriptor, stored counts, stored failure and lease are worked on by the queue. The lease is
 * an exclusive file lock that keeps the launch sweep away from a file still in use.
 */
#include "recovery/RecoveryRecordingWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/folder_walk.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/serial_queue.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

using Kind = EncryptedRecoveryRecordingError::Kind;

std::exception_ptr errorOf(Kind kind) { return std::make_exception_ptr(EncryptedRecoveryRecordingError(kind)); }

// Writes every byte or throws the system's error.
void writeEvery(platform::FileSystem& files, int fd, std::string_view bytes) {
  if (const auto error = platform::writeAll(files, fd, bytes))
    throw std::system_error(error, "cannot write the recovery recording");
}

// Rethrows to reach the message, as an exception_ptr cannot be read directly; something not
// derived from std::exception gets the general text. The pointer must not be null.
std::string textOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return EncryptedRecoveryRecordingError::userText(Kind::unavailable);
  }
}

// Removes a recording's file. One that cannot go (its folder made read-only
// while it recorded) stays on disk, unreadable once this process and its key
// are gone, until the next launch's sweep removes it: said, so a file left
// there is never a silent one.
void removeRecordingFile(platform::FileSystem& files, const fs::path& file) {
  const auto error = files.remove(file);
  if (!error || error == std::errc::no_such_file_or_directory) return;
  const bool denied = error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
                      error == std::errc::read_only_file_system;
  Diagnostics::shared().record(
      std::string("[EncryptedRecovery] phase=delete result=failed reason=") + (denied ? "denied" : "failure"),
      DiagnosticLevel::warning, {{"detail", error.message()}});
}

}  // namespace

// ---- Lease

RecoveryFileLease::RecoveryFileLease(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw EncryptedRecoveryRecordingError(Kind::couldNotCreateFile);
  // The lock belongs to this open of the file, so a second open, even in the same process, is
  // refused at once while the lease is held; the call does not wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw EncryptedRecoveryRecordingError(Kind::unavailable);
  }
  descriptor_ = fd;
}

RecoveryFileLease::~RecoveryFileLease() { release(); }

void RecoveryFileLease::release() {
  std::lock_guard guard(lock_);
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  // The -1 makes a second call, or the destructor after an explicit release, do nothing; without
  // it a descriptor number since reused could be closed.
  descriptor_ = -1;
}

bool RecoveryFileLease::held() const {
  std::lock_guard guard(lock_);
  return descriptor_ >= 0;
}

// ---- Finished recording

EncryptedRecoveryRecording::EncryptedRecoveryRecording(fs::path file, const platform::AESKey256& key, int64_t chunkCount,
                                                       int64_t plaintextByteCount,
                                                       std::shared_ptr<RecoveryFileLease> lease,
                                                       platform::TaskRunner& mainThread, platform::FileSystem& files)
    : file_(std::move(file)),
      key_(key),
      chunkCount_(chunkCount),
      plaintextByteCount_(plaintextByteCount),
      lease_(std::move(lease)),
      mainThread_(mainThread),
      files_(files) {}

void EncryptedRecoveryRecording::deleteRecording() {
  // The release reaches every holder of this shared lease. A read that already opened the file can
  // still go on, since removing the name leaves open descriptors valid.
  if (lease_) lease_->release();
  removeRecordingFile(files_, file_);
}

bool EncryptedRecoveryRecording::fileExists() const {
  struct stat info {};
  return ::lstat(file_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<uint8_t> EncryptedRecoveryRecording::readAll(const platform::CancellationToken& cancel) const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::max<int64_t>(0, plaintextByteCount_)));
  const auto read = EncryptedRecoveryRecordingCodec::read(file_, key_, std::nullopt, [&](std::span<const uint8_t> chunk) {
    // Checked once per frame, so cancelling takes effect at the next frame; a recording with no
    // frames never asks.
    if (cancel.isCancelled()) throw platform::CancellationError();
    out.insert(out.end(), chunk.begin(), chunk.end());
  });
  // The footer proves the file agrees with itself; this compares it with what the writer counted
  // when it finished.
  if (read.chunkCount != chunkCount_ || read.plaintextByteCount != plaintextByteCount_ ||
      static_cast<int64_t>(out.size()) != plaintextByteCount_)
    throw EncryptedRecoveryRecordingError(Kind::metadataMismatch);
  return out;
}

void EncryptedRecoveryRecording::decryptedData(DataCompletion completion) {
  // The copy keeps the lease, so the file stays locked while it is read.
  auto self =
      std::make_shared<EncryptedRecoveryRecording>(file_, key_, chunkCount_, plaintextByteCount_, lease_, mainThread_,
                                                   files_);
  platform::BackgroundPool::detach(
      [self, completion = std::move(completion)]() mutable {
        std::optional<std::vector<uint8_t>> audio;
        std::exception_ptr error;
        try {
          audio = self->readAll();
        } catch (...) {
          error = std::current_exception();
        }
        self->mainThread_.post([completion = std::move(completion), audio = std::move(audio), error] {
          completion(audio, error);
        });
      },
      platform::QualityOfService::utility);
}

// ---- Writer

struct EncryptedRecoveryRecordingWriter::Finalization {
  // Separate from the writer's lock: it guards one outcome shared by the queue task, the callers
  // of finish and a blocked finishNow. Once finished is true, the recording and the error no
  // longer change.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::shared_ptr<EncryptedRecoveryRecording> recording;
  std::exception_ptr error;
  std::vector<RecordingCompletion> waiters;
};

fs::path EncryptedRecoveryRecordingWriter::defaultDirectory() {
  static const fs::path directory = [] {
    if (const auto taskTest = TaskTestRuntime::directory()) return *taskTest / "recovery";
    return platform::paths::home() / "Library/Caches/Rirerezudu/Recovery";
  }();
  return directory;
}

fs::path EncryptedRecoveryRecordingWriter::legacyDirectory() {
  static const fs::path directory = [] {
    if (const auto taskTest = TaskTestRuntime::directory()) return *taskTest / "legacy-recovery";
    return platform::paths::home() / "Library/Caches/DezodUdividozor/Recovery";
  }();
  return directory;
}

std::shared_ptr<EncryptedRecoveryRecordingWriter> EncryptedRecoveryRecordingWriter::make(const fs::path& directory,
                                                                                         int64_t maximumPlaintextBytes,
                                                                                         FailureHandler onFailure,
                                                                                         platform::TaskRunner& mainThread,
                                                                                         platform::FileSystem& files) {
  if (maximumPlaintextBytes < 1) throw EncryptedRecoveryRecordingError(Kind::sizeLimitExceeded);
  // Every folder made on the way is private too ("Library/Caches" included
  // when this is the first thing to make it), not just the last one, and
  // none is reached through a link: the recording would land behind it.
  const std::error_code error = platform::files::createDirectoriesWithoutLinks(directory, 0700);
  struct stat folder {};
  // The folder itself must be a real folder of this user, tightened to 0700.
  if (error || ::lstat(directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() ||
      ::chmod(directory.c_str(), 0700) != 0)
    throw EncryptedRecoveryRecordingError(Kind::couldNotCreateDirectory);

  // A fresh name together with O_EXCL means an existing file is never opened or overwritten.
  const fs::path file = directory / ("recovery-" + platform::makeUUID() + ".vtrec");
  std::error_code opened;
  const int fd = files.open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600, opened);
  if (fd < 0) throw EncryptedRecoveryRecordingError(Kind::couldNotCreateFile);
  std::shared_ptr<RecoveryFileLease> lease;
  try {
    // Locked before the header is written, so no sweep can take the new file.
    lease = std::make_shared<RecoveryFileLease>(file);
    writeEvery(files, fd, EncryptedRecoveryRecordingCodec::header);
  } catch (...) {
    (void)files.close(fd);
    // Either locking or writing may have failed, so the lease can be null here; the half-made file
    // goes and the caller gets one kind of error.
    lease.reset();
    (void)files.remove(file);
    throw EncryptedRecoveryRecordingError(Kind::couldNotCreateFile);
  }
  return std::shared_ptr<EncryptedRecoveryRecordingWriter>(new EncryptedRecoveryRecordingWriter(
      file, maximumPlaintextBytes, std::move(onFailure), mainThread, files, fd, std::move(lease)));
}

// Draws a new key for each recording. The key goes to the finished recording and to snapshot
// reads, never into the file, so the file alone cannot be decrypted.
EncryptedRecoveryRecordingWriter::EncryptedRecoveryRecordingWriter(fs::path file, int64_t maximumPlaintextBytes,
                                                                   FailureHandler onFailure,
                                                                   platform::TaskRunner& mainThread,
                                                                   platform::FileSystem& files, int descriptor,
                                                                   std::shared_ptr<RecoveryFileLease> lease)
    : file_(std::move(file)),
      key_(platform::aesGenerateKey()),
      maximumBytes_(maximumPlaintextBytes),
      onFailure_(std::move(onFailure)),
      mainThread_(mainThread),
      files_(files),
      queue_(std::make_unique<platform::SerialQueue>("com.rirerezudu.encrypted-recovery",
                                                     platform::QualityOfService::userInitiated)),
      descriptor_(descriptor),
      lease_(std::move(lease)) {}

// Removes nothing: the file stays locked while a finished recording holds the
// lease, and is swept at the next launch once nobody does.
EncryptedRecoveryRecordingWriter::~EncryptedRecoveryRecordingWriter() {
  // Queued tasks hold a shared pointer to the writer, so this runs only after the last of them let
  // go and cannot race the queue.
  if (descriptor_ >= 0) (void)files_.close(descriptor_);
}

EncryptedRecoveryRecordingWriter::AppendResult EncryptedRecoveryRecordingWriter::appendChunk(
    std::span<const uint8_t> chunk) {
  if (chunk.empty()) return AppendResult::accepted;
  std::lock_guard guard(lock_);
  // Once the cap was reached, later calls keep getting limitReached, even after a finish or a
  // discard.
  if (!acceptingInput_) return capReached_ ? AppendResult::limitReached : AppendResult::notAccepting;
  // Counts scheduled bytes rather than written ones, so audio still waiting on the queue is
  // included. With a cap of 100 and 90 scheduled, 20 more make 110 and the chunk is refused whole.
  if (scheduledPlaintextBytes_ + static_cast<int64_t>(chunk.size()) > maximumBytes_) {
    // The recording made so far stays whole and finishes normally; only the
    // audio past the cap is lost, and the owner hears of it once.
    acceptingInput_ = false;
    capReached_ = true;
    scheduledPlaintextBytes_ = maximumBytes_;
    submitBatchLocked();
    batch_.release();
    // Reported from the queue, after the last batch was handled and outside the lock, so the
    // handler does not hold up the appending thread. If that write failed, recordFailure has
    // already reported and this stays quiet.
    queue_->post([self = shared_from_this()] {
      bool report = false;
      {
        std::lock_guard guard(self->lock_);
        report = !self->failureReported_;
        self->failureReported_ = true;
      }
      if (report && self->onFailure_) self->onFailure_(EncryptedRecoveryRecordingError::userText(Kind::sizeLimitExceeded));
    });
    return AppendResult::limitReached;
  }
  scheduledPlaintextBytes_ += static_cast<int64_t>(chunk.size());
  batch_.append(chunk);
  // The very first chunk goes out at once; later ones wait until the batch reaches
  // kWriteBatchBytes, or until a snapshot, a finish or the cap pushes them out.
  if (!submitted_ || batch_.filling().byteCount() >= kWriteBatchBytes) submitBatchLocked();
  return AppendResult::accepted;
}

// Queued under the lock, so frames follow the order of acceptance.
void EncryptedRecoveryRecordingWriter::submitBatchLocked() {
  // The caller holds lock_. An empty batch posts nothing, so asking twice in a row costs no empty
  // write.
  if (batch_.filling().empty()) return;
  submitted_ = true;
  queue_->post([self = shared_from_this(), chunks = batch_.take()]() mutable {
    self->writeChunks(chunks);
    std::lock_guard guard(self->lock_);
    // The buffers go back to the batch only while more audio can arrive; otherwise they are freed
    // with this task.
    if (self->acceptingInput_) self->batch_.giveBack(std::move(chunks));
  });
}

// A frame per chunk, as ever; a batch's frames reach the file in one write.
// The batch is sealed with one key set-up and one draw of nonces, into a
// buffer the writer keeps from one batch to the next.
void EncryptedRecoveryRecordingWriter::writeChunks(const ChunkBatch& chunks) {
  // After a failure or a close, batches still queued are dropped here.
  if (storedFailure_ || descriptor_ < 0) return;
  try {
    std::string& frames = frameBuffer_;
    frames.clear();
    frames.reserve(chunks.byteCount() + chunks.count() * kFrameOverheadBytes);
    std::unique_ptr<platform::AESGCMSealer> sealer;
    try {
      sealer = std::make_unique<platform::AESGCMSealer>(key_, chunks.count());
    } catch (const std::exception&) {
      throw EncryptedRecoveryRecordingError(Kind::unavailable);  // as a frame that cannot be sealed
    }
    for (std::size_t i = 0; i < chunks.count(); ++i) {
      // Numbers continue from the frames already written: with 5 stored, a batch of 3 gets 5, 6
      // and 7.
      EncryptedRecoveryRecordingCodec::appendFrame(*sealer, frames, static_cast<uint64_t>(storedChunkCount_) + i,
                                                   chunks[i]);
    }
    const auto plaintext = static_cast<int64_t>(chunks.byteCount());
    writeEvery(files_, descriptor_, frames);
    // Raised only after the whole batch was written, so a snapshot taken from these counts covers
    // complete frames only.
    storedChunkCount_ += static_cast<int64_t>(chunks.count());
    storedPlaintextBytes_ += plaintext;
  } catch (...) {
    recordFailure(std::current_exception());
  }
}

void EncryptedRecoveryRecordingWriter::closeHandle() {
  if (descriptor_ >= 0) (void)files_.close(descriptor_);
  // Marks the file as closed, so later batches, snapshots and finalization turn away and the
  // destructor does not close it again.
  descriptor_ = -1;
  std::string().swap(frameBuffer_);  // no frame is written after this
}

void EncryptedRecoveryRecordingWriter::recordFailure(std::exception_ptr error) {
  // Only the first failure is kept and reported; it is also the one that finish passes on.
  if (storedFailure_) return;
  storedFailure_ = error;
  bool report = false;
  {
    std::lock_guard guard(lock_);
    acceptingInput_ = false;
    recoveryUnavailable_ = true;
    report = !failureReported_;
    failureReported_ = true;
  }
  // A recording that failed is never kept in part.
  closeHandle();
  if (lease_) lease_->release();
  lease_.reset();
  removeRecordingFile(files_, file_);
  if (report && onFailure_) onFailure_(textOf(error));
}

// Runs once per writer, on the queue, after the batches queued ahead of it. It ends in one of
// three ways: an earlier failure is passed on, a writer already closed by discard gives
// unavailable, or the footer is written, flushed and closed to make the recording.
void EncryptedRecoveryRecordingWriter::runFinalization(const std::shared_ptr<Finalization>& finalization) {
  std::shared_ptr<EncryptedRecoveryRecording> recording;
  std::exception_ptr error;
  if (storedFailure_) {
    error = storedFailure_;
  } else if (descriptor_ < 0 || !lease_) {
    error = errorOf(Kind::unavailable);
    bool report = false;
    {
      std::lock_guard guard(lock_);
      report = !failureReported_;
      failureReported_ = true;
    }
    if (report && onFailure_) onFailure_(EncryptedRecoveryRecordingError::userText(Kind::unavailable));
  } else {
    std::string().swap(frameBuffer_);  // the footer is the last write
    try {
      writeEvery(files_, descriptor_,
               EncryptedRecoveryRecordingCodec::footer(key_, static_cast<uint64_t>(storedChunkCount_),
                                                       static_cast<uint64_t>(storedPlaintextBytes_)));
      // Flushed before the recording object exists, so a failed flush ends in recordFailure and no
      // recording is handed out.
      if (const auto error = files_.sync(descriptor_))
        throw std::system_error(error, "cannot flush the recovery recording");
      const int fd = descriptor_;
      // Cleared before closing, so that after a failed close recordFailure does not close the same
      // number a second time.
      descriptor_ = -1;
      if (const auto error = files_.close(fd)) throw std::system_error(error, "cannot close the recovery recording");
      recording = std::make_shared<EncryptedRecoveryRecording>(file_, key_, storedChunkCount_, storedPlaintextBytes_,
                                                               lease_, mainThread_, files_);
    } catch (...) {
      recordFailure(std::current_exception());
      error = storedFailure_;
    }
  }
  std::vector<RecordingCompletion> waiters;
  {
    // The waiters are taken out in the same step that sets finished: a finish call either joins
    // the list before this or sees the result, so no completion is lost or called twice.
    std::lock_guard guard(finalization->lock);
    finalization->finished = true;
    finalization->recording = recording;
    finalization->error = error;
    waiters.swap(finalization->waiters);
  }
  finalization->done.notify_all();
  for (auto& waiter : waiters) waiter(recording, error);
}

// May be called more than once: the first call starts the work and later ones share its result. A
// completion runs on the queue when it had to wait, or on the calling thread when the result was
// already there.
void EncryptedRecoveryRecordingWriter::finish(RecordingCompletion completion) {
  std::shared_ptr<Finalization> finalization;
  bool start = false;
  {
    std::lock_guard guard(lock_);
    acceptingInput_ = false;
    submitBatchLocked();  // ahead of the finalisation posted below
    batch_.release();
    if (!finalization_) {
      finalization_ = std::make_shared<Finalization>();
      start = true;
    }
    finalization = finalization_;
  }
  {
    std::unique_lock guard(finalization->lock);
    if (!finalization->finished) {
      if (completion) finalization->waiters.push_back(std::move(completion));
      completion = nullptr;
    }
  }
  // Still set only if the result was ready. The fields are read without the lock because they do
  // not change after finished.
  if (completion) completion(finalization->recording, finalization->error);
  if (start) queue_->post([self = shared_from_this(), finalization] { self->runFinalization(finalization); });
}

// Blocks until the queue has finished the file, and throws the stored error if that failed. The
// failure handler must not call it: the handler runs on the queue and would wait for a result that
// the queue cannot produce until it returns.
std::shared_ptr<EncryptedRecoveryRecording> EncryptedRecoveryRecordingWriter::finishNow() {
  finish(nullptr);
  std::shared_ptr<Finalization> finalization;
  {
    std::lock_guard guard(lock_);
    finalization = finalization_;
  }
  std::unique_lock guard(finalization->lock);
  finalization->done.wait(guard, [&] { return finalization->finished; });
  if (finalization->error) std::rethrow_exception(finalization->error);
  return finalization->recording;
}

void EncryptedRecoveryRecordingWriter::snapshotData(DataCompletion completion) {
  {
    std::lock_guard guard(lock_);
    submitBatchLocked();  // the snapshot holds every chunk accepted before it
  }
  // Posted behind the batch above, so the counts it reads include those chunks. Decryption then
  // moves to the background pool, letting new audio be written meanwhile.
  queue_->post([self = shared_from_this(), completion = std::move(completion)]() mutable {
    bool unavailable = false;
    {
      std::lock_guard guard(self->lock_);
      unavailable = self->recoveryUnavailable_;
    }
    // A finished writer has closed its descriptor, so a snapshot is refused then too, even though
    // the file is complete.
    if (unavailable || self->storedFailure_ || self->descriptor_ < 0) {
      completion(std::nullopt, errorOf(Kind::unavailable));
      return;
    }
    const EncryptedRecoveryRecordingSummary prefix{self->storedChunkCount_, self->storedPlaintextBytes_};
    // Only frames counted here are read, and they are complete on disk; the
    // lease keeps the file from the sweep while it is read.
    platform::BackgroundPool::detach(
        [file = self->file_, key = self->key_, lease = self->lease_, prefix, completion = std::move(completion)] {
          std::vector<uint8_t> out;
          out.reserve(static_cast<std::size_t>(prefix.plaintextByteCount));
          try {
            EncryptedRecoveryRecordingCodec::read(file, key, prefix, [&](std::span<const uint8_t> chunk) {
              out.insert(out.end(), chunk.begin(), chunk.end());
            });
          } catch (...) {
            completion(std::nullopt, std::current_exception());
            return;
          }
          completion(std::move(out), nullptr);
        },
        platform::QualityOfService::utility);
  });
}

void EncryptedRecoveryRecordingWriter::discard() {
  {
    std::lock_guard guard(lock_);
    // Callers see the recording as unavailable at once, while the file goes later, after the work
    // already on the queue.
    acceptingInput_ = false;
    recoveryUnavailable_ = true;
    batch_.release();  // its file goes
  }
  queue_->post([self = shared_from_this()] {
    std::shared_ptr<Finalization> finalization;
    {
      std::lock_guard guard(self->lock_);
      finalization = self->finalization_;
    }
    bool finished = false;
    if (finalization) {
      std::lock_guard guard(finalization->lock);
      // A recording exists only if finalization succeeded. After a failed one the steps below run
      // again, and each tolerates having been done before.
      finished = finalization->recording != nullptr;
    }
    if (finished) {
      // The finished recording owns the file now; the writer only lets go.
      self->lease_.reset();
      return;
    }
    self->closeHandle();
    // Released explicitly, since a snapshot read may still share the lease and dropping the
    // pointer alone would leave the file locked.
    if (self->lease_) self->lease_->release();
    self->lease_.reset();
    removeRecordingFile(self->files_, self->file_);
  });
}

std::shared_ptr<RecoverableAudioRecording> EncryptedRecoveryRecordingWriter::finalizedRecording() {
  std::shared_ptr<EncryptedRecoveryRecording> recording;
  try {
    recording = finishNow();
  } catch (...) {
    // The reason is not lost: finalizeFailure returns its text from the same finalization.
    return nullptr;
  }
  if (!recording || recording->chunkCount() == 0) {
    // Nothing to recover from an empty recording.
    if (recording) recording->deleteRecording();
    return nullptr;
  }
  return recording;
}

int64_t EncryptedRecoveryRecordingWriter::scheduledPlaintextBytes() const {
  std::lock_guard guard(lock_);
  return scheduledPlaintextBytes_;
}

bool EncryptedRecoveryRecordingWriter::recoveryUnavailable() const {
  std::lock_guard guard(lock_);
  return recoveryUnavailable_;
}

std::optional<std::string> EncryptedRecoveryRecordingWriter::finalizeFailure() const {
  std::shared_ptr<Finalization> finalization;
  {
    std::lock_guard guard(lock_);
    finalization = finalization_;
  }
  if (!finalization) return std::nullopt;
  std::lock_guard guard(finalization->lock);
  if (!finalization->finished || !finalization->error) return std::nullopt;
  return textOf(finalization->error);
}

// ---- Launch sweep

EncryptedRecoveryRecordingStore::SweepCounts EncryptedRecoveryRecordingStore::sweepAbandonedRecordings(
    const fs::path& directory) {
  SweepCounts counts;
  std::error_code error;
  const auto status = fs::symlink_status(directory, error);
  if (error || !fs::exists(status)) {
    if (!error || error == std::errc::no_such_file_or_directory) return counts;
    throw fs::filesystem_error("cannot inspect the recovery folder", directory, error);
  }
  // The status was taken without following links, so a link to a folder is refused here too.
  if (!fs::is_directory(status))
    throw fs::filesystem_error("the recovery folder is not a folder", directory,
                               std::make_error_code(std::errc::not_a_directory));
  // The walk to the folder refuses links, but meets any other reason it
  // cannot open a folder on the way too (one this user may not read): the
  // line names the one it met.
  if (const auto failed = platform::files::folderReachedWithoutLinks(directory)) {
    const bool linked = failed == std::errc::too_many_symbolic_link_levels;
    throw fs::filesystem_error(linked ? "the recovery folder is reached through a link"
                                      : "cannot open the recovery folder",
                               directory, failed);
  }
  fs::directory_iterator it(directory, error);
  if (error) throw fs::filesystem_error("cannot list the recovery folder", directory, error);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) throw fs::filesystem_error("cannot list the recovery folder", directory, error);
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (name.starts_with(".") || path.extension() != ".vtrec") continue;
    // Not through a link, and only a regular file of this user.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // A file that cannot be opened is skipped, not counted as failed; O_NONBLOCK keeps the open
    // from hanging on a named pipe.
    if (fd < 0) continue;
    struct stat info {};
    // Asked of the open descriptor, not the path, so the answer is about the very file that gets
    // locked.
    const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    // The lock decides what is abandoned: a lease in use holds it, and the system drops it when
    // the owning process ends, even by a crash.
    if (!ours || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // Removed while locked, so no writer can take the file in between.
    if (::unlink(path.c_str()) == 0) {
      ++counts.removed;
    } else {
      // The count is raised after the comparison, so only the first failure, met at 0, keeps its
      // error.
      if (counts.failed++ == 0) counts.firstFailure = std::error_code(errno, std::generic_category());
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return counts;
}

int64_t EncryptedRecoveryRecordingStore::cleanupAbandonedRecordings(const fs::path& directory) {
  const auto counts = sweepAbandonedRecordings(directory);
  // Thrown only after the whole sweep, so one stubborn file does not keep the others from being
  // removed; the number removed is then not returned.
  if (counts.failed > 0) throw std::system_error(counts.firstFailure, "cannot remove an abandoned recovery recording");
  return counts.removed;
}

}  // namespace rz
