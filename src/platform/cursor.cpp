/*
 * Moves and reads a simulated desktop's pointer and works out which cursor shows under it. Each
 * SimulatedPointer method locks the shared DesktopState and works on its fields; both cursor
 * getters go through DesktopState::cursorAtPointer, which takes no lock and relies on the
 * caller's. Pointer positions are stored with a bottom-left origin, while regions, windows and
 * warps use Quartz coordinates, so y is flipped where they meet.
 */
#include "platform/cursor.h"

#include <dlfcn.h>

#include "platform/desktop_state.h"

namespace rz::platform {

using namespace std::string_literals;

// The s suffix matters: the text holds a NUL after its third character, where a plain literal
// converted to a string would end.
Cursor Cursor::arrow() { return {"Arrow", "II*\0system-arrow"s, {4, 4}}; }
Cursor Cursor::iBeam() { return {"IBeam", "II*\0system-ibeam"s, {4, 9}}; }
Cursor Cursor::iBeamForVerticalLayout() {
  return {"IBeamVertical", "II*\0system-ibeam-vertical"s, {9, 4}};
}

Cursor Cursor::openHand() { return {"OpenHand", "II*\0system-open-hand"s, {8, 8}}; }
Cursor Cursor::closedHand() { return {"ClosedHand", "II*\0system-closed-hand"s, {8, 8}}; }

const std::optional<WindowServerConnectionCalls>& windowServerConnectionCalls() {
  // Concurrent first callers wait for a single lookup. dlsym checks no signatures, so the casts
  // below have to agree with the struct's members.
  static const std::optional<WindowServerConnectionCalls> calls = []() -> std::optional<WindowServerConnectionCalls> {
    void* main = dlsym(RTLD_DEFAULT, "CGSMainConnectionID");
    void* copy = dlsym(RTLD_DEFAULT, "CGSCopyConnectionProperty");
    void* set = dlsym(RTLD_DEFAULT, "CGSSetConnectionProperty");
    if (!main || !copy || !set) return std::nullopt;
    return WindowServerConnectionCalls{reinterpret_cast<int32_t (*)()>(main),
                                       reinterpret_cast<int32_t (*)(int32_t, int32_t, const char*, const void**)>(copy),
                                       reinterpret_cast<int32_t (*)(int32_t, int32_t, const char*, const void*)>(set)};
  }();
  return calls;
}

Point SimulatedPointer::location() const {
  std::lock_guard guard(state_.lock);
  return state_.pointer;
}

void SimulatedPointer::setLocation(Point point) {
  std::lock_guard guard(state_.lock);
  state_.pointer = point;
}

bool SimulatedPointer::warp(Point quartzPoint) {
  std::shared_ptr<std::function<void(Point)>> observer;
  {
    std::lock_guard guard(state_.lock);
    if (!state_.pointerWarpable) return false;
    // Copied under the lock and called after its release, so the observer may itself use the
    // pointer, and a setWarpObserver meanwhile can't destroy the function being run.
    observer = state_.warpObserver;
    // On a screen 900 points high a Quartz y of 50 becomes 850. With no screens the height is 0
    // and y is merely negated.
    const double height = state_.screens.empty() ? 0 : state_.screens.front().frame.maxY();
    state_.pointer = Point{quartzPoint.x, height - quartzPoint.y};
  }
  state_.journal.record("pointerWarped", {{"x", std::to_string(quartzPoint.x)}, {"y", std::to_string(quartzPoint.y)}});
  if (observer) (*observer)(quartzPoint);
  return true;
}

bool SimulatedPointer::isLeftButtonDown() const {
  std::lock_guard guard(state_.lock);
  return state_.leftButtonDown;
}

std::optional<Cursor> DesktopState::cursorAtPointer() const {
  if (cursorRegions.empty() || screens.empty()) return cursor;
  const Point quartz{pointer.x, screens.front().frame.maxY() - pointer.y};
  const WindowInfo* front = nullptr;
  for (const auto& window : windows) {
    if (window.onScreen && window.frame.contains(quartz)) {
      front = &window;
      break;
    }
  }
  // Searched from the last added, so the newer of two overlapping regions wins. One bound to a
  // window is passed over when another window, or none, is in front at the pointer.
  for (auto region = cursorRegions.rbegin(); region != cursorRegions.rend(); ++region) {
    if (!region->frame.contains(quartz)) continue;
    if (region->window && (!front || front->number != *region->window)) continue;
    return region->cursor;
  }
  return cursor;
}

Cursor SimulatedPointer::currentCursor() const {
  std::lock_guard guard(state_.lock);
  return state_.cursorAtPointer().value_or(Cursor::arrow());
}

void SimulatedPointer::setCurrentCursor(Cursor cursor) {
  std::lock_guard guard(state_.lock);
  state_.cursor = std::move(cursor);
}

std::optional<Cursor> SimulatedPointer::systemCursor() const {
  std::lock_guard guard(state_.lock);
  return state_.cursorAtPointer();
}

// None clears the set cursor, yet a region under the pointer still supplies its own.
void SimulatedPointer::setSystemCursor(std::optional<Cursor> cursor) {
  std::lock_guard guard(state_.lock);
  state_.cursor = std::move(cursor);
}

// ---- Scripting.

void SimulatedPointer::setLocationReadable(bool readable) {
  std::lock_guard guard(state_.lock);
  state_.pointerReadable = readable;
}

void SimulatedPointer::setWarpAvailable(bool available) {
  std::lock_guard guard(state_.lock);
  state_.pointerWarpable = available;
}

void SimulatedPointer::setLeftButtonDown(bool down) {
  std::lock_guard guard(state_.lock);
  state_.leftButtonDown = down;
}

void SimulatedPointer::addCursorRegion(CursorRegion region) {
  std::lock_guard guard(state_.lock);
  state_.cursorRegions.push_back(std::move(region));
}

void SimulatedPointer::clearCursorRegions() {
  std::lock_guard guard(state_.lock);
  state_.cursorRegions.clear();
}

void SimulatedPointer::setWarpObserver(std::function<void(Point)> observer) {
  std::lock_guard guard(state_.lock);
  // An empty function is stored as null, because warp tests the shared pointer and calling an
  // empty std::function would throw.
  state_.warpObserver = observer ? std::make_shared<std::function<void(Point)>>(std::move(observer)) : nullptr;
}

}  // namespace rz::platform
