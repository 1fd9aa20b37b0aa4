/*
 * Opens status item menus, chooses from them and checks the outcome through return values, the
 * journal and a list the menu actions append to. The fixture's delegate refills the menu on
 * opening, so the tests look at items only after openMenu. The later tests stand apart from the
 * fixture: one feeds small files to the image loader, the other sends the same menu operations as
 * text lines through a control file and reads JSON replies.
 */
#include "platform/status_item.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/side_effects.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

// Gives each test a status item whose menu mixes choosable and unchoosable items, so a refusal can
// be traced to one property of the item.
class StatusItemTest : public testing::Test {
 protected:
  void SetUp() override {
    MainLoop::shared().bindToCurrentThread();
    item_ = bar_.statusItem();
    menu_ = std::make_shared<Menu>();
    menu_->setDelegate([this](Menu& menu) {
      ++rebuilds_;
      // The same menu object comes back at each opening. Without this the second opening would
      // list all six items twice.
      menu.removeAllItems();
      menu.addItem({.title = "Status", .enabled = false});
      menu.addItem(MenuItem::separator());
      menu.addItem({.title = "No action"});
      // Has an action but is disabled, so only the enabled flag can cause its refusal. The item
      // above it is the reverse: enabled, with no action.
      menu.addItem({.title = "Disabled", .enabled = false, .actionName = "off",
                    .action = [this] { chosen_.push_back("Disabled"); }});
      menu.addItem({.title = "Copy", .actionName = "copy",
                    .action = [this] { chosen_.push_back("Copy"); }});
      menu.addItem({.title = "Quit", .actionName = "quit",
                    .action = [this] { chosen_.push_back("Quit"); }, .keyEquivalent = "q"});
    });
    item_->setMenu(menu_);
  }
  // Declared before bar_, which is constructed with it: members are initialised in declaration
  // order and destroyed in reverse.
  SideEffectJournal journal_;
  StatusBar bar_{journal_};
  std::shared_ptr<StatusItem> item_;
  std::shared_ptr<Menu> menu_;
  int rebuilds_ = 0;
  std::vector<std::string> chosen_;
};

TEST_F(StatusItemTest, EveryOpeningAsksTheDelegateAndIsJournaled) {
  EXPECT_TRUE(bar_.openMenu(*item_));
  bar_.closeMenu(*item_);
  EXPECT_TRUE(bar_.openMenu(*item_));
  EXPECT_EQ(rebuilds_, 2);
  EXPECT_TRUE(menu_->isOpen());
  auto opened = journal_.entries("statusMenuOpened");
  ASSERT_EQ(opened.size(), 2u);
  // Titles are joined by line feeds, with the separator shown as "-".
  EXPECT_EQ(opened[1].field("titles"), "Status\n-\nNo action\nDisabled\nCopy\nQuit");

  auto bare = bar_.statusItem();
  EXPECT_FALSE(bar_.openMenu(*bare)) << "an item without a menu does not open";
}

TEST_F(StatusItemTest, OnlyEnabledItemsWithAnActionCanBeChosenInAnOpenMenu) {
  EXPECT_FALSE(bar_.chooseItem(*item_, "Copy")) << "menu closed";
  ASSERT_TRUE(bar_.openMenu(*item_));
  // Covers a disabled item, an enabled one without an action, a disabled one with an action, an
  // unknown title and an empty one. A refused choice must leave the menu open.
  for (const char* title : {"Status", "No action", "Disabled", "Missing", ""}) {
    SCOPED_TRACE(title);
    EXPECT_FALSE(bar_.chooseItem(*item_, title));
    EXPECT_TRUE(menu_->isOpen());
  }
  EXPECT_TRUE(chosen_.empty());

  EXPECT_TRUE(bar_.chooseItem(*item_, "Copy"));
  EXPECT_EQ(chosen_, std::vector<std::string>{"Copy"});
  EXPECT_FALSE(menu_->isOpen()) << "choosing closes the menu";
  // The first choice closed the menu, so the same title is now refused and adds no second journal
  // entry.
  EXPECT_FALSE(bar_.chooseItem(*item_, "Copy"));
  auto chosen = journal_.entries("statusMenuItemChosen");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], (SideEffect{"statusMenuItemChosen", {{"title", "Copy"}, {"action", "copy"}}}));
}

TEST_F(StatusItemTest, KeyEquivalentsWorkOnlyWhileTheMenuIsOpen) {
  EXPECT_FALSE(bar_.performKeyEquivalent(*item_, "q"));
  ASSERT_TRUE(bar_.openMenu(*item_));
  EXPECT_FALSE(bar_.performKeyEquivalent(*item_, "x"));
  EXPECT_FALSE(bar_.performKeyEquivalent(*item_, ""));
  EXPECT_TRUE(bar_.performKeyEquivalent(*item_, "q"));
  EXPECT_EQ(chosen_, std::vector<std::string>{"Quit"});
}

