/*
 * Models menu-bar items and their menus, and loads their icons. Opening a menu runs its delegate
 * and marks it open; only then can an item be chosen, which closes the menu and runs the action.
 * Key equivalents go through the same choice. When a control file is set, its commands call these
 * same methods on the newest item, and each is answered with a JSON line showing the state
 * afterwards.
 */
#include "platform/status_item.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/control_file.h"
#include "platform/files.h"
#include "platform/main_loop.h"
#include "platform/side_effects.h"

namespace rz::platform {

namespace {

// An image file larger than this is not a menu-bar icon.
constexpr uint64_t kMaxImageBytes = 16ull << 20;

// Items "Open", a separator and "Quit" give "Open\n-\nQuit".
std::string titlesOf(const Menu& menu) {
  std::string titles;
  bool first = true;
  for (const auto& item : menu.items()) {
    if (!first) titles += '\n';
    first = false;
    titles += item.isSeparator ? std::string("-") : item.title;
  }
  return titles;
}

// Calling an empty std::function throws, so an item without an action is refused here.
bool choosable(const MenuItem& item) {
  return !item.isSeparator && item.enabled && static_cast<bool>(item.action);
}

}  // namespace

std::optional<Image> loadImage(const std::filesystem::path& path) {
  std::error_code error;
  auto bytes = files::readFile(path, error, kMaxImageBytes);
  if (!bytes) return std::nullopt;
  static const std::string kPng("\x89PNG\r\n\x1a\n", 8);
  static const std::string kIcns("icns", 4);
  Image image;
  // 24 bytes cover the 8-byte signature, the chunk's 4-byte length and 4-byte type, then width at
  // 16 and height at 20, so the reads below stay inside the data. A shorter PNG ends in the last
  // branch and is refused.
  if (bytes->starts_with(kPng) && bytes->size() >= 24) {
    // The IHDR chunk follows the signature: width and height, big-endian.
    auto readBE = [&](std::size_t at) {
      uint32_t value = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise extend its
        // sign over the higher bits. Bytes 00 00 01 00 give 256.
        value = (value << 8) | static_cast<unsigned char>((*bytes)[at + i]);
      }
      return value;
    };
    if (bytes->compare(12, 4, "IHDR") != 0) return std::nullopt;
    image.width = readBE(16);
    image.height = readBE(20);
  } else if (bytes->starts_with(kIcns)) {
    // The ICNS contents are not parsed; such a file gets this fixed size.
    image.width = 512;
    image.height = 512;
  } else {
    return std::nullopt;
  }
  image.name = path.filename().string();
  image.path = path;
  return image;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.isSeparator = true;
  item.enabled = false;
  return item;
}

// The first match wins. The pointer leads into items_, so it holds only until the menu's items
// change.
const MenuItem* Menu::itemWithTitle(const std::string& title) const {
  for (const auto& item : items_) {
    if (!item.isSeparator && item.title == title) return &item;
  }
  return nullptr;
}

// An item not made by a StatusBar has no journal set and records into the shared one.
void StatusItem::setImage(std::optional<Image> image) {
  image_ = std::move(image);
  (journal_ ? *journal_ : SideEffectJournal::shared()).record(
      "statusItemImage", {{"image", image_ ? image_->name : std::string()},
                          {"template", image_ && image_->isTemplate ? "true" : "false"}});
}

void StatusItem::setToolTip(std::string toolTip) {
  toolTip_ = std::move(toolTip);
  (journal_ ? *journal_ : SideEffectJournal::shared()).record("statusItemToolTip", {{"toolTip", toolTip_}});
}

std::shared_ptr<StatusItem> StatusBar::statusItem() {
  RZ_ASSERT_MAIN_THREAD();
  auto item = std::make_shared<StatusItem>();
  item->journal_ = &journal_;
  items_.push_back(item);
  journal_.record("statusItemCreated");
  startControlFileWatch();
  return item;
}

std::vector<std::shared_ptr<StatusItem>> StatusBar::items() const { return items_; }

