#include "coordination/DictationCoordination.h"

namespace rz {

const char* rawText(GestureActivationTrigger trigger) {
  switch (trigger) {
    case GestureActivationTrigger::trackpadDoubleTap: return "trackpad_double_tap";
    case GestureActivationTrigger::mouseHold: return "mouse_hold";
  }
  return "trackpad_double_tap";
}

AnticipatedSpeechPreparation::AnticipatedSpeechPreparation(int64_t expirationMilliseconds,
                                                           Prepare prepare, Cancel cancel,
                                                           PreserveForTarget preserveForTarget,
                                                           HandOff handOff)
    : expirationMilliseconds_(expirationMilliseconds),
      prepare_(std::move(prepare)),
      cancel_(std::move(cancel)),
      preserveForTarget_(std::move(preserveForTarget)),
      handOff_(std::move(handOff)) {}

AnticipatedSpeechPreparation::~AnticipatedSpeechPreparation() = default;

// Speculative preparation arrives with the dictation flow; until then no
// gesture is anticipated, so there is never a generation to end.
void AnticipatedSpeechPreparation::begin(const std::string&) {}
void AnticipatedSpeechPreparation::finish(bool, const std::string&) {}
void AnticipatedSpeechPreparation::complete(bool preserve, const std::string& reason) {
  if (!generation_) return;
  auto generation = *generation_;
  generation_.reset();
  if (preserve) {
    if (handOff_) handOff_(generation);
  } else if (cancel_) {
    cancel_(generation, reason);
  }
}

}  // namespace rz
