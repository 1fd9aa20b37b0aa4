/*
 * Tells whether a cursor is a text I-beam, turns successive answers into entered and exited edges,
 * and counts inconclusive probe results that kept something until the streak is resolved. The gate
 * and the counter carry state between calls, so samples must arrive in order.
 */
#include "accessibility/CursorClassifier.h"

namespace rz {

bool CursorClassifier::isTextCursor(const std::optional<platform::Cursor>& cursor) {
  if (!cursor) return false;
  // The system's two I-beams never change: made once, not on every sample.
  static const platform::Cursor references[] = {platform::Cursor::iBeam(), platform::Cursor::iBeamForVerticalLayout()};
  for (const auto& reference : references) {
    if (cursor->identity == reference.identity) return true;
    if (cursor->tiff && reference.tiff) {
      // With both images at hand only the images decide.
      if (*cursor->tiff == *reference.tiff) return true;
      continue;
    }
    // Fallback for when either image is missing; a differing image has already ruled this
    // reference out, even with an equal hot spot.
    if (cursor->hotSpot == reference.hotSpot) return true;
  }
  return false;
}

TextCursorIntentTransitionGate::Transition TextCursorIntentTransitionGate::observe(bool isTextCursor) {
  // After an entered, another true is unchanged and the next false is exited.
  if (isTextCursor == wasTextCursor_) return Transition::unchanged;
  wasTextCursor_ = isTextCursor;
  return isTextCursor ? Transition::entered : Transition::exited;
}

const char* rawText(TextCursorIntentTransitionGate::Transition transition) {
  switch (transition) {
    case TextCursorIntentTransitionGate::Transition::entered: return "entered";
    case TextCursorIntentTransitionGate::Transition::exited: return "exited";
    case TextCursorIntentTransitionGate::Transition::unchanged: return "unchanged";
  }
  return "unchanged";
}

const char* rawText(InconclusiveDisposition disposition) {
  switch (disposition) {
    case InconclusiveDisposition::empty: return "empty";
    case InconclusiveDisposition::retainedCandidate: return "retained_candidate";
    case InconclusiveDisposition::retainedConfirmedTarget: return "retained_confirmed_target";
  }
  return "empty";
}

// True only for the result that opens a streak; an empty one neither counts nor ends it. From
// zero, candidate, empty, confirmed return true, false, false, and resolve() then yields {2,
// true}.
bool HybridProbeContinuityCounter::retain(InconclusiveDisposition disposition) {
  if (disposition == InconclusiveDisposition::empty) return false;
  const bool starts = pendingResults_ == 0;
  ++pendingResults_;
  if (disposition == InconclusiveDisposition::retainedConfirmedTarget) retainedConfirmedTarget_ = true;
  return starts;
}

// Clears the streak as it hands it out, so an immediate second call yields none.
std::optional<std::pair<int64_t, bool>> HybridProbeContinuityCounter::resolve() {
  if (pendingResults_ < 1) return std::nullopt;
  std::pair<int64_t, bool> streak{pendingResults_, retainedConfirmedTarget_};
  pendingResults_ = 0;
  retainedConfirmedTarget_ = false;
  return streak;
}

}  // namespace rz
