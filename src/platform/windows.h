#pragma once
// The window list of the simulated desktop: other applications' windows with
// their number, owner, frame, level, order and on-screen state, as the
// window server reports them. A window that closes leaves the list, and every
// Accessibility element inside it becomes invalid.
//
// Journal entries (platform/side_effects.h): none; windows change only by
// scripting.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/views.h"

namespace rz::platform {

struct WindowInfo {
  uint32_t number = 0;
  int32_t ownerPid = 0;
  Rect frame;  // Quartz coordinates
  int32_t level = 0;
  bool onScreen = true;
  std::string title;
  double alpha = 1.0;
  bool operator==(const WindowInfo&) const = default;
};

// What a screen shows of another application's window: its entry in the
// list, its application, and its Accessibility elements that draw as text
// (fields and text areas) with their value and selection (UTF-16 offsets).
struct SceneElement {
  std::string role;
  Rect frame;  // Quartz coordinates
  std::optional<std::string> value;
  std::optional<std::pair<int64_t, int64_t>> selection;  // location, length
  bool focused = false;
};
struct SceneWindow {
  WindowInfo info;
  std::string applicationName;
  bool applicationFrontmost = false;
  std::vector<SceneElement> elements;
};

// The window server's list as the helper reads it. Implemented by the
// simulated desktop (desktop.h).
class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // Front to back: higher levels first, then the most recently raised (or
  // added). `onScreenOnly` leaves out windows that are not shown.
  virtual std::vector<WindowInfo> windowList(bool onScreenOnly = true) const = 0;
  virtual std::optional<WindowInfo> window(uint32_t number) const = 0;
  // The frontmost on-screen window containing the Quartz point.
  virtual std::optional<WindowInfo> windowAtPoint(Point quartzPoint) const = 0;
};

}  // namespace rz::platform
