#pragma once
// The simulated desktop's pointer (cursor.h), and what a test or a scenario
// scripts of it: whether its location can be read and warps succeed, the
// left button, the cursor regions other applications set, and a look at
// each warp as it happens.
//
// The pointer's place and the screens are part of the desktop's one world,
// shared with the events (a posted click moves it) and Accessibility (a read
// by position starts from it).
//
// Thread safety: every member may be called from any thread; each takes the
// world's lock. The warp observer runs on the warping thread with no lock
// held.

#include <functional>
#include <optional>

#include "platform/cursor.h"

namespace rz::platform {

struct DesktopState;

class SimulatedPointer final : public Pointer {
 public:
  explicit SimulatedPointer(DesktopState& state) : state_(state) {}
  Point location() const override;
  void setLocation(Point point) override;
  bool warp(Point quartzPoint) override;
  bool isLeftButtonDown() const override;
  Cursor currentCursor() const override;
  void setCurrentCursor(Cursor cursor) override;
  std::optional<Cursor> systemCursor() const override;
  void setSystemCursor(std::optional<Cursor> cursor) override;

  // ---- Scripting.
  // Whether the pointer's location can be read (by Accessibility and the
  // session's event stream).
  void setLocationReadable(bool readable);
  // Whether warps succeed (a failed one leaves the pointer alone).
  void setWarpAvailable(bool available);
  // The user holds (or lets go of) the left mouse button.
  void setLeftButtonDown(bool down);
  // An application's own cursor over a region (on top of those added
  // before); `clearCursorRegions` takes them all away.
  void addCursorRegion(CursorRegion region);
  void clearCursorRegions();
  // Runs after every successful warp with its Quartz point, on the warping
  // thread with no lock held, so a test can change the world at that moment
  // (none: no observer).
  void setWarpObserver(std::function<void(Point quartzPoint)> observer);

 private:
  DesktopState& state_;
};

}  // namespace rz::platform
