#pragma once
// The standalone mode's only visible surface: an item in the system menu bar
// with the product icon, a tooltip with the latest notice, and a menu rebuilt
// each time it opens (readiness, the last issue, a transcript that could not
// be inserted, quit).
//
// The coordinator owns one of these (standalone mode only) and hands it what
// the menu reads and the actions it calls as callbacks. The callbacks that
// the menu's items keep hold the coordinator weakly on the coordinator's side;
// the item itself only holds this object weakly, so a menu chosen after the
// object is gone does nothing.
//
// Threading: main thread only; the menu delegate and the item actions assert it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/status_item.h"
#include "services/BetaServiceStatusCache.h"

namespace rz {

class StandaloneMenuBarItem : public std::enable_shared_from_this<StandaloneMenuBarItem> {
 public:
  static constexpr const char* kDefaultToolTip = "Rirerezudu — running";
  static constexpr const char* kToolTipPrefix = "Rirerezudu — ";
  static constexpr const char* kReadyTitle = "Rirerezudu — Ready";
  static constexpr const char* kSetupNeededTitle = "Rirerezudu — Setup needed";
  static constexpr const char* kLastIssuePrefix = "Last issue: ";
  static constexpr const char* kCopyRecoveredTitle = "Copy recovered transcript";
  static constexpr const char* kQuitTitle = "Quit Rirerezudu";

  struct Hooks {
    // The account connection status (read under the cache's lock).
    std::function<BetaServiceConnectionStatus()> accountStatus = [] {
      return BetaServiceStatusCache::shared().status();
    };
    // Whether the process is trusted for Accessibility, asked without a prompt.
    std::function<bool()> isAccessibilityTrusted = [] { return false; };
    // The notice controller's latest message.
    std::function<std::optional<std::string>()> latestNotice = [] {
      return std::optional<std::string>();
    };
    // Whether a final transcript that could not be inserted is held.
    std::function<bool()> hasRecoverableTranscript = [] { return false; };
    // The coordinator's actions behind the items.
    std::function<void()> quit = [] {};
    std::function<void()> copyRecoveredTranscript = [] {};
  };

  // `statusBar` is the desktop's, which must outlive the item.
  static std::shared_ptr<StandaloneMenuBarItem> make(platform::StatusBar& statusBar, Hooks hooks);

  // Creates a new square status item (replacing any earlier one), sets its
  // icon and default tooltip, and attaches an empty menu whose delegate is
  // `menuNeedsUpdate`.
  void configureMenuBar();
  // The channel's icon from the main bundle at 18 by 18, logged as loaded or
  // missing; nothing when the resource is missing or does not load.
  static std::optional<platform::Image> productMenuBarIcon();
  // Rebuilds `menu` from the current state (called each time it opens).
  void menuNeedsUpdate(platform::Menu& menu);
  // The notice observer: tooltip "Rirerezudu — <notice>", or the default.
  void updateToolTip(const std::optional<std::string>& latestNotice);

  const std::shared_ptr<platform::StatusItem>& statusItem() const { return statusItem_; }

  StandaloneMenuBarItem(platform::StatusBar& statusBar, Hooks hooks);

 private:
  platform::StatusBar& statusBar_;
  Hooks hooks_;
  std::shared_ptr<platform::StatusItem> statusItem_;
};

}  // namespace rz
