/*
 * Takes an input event from posting to its effect on the simulated desktop. An event is journalled
 * and counted as user activity on entry, runs the session stream when there is one, then passes
 * the observing taps and the swallowing taps before it is dispatched as typing, paste, Return or
 * click. The shared desktop state is read and changed under its one lock, while tap callbacks run
 * and journal entries are written with that lock released. Helpers that take a record rather than
 * an identity rely on their caller holding the lock.
 */
#include "platform/events.h"

#include <algorithm>
#include <cmath>

#include <unicode/unistr.h>

#include "platform/desktop_state.h"
#include "platform/main_loop.h"

namespace rz::platform {

// ---------------------------------------------------------------------------
// Events

InputEvent InputEvent::key(uint16_t keyCode, bool down, EventFlags flags, std::string characters) {
  InputEvent event;
  event.type = down ? Type::keyDown : Type::keyUp;
  event.keyCode = keyCode;
  event.flags = flags;
  event.characters = std::move(characters);
  return event;
}

InputEvent InputEvent::mouse(Type type, Point location) {
  InputEvent event;
  event.type = type;
  event.location = location;
  return event;
}

const char* rawText(InputEvent::SourceState state) {
  switch (state) {
    case InputEvent::SourceState::hidSystem: return "hid_system";
    case InputEvent::SourceState::privateState: return "private";
  }
  // Reached only for a value outside the enumerators, since the switch has no default.
  return "hid_system";
}

const char* rawText(InputEvent::Type type) {
  switch (type) {
    case InputEvent::Type::keyDown: return "keyDown";
    case InputEvent::Type::keyUp: return "keyUp";
    case InputEvent::Type::mouseMoved: return "mouseMoved";
    case InputEvent::Type::leftMouseDown: return "leftMouseDown";
    case InputEvent::Type::leftMouseUp: return "leftMouseUp";
    case InputEvent::Type::leftMouseDragged: return "leftMouseDragged";
    case InputEvent::Type::rightMouseDown: return "rightMouseDown";
    case InputEvent::Type::rightMouseUp: return "rightMouseUp";
    case InputEvent::Type::otherMouseDown: return "otherMouseDown";
    case InputEvent::Type::flagsChanged: return "flagsChanged";
    case InputEvent::Type::scrollWheel: return "scrollWheel";
  }
  return "keyDown";
}

namespace {

// Names come out in the fixed order of the calls below, whatever the caller set first: command
// with option gives "command+option", and no flags give an empty string.
std::string flagsText(const EventFlags& flags) {
  std::string text;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!text.empty()) text += '+';
    text += name;
  };
  add(flags.command, "command");
  add(flags.shift, "shift");
  add(flags.option, "option");
  add(flags.control, "control");
  return text;
}

// A host that draws its own single line of text puts the caret at the
// character boundary nearest the click.
void placeCaretAtClick(DesktopState::ElementRecord& record, Point quartz) {
  // Called with the state lock held, and with the click already in top-left Quartz points, the
  // space the element frames use.
  auto& d = record.description;
  const auto width = d.behaviour.clickCaretCharacterWidth;
  // Written as a negated comparison so that a NaN width is refused along with zero and negative
  // ones; the division below needs a positive width.
  if (!width || !(*width > 0) || !d.frame) return;
  // Counted in UTF-16 units, the unit of the text ranges, so a character outside the basic plane
  // counts as two.
  const auto length = static_cast<int64_t>(icu::UnicodeString::fromUTF8(d.value.value_or("")).length());
  // With a frame starting at x 100 and a width of 8, a click at x 121 gives 21 / 8 = 2.625, which
  // rounds to boundary 3.
  const double boundary = std::round((quartz.x - d.frame->minX()) / *width);
  // The clamp comes before the integer cast because casting an out-of-range double is undefined.
  // Boundary 3 in a two-unit text becomes 2, a click left of the frame becomes 0, and a result
  // that is not finite puts the caret at the end.
  const int64_t caret = std::isfinite(boundary)
                            ? static_cast<int64_t>(std::clamp<double>(boundary, 0, static_cast<double>(length)))
                            : length;
  d.selectedTextRange = ax::TextRange{caret, 0};
}

bool acceptsText(const ax::ElementDescription& description) {
  return description.role == "AXTextField" || description.role == "AXTextArea" ||
         description.role == "AXComboBox";
}

}  // namespace

// The weak pointer is for pastes that run later: the scheduled task neither keeps the desktop
// alive nor touches it once it is gone.
SimulatedEventSystem::SimulatedEventSystem(const std::shared_ptr<DesktopState>& state)
    : state_(*state), weak_(state) {}

