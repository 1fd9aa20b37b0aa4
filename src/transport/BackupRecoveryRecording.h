#pragma once
// The whole-recording copy a dictation's backup recovery keeps: the encrypted
// recording file while its folder takes it, and from memory once writing
// fails (a full disk, a folder that stopped taking writes). The writer keeps
// no part of a recording that failed, so what it had taken is read back from
// the audio the live stream keeps of the recording, and what comes after is
// held here; the two together are the whole dictation.
//
// Thread safety: every member may be called from any thread (`append` from
// the capture thread, the rest from the main thread; the writer reports its
// failure on its own queue).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recovery/RecoveryRecording.h"

namespace rz {

class EncryptedRecoveryRecordingWriter;

class BackupRecoveryRecording final : public SnapshotRecoveryRecording,
                                      public std::enable_shared_from_this<BackupRecoveryRecording> {
 public:
  // `streamAudio` (none: the stream keeps nothing) stands in for what the
  // writer had taken; the recording holds `maximumPlaintextBytes` in all.
  // `onMemory` is told once, on whichever thread met the failure, how many
  // bytes the stream is to give back.
  BackupRecoveryRecording(std::shared_ptr<RetainedRecordingAudio> streamAudio, int64_t maximumPlaintextBytes,
                          std::function<void(int64_t streamBytes)> onMemory);

  // The writer that records until it fails; set once, before any audio.
  void attach(std::shared_ptr<EncryptedRecoveryRecordingWriter> writer);
  // The writer failed for good (not its cap): the recording goes on from
  // memory. Idempotent.
  void writerFailed();

  void append(std::span<const uint8_t> chunk) override;
  void discard() override;
  // Only the file is ever finalized: this recording is read by snapshots.
  std::shared_ptr<RecoverableAudioRecording> finalizedRecording() override;
  bool recoveryUnavailable() const override;
  int64_t scheduledPlaintextBytes() const override;
  void snapshotData(SnapshotCompletion completion) override;

  bool inMemory() const;

 private:
  // Under lock_: switches to memory when the writer has failed.
  void followWriterLocked() const;
  void snapshotFromMemory(SnapshotCompletion completion);

  const std::shared_ptr<RetainedRecordingAudio> streamAudio_;
  const int64_t maximumBytes_;
  const std::function<void(int64_t)> onMemory_;

  mutable std::mutex lock_;
  std::shared_ptr<EncryptedRecoveryRecordingWriter> writer_;
  bool discarded_ = false;
  // Read where the writer's failure is first seen, which may be a reading.
  mutable bool inMemory_ = false;
  bool announced_ = false;
  // From memory: the bytes the writer had taken (the stream gives them
  // back) and the audio since.
  mutable int64_t streamBytes_ = 0;
  std::vector<uint8_t> tail_;
  bool capReached_ = false;
};

}  // namespace rz
