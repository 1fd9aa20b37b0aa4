// Reading the stored hotkey set, with the repairs of older stored forms.

#include <set>

#include <nlohmann/json.hpp>

#include "ui/controls/ActionHotkeys.h"

namespace rz {

namespace {

std::optional<ActionHotkeys> storedRecord(const platform::UserDefaults& defaults) {
  auto data = defaults.data(ActionHotkeys::kDefaultsKey);
  if (!data) return std::nullopt;
  const std::string text(data->begin(), data->end());
  if (auto record = ActionHotkeys::decode(text); record && record->isValid()) return record;

  // Older builds stored four or five of the six keys.
  auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  const std::set<std::string> base = {"send", "paste", "undo", "close"};
  auto with = [&](const char* extra) {
    auto set = base;
    set.insert(extra);
    return set;
  };
  if (keys != base && keys != with("deleteWord") && keys != with("redo")) return std::nullopt;
  if (!object.contains("deleteWord")) object["deleteWord"] = "backspace";
  if (!object.contains("redo")) object["redo"] = "rightArrow";
  if (auto record = ActionHotkeys::decode(object.dump()); record && record->isValid()) return record;
  return std::nullopt;
}

}  // namespace

ActionHotkeys ActionHotkeys::load(const platform::UserDefaults& defaults) {
  if (auto record = storedRecord(defaults)) return *record;
  if (auto legacy = defaults.string(kLegacyAddTextShortcutKey)) {
    auto choice = actionHotkeyFromText(*legacy);
    const bool allowed = choice && (*choice == ActionHotkey::enter || *choice == ActionHotkey::commandEnter ||
                                    *choice == ActionHotkey::optionEnter || *choice == ActionHotkey::controlEnter ||
                                    *choice == ActionHotkey::shiftEnter || *choice == ActionHotkey::off);
    if (allowed) {
      ActionHotkeys record;
      record.paste = *choice;
      record.send = *choice == ActionHotkey::enter ? ActionHotkey::off : ActionHotkey::enter;
      return record;
    }
  }
  return ActionHotkeys();
}

}  // namespace rz
