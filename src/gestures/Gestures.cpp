/*
 * Maps the interaction phases to fixed texts and back; the reverse lookup searches with the
 * forward one, so both directions share a single set of spellings.
 */
#include "foundation/Diagnostics.h"
#include "gestures/GestureTypes.h"
#include "gestures/RawTrackpadMonitor.h"

namespace rz {

const char* rawText(GestureInteractionPhase phase) {
  switch (phase) {
    case GestureInteractionPhase::hidden: return "hidden";
    case GestureInteractionPhase::targetPrepared: return "target_prepared";
    case GestureInteractionPhase::activationCommitted: return "activation_committed";
    case GestureInteractionPhase::recording: return "recording";
  }
  // Reached only by a value outside the enum, which then reads as hidden.
  return "hidden";
}

std::optional<GestureInteractionPhase> gestureInteractionPhase(std::string_view rawText) {
  for (auto phase : {GestureInteractionPhase::hidden, GestureInteractionPhase::targetPrepared,
                     GestureInteractionPhase::activationCommitted, GestureInteractionPhase::recording}) {
    // Qualified because the parameter hides the function of the same name.
    if (rawText == rz::rawText(phase)) return phase;
  }
  return std::nullopt;
}

}  // namespace rz
