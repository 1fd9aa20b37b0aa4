// The alternate speech provider's recording start.

#include "dictation/DictationController.h"
#include "foundation/UserFacingFailure.h"

namespace rz {

void DictationController::startAlternateSpeechRecording(uint64_t) {
  fail(UserFacingFailure(UserFacingFailure::dictation).rawValue(), false);
}

}  // namespace rz
