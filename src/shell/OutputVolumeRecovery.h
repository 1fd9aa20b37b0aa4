#pragma once
// Putting back an output volume that a dictation lowered: at launch, a volume
// an earlier process left lowered (unless that process still runs); at
// termination, the volume this process lowered, or one left behind by a
// process that is gone. The launch outcome decides whether the parent link
// reports the audio recovery as ready.
//
// Threads: main thread only. The caller logs the launch's outcome, so its
// line stays with the launch sequence; a restore asked for during the run or
// at termination logs its own line, with the reason it was asked for.

#include <memory>
#include <optional>
#include <string>

#include "dictation/SystemOutputDucker.h"

namespace rz {

class OutputVolumeRecovery {
 public:
  explicit OutputVolumeRecovery(std::shared_ptr<SystemOutputDucker> ducker) : ducker_(std::move(ducker)) {}
  OutputVolumeRecovery(const OutputVolumeRecovery&) = delete;
  OutputVolumeRecovery& operator=(const OutputVolumeRecovery&) = delete;

  // The launch recovery; afterwards `recoveryReady` tells whether no other
  // live process owns a lowered volume and nothing failed.
  OutputDuckingResult recoverAtLaunch();
  // The termination restore; none when there was nothing to put back.
  std::optional<OutputDuckingResult> restoreAtTermination();
  // The same restore, logged with `reason` when there was something to put
  // back (a dictation's end, the termination).
  void restoreAndRecord(const std::string& reason);

  bool recoveryReady() const { return recoveryReady_; }
  const std::shared_ptr<SystemOutputDucker>& ducker() const { return ducker_; }

 private:
  const std::shared_ptr<SystemOutputDucker> ducker_;
  bool recoveryReady_ = false;
};

}  // namespace rz
