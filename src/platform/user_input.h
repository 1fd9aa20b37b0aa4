#pragma once
// What a user does with the mouse and the keyboard in a whole-process run,
// as its control file asks for it (SimulatedDesktop::watchControlFile):
//   "click-button <name>"  the user presses a control of this process's
//                          panels (pressPanelControl);
//   "pointer <x> <y>"      the mouse moves there (bottom-left points);
//   "click <x> <y>"        the user clicks there (clickAt);
//   "key [hardware] <code> [command] [shift] [option] [control]"
//                          a key goes down and up, posted by this process
//                          or, with "hardware", from the keyboard itself.
//
// Thread safety: the desktop's runner (the main thread), as the panels;
// `postHardwareEvent` from any thread.

#include <string>

#include "platform/events.h"
#include "platform/views.h"

namespace rz::platform {

class SimulatedDesktop;

// A control this process draws that is no push button (those are pressed
// through their action): it takes the user's press of the mouse button over
// it. The panels' press goes to the deepest view hit, then up its
// superviews to the first that takes it.
class PressableView {
 public:
  virtual ~PressableView() = default;
  // True when the view took the press (whether or not it acted on it).
  // `modifiers` are the keys held with the press, as the mouse-down event
  // being handled carries them.
  virtual bool takePress(const EventFlags& modifiers) = 0;
};

// The pointer moves to the middle of the front-most shown, enabled view
// named `name` (a button's title, an identifier or an accessibility label)
// in a visible panel of this process that takes clicks, and presses the
// mouse button there. False when no such view is there, another view covers
// it at that spot, or neither it nor the views inside it take presses
// (`why` says which). `modifiers` are the keys the user holds meanwhile.
bool pressPanelControl(SimulatedDesktop& desktop, const std::string& name, std::string* why = nullptr,
                       const EventFlags& modifiers = {});

// The user clicks at `point` (bottom-left points): the front-most panel of
// this process there that takes clicks gets the press (true), else the
// mouse's button goes down and up there from the hardware, for the window
// under it (false). `modifiers` are the keys the user holds meanwhile; the
// hardware's events carry them too.
bool clickAt(SimulatedDesktop& desktop, Point point, const EventFlags& modifiers = {});

// Input from the keyboard or the mouse itself: it runs the session's stream
// as a posted event does, journalled alike, but no process posted it (its
// source process is 0, where `EventSystem::post` gives this process's).
void postHardwareEvent(SimulatedDesktop& desktop, const InputEvent& event);

}  // namespace rz::platform
