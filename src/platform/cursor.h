#pragma once
// The pointer of the simulated desktop: its location and the cursor shape
// currently shown (the system cursors by identity, or a target
// application's own).
//
// Thread safety: every member may be called from any thread.

#include <string>

#include "platform/views.h"

namespace rz::platform {

struct DesktopState;

struct Cursor {
  std::string identity;     // "IBeam", "IBeamVertical", "Arrow", or an app's own
  std::string imageDigest;  // stands in for the image's bytes
  Point hotSpot;
  bool operator==(const Cursor&) const = default;

  static Cursor arrow();
  static Cursor iBeam();
  static Cursor iBeamForVerticalLayout();
};

class Pointer {
 public:
  explicit Pointer(DesktopState& state) : state_(state) {}
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  // Bottom-left origin points (NSEvent.mouseLocation).
  Point location() const;
  void setLocation(Point point);
  Cursor currentCursor() const;
  void setCurrentCursor(Cursor cursor);

 private:
  DesktopState& state_;
};

}  // namespace rz::platform
