#pragma once
// The six keyboard shortcuts of the control bubble's actions, their stored
// form and the rule that maps a key press to an action. The monitor that
// watches the keyboard for them is in ActionHotkeyMonitor.h.
//
// Thread safety: a plain value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/settings_store.h"

namespace rz {

enum class ActionHotkey {
  enter,
  space,
  leftArrow,
  rightArrow,
  backspace,
  escape,
  commandEnter,
  optionEnter,
  controlEnter,
  shiftEnter,
  off,
};
const char* rawText(ActionHotkey hotkey);
std::optional<ActionHotkey> actionHotkeyFromText(const std::string& text);

// Also the order in which a key press is matched.
enum class BubbleHotkeyAction { send, paste, undo, redo, deleteWord, close };
const char* rawText(BubbleHotkeyAction action);  // "send", "paste", ...

struct ActionHotkeys {
  static constexpr const char* kDefaultsKey = "RirerezuduActionHotkeys";

  ActionHotkey send = ActionHotkey::enter;
  ActionHotkey paste = ActionHotkey::space;
  ActionHotkey undo = ActionHotkey::leftArrow;
  ActionHotkey redo = ActionHotkey::rightArrow;
  ActionHotkey deleteWord = ActionHotkey::backspace;
  ActionHotkey close = ActionHotkey::escape;
  bool operator==(const ActionHotkeys&) const = default;

  // No two actions share a choice (`off` excepted).
  bool isValid() const;
  bool hasAnyKey() const;
  // The action a key press with these Quartz flags runs; none for an
  // invalid set. Caps Lock and the numeric-pad flag never prevent a match,
  // nor the function flag for the arrows.
  std::optional<BubbleHotkeyAction> action(int64_t keyCode, uint64_t flags) const;
  // {"close":…,"deleteWord":…,"paste":…,"redo":…,"send":…,"undo":…}
  std::string json() const;
  // All six keys with known values; other keys ignored. None otherwise.
  static std::optional<ActionHotkeys> decode(const std::string& json);
  // Stores the JSON form as data under "RirerezuduActionHotkeys". Throws
  // WebInterfaceActionFailure "Choose a different hotkey for each action."
  // for an invalid set (nothing is written).
  void save(platform::UserDefaults& defaults) const;
  // The user's set: the stored record (repairing an older four- or five-key
  // form), else the older "RirerezuduAddTextShortcut" choice, else the
  // defaults. Reads only.
  static ActionHotkeys load(const platform::UserDefaults& defaults);
  static constexpr const char* kLegacyAddTextShortcutKey = "RirerezuduAddTextShortcut";
};

}  // namespace rz
