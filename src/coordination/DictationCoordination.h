#pragma once
// The value records and small helpers that the dictation-flow components of
// this folder share: the gesture that asked for a dictation, the identity of
// a text field and the speculative provider preparation of a likely gesture
// (AnticipatedSpeechPreparation.h).
//
// The flow itself lives in the components beside this header (target
// tracking, gesture activation, trackpad activation, context observation,
// cursor message, destination control, insertion, last-dictation recovery,
// transcript presentation, feedback and the dictation reactions). Each
// receives what it needs through its constructor; none reaches back into the
// application shell that owns it.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accessibility/DictationFieldIdentity.h"
#include "coordination/AnticipatedSpeechPreparation.h"
#include "platform/views.h"

namespace rz {

// The gesture that asked for a dictation.
enum class GestureActivationTrigger { trackpadDoubleTap, mouseHold };
const char* rawText(GestureActivationTrigger trigger);


}  // namespace rz
