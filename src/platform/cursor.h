#pragma once
// The mouse cursor of the simulated desktop: the system cursors by identity,
// and the cursor currently shown (set by tests or by the simulated target
// applications).
//
// Thread safety: every member may be called from any thread.

#include <string>

#include "platform/views.h"

namespace rz::platform {

struct Cursor {
  std::string identity;     // "IBeam", "IBeamVertical", "Arrow", or an app's own
  std::string imageDigest;  // stands in for the image's bytes
  Point hotSpot;
  bool operator==(const Cursor&) const = default;

  static Cursor arrow();
  static Cursor iBeam();
  static Cursor iBeamForVerticalLayout();
};

namespace cursor {
Cursor current();
void setCurrent(Cursor cursor);
}  // namespace cursor

}  // namespace rz::platform
