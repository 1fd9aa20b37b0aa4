/*
 * Keeps a dictation's audio through a writer until that writer fails, then switches for good to
 * memory: streamBytes_ fixes how much of the beginning must come back from the stream, and tail_
 * collects what follows. The failure may first show in an append, a query, a snapshot or the
 * writer's own report, and each of these goes through followWriterLocked. lock_ guards the shared
 * state and is released before onMemory_ or the writer's snapshot runs. Audio appended before a
 * writer is attached is dropped.
 */
#include "transport/BackupRecoveryRecording.h"

#include <utility>

#include "platform/serial_queue.h"
#include "recovery/RecoveryRecordingFile.h"
#include "recovery/RecoveryRecordingWriter.h"

namespace rz {

namespace {

std::exception_ptr unavailable() {
  return std::make_exception_ptr(EncryptedRecoveryRecordingError(EncryptedRecoveryRecordingError::Kind::unavailable));
}

}  // namespace

BackupRecoveryRecording::BackupRecoveryRecording(std::shared_ptr<RetainedRecordingAudio> streamAudio,
                                                 int64_t maximumPlaintextBytes,
                                                 std::function<void(int64_t streamBytes)> onMemory)
    : streamAudio_(std::move(streamAudio)), maximumBytes_(maximumPlaintextBytes), onMemory_(std::move(onMemory)) {}

void BackupRecoveryRecording::attach(std::shared_ptr<EncryptedRecoveryRecordingWriter> writer) {
  std::lock_guard guard(lock_);
  writer_ = std::move(writer);
}

// A one-way switch: once inMemory_ is set, the early return keeps streamBytes_ from being read
// again, so the boundary between the stream's part and tail_ can't move. It is const because
// recoveryUnavailable needs it too.
void BackupRecoveryRecording::followWriterLocked() const {
  if (inMemory_ || discarded_ || !writer_ || !writer_->recoveryUnavailable()) return;
  // The writer takes nothing once it failed, so the count it had accepted is
  // final: every byte up to it went to the writer (and is lost with its
  // file), every later one comes here.
  inMemory_ = true;
  streamBytes_ = writer_->scheduledPlaintextBytes();
}

void BackupRecoveryRecording::writerFailed() {
  std::optional<int64_t> announce;
  {
    std::lock_guard guard(lock_);
    followWriterLocked();
    // An append or a query may have made the switch already without announcing it, so the
    // announcement has a flag of its own.
    if (inMemory_ && !announced_) {
      announced_ = true;
      announce = streamBytes_;
    }
  }
  if (announce && onMemory_) onMemory_(*announce);
}

void BackupRecoveryRecording::append(std::span<const uint8_t> chunk) {
  if (chunk.empty()) return;
  std::lock_guard guard(lock_);
  if (discarded_) return;
  if (!inMemory_) {
    if (!writer_) return;
    if (writer_->appendChunk(chunk) == EncryptedRecoveryRecordingWriter::AppendResult::accepted) return;
    // Refused: at its cap the recording simply ends; a failed writer hands
    // the rest of the recording to memory.
    followWriterLocked();
    if (!inMemory_) return;
  }
  if (capReached_) return;
  // A chunk is taken whole or not at all. With a cap of 1000, streamBytes_ at 600 and 300 bytes in
  // tail_, a chunk of 200 would make 1100 and is refused. capReached_ then also keeps out a later
  // chunk of 50, which would fit but leave a gap in the audio.
  if (streamBytes_ + static_cast<int64_t>(tail_.size() + chunk.size()) > maximumBytes_) {
    capReached_ = true;
    return;
  }
  tail_.insert(tail_.end(), chunk.begin(), chunk.end());
}

void BackupRecoveryRecording::discard() {
  std::shared_ptr<EncryptedRecoveryRecordingWriter> writer;
  {
    std::lock_guard guard(lock_);
    discarded_ = true;
    std::vector<uint8_t>().swap(tail_);
    writer = writer_;
  }
  if (writer) writer->discard();
}

std::shared_ptr<RecoverableAudioRecording> BackupRecoveryRecording::finalizedRecording() {
  std::shared_ptr<EncryptedRecoveryRecordingWriter> writer;
  {
    std::lock_guard guard(lock_);
    if (discarded_ || inMemory_) return nullptr;
    writer = writer_;
  }
  return writer ? writer->finalizedRecording() : nullptr;
}

bool BackupRecoveryRecording::recoveryUnavailable() const {
  int64_t streamBytes = 0;
  {
    std::lock_guard guard(lock_);
    if (discarded_) return true;
    followWriterLocked();
    if (!inMemory_) return !writer_ || writer_->recoveryUnavailable();
    streamBytes = streamBytes_;
  }
  // The tail lacks the beginning, so the recording is recoverable only while the stream still
  // holds its first streamBytes.
  return !streamAudio_ || !streamAudio_->retains(streamBytes);
}

int64_t BackupRecoveryRecording::scheduledPlaintextBytes() const {
  std::lock_guard guard(lock_);
  if (inMemory_) return streamBytes_ + static_cast<int64_t>(tail_.size());
  return writer_ ? writer_->scheduledPlaintextBytes() : 0;
}

bool BackupRecoveryRecording::inMemory() const {
  std::lock_guard guard(lock_);
  return inMemory_;
}

void BackupRecoveryRecording::snapshotData(SnapshotCompletion completion) {
  std::shared_ptr<EncryptedRecoveryRecordingWriter> writer;
  {
    std::lock_guard guard(lock_);
    if (discarded_) {
      completion(std::nullopt, unavailable());
      return;
    }
    followWriterLocked();
    if (!inMemory_) writer = writer_;
  }
  // Also reached when no writer was attached; snapshotFromMemory then finds inMemory_ false and
  // answers unavailable.
  if (!writer) {
    // A long recording is megabytes to copy: not on the caller's thread.
    platform::BackgroundPool::detach(
        [self = shared_from_this(), completion = std::move(completion)]() mutable {
          self->snapshotFromMemory(std::move(completion));
        },
        platform::QualityOfService::utility);
    return;
  }
  // Weak, so a waiting snapshot doesn't keep the recording alive; if it is gone by then, the
  // writer's own error reaches the completion.
  std::weak_ptr<BackupRecoveryRecording> weak = weak_from_this();
  writer->snapshotData([weak, completion = std::move(completion)](std::optional<std::vector<uint8_t>> audio,
                                                                  std::exception_ptr error) mutable {
    // A writer that failed while the snapshot waited for its queue has the
    // recording carry on from memory: the snapshot does too.
    if (!audio) {
      if (auto self = weak.lock()) {
        self->writerFailed();
        if (self->inMemory()) {
          self->snapshotFromMemory(std::move(completion));
          return;
        }
      }
    }
    completion(std::move(audio), error);
  });
}

void BackupRecoveryRecording::snapshotFromMemory(SnapshotCompletion completion) {
  int64_t streamBytes = 0;
  std::vector<uint8_t> tail;
  {
    std::lock_guard guard(lock_);
    if (discarded_ || !inMemory_) {
      completion(std::nullopt, unavailable());
      return;
    }
    // Boundary and tail are copied under one lock so that they belong together; the joining below
    // then runs without holding up append.
    streamBytes = streamBytes_;
    tail = tail_;
  }
  std::optional<std::vector<uint8_t>> audio;
  if (streamAudio_) audio = streamAudio_->firstBytes(streamBytes);
  if (!audio) {
    completion(std::nullopt, unavailable());
    return;
  }
  audio->insert(audio->end(), tail.begin(), tail.end());
  completion(std::move(audio), nullptr);
}

}  // namespace rz
