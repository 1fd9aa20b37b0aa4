// Reading the stored hotkey set, with the repairs of older stored forms.

#include <optional>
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

ActionHotkeys readHotkeys(const platform::UserDefaults& defaults) {
  if (auto record = storedRecord(defaults)) return *record;
  if (auto legacy = defaults.string(ActionHotkeys::kLegacyAddTextShortcutKey)) {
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

}  // namespace

// Read for every state the web pages are sent: while the store is unchanged
// the set last read from it is still the answer, without reading and
// decoding the record again.
ActionHotkeys ActionHotkeys::load(const platform::UserDefaults& defaults) {
  struct Last {
    uint64_t token = 0;
    ActionHotkeys hotkeys;
  };
  thread_local std::optional<Last> last;
  const uint64_t token = defaults.changeToken();
  if (last && last->token == token) return last->hotkeys;
  last = Last{token, readHotkeys(defaults)};
  return last->hotkeys;
}

}  // namespace rz
