#pragma once
// What the dictation controller keeps while it saves a session's recording
// and transcribes it again: the preservation in flight, the user's batch
// Retries and the replay deadline, and what a session restored from an
// interrupted run had accepted (the automatic attempts keep their own, in
// DictationBatchRecovery). The controller's recovery operations (DictationRecovery.cpp,
// DictationRetry.cpp, DictationRestore.cpp) read and write it; `cleanUp`
// resets it.
//
// Threading: main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "recovery/RecoveryStorage.h"

namespace rz {

class RecoverableAudioRecording;

// A running task, by its cancellation flag: set while the task is stored,
// flipped when it is cancelled.
using DictationTaskFlag = std::shared_ptr<bool>;

struct DictationRecoveryFlow {
  static constexpr int64_t kAutomaticAttemptLimit = 3;
  static constexpr double kAccessTokenMinimumValiditySeconds = 60.0;

  // Session whose preservation is in flight.
  std::optional<uint64_t> preservationSessionID;
  // Batch Retries of the current session.
  int64_t manualAttemptCount = 0;
  DictationTaskFlag manualDeadlineTask;
  DictationTaskFlag durableExpiryTask;
  // The running session came from a restored journal, and the wording that
  // run had accepted.
  bool restoredDurableRecovery = false;
  std::optional<DurableDictationJournal::Accepted> restoredAcceptedTranscript;

  // A saved recording is usable when it holds audio and its file is there;
  // asked afresh at every use.
  static bool usable(const std::shared_ptr<RecoverableAudioRecording>& recording);
  // The failure detail of a batch attempt: "type=<type> domain=<domain>
  // code=<code>" of the error as the system bridges it.
  static std::string failureDetail(std::exception_ptr error);

  static void cancel(DictationTaskFlag& task) {
    if (task) *task = true;
    task.reset();
  }
  static DictationTaskFlag start(DictationTaskFlag& slot) {
    cancel(slot);
    slot = std::make_shared<bool>(false);
    return slot;
  }
};

}  // namespace rz