void SimulatedEventSystem::post(const InputEvent& posted) { enter(posted, false); }

void SimulatedEventSystem::postFromHardware(const InputEvent& event) { enter(event, true); }

void SimulatedEventSystem::enter(const InputEvent& posted, bool fromHardware) {
  // The text is built from the event as posted, so the journal shows it before a tap could change
  // or drop it.
  std::map<std::string, std::string> fields{{"type", rawText(posted.type)},
                                            {"flags", flagsText(posted.flags)},
                                            {"sourceState", rawText(posted.sourceState)},
                                            {"userData", std::to_string(posted.userData)}};
  // Only key down and key up record a key code; the other types, flagsChanged and scrollWheel
  // included, record a position.
  if (posted.type == InputEvent::Type::keyDown || posted.type == InputEvent::Type::keyUp) {
    fields["keyCode"] = std::to_string(posted.keyCode);
  } else {
    fields["x"] = std::to_string(posted.location.x);
    fields["y"] = std::to_string(posted.location.y);
  }
  state_.journal.record("eventPosted", std::move(fields));
  {
    // Activity is stamped on entry, so an event that a tap later swallows still resets the idle
    // time.
    std::lock_guard guard(state_.lock);
    state_.lastInputUptime = state_.scheduler().clock().uptime();
  }
  if (stream_) {
    auto event = stream_->quartzEvent(posted);
    // Zero is the process id that marks hardware input, which lets a tap tell it from events this
    // process posts.
    if (fromHardware) event.sourceProcessID = 0;
    stream_->enter(std::move(event));
  } else {
    // Without a stream the event goes straight to the end stage on the posting thread.
    arrive(posted);
  }
}

// Works in two steps: it copies the interested callbacks under the lock, then runs them with the
// lock released, so a callback can post events or add and remove taps without blocking on a lock
// its own thread holds.
void SimulatedEventSystem::arrive(const InputEvent& posted) {
  // Observing taps see the event as it reached the end of the stream.
  const uint32_t typeNumber = eventTypeNumber(posted.type);
  std::vector<std::pair<ObservingTapCallback, void*>> observers;
  std::vector<TapCallback> taps;
  {
    std::lock_guard guard(state_.lock);
    for (const auto& [id, tap] : state_.observingTaps) {
      // Key down has number 10, so it is wanted when bit 1 << 10 (1024) is set in the mask.
      if (tap.enabled && (tap.eventsOfInterest & maskBit(typeNumber))) observers.emplace_back(tap.callback, tap.userInfo);
    }
    // The copy fixes the list for this event; a swallowing tap added or removed by a callback
    // counts from the next one.
    for (const auto& [id, tap] : state_.taps) taps.push_back(tap);
  }
  for (const auto& [callback, userInfo] : observers) callback(typeNumber, userInfo);
  std::optional<InputEvent> event = posted;
  for (const auto& tap : taps) {
    // Each tap judges what the one before it returned, and the last answer is what gets delivered.
    event = tap(*event);
    if (!event) return;  // swallowed
  }
  deliver(*event);
}

// Delivery acts on the key down alone; the key up is there for the taps. The "v" is not typed as
// text, because the command flag is tested before the characters.
void EventSystem::postPasteKeystroke() {
  EventFlags command;
  command.command = true;
  post(InputEvent::key(InputEvent::kKeyCodeV, true, command, "v"));
  post(InputEvent::key(InputEvent::kKeyCodeV, false, command, "v"));
}

uint64_t SimulatedEventSystem::addTap(TapCallback callback) {
  std::lock_guard guard(state_.lock);
  // Both kinds of tap draw ids from this counter, so an id never names one of each, and passing an
  // observing tap's id to removeTap removes nothing.
  const uint64_t id = state_.nextTap++;
  state_.taps.emplace(id, std::move(callback));
  return id;
}

double SimulatedEventSystem::secondsSinceLastInput() const {
  const auto now = state_.scheduler().clock().uptime();
  Duration last;
  {
    std::lock_guard guard(state_.lock);
    last = state_.lastInputUptime;
  }
  // Converts to fractional seconds: 1500 milliseconds gives 1.5.
  return std::chrono::duration<double>(now - last).count();
}

bool SimulatedEventSystem::canCreateEvents() const {
  std::lock_guard guard(state_.lock);
  return state_.eventsCreatable;
}

void SimulatedEventSystem::removeTap(uint64_t tap) {
  std::lock_guard guard(state_.lock);
  state_.taps.erase(tap);
}

