#include "platform/cursor.h"

#include <mutex>

namespace rz::platform {

namespace {
std::mutex gLock;
Cursor& currentCursor() {
  static Cursor cursor = Cursor::arrow();
  return cursor;
}
}  // namespace

Cursor Cursor::arrow() { return {"Arrow", "system-arrow", {4, 4}}; }
Cursor Cursor::iBeam() { return {"IBeam", "system-ibeam", {4, 9}}; }
Cursor Cursor::iBeamForVerticalLayout() { return {"IBeamVertical", "system-ibeam-vertical", {9, 4}}; }

namespace cursor {
Cursor current() {
  std::lock_guard guard(gLock);
  return currentCursor();
}
void setCurrent(Cursor cursor) {
  std::lock_guard guard(gLock);
  currentCursor() = std::move(cursor);
}
}  // namespace cursor

}  // namespace rz::platform
