/*
 * Puts back a lowered output volume through the ducker, which holds an active snapshot and a store
 * with a saved one. Launch looks at the store only when no snapshot is active, and keeps whether
 * recovery succeeded. Termination restores the active snapshot first and turns to the store
 * otherwise.
 */
#include "shell/OutputVolumeRecovery.h"

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "platform/process.h"

namespace rz {

OutputDuckingResult OutputVolumeRecovery::recoverAtLaunch() {
  OutputDuckingResult result = OutputDuckingResult::noSnapshot();
  bool ready = true;
  auto saved = ducker_->activeSnapshot() ? std::nullopt : ducker_->store()->load();
  if (saved) {
    if (auto owner = ducker_->liveOwner(*saved)) {
      result = OutputDuckingResult::snapshotOwnedByLiveProcess(*owner);
      ready = false;
    } else {
      result = ducker_->restore(saved);
      // A failed restore, or an owner that restore itself reports, leaves recovery not ready;
      // other outcomes count as ready, noSnapshot included.
      ready = result.kind() != OutputDuckingResult::Kind::snapshotOwnedByLiveProcess &&
              result.kind() != OutputDuckingResult::Kind::failed;
    }
  }
  recoveryReady_ = ready;
  return result;
}

std::optional<OutputDuckingResult> OutputVolumeRecovery::restoreAtTermination() {
  OutputDuckingResult result = OutputDuckingResult::noSnapshot();
  if (const auto& active = ducker_->activeSnapshot()) {
    result = ducker_->restore(active);
  } else {
    auto saved = ducker_->store()->load();
    if (!saved) return std::nullopt;
    auto owner = ducker_->liveOwner(*saved);
    // Unlike at launch, a snapshot owned by this very process is restored here, so only a
    // different live pid blocks it.
    if (owner && *owner != platform::process::pid()) {
      result = OutputDuckingResult::snapshotOwnedByLiveProcess(*owner);
    } else {
      result = ducker_->restore(saved);
    }
  }
  if (result.kind() == OutputDuckingResult::Kind::noSnapshot) return std::nullopt;
  return result;
}

void OutputVolumeRecovery::restoreAndRecord(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  const auto restored = restoreAtTermination();
  if (!restored) return;
  Diagnostics::shared().record("[AudioDucking] reason=" + reason + " " + restored->diagnosticDescription());
}

}  // namespace rz
