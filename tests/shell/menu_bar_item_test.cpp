/*
 * Checks a status item and its menu on a simulated desktop: the icon and log line chosen by build
 * channel, the menu contents, the readiness title, quitting and the tooltip. The fixture installs
 * a temporary bundle as the main one, then makes the item with itself as host, so what the menu
 * asks is answered from fixture fields that a test can change between openings. Menu entries exist
 * once the menu has been opened, so tests open it before reading titles or choosing. The bundle
 * override is process-wide state: it has to be set before the item is configured and is removed
 * after each test.
 */
#include "support/build_paths.h"
#include "shell/StandaloneMenuBarItem.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/captured_diagnostics.h"
#include "platform/bundle.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/side_effects.h"
#include "platform/status_item.h"
#include "support/bundle_fixture.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using platform::StatusBar;

// The length is passed because the bytes contain NULs; without it the string would end at the
// first one.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x24\0\0\0\x24", 24);
// The length is explicit here too, so that the embedded NULs are kept.
const std::string kIcns("icns\0\0\0\x08", 8);

// The fixture is the item's host: `configured()` passes `*this`, and the overrides below answer
// from plain fields or count calls. A test changes a field and reopens the menu to see the effect.
class MenuBarItemTest : public testing::Test, public StandaloneMenuBarHost {
 protected:
  platform::SimulatedDesktop desktop_;
  // Installs a production bundle with a loadable icon, so a test that does not care about icons
  // starts from a normal one. The icon tests replace it with bundles of their own.
  void SetUp() override {
    platform::MainLoop::shared().bindToCurrentThread();
    useBundle("production", {{"RirerezuduMenuBarTemplate@2x.png", kPng}});
  }
  // The override is static and would otherwise stay in place for later tests, pointing at this
  // fixture's temporary bundle.
  void TearDown() override {
    platform::Bundle::overrideMainForTesting(std::nullopt);
  }

  // Builds a bundle whose directory name and build channel are both `channel`, fills its resources
  // and makes it the main bundle. Call it before `configured()`, because the icon is chosen while
  // the menu bar is being configured.
  void useBundle(const std::string& channel,
                 const std::vector<std::pair<std::string, std::string>>& resources) {
    auto layout = test::makeBundle(dir_.path() / channel, "Rirerezudu.app",
                                   {{"CFBundleIdentifier", "com.rirerezudu-app.Rirerezudu"},
                                    {"RirerezuduBuildChannel", channel}});
    fs::create_directories(layout.bundlePath / "Contents/Resources");
    for (const auto& [name, bytes] : resources) {
      // The temporary stream closes at the end of the statement, so the bytes are on disk before
      // the bundle is put to use. Binary mode keeps them unaltered.
      std::ofstream(layout.bundlePath / "Contents/Resources" / name, std::ios::binary) << bytes;
    }
    platform::Bundle::overrideMainForTesting(platform::Bundle::forExecutable(layout.executablePath));
  }

  std::shared_ptr<StandaloneMenuBarItem> configured() {
    auto item = StandaloneMenuBarItem::make(desktop_.statusBar(), *this);
    item->configureMenuBar();
    return item;
  }

  // The helper, as the menu reaches it.
  BetaServiceConnectionStatus accountStatus() override { return status_; }
  // Counts each question, so a test can tell "not trusted" from "never asked"; both give the same
  // title.
  bool isAccessibilityTrusted() override {
    ++trustQuestions_;
    return trusted_;
  }
  std::optional<std::string> latestNotice() override { return notice_; }
  bool hasRecoverableTranscript() override { return recoverable_; }
  void quit() override { ++quits_; }
  // Clears the flag as well as counting, so the next opening no longer offers a transcript to
  // copy.
  void copyRecoveredTranscript() override {
    ++copies_;
    recoverable_ = false;
  }

  // Opens the menu and returns its titles in order, with "-" for a separator. The menu is left
  // open: a caller that has not chosen an entry since closes it before calling this again.
  std::vector<std::string> openedTitles(StandaloneMenuBarItem& item) {
    EXPECT_TRUE(desktop_.statusBar().openMenu(*item.statusItem()));
    std::vector<std::string> titles;
    for (const auto& entry : item.statusItem()->menu()->items()) {
      titles.push_back(entry.isSeparator ? "-" : entry.title);
    }
    return titles;
  }

  test::TempDir dir_;
  test::CapturedDiagnostics diagnostics_;
  // An active account and granted trust together give the "Ready" title, so a test starts ready
  // and changes just what it is about.
  BetaServiceConnectionStatus status_ = BetaServiceConnectionStatus::active;
  bool trusted_ = true;
  int trustQuestions_ = 0;
  std::optional<std::string> notice_;
  bool recoverable_ = false;
  int quits_ = 0;
  int copies_ = 0;
};