bool StatusBar::openMenu(StatusItem& item) {
  RZ_ASSERT_MAIN_THREAD();
  // A reference of its own keeps the menu alive even if the delegate gives the item another one.
  auto menu = item.menu();
  if (!menu) return false;
  // The delegate may replace every item, so it is copied before the call.
  if (auto delegate = menu->delegate_) delegate(*menu);
  menu->open_ = true;
  // Titles are taken after the delegate ran, so the journal shows the rebuilt menu.
  journal_.record("statusMenuOpened", {{"titles", titlesOf(*menu)}});
  return true;
}

bool StatusBar::chooseItem(StatusItem& item, const std::string& title) {
  RZ_ASSERT_MAIN_THREAD();
  auto menu = item.menu();
  if (!menu || !menu->open_) return false;
  const MenuItem* chosen = menu->itemWithTitle(title);
  if (chosen == nullptr || !choosable(*chosen)) return false;
  // Copied: the action may rebuild the menu under our feet.
  MenuItem copy = *chosen;
  // Closed before the action runs, so an action that opens the menu again is not undone
  // afterwards.
  menu->open_ = false;
  journal_.record("statusMenuItemChosen",
                                     {{"title", copy.title}, {"action", copy.actionName}});
  copy.action();
  return true;
}

bool StatusBar::performKeyEquivalent(StatusItem& item, const std::string& key) {
  RZ_ASSERT_MAIN_THREAD();
  auto menu = item.menu();
  if (!menu || !menu->open_ || key.empty()) return false;
  for (const auto& candidate : menu->items()) {
    if (candidate.keyEquivalent == key && choosable(candidate)) {
      // Returning at once matters: the action may have rebuilt the vector this loop walks.
      return chooseItem(item, candidate.title);
    }
  }
  return false;
}

void StatusBar::closeMenu(StatusItem& item) {
  if (item.menu()) item.menu()->open_ = false;
}

void StatusBar::reset() { items_.clear(); }

void StatusBar::setControlFile(std::filesystem::path control) {
  controlFile_ = std::move(control);
  if (!items_.empty()) startControlFileWatch();
}

void StatusBar::startControlFileWatch() {
  // Called both when an item is created and when the control file is set, so whichever comes
  // second starts the poll. watching_ is not reset, which keeps it to one poll per bar.
  if (watching_ || controlFile_.empty()) return;
  watching_ = true;
  const std::filesystem::path replies = controlFile_.string() + ".replies";

  // Holds the path by value because the poll keeps using this lambda after the function has
  // returned.
  auto reply = [replies](const std::string& command, bool ok, StatusItem* item) {
    nlohmann::json line{{"command", command}, {"ok", ok}};
    nlohmann::json items = nlohmann::json::array();
    if (item != nullptr && item->menu()) {
      for (const auto& entry : item->menu()->items()) {
        items.push_back({{"title", entry.title},
                         {"enabled", entry.enabled},
                         {"keyEquivalent", entry.keyEquivalent},
                         {"toolTip", entry.toolTip},
                         {"separator", entry.isSeparator}});
      }
    }
    line["items"] = std::move(items);
    line["toolTip"] = item != nullptr ? item->toolTip() : std::string();
    (void)files::append(replies, line.dump() + "\n");
  };

  // The raw this is usable only while the bar exists; the destructor sets *alive_ to false to end
  // the poll.
  pollControlFile(controlFile_, alive_, [this, reply](const std::string& command) {
    // The copied shared_ptr keeps the item alive through the reply, even if an action calls
    // reset(). With no items left, commands are still answered, with ok false.
    auto item = items_.empty() ? nullptr : items_.back();
    bool ok = false;
    if (item && command == "open") {
      ok = openMenu(*item);
    } else if (item && command.starts_with("choose ")) {
      // 7 is the length of "choose ", so "choose Open File" passes "Open File", inner space
      // included.
      ok = chooseItem(*item, command.substr(7));
    } else if (item && command.starts_with("key ")) {
      ok = performKeyEquivalent(*item, command.substr(4));
    }
    // An unknown command also gets a reply, with ok still false, so the sender need not wait in
    // vain.
    reply(command, ok, item.get());
  });
}

}  // namespace rz::platform
