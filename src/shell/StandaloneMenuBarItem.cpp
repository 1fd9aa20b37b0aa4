/*
 * Puts an icon and a menu in the system menu bar and fills the menu from the host's answers at the
 * moment it opens, so no state is cached between openings. configureMenuBar comes first: it
 * creates the status item that updateToolTip changes and makes menuNeedsUpdate the menu's
 * delegate. Chosen items lead back to the host. The closures hold this object weakly, which works
 * only while a shared_ptr owns it, as make arranges.
 */
#include "shell/StandaloneMenuBarItem.h"

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/main_loop.h"

namespace rz {

namespace {

// The log text in productMenuBarIcon spells out 18, so the two change together.
constexpr double kIconPoints = 18;

struct IconChoice {
  const char* resource;
  const char* extension;
  const char* style;
  // macOS recolours a template image to suit the menu bar, which would strip a full-colour icon of
  // its colours.
  bool isTemplate;
};

IconChoice iconFor(const std::string& channel) {
  if (channel == "development") return {"Rirerezudu", "icns", "full_color", false};
  return {"RirerezuduMenuBarTemplate@2x", "png", "template", true};
}

}  // namespace

std::shared_ptr<StandaloneMenuBarItem> StandaloneMenuBarItem::make(platform::StatusBar& statusBar,
                                                                   StandaloneMenuBarHost& host) {
  return std::make_shared<StandaloneMenuBarItem>(statusBar, host);
}

StandaloneMenuBarItem::StandaloneMenuBarItem(platform::StatusBar& statusBar, StandaloneMenuBarHost& host)
    : statusBar_(statusBar), host_(host) {}

void StandaloneMenuBarItem::configureMenuBar() {
  RZ_ASSERT_MAIN_THREAD();
  statusItem_ = statusBar_.statusItem();
  statusItem_->setImage(productMenuBarIcon());
  statusItem_->setToolTip(kDefaultToolTip);
  auto menu = std::make_shared<platform::Menu>();
  // A strong capture would let this object keep itself alive through its own status item and menu.
  menu->setDelegate([weak = weak_from_this()](platform::Menu& opening) {
    if (auto self = weak.lock()) self->menuNeedsUpdate(opening);
  });
  statusItem_->setMenu(std::move(menu));
}

std::optional<platform::Image> StandaloneMenuBarItem::productMenuBarIcon() {
  RZ_ASSERT_MAIN_THREAD();
  const std::string channel = AppBuildPolicy::channel();
  const IconChoice choice = iconFor(channel);
  const auto& bundle = platform::Bundle::main();
  const std::string fileName = std::string(choice.resource) + "." + choice.extension;
  std::optional<platform::Image> image;
  // Outside an application bundle no load is tried, and the empty image takes the same "missing"
  // path as a failed load.
  if (bundle.isApplicationBundle()) image = platform::loadImage(bundle.resourcesPath() / fileName);
  if (!image) {
    Diagnostics::shared().record("[MenuBarIcon] result=missing channel=" + channel +
                                     " style=" + choice.style + " resource=" + fileName,
                                 DiagnosticLevel::notice, {});
    return std::nullopt;
  }
  image->width = kIconPoints;
  image->height = kIconPoints;
  image->isTemplate = choice.isTemplate;
  Diagnostics::shared().record(std::string("[MenuBarIcon] result=loaded width=18 height=18 template=") +
                                   (image->isTemplate ? "true" : "false") + " channel=" + channel +
                                   " style=" + choice.style,
                               DiagnosticLevel::notice, {});
  return image;
}

void StandaloneMenuBarItem::menuNeedsUpdate(platform::Menu& menu) {
  RZ_ASSERT_MAIN_THREAD();
  // The same menu object comes back at each opening; without this the items would pile up.
  menu.removeAllItems();

  // Trust is only asked about once the account is active, and never prompts.
  bool ready = host_.accountStatus() == BetaServiceConnectionStatus::active &&
               host_.isAccessibilityTrusted();
  platform::MenuItem status;
  status.title = ready ? kReadyTitle : kSetupNeededTitle;
  status.enabled = false;
  menu.addItem(std::move(status));

  if (auto notice = host_.latestNotice()) {
    platform::MenuItem issue;
    issue.title = kLastIssuePrefix + *notice;
    // The tooltip repeats the notice without the prefix: "No input" is titled "Last issue: No
    // input".
    issue.toolTip = *notice;
    issue.enabled = false;
    menu.addItem(std::move(issue));
  }
  menu.addItem(platform::MenuItem::separator());

  auto weak = weak_from_this();
  if (host_.hasRecoverableTranscript()) {
    platform::MenuItem copy;
    copy.title = kCopyRecoveredTitle;
    copy.actionName = "copyRecoveredTranscript";
    copy.action = [weak] {
      RZ_ASSERT_MAIN_THREAD();
      // The lock guards this object only; host_ is a plain reference and must still be alive.
      if (auto self = weak.lock()) self->host_.copyRecoveredTranscript();
    };
    menu.addItem(std::move(copy));
  }
  menu.addItem(platform::MenuItem::separator());

  platform::MenuItem quit;
  quit.title = kQuitTitle;
  quit.actionName = "quit";
  quit.keyEquivalent = "q";
  quit.action = [weak] {
    RZ_ASSERT_MAIN_THREAD();
    if (auto self = weak.lock()) self->host_.quit();
  };
  menu.addItem(std::move(quit));
}

void StandaloneMenuBarItem::updateToolTip(const std::optional<std::string>& latestNotice) {
  RZ_ASSERT_MAIN_THREAD();
  // A notice that arrives before configureMenuBar is dropped, not kept for later.
  if (!statusItem_) return;
  // No notice brings the default back; a present but empty one shows the bare prefix.
  statusItem_->setToolTip(latestNotice ? kToolTipPrefix + *latestNotice : kDefaultToolTip);
}

}  // namespace rz
