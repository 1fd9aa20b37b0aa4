#pragma once
// The recording an alternate-speech session keeps of its own audio, so that
// a transport failure or a feedback report does not lose it, and the writer
// that fills it while the session records.
//
// The encrypted file (RecoveryRecordingWriter.h) is what both the alternate
// provider and the speech stream's backup record into;
// InMemoryRecoveryRecording keeps the same bounds and answers in memory, for
// tests of the components that only consume a recording.
//
// Thread safety: every member may be called from any thread (the writer is
// fed from the capture thread, read and deleted on the main thread).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rz {

namespace platform {
class TaskRunner;
}

// A finished recording.
class RecoverableAudioRecording {
 public:
  virtual ~RecoverableAudioRecording() = default;
  virtual int64_t chunkCount() const = 0;
  virtual int64_t plaintextByteCount() const = 0;
  // Removes the recording; later reads answer 0. Idempotent.
  virtual void deleteRecording() = 0;
  // Whether the recording's file is there, checked now.
  virtual bool fileExists() const { return true; }
  using DataCompletion = std::function<void(std::optional<std::vector<uint8_t>> audio, std::exception_ptr error)>;
  // Reads, verifies and decrypts the whole recording off the main thread;
  // `completion` runs once, on the main thread, with the audio or the error
  // (a recording that fails verification stays as it is).
  virtual void decryptedData(DataCompletion completion) = 0;
};

class RecoveryRecordingWriting {
 public:
  virtual ~RecoveryRecordingWriting() = default;
  // One chunk of 16 kHz 16-bit mono PCM. Past the byte cap nothing more is
  // kept and the failure handler hears of it once.
  virtual void append(std::span<const uint8_t> chunk) = 0;
  // Stops accepting audio and deletes what was written.
  virtual void discard() = 0;
  // Stops accepting audio; the recording, or none when it holds nothing or
  // was discarded.
  virtual std::shared_ptr<RecoverableAudioRecording> finalizedRecording() = 0;
  // Why finishing failed, once `finalizedRecording` gave none for a failure
  // (not for a recording that merely held nothing); none otherwise.
  virtual std::optional<std::string> finalizeFailure() const { return std::nullopt; }
  // The recording is gone or broken (it was discarded, or a write failed);
  // read at every use, never remembered. A recording stopped at its cap is
  // not: what it holds stays usable for recovery.
  virtual bool recoveryUnavailable() const { return false; }
};

// A recording that is read back whole while it still records: the speech
// stream's backup copy, which a batch recovery transcribes, possibly more
// than once, before the dictation ends.
class SnapshotRecoveryRecording : public RecoveryRecordingWriting {
 public:
  using SnapshotCompletion = std::function<void(std::optional<std::vector<uint8_t>> audio, std::exception_ptr error)>;
  // The bytes accepted so far, whether or not they are written yet.
  virtual int64_t scheduledPlaintextBytes() const = 0;
  // Every chunk accepted before the call; an error once the recording was
  // discarded or failed. `completion` runs once, on any thread.
  virtual void snapshotData(SnapshotCompletion completion) = 0;
};

// The audio a dictation's live stream keeps of its whole recording, counted
// from the recording's first byte. A backup recording whose own storage
// fails carries on from it.
//
// Thread safety: any thread.
class RetainedRecordingAudio {
 public:
  virtual ~RetainedRecordingAudio() = default;
  // Whether the first `bytes` are kept, or are still on their way in.
  virtual bool retains(int64_t bytes) const = 0;
  // The first `bytes`; none when they are not all kept.
  virtual std::optional<std::vector<uint8_t>> firstBytes(int64_t bytes) const = 0;
};

// The recovery capture of a hybrid recording: audio scheduled for the
// encrypted recording while both providers listen.
class RecoveryAudioCapturing {
 public:
  struct Snapshot {
    int64_t scheduledChunks = 0;
    int64_t scheduledBytes = 0;
  };
  virtual ~RecoveryAudioCapturing() = default;
  virtual Snapshot snapshot() const = 0;
  // Abandons the capture and what it scheduled.
  virtual void discard() = 0;
};

class InMemoryRecoveryRecording final : public RecoverableAudioRecording,
                                        public SnapshotRecoveryRecording,
                                        public std::enable_shared_from_this<InMemoryRecoveryRecording> {
 public:
  // `onFailure` may be called on the appending thread. Reads answer on
  // `mainThread`, which outlives the recording.
  InMemoryRecoveryRecording(int64_t maximumPlaintextBytes, std::function<void(const std::string&)> onFailure,
                            platform::TaskRunner& mainThread);

  void append(std::span<const uint8_t> chunk) override;
  void discard() override;
  std::shared_ptr<RecoverableAudioRecording> finalizedRecording() override;
  bool recoveryUnavailable() const override;
  int64_t scheduledPlaintextBytes() const override { return plaintextByteCount(); }
  // Completes on the calling thread.
  void snapshotData(SnapshotCompletion completion) override;

  int64_t chunkCount() const override;
  int64_t plaintextByteCount() const override;
  void deleteRecording() override;
  // Held in memory: there while not deleted.
  bool fileExists() const override { return !isDeleted(); }
  void decryptedData(DataCompletion completion) override;
  bool isDeleted() const;
  std::vector<uint8_t> bytes() const;

 private:
  const int64_t maximumPlaintextBytes_;
  const std::function<void(const std::string&)> onFailure_;
  platform::TaskRunner& mainThread_;
  mutable std::mutex lock_;
  std::vector<uint8_t> bytes_;
  int64_t chunks_ = 0;
  bool accepting_ = true;
  bool failed_ = false;
  bool deleted_ = false;
};

}  // namespace rz
