#include "platform/cursor.h"

#include "platform/desktop_state.h"

namespace rz::platform {

Cursor Cursor::arrow() { return {"Arrow", "system-arrow", {4, 4}}; }
Cursor Cursor::iBeam() { return {"IBeam", "system-ibeam", {4, 9}}; }
Cursor Cursor::iBeamForVerticalLayout() { return {"IBeamVertical", "system-ibeam-vertical", {9, 4}}; }

Point SimulatedPointer::location() const {
  std::lock_guard guard(state_.lock);
  return state_.pointer;
}

void SimulatedPointer::setLocation(Point point) {
  std::lock_guard guard(state_.lock);
  state_.pointer = point;
}

Cursor SimulatedPointer::currentCursor() const {
  std::lock_guard guard(state_.lock);
  return state_.cursor;
}

void SimulatedPointer::setCurrentCursor(Cursor cursor) {
  std::lock_guard guard(state_.lock);
  state_.cursor = std::move(cursor);
}

}  // namespace rz::platform
