#include "coordination/CursorMessagePresentation.h"

#include "foundation/Diagnostics.h"

namespace rz {

void CursorMessagePresentation::cancelStationaryPresentation(const std::string& reason) {
  ++stationarySequence_;
  cancelAndClearTask(stationaryPresentationTask_);
  const bool wasPending = pending_.has_value();
  pending_.reset();
  if (wasPending) {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[CursorMessageCapsule] state=stationary_cancelled message=dictation_one_finger_double_tap reason=" +
        reason);
  }
}

}  // namespace rz
