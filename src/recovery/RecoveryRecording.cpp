/*
 * Keeps a recording's audio in one byte vector in memory, bounded by a size cap, and hands out
 * copies of it. A single mutex guards the bytes, the chunk count and the state flags, and
 * callbacks run after it is released. Appending ends at the cap, on finalizing or on discarding;
 * only discarding makes the audio unavailable, so a capped recording can still be read.
 */
#include "recovery/RecoveryRecording.h"

#include <stdexcept>

#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace rz {

InMemoryRecoveryRecording::InMemoryRecoveryRecording(int64_t maximumPlaintextBytes,
                                                     std::function<void(const std::string&)> onFailure,
                                                     platform::TaskRunner& mainThread)
    : maximumPlaintextBytes_(maximumPlaintextBytes), onFailure_(std::move(onFailure)), mainThread_(mainThread) {}

void InMemoryRecoveryRecording::append(std::span<const uint8_t> chunk) {
  bool reportFailure = false;
  {
    std::lock_guard guard(lock_);
    if (!accepting_ || deleted_) return;
    // A chunk that would cross the cap is dropped whole: with a cap of 100 and 90 bytes held, 20
    // more are refused and the 90 stay.
    if (static_cast<int64_t>(bytes_.size() + chunk.size()) > maximumPlaintextBytes_) {
      // The recording keeps what fits; the live stream is not affected.
      accepting_ = false;
      reportFailure = !failed_;
      failed_ = true;
    } else {
      bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
      ++chunks_;
    }
  }
  // Called after the lock is released, since the handler may call back into this object and the
  // mutex is not recursive.
  if (reportFailure && onFailure_) onFailure_("recovery recording reached its size limit");
}

void InMemoryRecoveryRecording::discard() {
  std::lock_guard guard(lock_);
  accepting_ = false;
  deleted_ = true;
  bytes_.clear();
  // Clearing alone keeps the capacity; this asks for the memory back.
  bytes_.shrink_to_fit();
  chunks_ = 0;
}

bool InMemoryRecoveryRecording::recoveryUnavailable() const {
  std::lock_guard guard(lock_);
  return deleted_;
}

std::shared_ptr<RecoverableAudioRecording> InMemoryRecoveryRecording::finalizedRecording() {
  {
    std::lock_guard guard(lock_);
    accepting_ = false;
    if (deleted_ || chunks_ == 0) return nullptr;
  }
  // The same object serves as writer and finished recording, so a later discard also empties what
  // the caller got here.
  return shared_from_this();
}

int64_t InMemoryRecoveryRecording::chunkCount() const {
  std::lock_guard guard(lock_);
  return chunks_;
}

int64_t InMemoryRecoveryRecording::plaintextByteCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(bytes_.size());
}

void InMemoryRecoveryRecording::deleteRecording() { discard(); }

void InMemoryRecoveryRecording::decryptedData(DataCompletion completion) {
  // A weak pointer lets the recording go while the read waits; the completion then gets the
  // deletion error.
  std::weak_ptr<InMemoryRecoveryRecording> weak = weak_from_this();
  platform::BackgroundPool::detach(
      [weak, mainThread = &mainThread_, completion = std::move(completion)]() mutable {
        std::optional<std::vector<uint8_t>> audio;
        std::exception_ptr error;
        auto self = weak.lock();
        if (self && !self->isDeleted()) {
          audio = self->bytes();
        } else {
          error = std::make_exception_ptr(std::runtime_error("the recording was deleted"));
        }
        mainThread->post([completion = std::move(completion), audio = std::move(audio), error] {
          completion(audio, error);
        });
      },
      platform::QualityOfService::utility);
}

void InMemoryRecoveryRecording::snapshotData(SnapshotCompletion completion) {
  std::optional<std::vector<uint8_t>> audio;
  {
    std::lock_guard guard(lock_);
    if (!deleted_) audio = bytes_;
  }
  if (!audio) {
    completion(std::nullopt, std::make_exception_ptr(std::runtime_error("the recording was deleted")));
    return;
  }
  completion(std::move(audio), nullptr);
}

bool InMemoryRecoveryRecording::isDeleted() const {
  std::lock_guard guard(lock_);
  return deleted_;
}

std::vector<uint8_t> InMemoryRecoveryRecording::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

}  // namespace rz
