#pragma once
// Watches the keyboard for the control bubble's hotkeys while a dictation
// runs: an active tap at the head of the session's event stream turns a
// hardware key press that matches an action the bubble offers into that
// action and swallows the press, its repeats and its key-up, so the
// frontmost application never sees half a keystroke. Keys a process posts
// (this helper's own Return and paste keys included) always pass.
//
// The tap exists from `install` to `stop` and is enabled only while it has
// work: while active with a usable set, or while a swallowed key still owes
// its key-up. A key-up the system kept from the tap (it disabled the tap) is
// never awaited: the monitor forgets the keys it swallowed when the tap is
// disabled and when it stops, so no key stays swallowed in every
// application.
//
// Lifetime: the tap reaches the monitor through a record the monitor clears
// when it stops; `stop` (the destructor runs it) must come before the
// monitor goes.
//
// Threads: main thread only; the tap's callbacks run on the main loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "platform/clock.h"
#include "ui/controls/ActionHotkeys.h"

namespace rz {

namespace platform {
class SessionEventStream;
}

// What the tap reads from a key event.
struct ActionHotkeyEvent {
  int64_t keyCode = 0;
  uint64_t flags = 0;
  bool isAutorepeat = false;
  int64_t sourceProcessID = 0;  // 0: the hardware
};

class ActionHotkeyMonitor {
 public:
  using Tap = uint64_t;
  static constexpr uint32_t kKeyDown = 10;
  static constexpr uint32_t kKeyUp = 11;
  static constexpr uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
  static constexpr uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;
  static constexpr uint64_t kEventMask = 0xC00;  // key-down and key-up

  // Answers whether to swallow the event of this type.
  using Receiver = std::function<bool(uint32_t type, const ActionHotkeyEvent& event)>;
  // The tap primitives; replaceable so the sequences can be driven without
  // a desktop.
  struct TapOperations {
    // An enabled key tap whose callback hands each event to `receiver`, or
    // none when the system refuses one.
    std::function<std::optional<Tap>(Receiver receiver)> create;
    std::function<void(Tap, bool enabled)> setEnabled;
    std::function<bool(Tap)> isEnabled;
    std::function<void(Tap)> invalidate;

    // An active key tap at the head of `stream`, its callbacks on
    // `mainThread`; both must outlive the monitor's tap.
    static TapOperations session(platform::SessionEventStream& stream, platform::TaskRunner& mainThread);
  };

  ActionHotkeyMonitor(ActionHotkeys hotkeys, TapOperations taps, std::function<bool(BubbleHotkeyAction)> canPerform,
                      std::function<void(BubbleHotkeyAction)> perform);
  ~ActionHotkeyMonitor();
  ActionHotkeyMonitor(const ActionHotkeyMonitor&) = delete;
  ActionHotkeyMonitor& operator=(const ActionHotkeyMonitor&) = delete;

  // Written by the owner: the user's set, and whether a dictation is under
  // way. `updateEnabled` applies them.
  ActionHotkeys hotkeys;
  bool active = false;
  // An action handed to `perform` that the owner has not finished; the
  // owner clears it. Further presses are swallowed without a second action.
  bool actionInFlight = false;

  // Creates the tap, disabled; false when the system refuses one. True at
  // once when a tap exists.
  [[nodiscard]] bool install();
  void updateEnabled();
  // Removes the tap and forgets every swallowed key; harmless twice.
  void stop();
  // One event from the tap; true: swallow it.
  bool receive(uint32_t type, const ActionHotkeyEvent& input);

  bool isInstalled() const { return tap_.has_value(); }
  bool tapEnabled() const;
  const std::set<int64_t>& consumedKeys() const { return consumedKeys_; }

 private:
  struct Link {
    ActionHotkeyMonitor* monitor = nullptr;
  };
  void setTapEnabled(bool enabled);

  TapOperations taps_;
  std::function<bool(BubbleHotkeyAction)> canPerform_;
  std::function<void(BubbleHotkeyAction)> perform_;
  std::shared_ptr<Link> link_;
  std::optional<Tap> tap_;
  std::set<int64_t> consumedKeys_;
};

}  // namespace rz
