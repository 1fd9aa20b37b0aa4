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
//     application whose window is under it and focuses the element there
//     (a host that draws its own text puts its caret where it was clicked);
//     left mouse down and up press and release the left button.
//
// Journal entries (platform/side_effects.h):
//   "eventPosted": type ("keyDown", "keyUp", "mouseMoved", "leftMouseDown",
//   "leftMouseUp", "leftMouseDragged", "rightMouseDown", "rightMouseUp",
//   "otherMouseDown", "flagsChanged", "scrollWheel"), keyCode, flags ("command" "shift" "option" "control"
//   joined by "+"), sourceState ("hid_system", "private"), x, y (mouse;
//   bottom-left points), userData;
//   "pasteApplied": pid, element, characters (UTF-16 length inserted);
//   "returnApplied": pid, element, outcome ("kept", "cleared", "replaced").
//
// Observing taps (`createObservingTap`) stand in for Quartz event taps
// placed at the head of the session's stream: created disabled, they see the
// posted events of the types in their mask while enabled, before the
// swallowing taps and before dispatch, and never change an event. Creation
// can be made to fail, and the system can disable one (a timeout or user
// input), which delivers the matching pseudo-event type to its callback.
//
// Posted events run the session's stream first (event_stream.h); these taps
// and the application come at its end.
//
// Thread safety: every member may be called from any thread. Taps run on the
// posting thread (and on the thread that disables one).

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
  enum class Type {
    keyDown,
    keyUp,
    mouseMoved,
    leftMouseDown,
    leftMouseUp,
    leftMouseDragged,
    rightMouseDown,
    rightMouseUp,
    otherMouseDown,
    flagsChanged,
    scrollWheel
  };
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
  // Seconds since the last input event of any kind reached the session
  // (since the desktop began when there was none). An event system that
  // cannot tell answers 0: the user counts as active.
  virtual double secondsSinceLastInput() const { return 0; }
  // Posts Command-V down and up.
  void postPasteKeystroke();

  // An event tap on the session; the returned id removes it.
  virtual uint64_t addTap(TapCallback callback) = 0;
  virtual void removeTap(uint64_t tap) = 0;

  // ---- Observing taps ----------------------------------------------------
  // The event types a tap callback receives, by their Quartz numbers.
  static constexpr uint32_t kEventTypeLeftMouseDown = 1;
  static constexpr uint32_t kEventTypeLeftMouseUp = 2;
  static constexpr uint32_t kEventTypeMouseMoved = 5;
  static constexpr uint32_t kEventTypeKeyDown = 10;
  static constexpr uint32_t kEventTypeKeyUp = 11;
  static constexpr uint32_t kEventTypeTapDisabledByTimeout = 0xFFFFFFFE;
  static constexpr uint32_t kEventTypeTapDisabledByUserInput = 0xFFFFFFFF;
  static uint32_t eventTypeNumber(InputEvent::Type type);
  // The type a Quartz number names; none for a type events here never have.
  static std::optional<InputEvent::Type> eventType(uint32_t number);
  // The mask bit of one event type (1 << type), as an events-of-interest mask.
  static constexpr uint64_t maskBit(uint32_t type) { return uint64_t{1} << type; }

  // Receives the event type and the user information given at creation,
  // untouched; the event itself passes on unchanged.
  using ObservingTapCallback = std::function<void(uint32_t eventType, void* userInfo)>;
  // An event system without observing taps refuses every one; the
  // simulated desktop keeps them.
  // A disabled tap, or none when the system refuses one.
  virtual std::optional<uint64_t> createObservingTap(uint64_t /*eventsOfInterest*/, ObservingTapCallback /*callback*/,
                                                     void* /*userInfo*/) {
    return std::nullopt;
  }
  virtual void setObservingTapEnabled(uint64_t /*tap*/, bool /*enabled*/) {}
  // False for an invalidated or unknown tap.
  virtual bool isObservingTapEnabled(uint64_t /*tap*/) const { return false; }
  // Removes the tap; its callback is never called again.
  virtual void invalidateObservingTap(uint64_t /*tap*/) {}

  // ---- What the system does to them (scripted by tests) -------------------
  virtual void setObservingTapCreationFails(bool /*fails*/) {}
  // Disables the tap and delivers the pseudo-event of the reason to its
  // callback (a stale one when `stillEnabled`: the notification arrives but
  // the tap stays enabled).
  virtual void disableObservingTapBySystem(uint64_t /*tap*/, bool /*byTimeout*/, bool /*stillEnabled*/ = false) {}
};

}  // namespace rz::platform
