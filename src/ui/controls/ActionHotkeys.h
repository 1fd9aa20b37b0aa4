#pragma once
// The six keyboard shortcuts of the control bubble's actions, their stored
// form, and the monitor that watches the keyboard for them while a
// dictation runs.
//
// Thread safety: ActionHotkeys is a plain value; ActionHotkeyMonitor belongs
// to the main thread.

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

enum class BubbleHotkeyAction { send, paste, undo, redo, deleteWord, close };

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

class ActionHotkeyMonitor {
 public:
  ActionHotkeyMonitor(std::function<bool(BubbleHotkeyAction)> canPerform,
                      std::function<void(BubbleHotkeyAction)> perform);
  ~ActionHotkeyMonitor();

  ActionHotkeys hotkeys;
  bool active = false;

  // Enables the hotkey tap when active, the set is valid and at least one
  // action has a key; otherwise disables it and forgets consumed keys.
  void updateEnabled();
  // Removes the tap for good.
  void stop();
  bool tapEnabled() const { return tapEnabled_; }
  bool isStopped() const { return stopped_; }

 private:
  std::function<bool(BubbleHotkeyAction)> canPerform_;
  std::function<void(BubbleHotkeyAction)> perform_;
  bool tapEnabled_ = false;
  bool stopped_ = false;
};

}  // namespace rz
