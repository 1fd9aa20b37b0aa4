#pragma once
// The pointer of the simulated desktop: its location and the cursor shape
// currently shown (the system cursors by identity, or a target
// application's own).
//
// Thread safety: every member may be called from any thread.

#include <optional>
#include <string>

#include "platform/views.h"

namespace rz::platform {

struct Cursor {
  std::string identity;  // "IBeam", "IBeamVertical", "Arrow", or an app's own
  // The image's TIFF representation; none when the image gives none (an
  // empty string is an empty representation).
  std::optional<std::string> tiff;
  Point hotSpot;
  bool operator==(const Cursor&) const = default;

  static Cursor arrow();
  static Cursor iBeam();
  static Cursor iBeamForVerticalLayout();
};

// The pointer as the helper reads it (and a target application, or a test,
// moves and shapes it). Implemented by the simulated desktop (desktop.h).
class Pointer {
 public:
  virtual ~Pointer() = default;

  // Bottom-left origin points (NSEvent.mouseLocation).
  virtual Point location() const = 0;
  virtual void setLocation(Point point) = 0;
  // CGWarpMouseCursorPosition: moves the pointer to a Quartz point (top-left
  // origin of the primary screen) without posting an event; journaled as
  // "pointerWarped" with x and y (Quartz). False when the system refused
  // (the pointer stays where it was, nothing is journaled).
  virtual bool warp(Point quartzPoint) = 0;
  // Whether the left mouse button is down in the HID system state
  // (CGEventSourceButtonState).
  virtual bool leftButtonDown() const = 0;
  // The current system cursor; the arrow while none is shown.
  virtual Cursor currentCursor() const = 0;
  virtual void setCurrentCursor(Cursor cursor) = 0;
  // The current system cursor, none while no cursor is shown.
  virtual std::optional<Cursor> systemCursor() const = 0;
  virtual void setSystemCursor(std::optional<Cursor> cursor) = 0;
};

}  // namespace rz::platform
