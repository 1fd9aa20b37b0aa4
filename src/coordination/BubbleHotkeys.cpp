/*
 * Connects the hotkey monitor to the coordinator through two closures over the host: one decides
 * whether a key may act, the other posts the action to the main loop. The monitor's actionInFlight
 * flag spans both stages and is cleared by the posted task.
 */
#include "coordination/BubbleHotkeys.h"

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"

namespace rz {

std::shared_ptr<ActionHotkeyMonitor> BubbleHotkeys::makeMonitor(std::shared_ptr<BubbleHotkeyHost> host,
                                                                ActionHotkeyMonitor::TapOperations taps,
                                                                ActionHotkeys hotkeys,
                                                                platform::TaskRunner& mainThread) {
  // The action's task clears the monitor's flag; the monitor does not live
  // yet when its closures are made.
  auto self = std::make_shared<std::weak_ptr<ActionHotkeyMonitor>>();
  auto canPerform = [host](BubbleHotkeyAction action) {
    if (host->destinationWorkRunning() || !host->bubbleCanPerformHotkey(action)) return false;
    const auto destination = host->destinationProcessID();
    // The destination is tested first because two empty optionals compare equal; without that
    // test, no destination and no front application would count as a match.
    return destination && host->frontmostProcessID() == destination;
  };
  auto perform = [host, self, &mainThread](BubbleHotkeyAction action) {
    // These values are taken at the key press and compared again in the posted task.
    const auto state = host->dictationState();
    const auto session = host->dictationSessionID();
    const auto destination = host->destinationProcessID();
    mainThread.post([host, self, action, state, session, destination] {
      // The key was meant for this dictation in this application only.
      const bool unchanged = host->dictationState() == state && host->dictationSessionID() == session &&
                             host->frontmostProcessID() == destination;
      if (unchanged && host->bubblePerformHotkey(action)) {
        Diagnostics::shared().record(std::string("[ActionHotkey] action=") + rawText(action) + " phase=dispatched");
      }
      // Cleared even when the action was dropped or refused. The pointer is weak because the
      // monitor owns this closure, and a strong one would keep it alive forever.
      if (auto monitor = self->lock()) monitor->actionInFlight = false;
    });
  };
  auto monitor = std::make_shared<ActionHotkeyMonitor>(hotkeys, std::move(taps), std::move(canPerform),
                                                       std::move(perform));
  *self = monitor;
  return monitor;
}

void BubbleHotkeys::follow(ActionHotkeyMonitor& monitor, DictationController::State state) {
  monitor.active = state != DictationController::State::idle;
  monitor.updateEnabled();
}

}  // namespace rz
