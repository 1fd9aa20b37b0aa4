/*
 * Serves the bubble's controls with three independent pieces: merging obstacles for the network
 * message, watching the network path, and handling action hotkeys. Path reports arrive on the
 * observer's queue, hop to the main loop and reach the callback when they differ from the last
 * one. Hotkeys travel as JSON text through decode into an ActionHotkeys value; isValid then guards
 * both saving and key matching, so a conflicting set is neither stored nor acted on.
 */
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/NetworkQualityMessagePlacement.h"
#include "ui/controls/ActionHotkeys.h"
#include "ui/controls/NetworkPathObserver.h"
#include "ui/controls/WebInterfaceActionFailure.h"

namespace rz {

// --- Network quality placement --------------------------------------------------

std::vector<NetworkQualityMessagePlacement::Obstacle> NetworkQualityConversationObstaclePolicy::merged(
    const std::vector<NetworkQualityMessagePlacement::Obstacle>& conversationObstacles,
    std::optional<platform::Rect> actionControlsFrame) {
  // Action-control obstacles among the conversation's are dropped and the current frame, if
  // usable, is appended, so the result holds at most one, in last place. The other obstacles keep
  // their order.
  std::vector<NetworkQualityMessagePlacement::Obstacle> result;
  for (const auto& obstacle : conversationObstacles) {
    if (obstacle.kind != NetworkQualityMessagePlacement::ObstacleKind::actionControls) result.push_back(obstacle);
  }
  if (actionControlsFrame && NetworkQualityMessagePlacement::usable(*actionControlsFrame)) {
    result.push_back({NetworkQualityMessagePlacement::ObstacleKind::actionControls, *actionControlsFrame});
  }
  return result;
}

// --- Network path observer ----------------------------------------------------------

void SystemNetworkPathObserver::start() {
  {
    // The lock covers just the flag, so of several calls one goes on to install the handler, and
    // the monitor is set up outside the lock.
    std::lock_guard guard(lock_);
    if (didStart_) return;
    didStart_ = true;
  }
  // A report may still be running on the observer's queue while the
  // observer goes away on the main thread: the hop to the main loop checks
  // that the observer is still there.
  monitor_.setUpdateHandler([this, alive = alive_](const platform::NetworkPath& path) {
    const auto snapshot = NetworkPathSnapshot::of(path);
    mainThread_.post([this, alive, snapshot] {
      if (*alive) deliver(snapshot);
    });
  });
  monitor_.start(queue_);
}

void SystemNetworkPathObserver::deliver(const NetworkPathSnapshot& snapshot) {
  // An unchanged snapshot is swallowed. A new one is stored before the callback runs, so a
  // callback that reads the observer's state finds it already current.
  if (snapshot == current_) return;
  current_ = snapshot;
  if (onUpdate) onUpdate(snapshot);
}

bool SystemNetworkPathObserver::didStart() const {
  std::lock_guard guard(lock_);
  return didStart_;
}

// --- Action hotkeys ------------------------------------------------------------------

namespace {
// Parsing searches this table, so a hotkey added to the enum must be listed here and given a text
// in rawText, or its saved text is rejected.
constexpr ActionHotkey kAllHotkeys[] = {
    ActionHotkey::enter,        ActionHotkey::space,       ActionHotkey::leftArrow,    ActionHotkey::rightArrow,
    ActionHotkey::backspace,    ActionHotkey::escape,      ActionHotkey::commandEnter, ActionHotkey::optionEnter,
    ActionHotkey::controlEnter, ActionHotkey::shiftEnter,  ActionHotkey::off,
};
}  // namespace

// These texts are the stored format, so changing one makes settings saved under the old spelling
// fail to decode.
const char* rawText(ActionHotkey hotkey) {
  switch (hotkey) {
    case ActionHotkey::enter: return "enter";
    case ActionHotkey::space: return "space";
    case ActionHotkey::leftArrow: return "leftArrow";
    case ActionHotkey::rightArrow: return "rightArrow";
    case ActionHotkey::backspace: return "backspace";
    case ActionHotkey::escape: return "escape";
    case ActionHotkey::commandEnter: return "commandEnter";
    case ActionHotkey::optionEnter: return "optionEnter";
    case ActionHotkey::controlEnter: return "controlEnter";
    case ActionHotkey::shiftEnter: return "shiftEnter";
    case ActionHotkey::off: return "off";
  }
  return "off";
}

std::optional<ActionHotkey> actionHotkeyFromText(const std::string& text) {
  for (auto hotkey : kAllHotkeys) {
    if (text == rawText(hotkey)) return hotkey;
  }
  return std::nullopt;
}

// Compares each pair once; off may repeat because it matches no key. Send and close both on enter
// make the set invalid, while undo and redo both off do not.
bool ActionHotkeys::isValid() const {
  const ActionHotkey all[] = {send, paste, undo, redo, deleteWord, close};
  for (size_t i = 0; i < std::size(all); ++i) {
    for (size_t j = i + 1; j < std::size(all); ++j) {
      if (all[i] != ActionHotkey::off && all[i] == all[j]) return false;
    }
  }
  return true;
}

bool ActionHotkeys::hasAnyKey() const {
  for (auto hotkey : {send, paste, undo, redo, deleteWord, close}) {
    if (hotkey != ActionHotkey::off) return true;
  }
  return false;
}

const char* rawText(BubbleHotkeyAction action) {
  switch (action) {
    case BubbleHotkeyAction::send: return "send";
    case BubbleHotkeyAction::paste: return "paste";
    case BubbleHotkeyAction::undo: return "undo";
    case BubbleHotkeyAction::redo: return "redo";
    case BubbleHotkeyAction::deleteWord: return "deleteWord";
    case BubbleHotkeyAction::close: return "close";
  }
  return "send";
}

namespace {

constexpr uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;
constexpr uint64_t kSecondaryFunction = 0x800000;
constexpr int64_t kReturnKey = 36, kKeypadEnter = 76;

// Modifiers must match exactly within the five masked flags, and other flag bits are ignored.
// Command with Return gives 0x100000 and matches commandEnter; adding Shift gives 0x120000 and
// matches nothing. Return and keypad Enter count as the same key.
bool matches(ActionHotkey hotkey, int64_t keyCode, uint64_t flags) {
  const bool isEnter = keyCode == kReturnKey || keyCode == kKeypadEnter;
  const uint64_t modifiers = flags & (kShift | kControl | kOption | kCommand | kSecondaryFunction);
  switch (hotkey) {
    case ActionHotkey::enter: return isEnter && modifiers == 0;
    case ActionHotkey::space: return keyCode == 49 && modifiers == 0;
    // The arrow keys carry the function flag of their own.
    case ActionHotkey::leftArrow: return keyCode == 123 && (modifiers & ~kSecondaryFunction) == 0;
    case ActionHotkey::rightArrow: return keyCode == 124 && (modifiers & ~kSecondaryFunction) == 0;
    case ActionHotkey::backspace: return keyCode == 51 && modifiers == 0;
    case ActionHotkey::escape: return keyCode == 53 && modifiers == 0;
    case ActionHotkey::commandEnter: return isEnter && modifiers == kCommand;
    case ActionHotkey::optionEnter: return isEnter && modifiers == kOption;
    case ActionHotkey::controlEnter: return isEnter && modifiers == kControl;
    case ActionHotkey::shiftEnter: return isEnter && modifiers == kShift;
    case ActionHotkey::off: return false;
  }
  return false;
}

}  // namespace

// The hotkeys of a valid set differ and no key press satisfies two of them, so at most one entry
// can match and the order of the list does not decide the result.
std::optional<BubbleHotkeyAction> ActionHotkeys::action(int64_t keyCode, uint64_t flags) const {
  if (!isValid()) return std::nullopt;
  const std::pair<BubbleHotkeyAction, ActionHotkey> inOrder[] = {
      {BubbleHotkeyAction::send, send},   {BubbleHotkeyAction::paste, paste},
      {BubbleHotkeyAction::undo, undo},   {BubbleHotkeyAction::redo, redo},
      {BubbleHotkeyAction::deleteWord, deleteWord}, {BubbleHotkeyAction::close, close}};
  for (const auto& [action, hotkey] : inOrder) {
    if (hotkey != ActionHotkey::off && matches(hotkey, keyCode, flags)) return action;
  }
  return std::nullopt;
}

std::string ActionHotkeys::json() const {
  nlohmann::json object = {{"send", rawText(send)},   {"paste", rawText(paste)},
                           {"undo", rawText(undo)},   {"redo", rawText(redo)},
                           {"deleteWord", rawText(deleteWord)}, {"close", rawText(close)}};
  return object.dump();
}

std::optional<ActionHotkeys> ActionHotkeys::decode(const std::string& text) {
  // Exceptions are turned off, so malformed text yields a discarded value, which is not an object
  // and ends in nullopt here.
  auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  ActionHotkeys result;
  // All six keys must be present with known texts; extra keys are ignored. Two actions on the same
  // key still decode, so a caller has to ask isValid about conflicts.
  for (auto [key, field] : {std::pair{"send", &result.send}, std::pair{"paste", &result.paste},
                            std::pair{"undo", &result.undo}, std::pair{"redo", &result.redo},
                            std::pair{"deleteWord", &result.deleteWord}, std::pair{"close", &result.close}}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto hotkey = actionHotkeyFromText(it->get<std::string>());
    if (!hotkey) return std::nullopt;
    *field = *hotkey;
  }
  return result;
}

void ActionHotkeys::save(platform::UserDefaults& defaults) const {
  // Throws before touching the defaults, so a rejected set leaves the earlier saved one in place.
  if (!isValid()) throw WebInterfaceActionFailure("Choose a different hotkey for each action.");
  const auto text = json();
  defaults.set(kDefaultsKey, platform::PlistValue(platform::PlistData(text.begin(), text.end())));
}

}  // namespace rz
