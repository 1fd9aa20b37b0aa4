#pragma once
// The panel every floating surface of the helper sits in: non-activating,
// buffered, clear and non-opaque, above ordinary windows (level 101), on
// every space and beside full-screen windows, kept when the application
// deactivates.

#include "platform/views.h"

namespace rz {

inline platform::PanelSettings floatingPanelSettings(platform::Rect contentRect, bool hasShadow) {
  platform::PanelSettings settings;
  settings.styleMask = 128;  // non-activating panel only
  settings.backing = 2;
  settings.defer = false;
  settings.opaque = false;
  settings.clearBackground = true;
  settings.hasShadow = hasShadow;
  settings.hidesOnDeactivate = false;
  settings.level = 101;
  settings.collectionBehavior = 265;  // all spaces, transient, full-screen auxiliary
  settings.contentRect = contentRect;
  return settings;
}

}  // namespace rz