uint32_t EventSystem::eventTypeNumber(InputEvent::Type type) {
  switch (type) {
    case InputEvent::Type::keyDown: return kEventTypeKeyDown;
    case InputEvent::Type::keyUp: return kEventTypeKeyUp;
    case InputEvent::Type::mouseMoved: return kEventTypeMouseMoved;
    case InputEvent::Type::leftMouseDown: return kEventTypeLeftMouseDown;
    case InputEvent::Type::leftMouseUp: return kEventTypeLeftMouseUp;
    case InputEvent::Type::leftMouseDragged: return SessionEvent::kLeftMouseDragged;
    case InputEvent::Type::rightMouseDown: return SessionEvent::kRightMouseDown;
    case InputEvent::Type::rightMouseUp: return SessionEvent::kRightMouseUp;
    case InputEvent::Type::otherMouseDown: return SessionEvent::kOtherMouseDown;
    case InputEvent::Type::flagsChanged: return SessionEvent::kFlagsChanged;
    case InputEvent::Type::scrollWheel: return SessionEvent::kScrollWheel;
  }
  // No event type here has number 0, so it cannot be mistaken for one.
  return 0;
}

// Inverts eventTypeNumber by trying each type, so the numbers live in one table. A new type must
// be added to this list as well, or its number will not be recognised. For example 6 gives
// leftMouseDragged and 7 gives none.
std::optional<InputEvent::Type> EventSystem::eventType(uint32_t number) {
  using Type = InputEvent::Type;
  for (Type type : {Type::keyDown, Type::keyUp, Type::mouseMoved, Type::leftMouseDown, Type::leftMouseUp,
                    Type::leftMouseDragged, Type::rightMouseDown, Type::rightMouseUp, Type::otherMouseDown,
                    Type::flagsChanged, Type::scrollWheel}) {
    if (eventTypeNumber(type) == number) return type;
  }
  return std::nullopt;
}

std::optional<uint64_t> SimulatedEventSystem::createObservingTap(uint64_t eventsOfInterest,
                                                                 ObservingTapCallback callback, void* userInfo) {
  std::lock_guard guard(state_.lock);
  if (state_.observingTapCreationFails) return std::nullopt;
  const uint64_t id = state_.nextTap++;
  // The final false is the enabled flag: the tap sees nothing until setObservingTapEnabled turns
  // it on. The user pointer is stored as given and handed back untouched.
  state_.observingTaps.emplace(id, DesktopState::ObservingTap{eventsOfInterest, std::move(callback), userInfo, false});
  return id;
}

void SimulatedEventSystem::setObservingTapEnabled(uint64_t tap, bool enabled) {
  std::lock_guard guard(state_.lock);
  // An unknown or invalidated id is ignored.
  if (auto found = state_.observingTaps.find(tap); found != state_.observingTaps.end()) found->second.enabled = enabled;
}

bool SimulatedEventSystem::isObservingTapEnabled(uint64_t tap) const {
  std::lock_guard guard(state_.lock);
  auto found = state_.observingTaps.find(tap);
  return found != state_.observingTaps.end() && found->second.enabled;
}

void SimulatedEventSystem::invalidateObservingTap(uint64_t tap) {
  std::lock_guard guard(state_.lock);
  state_.observingTaps.erase(tap);
}

void SimulatedEventSystem::setObservingTapCreationFails(bool fails) {
  std::lock_guard guard(state_.lock);
  // Affects later creations only; existing observing taps stay as they are.
  state_.observingTapCreationFails = fails;
}

// Delivers the notification whatever the tap's mask says, since the pseudo-event numbers are far
// beyond the 64 bits a mask has. An unknown id gets no callback.
void SimulatedEventSystem::disableObservingTapBySystem(uint64_t tap, bool byTimeout, bool stillEnabled) {
  ObservingTapCallback callback;
  void* userInfo = nullptr;
  {
    std::lock_guard guard(state_.lock);
    auto found = state_.observingTaps.find(tap);
    if (found == state_.observingTaps.end()) return;
    // Cleared before the callback runs, so a callback that asks finds the tap disabled and can
    // enable it again; the released lock makes that call possible.
    if (!stillEnabled) found->second.enabled = false;
    callback = found->second.callback;
    userInfo = found->second.userInfo;
  }
  if (callback) callback(byTimeout ? kEventTypeTapDisabledByTimeout : kEventTypeTapDisabledByUserInput, userInfo);
}

