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

// What the menu shows and does, from the rest of the helper; the application
// controller implements it. Called on the main thread.
class StandaloneMenuBarHost {
 public:
  virtual ~StandaloneMenuBarHost() = default;
  // The account connection status.
  virtual BetaServiceConnectionStatus accountStatus() = 0;
  // Whether the process is trusted for Accessibility, asked without a prompt.
  virtual bool isAccessibilityTrusted() = 0;
  // The notice controller's latest message.
  virtual std::optional<std::string> latestNotice() = 0;
  // Whether a final transcript that could not be inserted is held.
  virtual bool hasRecoverableTranscript() = 0;
  // The coordinator's actions behind the items.
  virtual void quit() = 0;
  virtual void copyRecoveredTranscript() = 0;
};

class StandaloneMenuBarItem : public std::enable_shared_from_this<StandaloneMenuBarItem> {
 public:
  static constexpr const char* kDefaultToolTip = "Rirerezudu — running";
  static constexpr const char* kToolTipPrefix = "Rirerezudu — ";
  static constexpr const char* kReadyTitle = "Rirerezudu — Ready";
  static constexpr const char* kSetupNeededTitle = "Rirerezudu — Setup needed";
  static constexpr const char* kLastIssuePrefix = "Last issue: ";
  static constexpr const char* kCopyRecoveredTitle = "Copy recovered transcript";
  static constexpr const char* kQuitTitle = "Quit Rirerezudu";

  // `statusBar` is the desktop's; it and `host` outlive the item.
  static std::shared_ptr<StandaloneMenuBarItem> make(platform::StatusBar& statusBar, StandaloneMenuBarHost& host);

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

  StandaloneMenuBarItem(platform::StatusBar& statusBar, StandaloneMenuBarHost& host);

 private:
  platform::StatusBar& statusBar_;
  StandaloneMenuBarHost& host_;
  std::shared_ptr<platform::StatusItem> statusItem_;
};

}  // namespace rz
