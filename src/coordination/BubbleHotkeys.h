#pragma once
// The coordinator's side of the control bubble's hotkeys: when a matched key
// may act (no destination work in flight, the bubble offers the action and
// the destination's application is in front), and the action itself, run
// a moment later on the main loop only if the dictation, its session and
// the front application are still the ones the key was pressed in.
//
// Threads: main thread only.

#include <cstdint>
#include <memory>
#include <optional>

#include "dictation/DictationController.h"
#include "ui/controls/ActionHotkeyMonitor.h"

namespace rz {

// What the hotkeys read from the coordinator; the composition root
// implements it.
class BubbleHotkeyHost {
 public:
  virtual ~BubbleHotkeyHost() = default;
  // A focus return to the destination or a paste insertion is running.
  virtual bool destinationWorkRunning() const = 0;
  // The process of the current destination field, else of the opaque
  // I-beam target; none with neither.
  virtual std::optional<int32_t> destinationProcessID() const = 0;
  virtual std::optional<int32_t> frontmostProcessID() const = 0;
  virtual DictationController::State dictationState() const = 0;
  virtual uint64_t dictationSessionID() const = 0;
  virtual bool bubbleCanPerformHotkey(BubbleHotkeyAction action) const = 0;
  virtual bool bubblePerformHotkey(BubbleHotkeyAction action) = 0;
};

class BubbleHotkeys {
 public:
  // The monitor over `taps` with the set stored in `hotkeys`, asking `host`
  // and performing on `mainThread` (which outlives the monitor); not yet
  // installed.
  static std::shared_ptr<ActionHotkeyMonitor> makeMonitor(std::shared_ptr<BubbleHotkeyHost> host,
                                                          ActionHotkeyMonitor::TapOperations taps,
                                                          ActionHotkeys hotkeys, platform::TaskRunner& mainThread);
  // Hotkeys listen while the dictation is in any state but idle.
  static void follow(ActionHotkeyMonitor& monitor, DictationController::State state);
};

}  // namespace rz
