#pragma once
// The coordinator's answers to the control bubble's hotkeys.
//
// Threads: main thread only.

#include <memory>

#include "coordination/BubbleHotkeys.h"

namespace rz {

class AppController;
namespace platform {
class Accessibility;
class Workspace;
}  // namespace platform

// Reads the coordinator while it lives (once it is gone no key may act) and
// the coordinator's desktop, which outlives it.
std::shared_ptr<BubbleHotkeyHost> makeBubbleHotkeyHost(std::weak_ptr<AppController> controller,
                                                       platform::Accessibility& accessibility,
                                                       platform::Workspace& workspace);

}  // namespace rz
