#pragma once
// The rules the saved recording's recovery shares: the attempt limit, when a
// saved recording is usable, how a batch failure is described, and the task
// flag the controller's remaining tasks are held by.
//
// Threading: any (pure functions), except that a flag is flipped only on the
// thread that holds it.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace rz {

class RecoverableAudioRecording;

// A running task, by its cancellation flag: set while the task is stored,
// flipped when it is cancelled.
using DictationTaskFlag = std::shared_ptr<bool>;

struct DictationRecoveryFlow {
  static constexpr int64_t kAutomaticAttemptLimit = 3;
  static constexpr double kAccessTokenMinimumValiditySeconds = 60.0;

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
