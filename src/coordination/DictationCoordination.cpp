/*
 * Turns a gesture trigger into fixed text, using the trackpad word for a value outside the enum.
 */
#include "coordination/DictationCoordination.h"

namespace rz {

const char* rawText(GestureActivationTrigger trigger) {
  switch (trigger) {
    case GestureActivationTrigger::trackpadDoubleTap: return "trackpad_double_tap";
    case GestureActivationTrigger::mouseHold: return "mouse_hold";
  }
  return "trackpad_double_tap";
}

}  // namespace rz