void SimulatedEventSystem::deliver(const InputEvent& event) {
  switch (event.type) {
    case InputEvent::Type::keyDown:
      // Tested before the command flag so that Command-Return also reaches pressReturn, which
      // decides what command means for the field.
      if (event.keyCode == InputEvent::kKeyCodeReturn) {
        pressReturn(event.flags);
      } else if (event.flags.command) {
        // No text means "read the pasteboard". Other command shortcuts have no effect here.
        if (event.keyCode == InputEvent::kKeyCodeV) insertIntoFocusedElement(std::nullopt, true);
      } else if (!event.characters.empty() && !event.flags.control) {
        insertIntoFocusedElement(event.characters, false);
      }
      return;
    // The pointer and the button followed the event as it entered the
    // stream (event_stream.cpp).
    case InputEvent::Type::keyUp:
    case InputEvent::Type::leftMouseUp:
    case InputEvent::Type::mouseMoved:
    case InputEvent::Type::leftMouseDragged:
    case InputEvent::Type::rightMouseDown:
    case InputEvent::Type::rightMouseUp:
    case InputEvent::Type::otherMouseDown:
    case InputEvent::Type::flagsChanged:
    case InputEvent::Type::scrollWheel: return;
    case InputEvent::Type::leftMouseDown: {
      // Held to the end of the case, because the window and element pointers below point into the
      // shared tables.
      std::lock_guard guard(state_.lock);
      if (state_.screens.empty() || !state_.clicksApplied) return;
      // Flips from bottom-left to top-left points against the first screen: with its maxY at 900,
      // a click at y 100 becomes 800.
      const Point quartz{event.location.x, state_.screens.front().frame.maxY() - event.location.y};
      // The click lands on the front window there: its application comes
      // forward and the element clicked takes the focus.
      const WindowInfo* hit = nullptr;
      for (const auto& window : state_.windows) {
        if (window.onScreen && window.frame.contains(quartz)) {
          hit = &window;
          break;
        }
      }
      if (!hit) return;
      // Copied before the window is raised, so the element search below does not depend on the
      // pointer into the window table.
      const uint32_t number = hit->number;
      const int32_t owner = hit->ownerPid;
      state_.setFrontmostPid(owner);
      state_.raiseWindow(static_cast<std::size_t>(hit - state_.windows.data()));
      // Searches from the newest element back, so of overlapping elements the one added last takes
      // the click. When none matches, the application has still come forward.
      for (auto it = state_.elements.rbegin(); it != state_.elements.rend(); ++it) {
        const auto& d = it->description;
        if (it->destroyed || d.windowNumber != number || d.role == "AXWindow" || !d.frame ||
            !d.frame->contains(quartz)) {
          continue;
        }
        if (auto* application = state_.application(owner)) {
          application->focused = it->identity;
        } else {
          // An owner with no application record has nowhere to keep its focus, so it is held in
          // the shared state instead.
          state_.looseFocus = it->identity;
        }
        placeCaretAtClick(*it, quartz);
        // A click anywhere inside a send button (its label, its icon) sends.
        const DesktopState::ElementRecord* clicked = &*it;
        for (int depth = 0; clicked && depth < 16 && !clicked->description.behaviour.sendClears; ++depth) {
          clicked = clicked->description.parent ? state_.liveElement(*clicked->description.parent) : nullptr;
        }
        if (clicked) state_.sendComposer(*clicked);
        break;
      }
      return;
    }
  }
}

// Chooses the target now and inserts the text now or later. A missing text means a paste; the
// focus is settled when the key goes down, so a late paste still lands in the element that was
// focused then, not the one focused when it runs.
void SimulatedEventSystem::insertIntoFocusedElement(const std::optional<std::string>& text, bool fromPasteboard) {
  std::optional<uint64_t> target;
  Duration readDelay{0};
  {
    std::lock_guard guard(state_.lock);
    target = state_.keyboardFocusIdentity();
    if (!target) return;
    auto* record = state_.liveElement(*target);
    // Keys pressed while something other than a text element has the focus are dropped without a
    // journal entry.
    if (!record || !acceptsText(record->description)) return;
    if (fromPasteboard && record->description.behaviour.ignoresPaste) return;
    // Typed text keeps the zero delay and is inserted at once; only a paste can be late.
    if (fromPasteboard) readDelay = record->description.behaviour.pasteReadDelay;
  }
  // The host reads the pasteboard when it gets to it, which may be after
  // the pasteboard changed again.
  auto apply = [weak = weak_, identity = *target, text] {
    // The task may run after the desktop is gone, so it has to obtain the state again and give up
    // if it cannot.
    auto owner = weak.lock();
    if (!owner) return;
    auto& state = *owner;
    int64_t inserted = 0;
    int32_t pid = 0;
    {
      std::lock_guard guard(state.lock);
      // Looked up again by identity because the earlier record pointer is not valid once the lock
      // was released; an element that has gone by now receives nothing.
      auto* record = state.liveElement(identity);
      if (!record) return;
      std::optional<std::string> content = text;
      if (!content) {
        for (const auto& item : state.pasteboardItems) {
          // The first item that offers text wins. If none does, nothing is inserted and no
          // "pasteApplied" is recorded.
          if ((content = item.string())) break;
        }
      }
      if (!content) return;
      inserted = state.insertText(*record, *content);
      pid = record->description.pid;
    }
    if (!text) {
      state.journal.record("pasteApplied", {{"pid", std::to_string(pid)},
                                            {"element", std::to_string(identity)},
                                            {"characters", std::to_string(inserted)}});
    }
  };
  if (readDelay <= Duration::zero()) {
    // Takes the lock itself, so it must stay outside the locked block above.
    apply();
  } else {
    state_.scheduler().schedule(readDelay, state_.runner(), std::move(apply));
  }
}

