#pragma once
// The pointer of the simulated desktop: its location, the cursor shape
// currently shown (the system cursors by identity, or a target
// application's own) and the left button's state in the HID system state.
//
// A cursor region (desktop.h) shapes the cursor while the pointer is over it
// (and over its window, when it names one, as the front window there), as a
// target application sets its own cursor over its text; elsewhere the shape
// last set here shows.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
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
  static Cursor openHand();
  static Cursor closedHand();
};

// The window server's private connection-property calls
// ("CGSMainConnectionID", "CGSCopyConnectionProperty",
// "CGSSetConnectionProperty"), looked up once by name in the running process
// image; none when any of the three is missing (always, on this system, so
// nothing of the window server's connection is ever changed here).
struct WindowServerConnectionCalls {
  int32_t (*mainConnectionID)();
  int32_t (*copyConnectionProperty)(int32_t connection, int32_t target, const char* key, const void** value);
  int32_t (*setConnectionProperty)(int32_t connection, int32_t target, const char* key, const void* value);
};
const std::optional<WindowServerConnectionCalls>& windowServerConnectionCalls();

// Where an application shows a cursor of its own choosing.
struct CursorRegion {
  Rect frame;  // Quartz coordinates
  Cursor cursor;
  // Shown only while this window is the front on-screen window at the
  // pointer; none: whatever window lies in front.
  std::optional<uint32_t> window;
  bool operator==(const CursorRegion&) const = default;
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
  // "pointerWarped" with x and y (Quartz). False when the move failed (the
  // pointer stays where it was, nothing is journaled).
  virtual bool warp(Point quartzPoint) = 0;
  // Whether the left mouse button is down in the HID system state (a posted
  // left mouse down presses it, a left mouse up releases it).
  virtual bool isLeftButtonDown() const = 0;
  // The current system cursor; the arrow while none is shown.
  virtual Cursor currentCursor() const = 0;
  virtual void setCurrentCursor(Cursor cursor) = 0;
  // The current system cursor, none while no cursor is shown.
  virtual std::optional<Cursor> systemCursor() const = 0;
  virtual void setSystemCursor(std::optional<Cursor> cursor) = 0;
};

}  // namespace rz::platform
