/*
 * Asks the host's owner to prepare audio for a session and turns the answer into one yes or no for
 * the caller. The session is checked before asking and again when the answer arrives, since it may
 * have ended or been replaced meanwhile.
 */
#include "dictation/DictationAudioPreparationGate.h"

#include "foundation/Diagnostics.h"

namespace rz {

void DictationAudioPreparationGate::prepare(uint64_t sessionID, std::function<void(bool)> completion) {
  auto cancelled = host_.startupCancellation();
  if (sessionID != host_.currentSessionID() || cancelled()) {
    completion(false);
    return;
  }
  // Copies of the callback share this flag, so a second answer is dropped.
  auto answered = std::make_shared<bool>(false);
  auto decide = [this, owner = owner_, sessionID, cancelled, answered, completion](bool prepared) {
    if (*answered) return;
    *answered = true;
    // The lock is taken before the host is used and held until the callback returns. With the
    // owner gone, completion is not called.
    const auto alive = owner.lock();
    if (!alive) return;
    // Read once, so the decision and the log line agree.
    const bool wasCancelled = cancelled();
    if (sessionID != host_.currentSessionID() || wasCancelled || !host_.acceptsCapture()) {
      Diagnostics::shared().record("[AudioPreparation] phase=cue_result_ignored requestedSession=" +
                                   std::to_string(sessionID) +
                                   " currentSession=" + std::to_string(host_.currentSessionID()) +
                                   " cancelled=" + (wasCancelled ? "true" : "false"));
      completion(false);
      return;
    }
    if (!prepared) {
      // Only a session that is still current reports the failure; a stale one just gets false.
      host_.fail(kPreparationFailedText);
      completion(false);
      return;
    }
    completion(true);
  };
  host_.askOwner(std::move(decide));
}

}  // namespace rz
