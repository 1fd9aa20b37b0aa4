#include "coordination/CursorMessagePresentation.h"

#include "foundation/Diagnostics.h"

namespace rz {

void CursorMessagePresentation::cancelStationaryPresentation() {
  ++stationarySequence_;
  cancelAndClearTask(stationaryPresentationTask_);
  const bool wasPending = pending_.has_value();
  pending_.reset();
  if (wasPending) {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[CursorMessageCapsule] state=stationary_cancelled message=dictation_one_finger_double_tap "
        "reason=no_verified_editable_target");
  }
}

}  // namespace rz