// Works out whether Return sends or breaks the line, then applies what the host does on sending.
// With no focused text element it returns before the journal entry.
void SimulatedEventSystem::pressReturn(const EventFlags& flags) {
  const char* outcome = "kept";
  uint64_t identity = 0;
  int32_t pid = 0;
  {
    std::lock_guard guard(state_.lock);
    auto target = state_.keyboardFocusIdentity();
    if (!target) return;
    auto* record = state_.liveElement(*target);
    if (!record || !acceptsText(record->description)) return;
    // Copied out because both are needed after the replace case may have moved the element table.
    identity = record->identity;
    pid = record->description.pid;
    const auto& behaviour = record->description.behaviour;
    // A field that sends only on Command-Return sends when command is held; other fields send on
    // either form.
    const bool sends = !behaviour.sendsOnlyOnCommandReturn || flags.command;
    if (!sends) {
      state_.insertText(*record, "\n");
      outcome = "newline";
    }
    // A line break is already done, so it maps to keep, which leaves the outcome at "newline". A
    // field that sends but is set to keep has its text untouched and reports "kept".
    switch (sends ? behaviour.onReturn : ax::ElementBehaviour::OnReturn::keep) {
      case ax::ElementBehaviour::OnReturn::keep: break;
      case ax::ElementBehaviour::OnReturn::clear:
        // The element keeps its identity and focus here, unlike in the replace case.
        record->description.value = std::string();
        record->description.selectedTextRange = ax::TextRange{0, 0};
        state_.notify(identity, pid, "AXValueChanged");
        outcome = "cleared";
        break;
      case ax::ElementBehaviour::OnReturn::replace: {
        // The host sends the message and puts a fresh, empty field where the
        // old one was.
        record->destroyed = true;
        // Copied from the old record so the new field inherits its frame, role and behaviour; only
        // the text and selection start fresh.
        ax::ElementDescription fresh = record->description;
        fresh.value = std::string();
        fresh.selectedTextRange = ax::TextRange{0, 0};
        const uint64_t replacement = state_.nextIdentity++;
        state_.elements.push_back({replacement, std::move(fresh), false});  // `record` is stale from here
        // Focus moves before the notifications go out, so the state already names the new field
        // when the focus change is announced.
        if (auto* application = state_.application(pid)) {
          application->focused = replacement;
        } else {
          state_.looseFocus = replacement;
        }
        // The order tells the story to observers: the old element goes, the new one appears, then
        // it takes the focus.
        state_.notify(identity, pid, "AXUIElementDestroyed");
        state_.notify(replacement, pid, "AXCreated");
        state_.notify(replacement, pid, "AXFocusedUIElementChanged");
        outcome = "replaced";
        break;
      }
    }
  }
  state_.journal.record("returnApplied",
                        {{"pid", std::to_string(pid)}, {"element", std::to_string(identity)}, {"outcome", outcome}});
}

// ---- Scripting.

void SimulatedEventSystem::setCreationAvailable(bool available) {
  std::lock_guard guard(state_.lock);
  // Only answers canCreateEvents; posting does not consult it, so a poster has to ask first.
  state_.eventsCreatable = available;
}

void SimulatedEventSystem::setClicksApplied(bool applied) {
  std::lock_guard guard(state_.lock);
  // When off, a left mouse down is still journalled and shown to the taps, but it activates no
  // window and moves no focus.
  state_.clicksApplied = applied;
}

}  // namespace rz::platform
