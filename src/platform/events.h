#pragma once
// Synthetic keyboard and mouse events of the simulated desktop and the event
// taps that see them. A posted event passes every tap (in the order they were
// added; a tap may swallow it), then reaches the frontmost application:
//   - Command-V (key code 9 with the command flag, key down) pastes: the
//     system-wide focused text element (a panel holding the keyboard, else
//     the frontmost application's focused element) inserts the
//     pasteboard's text at its selection (as its host behaves: late, never,
//     re-cased);
//   - Return (key code 36, with or without command, key down) makes the
//     focused field's host keep, clear or replace it;
//   - a key down without command inserts the event's characters the same way;
//   - a mouse move moves the pointer; a left mouse down also activates the
//     application whose window is under it and focuses the element there.
//
// Journal entries (platform/side_effects.h):
//   "eventPosted": type ("keyDown", "keyUp", "mouseMoved", "leftMouseDown",
//   "leftMouseUp"), keyCode, flags ("command" "shift" "option" "control"
//   joined by "+"), sourceState ("hid_system", "private"), x, y (mouse;
//   bottom-left points), userData;
//   "pasteApplied": pid, element, characters (UTF-16 length inserted);
//   "returnApplied": pid, element, outcome ("kept", "cleared", "replaced").
//
// Thread safety: every member may be called from any thread. Taps run on the
// posting thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/views.h"

namespace rz::platform {

struct EventFlags {
  bool command = false;
  bool shift = false;
  bool option = false;
  bool control = false;
  bool operator==(const EventFlags&) const = default;
};

struct InputEvent {
  enum class Type { keyDown, keyUp, mouseMoved, leftMouseDown, leftMouseUp };
  // The state table of the event source the event was made from.
  enum class SourceState { hidSystem, privateState };
  Type type = Type::keyDown;
  SourceState sourceState = SourceState::hidSystem;
  uint16_t keyCode = 0;
  EventFlags flags;
  std::string characters;  // key events
  Point location;          // mouse events, bottom-left points
  int64_t userData = 0;    // the event's user-data field, as the poster tagged it
  int64_t clickState = 0;  // field 1 of mouse button events: which click of a series
  // Field 87: the registry entry id of the device that sent it (0: none).
  int64_t senderRegistryEntryID = 0;
  bool operator==(const InputEvent&) const = default;

  static constexpr uint16_t kKeyCodeV = 9;
  static constexpr uint16_t kKeyCodeReturn = 36;
  static InputEvent key(uint16_t keyCode, bool down, EventFlags flags = {}, std::string characters = {});
  static InputEvent mouse(Type type, Point location);
};

const char* rawText(InputEvent::Type type);
const char* rawText(InputEvent::SourceState state);

// Synthetic events and event taps as the helper uses them. Implemented by
// the simulated desktop (desktop.h).
class EventSystem {
 public:
  // Returns the event to pass on (changed or not), or none to swallow it.
  using TapCallback = std::function<std::optional<InputEvent>(const InputEvent&)>;

  virtual ~EventSystem() = default;

  // CGEventPost to the session: taps, then the frontmost application.
  virtual void post(const InputEvent& event) = 0;
  // Whether an event source (and the events made from it) can be created
  // now; a poster that finds none posts nothing.
  virtual bool canCreateEvents() const = 0;
  // Posts Command-V down and up.
  void postPasteKeystroke();

  // An event tap on the session; the returned id removes it.
  virtual uint64_t addTap(TapCallback callback) = 0;
  virtual void removeTap(uint64_t tap) = 0;
};

}  // namespace rz::platform
