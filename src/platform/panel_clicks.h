#pragma once
// A user's click on a button of this process's panels, as a whole-process
// run's control file asks for it ("click-button <title>").
//
// Thread safety: the desktop's runner (the main thread), as the panels.

#include <string>

namespace rz::platform {

class SimulatedDesktop;

// The pointer moves to the middle of the front-most shown, enabled button
// of that title in a visible panel of this process that takes clicks, and
// clicks it there; false when there is no such button or another view
// covers it at that spot.
bool clickPanelButton(SimulatedDesktop& desktop, const std::string& title);

}  // namespace rz::platform
