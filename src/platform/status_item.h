#pragma once
// The simulated system status bar: status items with an image and a tooltip,
// and their menus with a delegate that fills the menu each time it opens.
//
// Tests drive a menu as a user would: `StatusBar::openMenu` (the delegate
// rebuilds the menu, then it is shown), `chooseItem` by title (only an enabled
// item with an action can be chosen; choosing closes the menu) and
// `performKeyEquivalent` while the menu is open.
//
// Whole-process runs drive it from outside through a control file the
// scenario names (scenario.h):
//
// The test appends command lines to that file; the process reads new lines
// every 100 ms (on the main loop, while a status item exists):
//   "open"            opens the menu of the newest status item;
//   "choose <title>"  chooses the item titled <title> in the open menu;
//   "key <k>"         performs the key equivalent <k> in the open menu.
// After each command one JSON line is appended to "<control>.replies":
//   {"command":"open","ok":true,"items":[{"title":..,"enabled":..,
//    "keyEquivalent":..,"toolTip":..,"separator":..}],"toolTip":..}
// ("items" and "toolTip" describe the menu and item after the command).
//
// Journal entries (side_effects.h):
//   "statusItemCreated": no fields;
//   "statusItemImage": image (file name, "" for none), template ("true"/"false");
//   "statusItemToolTip": toolTip;
//   "statusMenuOpened": titles (item titles joined by "\n", "-" for separators);
//   "statusMenuItemChosen": title, action.
//
// Thread safety: main thread only, like the menu bar it stands in for.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/side_effects.h"

namespace rz::platform {

// An image loaded from a file. PNG and ICNS files load when their signature
// is right; anything else does not.
struct Image {
  std::string name;  // the file name it was loaded from
  std::filesystem::path path;
  double width = 0;
  double height = 0;
  bool isTemplate = false;
};
std::optional<Image> loadImage(const std::filesystem::path& path);

struct MenuItem {
  std::string title;
  bool enabled = true;
  bool isSeparator = false;
  // The action's name (as a selector would read) and the call behind it.
  std::string actionName;
  std::function<void()> action;
  std::string keyEquivalent;  // with Command; "" for none
  std::string toolTip;

  static MenuItem separator();
};

class Menu {
 public:
  // Called each time the menu is about to open; may change the items.
  using NeedsUpdate = std::function<void(Menu&)>;

  void setDelegate(NeedsUpdate delegate) { delegate_ = std::move(delegate); }
  void addItem(MenuItem item) { items_.push_back(std::move(item)); }
  void removeAllItems() { items_.clear(); }
  const std::vector<MenuItem>& items() const { return items_; }
  const MenuItem* itemWithTitle(const std::string& title) const;
  bool isOpen() const { return open_; }

 private:
  friend class StatusBar;
  NeedsUpdate delegate_;
  std::vector<MenuItem> items_;
  bool open_ = false;
};

class StatusItem {
 public:
  // The simulated item always has a button.
  void setImage(std::optional<Image> image);
  const std::optional<Image>& image() const { return image_; }
  void setToolTip(std::string toolTip);
  const std::string& toolTip() const { return toolTip_; }
  void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
  const std::shared_ptr<Menu>& menu() const { return menu_; }

 private:
  friend class StatusBar;
  SideEffectJournal* journal_ = nullptr;
  std::optional<Image> image_;
  std::string toolTip_;
  std::shared_ptr<Menu> menu_;
};

class StatusBar {
 public:
  // Each simulated desktop (desktop.h) has one, journalling into its journal.
  explicit StatusBar(SideEffectJournal& journal = SideEffectJournal::shared()) : journal_(journal) {}
  ~StatusBar() { *alive_ = false; }
  StatusBar(const StatusBar&) = delete;
  StatusBar& operator=(const StatusBar&) = delete;

  // A new item of square length, shown in the menu bar for the process's life.
  std::shared_ptr<StatusItem> statusItem();
  std::vector<std::shared_ptr<StatusItem>> items() const;

  // ---- User actions (tests and the control file).
  // Asks the delegate to update the menu, then shows it. False without a menu.
  bool openMenu(StatusItem& item);
  // Chooses the item titled `title` of the open menu: false (and nothing
  // happens) when the menu is not open or the item is missing, a separator,
  // disabled or without action. The menu closes before the action runs.
  bool chooseItem(StatusItem& item, const std::string& title);
  // Command-<key> while the menu is open: chooses the enabled item with that
  // key equivalent.
  bool performKeyEquivalent(StatusItem& item, const std::string& key);
  void closeMenu(StatusItem& item);

  // Forgets every item (tests).
  void reset();
  // Starts reading commands from `control` once a status item exists.
  void setControlFile(std::filesystem::path control);

 private:
  void startControlFileWatch();
  SideEffectJournal& journal_;
  std::filesystem::path controlFile_;
  // The control-file poll stops once the bar is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::shared_ptr<StatusItem>> items_;
  bool watching_ = false;
};

}  // namespace rz::platform