// Development wants the full-colour icns, the other channels the template image. The fourth case
// has a valid template but no icns and still reports a missing icon, so there is no fallback from
// one style to the other. The fifth shows that a file which exists but does not decode counts as
// missing too.
TEST_F(MenuBarItemTest, TheIconFollowsTheChannel) {
  struct Case {
    const char* channel;
    std::vector<std::pair<std::string, std::string>> resources;
    // Whether the status item ends up with an image; `isTemplate` is compared only when it does.
    bool loads;
    bool isTemplate;
    std::string line;
  };
  const Case cases[] = {
      {"development", {{"Rirerezudu.icns", kIcns}}, true, false,
       "[MenuBarIcon] result=loaded width=18 height=18 template=false channel=development "
       "style=full_color"},
      {"production", {{"RirerezuduMenuBarTemplate@2x.png", kPng}}, true, true,
       "[MenuBarIcon] result=loaded width=18 height=18 template=true channel=production "
       "style=template"},
      {"beta", {{"RirerezuduMenuBarTemplate@2x.png", kPng}}, true, true,
       "[MenuBarIcon] result=loaded width=18 height=18 template=true channel=beta style=template"},
      {"development", {{"RirerezuduMenuBarTemplate@2x.png", kPng}}, false, false,
       "[MenuBarIcon] result=missing channel=development style=full_color resource=Rirerezudu.icns"},
      {"production", {{"RirerezuduMenuBarTemplate@2x.png", "not an image"}}, false, false,
       "[MenuBarIcon] result=missing channel=production style=template "
       "resource=RirerezuduMenuBarTemplate@2x.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::CapturedDiagnostics diagnostics;
    // Each case gets its own directory, since "production" appears twice with different contents
    // for the same file name.
    test::TempDir bundleDir;
    auto layout = test::makeBundle(bundleDir.path(), "Rirerezudu.app",
                                   {{"RirerezuduBuildChannel", c.channel}});
    fs::create_directories(layout.bundlePath / "Contents/Resources");
    for (const auto& [name, bytes] : c.resources) {
      std::ofstream(layout.bundlePath / "Contents/Resources" / name, std::ios::binary) << bytes;
    }
    platform::Bundle::overrideMainForTesting(platform::Bundle::forExecutable(layout.executablePath));

    auto item = configured();
    const auto& image = item->statusItem()->image();
    ASSERT_EQ(image.has_value(), c.loads);
    if (image) {
      EXPECT_EQ(image->width, 18);
      EXPECT_EQ(image->height, 18);
      EXPECT_EQ(image->isTemplate, c.isTemplate);
    }
    // Comparing the whole list also proves that configuring logs exactly one icon line.
    EXPECT_EQ(diagnostics.messages("[MenuBarIcon]"), std::vector<std::string>{c.line});
    // The tooltip is set even in the cases where no icon loads.
    EXPECT_EQ(item->statusItem()->toolTip(), "Rirerezudu — running");
  }
}

// The icons the build draws into the helper's own bundle load for every
// channel, and the template is drawn at twice the 18 points it is shown at.
TEST_F(MenuBarItemTest, TheBuiltBundleShipsTheIconOfEveryChannel) {
  const fs::path shipped = rz::test::builtBundle() / "Contents/Resources";
  // Loaded directly, the image reports its 36 pixels a side; through the status item the same file
  // is logged as 18 by 18.
  const auto template2x = platform::loadImage(shipped / "RirerezuduMenuBarTemplate@2x.png");
  ASSERT_TRUE(template2x.has_value());
  EXPECT_EQ(template2x->width, 36);
  EXPECT_EQ(template2x->height, 36);
  ASSERT_TRUE(platform::loadImage(shipped / "Rirerezudu.icns").has_value());

  const std::pair<const char*, std::string> cases[] = {
      {"development",
       "[MenuBarIcon] result=loaded width=18 height=18 template=false channel=development style=full_color"},
      {"production",
       "[MenuBarIcon] result=loaded width=18 height=18 template=true channel=production style=template"},
      {"update-canary-qa",
       "[MenuBarIcon] result=loaded width=18 height=18 template=true channel=update-canary-qa style=template"},
  };
  for (const auto& [channel, line] : cases) {
    SCOPED_TRACE(channel);
    test::CapturedDiagnostics diagnostics;
    test::TempDir bundleDir;
    auto layout = test::makeBundle(bundleDir.path(), "Rirerezudu.app", {{"RirerezuduBuildChannel", channel}});
    // The recursive copy creates the target directory if needed, so no `create_directories` call
    // precedes it as in `useBundle`.
    fs::copy(shipped, layout.bundlePath / "Contents/Resources", fs::copy_options::recursive);
    platform::Bundle::overrideMainForTesting(platform::Bundle::forExecutable(layout.executablePath));

    auto item = configured();
    ASSERT_TRUE(item->statusItem()->image().has_value());
    EXPECT_EQ(diagnostics.messages("[MenuBarIcon]"), std::vector<std::string>{line});
  }
}

// With no notice and no transcript the two separators stand side by side; the second opening fills
// the places around them from the changed fields.
TEST_F(MenuBarItemTest, TheMenuIsBuiltAfreshOnEveryOpening) {
  auto item = configured();
  EXPECT_TRUE(item->statusItem()->menu()->items().empty()) << "empty until opened";
  EXPECT_EQ(openedTitles(*item),
            (std::vector<std::string>{"Rirerezudu — Ready", "-", "-", "Quit Rirerezudu"}));

  notice_ = "Microphone access is off.";
  recoverable_ = true;
  trusted_ = false;
  // The fields changed while the menu was open, so it is closed and opened again to be rebuilt
  // from them.
  desktop_.statusBar().closeMenu(*item->statusItem());
  EXPECT_EQ(openedTitles(*item),
            (std::vector<std::string>{"Rirerezudu — Setup needed",
                                      "Last issue: Microphone access is off.", "-",
                                      "Copy recovered transcript", "-", "Quit Rirerezudu"}));
  // Positions follow the six titles just checked: 0 is the status, 1 the notice, 3 the copy entry
  // and 5 quit. The notice's tooltip carries the bare text without the "Last issue: " prefix.
  const auto& items = item->statusItem()->menu()->items();
  EXPECT_EQ(items[1].toolTip, "Microphone access is off.");
  EXPECT_FALSE(items[0].enabled);
  EXPECT_FALSE(items[1].enabled);
  EXPECT_EQ(items[3].actionName, "copyRecoveredTranscript");
  EXPECT_EQ(items[3].keyEquivalent, "");
  EXPECT_EQ(items[5].actionName, "quit");
  EXPECT_EQ(items[5].keyEquivalent, "q");

  // The first two items cannot be chosen.
  EXPECT_FALSE(desktop_.statusBar().chooseItem(*item->statusItem(), "Rirerezudu — Setup needed"));
  EXPECT_FALSE(desktop_.statusBar().chooseItem(*item->statusItem(),
                                              "Last issue: Microphone access is off."));
  EXPECT_TRUE(desktop_.statusBar().chooseItem(*item->statusItem(), "Copy recovered transcript"));
  EXPECT_EQ(copies_, 1);
  // Choosing the entry ran the host's copy, which cleared `recoverable_`, so this third opening
  // has nothing to offer.
  auto titles = openedTitles(*item);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Copy recovered transcript"), 0)
      << "gone once copied";
}

// The account is checked first, and trust is asked once if it is active and not at all otherwise.
// The inactive cases set `trusted` to true, so their "Setup needed" can come from the account
// alone.
TEST_F(MenuBarItemTest, ReadinessNeedsAnActiveAccountAndTrustAskedOnlyThen) {
  struct Case {
    BetaServiceConnectionStatus status;
    bool trusted;
    const char* title;
    int trustQuestions;
  };
  using enum BetaServiceConnectionStatus;
  const Case cases[] = {
      {active, true, "Rirerezudu — Ready", 1},
      {active, false, "Rirerezudu — Setup needed", 1},
      {signInRequired, true, "Rirerezudu — Setup needed", 0},
      {unconfigured, true, "Rirerezudu — Setup needed", 0},
      {unavailable, true, "Rirerezudu — Setup needed", 0},
      {revoked, true, "Rirerezudu — Setup needed", 0},
  };
  auto item = configured();
  for (const auto& c : cases) {
    SCOPED_TRACE(rawText(c.status));
    status_ = c.status;
    trusted_ = c.trusted;
    // One item serves all the cases, so the count is reset to cover a single opening.
    trustQuestions_ = 0;
    desktop_.statusBar().closeMenu(*item->statusItem());
    EXPECT_EQ(openedTitles(*item).front(), c.title);
    EXPECT_EQ(trustQuestions_, c.trustQuestions);
  }
}

TEST_F(MenuBarItemTest, QuitCallsTheApplicationsTerminateFromTheItemOrCommandQ) {
  auto item = configured();
  openedTitles(*item);
  EXPECT_TRUE(desktop_.statusBar().chooseItem(*item->statusItem(), "Quit Rirerezudu"));
  EXPECT_EQ(quits_, 1);
  openedTitles(*item);
  EXPECT_TRUE(desktop_.statusBar().performKeyEquivalent(*item->statusItem(), "q"));
  EXPECT_EQ(quits_, 2);

  // A menu that outlives its owner does nothing when chosen.
  openedTitles(*item);
  // Held separately so that the status item and its menu can still be reached once the owner is
  // gone.
  auto statusItem = item->statusItem();
  item.reset();
  // The entry can still be chosen, hence true, but the count stays at 2 because the call no longer
  // reaches the host.
  EXPECT_TRUE(desktop_.statusBar().chooseItem(*statusItem, "Quit Rirerezudu"));
  EXPECT_EQ(quits_, 2);
}

// The text comes from the argument, not from the host's `latestNotice()`; passing no notice
// restores the "running" text.
TEST_F(MenuBarItemTest, TheToolTipFollowsTheLatestNotice) {
  auto item = configured();
  item->updateToolTip(std::string("Microphone access is off."));
  EXPECT_EQ(item->statusItem()->toolTip(), "Rirerezudu — Microphone access is off.");
  item->updateToolTip(std::nullopt);
  EXPECT_EQ(item->statusItem()->toolTip(), "Rirerezudu — running");
}

}  // namespace
}  // namespace rz
