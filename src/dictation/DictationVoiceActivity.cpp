/*
 * Adds one voice revision per level of 0.18 or more, unless the recovery is null, cancelled or
 * finishing.
 */
#include "dictation/DictationVoiceActivity.h"

#include "recovery/RecoveryStorage.h"

namespace rz {

void DictationVoiceActivity::observeLevel(double level, SupplementalDictationRecovering* recovery) {
  if (!recovery || recovery->isCancelled() || recovery->isFinishing() || level < kVoiceThreshold) return;
  recovery->setVoiceRevision(recovery->voiceRevision() + 1);
}

}  // namespace rz