TEST_F(StatusItemTest, ToolTipChangesAreJournaled) {
  item_->setToolTip("Rirerezudu — running");
  item_->setToolTip("Rirerezudu — Microphone unavailable");
  auto tips = journal_.entries("statusItemToolTip");
  ASSERT_EQ(tips.size(), 2u);
  EXPECT_EQ(tips[1].field("toolTip"), "Rirerezudu — Microphone unavailable");
  // The getter gives only the latest text, while the journal keeps both changes.
  EXPECT_EQ(item_->toolTip(), "Rirerezudu — Microphone unavailable");
}

TEST(ImageLoading, OnlyFilesWithAnImageSignatureLoad) {
  test::TempDir dir;
  // Returns the path so that the table below can create its files inline. The temporary stream
  // closes at the end of its statement, so the bytes are on disk before loadImage reads them.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  // The explicit length of 24 keeps the embedded zero bytes, at which a plain C string would end.
  // The last two four-byte numbers are big-endian width and height: 0x24 is 36 and 0x12 is 18.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x24\0\0\0\x12", 24);
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool loads;
    double width, height;
  };
  // The icns bytes hold just a tag and a length of 8, so the expected 512 by 512 does not come
  // from the file. The cut PNG keeps its signature and size but has bytes 12 to 15, the chunk
  // name, overwritten.
  const Case cases[] = {
      {"png", write("icon.png", png), true, 36, 18},
      {"icns", write("icon.icns", std::string("icns\0\0\0\x08", 8)), true, 512, 512},
      {"png without header chunk", write("cut.png", png.substr(0, 12) + "XXXX" + png.substr(16)),
       false, 0, 0},
      {"text named png", write("fake.png", "hello"), false, 0, 0},
      {"empty", write("empty.icns", ""), false, 0, 0},
      {"missing", dir.path() / "absent.png", false, 0, 0},
      {"folder", dir.path(), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = loadImage(c.path);
    ASSERT_EQ(image.has_value(), c.loads);
    if (!image) continue;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->name, c.path.filename().string());
  }
}

// Whole-process runs open the menu and choose items by appending commands to
// the control file; each command is answered in "<control>.replies".
TEST(StatusBarControlFile, CommandsFromOutsideDriveTheNewestItem) {
  test::TestWorld world;
  world.mainThread().bindToCurrentThread();
  test::TempDir dir;
  const auto control = dir.path() / "control";
  SideEffectJournal journal;
  StatusBar bar(journal);
  bar.setControlFile(control);

  std::vector<std::string> chosen;
  auto item = bar.statusItem();
  item->setToolTip("tip");
  auto menu = std::make_shared<Menu>();
  menu->setDelegate([&](Menu& m) {
    m.removeAllItems();
    m.addItem({.title = "Ready", .enabled = false});
    m.addItem({.title = "Quit Rirerezudu", .actionName = "quit",
               .action = [&] { chosen.push_back("quit"); }, .keyEquivalent = "q"});
  });
  item->setMenu(menu);

  // Commands are picked up on the world's simulated time, so nothing written to the control file
  // takes effect until a tick.
  auto tick = [&] { world.scheduler().advance(150ms, [&] { world.drain(); }); };
  std::ofstream(control, std::ios::app) << "open\nchoose Ready\nchoose Quit Rirerezudu\nbogus\nkey q";
  tick();  // the last line has no line feed yet: it waits
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  // The leading line feed completes the waiting "key q". It runs first and is refused, since
  // choosing Quit closed the menu; the reopened menu then accepts the second one.
  std::ofstream(control, std::ios::app) << "\nopen\nkey q\n";
  tick();
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "quit"}));

  std::ifstream in(control.string() + ".replies");
  std::vector<nlohmann::json> replies;
  for (std::string line; std::getline(in, line);) replies.push_back(nlohmann::json::parse(line));
  // Five commands from the first write, counting the one finished later, and two from the second.
  ASSERT_EQ(replies.size(), 7u);
  const std::pair<const char*, bool> expected[] = {
      {"open", true}, {"choose Ready", false}, {"choose Quit Rirerezudu", true}, {"bogus", false},
      {"key q", false} /* menu closed by the quit */, {"open", true}, {"key q", true}};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["command"], expected[i].first);
    EXPECT_EQ(replies[i]["ok"], expected[i].second);
  }
  // The reply to "open" also describes the item: its tooltip and the menu as the delegate has just
  // filled it.
  EXPECT_EQ(replies[0]["toolTip"], "tip");
  ASSERT_EQ(replies[0]["items"].size(), 2u);
  EXPECT_EQ(replies[0]["items"][0]["title"], "Ready");
  EXPECT_EQ(replies[0]["items"][0]["enabled"], false);
  EXPECT_EQ(replies[0]["items"][1]["keyEquivalent"], "q");
}

}  // namespace
}  // namespace rz::platform
