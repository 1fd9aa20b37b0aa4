#pragma once
// The transport-failure ladder as one session walks it:
// how many live repairs started, whether one runs (and its task), the
// failure remembered while capture goes on until the finish, and the tasks
// of the on-device fallback that races its allowance timer at the finish.
// The repairs and the deferral are AlternateSpeechRepairLadder's, the finish
// on the on-device text the controller's; this is the state they share, with
// the ladder's constants.
//
// Threading: main thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationTask.h"
#include "providers/AlternateSpeechAudioStreamer.h"

namespace rz {

struct AlternateSpeechLiveRepair {
  static constexpr int kMaximumStarts = 2;
  static constexpr int kAttemptsPerRepair = 2;
  static constexpr std::chrono::milliseconds kAttemptSpacing{250};
  static constexpr int64_t kAppleFallbackAllowanceMilliseconds = 6000;
  static constexpr int64_t kLocalBufferDurationMilliseconds = 30000;

  // Repairs started in this session; only a new recording resets it.
  int starts = 0;
  bool inProgress = false;
  DictationTask task;
  // The failure remembered while capture goes on; the finish consumes it.
  std::optional<std::string> pendingTransportFailureMessage;
  // The on-device fallback racing its allowance timer at the finish.
  DictationTask appleFallbackTask;
  // The speech stream gave up while recording and the supplemental batch
  // recovery became the session's live backup.
  bool primarySpeechUsesLiveBackup = false;

  void cancelTask() { cancelDictationTask(task); }
  void cancelAppleFallbackTask() { cancelDictationTask(appleFallbackTask); }
  // The session ended: its tasks stop and its failure is forgotten; the
  // start count stays until the next recording starts.
  void endSession() {
    cancelTask();
    cancelAppleFallbackTask();
    inProgress = false;
    pendingTransportFailureMessage.reset();
    primarySpeechUsesLiveBackup = false;
  }
  void beginRecording() {
    endSession();
    starts = 0;
  }
};

// The stream a repaired connection sends: the session's audio replayed from
// its first chunk, then live audio.
struct AlternateSpeechReplacement {
  AlternateSpeechAudioStream stream;
  int64_t replayChunks = 0;
  int64_t replayBytes = 0;
};

}  // namespace rz
