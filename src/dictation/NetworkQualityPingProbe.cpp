/*
 * Pings a connection repeatedly until one ping is answered, is cancelled, or the probe is no
 * longer wanted. `start` posts the first `attempt`; a failed ping reports through its hook and
 * schedules the next `attempt` after a pause, while `finish` and `cancel` end the run. Callbacks
 * share the `Task` and may outlive the probe, so they check `cancelled` and `owner` before
 * touching it.
 */
#include "dictation/NetworkQualityPingProbe.h"

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "providers/AlternateSpeechBatchTranscriber.h"

namespace rz {

struct NetworkQualityPingProbe::Task {
  uint64_t generation = 0;
  uint64_t sessionID = 0;
  std::shared_ptr<AlternateSpeechStreamingConnection> connection;
  Hooks hooks;
  int attempt = 1;
  bool cancelled = false;
  platform::TimerHandle pause;
  // The probe that owns the task; cleared when the probe goes away.
  NetworkQualityPingProbe* owner = nullptr;
  // The probe's main thread, read where the owner may already be gone.
  platform::TaskRunner* mainThread = nullptr;

  // A missing `stillWanted` hook counts as yes. The generation ties a task to its run: a task
  // started as generation 1 is unwanted once `cancel` has moved the counter to 2.
  bool wanted() const {
    return !cancelled && owner && owner->generation_ == generation &&
           (!hooks.stillWanted || hooks.stillWanted(sessionID, connection.get()));
  }
};

NetworkQualityPingProbe::~NetworkQualityPingProbe() { cancel(); }

void NetworkQualityPingProbe::start(uint64_t sessionID, std::shared_ptr<AlternateSpeechStreamingConnection> connection,
                                    Hooks hooks) {
  auto task = std::make_shared<Task>();
  task->generation = ++generation_;
  task->sessionID = sessionID;
  task->connection = std::move(connection);
  task->hooks = std::move(hooks);
  task->owner = this;
  task->mainThread = &mainThread_;
  task_ = task;
  mainThread_.post([this, task] {
    // Tested before `this` is used: the destructor cancels the running task, so this post may run
    // after the probe is gone.
    if (task->cancelled) return;
    attempt(task);
  });
}

bool NetworkQualityPingProbe::cancel() {
  if (!task_) return false;
  ++generation_;
  task_->cancelled = true;
  task_->owner = nullptr;
  // Stops a retry that is waiting out its pause; the flags set above cover a ping still in flight,
  // whose late result is then ignored.
  task_->pause.cancel();
  task_.reset();
  return true;
}

void NetworkQualityPingProbe::attempt(const std::shared_ptr<Task>& task) {
  if (!task->wanted()) return finish(task);
  Diagnostics::shared().record("[NetworkQualityProbe] session=" + std::to_string(task->sessionID) +
                               " phase=attempt attempt=" + std::to_string(task->attempt) +
                               " reason=streaming_stalled");
  // The completion may come from anywhere; the verdict is handled on the
  // main loop, after whatever cancelled the task meanwhile.
  task->connection->sendPing(kPingTimeout, [task](AlternateSpeechStreamingConnection::PingResult result) {
    task->mainThread->post([task, result = std::move(result)] {
      if (task->cancelled || !task->owner) return;
      NetworkQualityPingProbe& probe = *task->owner;
      if (result.roundTripMilliseconds) {
        if (task->wanted() && task->hooks.answered) task->hooks.answered(task->sessionID, *result.roundTripMilliseconds);
        return probe.finish(task);
      }
      // A cancelled ping ends the probe without calling `failed`, since it says nothing about the
      // connection.
      if (result.cancelled || !task->wanted()) return probe.finish(task);
      if (task->hooks.failed) task->hooks.failed(task->sessionID, result.errorDomain, result.errorCode);
      // The failure hook may have cancelled the probe.
      if (task->cancelled || !task->owner) return;
      task->pause = probe.scheduler_.schedule(
          kPauseAfterFailure, probe.mainThread_,
          [task] {
            if (task->cancelled || !task->owner) return;
            ++task->attempt;
            task->owner->attempt(task);
          },
          platform::TimerClock::continuous);
    });
  });
}

void NetworkQualityPingProbe::finish(const std::shared_ptr<Task>& task) {
  // Clears the probe only if this task is still the current one, so a late finish of an older task
  // leaves a newer run alone. The generation stays as it is.
  if (task_ == task && generation_ == task->generation) {
    task->owner = nullptr;
    task_.reset();
  }
}

}  // namespace rz
